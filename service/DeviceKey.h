// The key that finds an opened device: the address, local address, both port words and type an OPEN
// DEVICE asked for. Its hash is the CRC-32 of its 16 bytes in the order they lie in memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace Jov::Service {

struct DeviceKey {
    std::uint32_t address = 0;      // network order
    std::uint32_t localAddress = 0; // network order
    std::uint16_t port = 0;         // network order
    std::uint16_t port2 = 0;
    std::uint32_t deviceType = 0;

    bool operator==(const DeviceKey&) const = default;
};

inline constexpr std::size_t kDeviceKeySize = 16;

// The key's bytes: little-endian fields at 0, 4, 8, 10 and 12.
std::array<std::uint8_t, kDeviceKeySize> DeviceKeyBytes(const DeviceKey& key);
std::uint32_t DeviceKeyHash(const DeviceKey& key);

} // namespace Jov::Service
