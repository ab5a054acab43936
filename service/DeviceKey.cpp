/*
 * Lays a DeviceKey out as 16 little-endian bytes and takes zlib's CRC-32 of them as the key's
 * hash.
 */
#include "service/DeviceKey.h"

#include <zlib.h>

#include "platform/ByteOrder.h"

namespace Jov::Service {

std::array<std::uint8_t, kDeviceKeySize> DeviceKeyBytes(const DeviceKey& key)
{
    std::array<std::uint8_t, kDeviceKeySize> bytes{};
    Platform::LeWriter w(bytes);
    w.U32(0, key.address);
    w.U32(4, key.localAddress);
    w.U16(8, key.port);
    w.U16(10, key.port2);
    w.U32(12, key.deviceType);
    return bytes;
}

std::uint32_t DeviceKeyHash(const DeviceKey& key)
{
    const auto bytes = DeviceKeyBytes(key);
    // crc32 with a null buffer gives the starting value, which the outer call runs over all 16
    // bytes.
    return static_cast<std::uint32_t>(::crc32(::crc32(0L, Z_NULL, 0), bytes.data(), static_cast<uInt>(bytes.size())));
}

} // namespace Jov::Service
