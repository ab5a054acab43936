// Reader and writer of a device's words: LAN message header words and 32-bit fields travel in the
// device's byte order (big-endian on a "Motorola" device), while data bytes are never swapped. Every
// access is bounds-checked and throws std::out_of_range past the end, like the little-endian reader
// of the platform layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>

namespace Jov::Sim::LanDev {

class DeviceWordReader {
public:
    DeviceWordReader(std::span<const std::uint8_t> bytes, bool bigEndian) : m_bytes(bytes), m_big(bigEndian) {}

    std::size_t Size() const { return m_bytes.size(); }
    std::uint16_t U16(std::size_t offset) const { return static_cast<std::uint16_t>(Get(offset, 2)); }
    std::uint32_t U32(std::size_t offset) const { return static_cast<std::uint32_t>(Get(offset, 4)); }
    std::span<const std::uint8_t> Bytes(std::size_t offset, std::size_t count) const
    {
        Check(offset, count);
        return m_bytes.subspan(offset, count);
    }

private:
    void Check(std::size_t offset, std::size_t count) const
    {
        if (offset > m_bytes.size() || count > m_bytes.size() - offset)
            throw std::out_of_range("message read past its end");
    }
    std::uint32_t Get(std::size_t offset, std::size_t count) const
    {
        Check(offset, count);
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < count; ++i) {
            std::size_t at = m_big ? i : count - 1 - i;
            v = (v << 8) | m_bytes[offset + at];
        }
        return v;
    }

    std::span<const std::uint8_t> m_bytes;
    bool m_big;
};

class DeviceWordWriter {
public:
    DeviceWordWriter(std::span<std::uint8_t> bytes, bool bigEndian) : m_bytes(bytes), m_big(bigEndian) {}

    void U16(std::size_t offset, std::uint16_t v) { Put(offset, v, 2); }
    void U32(std::size_t offset, std::uint32_t v) { Put(offset, v, 4); }
    void Bytes(std::size_t offset, std::span<const std::uint8_t> data)
    {
        Check(offset, data.size());
        if (!data.empty())
            std::memcpy(m_bytes.data() + offset, data.data(), data.size());
    }

private:
    void Check(std::size_t offset, std::size_t count) const
    {
        if (offset > m_bytes.size() || count > m_bytes.size() - offset)
            throw std::out_of_range("message write past its end");
    }
    void Put(std::size_t offset, std::uint32_t v, std::size_t count)
    {
        Check(offset, count);
        for (std::size_t i = 0; i < count; ++i) {
            std::size_t at = m_big ? count - 1 - i : i;
            m_bytes[offset + at] = static_cast<std::uint8_t>(v >> (8 * i));
        }
    }

    std::span<std::uint8_t> m_bytes;
    bool m_big;
};

} // namespace Jov::Sim::LanDev
