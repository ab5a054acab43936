// Little-endian reader and writer for binary records. Records are read and written field by field at
// the offsets of their layout, never by casting a buffer to a struct. Every access is bounds-checked:
// a read or write past the end throws std::out_of_range, so a short block from a client can be
// answered with an error code instead of an out-of-bounds access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/Text.h"

namespace Jov::Platform {

class LeReader {
public:
    explicit LeReader(std::span<const std::uint8_t> bytes) : m_bytes(bytes) {}

    std::size_t Size() const { return m_bytes.size(); }

    std::uint8_t U8(std::size_t offset) const { Check(offset, 1); return m_bytes[offset]; }
    std::uint16_t U16(std::size_t offset) const { return static_cast<std::uint16_t>(Get(offset, 2)); }
    std::uint32_t U32(std::size_t offset) const { return static_cast<std::uint32_t>(Get(offset, 4)); }
    std::uint64_t U64(std::size_t offset) const { return Get(offset, 8); }
    std::int32_t I32(std::size_t offset) const { return static_cast<std::int32_t>(U32(offset)); }

    std::span<const std::uint8_t> Bytes(std::size_t offset, std::size_t count) const
    {
        Check(offset, count);
        return m_bytes.subspan(offset, count);
    }
    // A fixed field of `units` UTF-16 units, read up to its first zero unit.
    std::u16string Utf16(std::size_t offset, std::size_t units) const { return ReadFixedUtf16(Bytes(offset, units * 2)); }
    std::string Narrow(std::size_t offset, std::size_t bytes) const { return ReadFixedNarrow(Bytes(offset, bytes)); }

private:
    void Check(std::size_t offset, std::size_t count) const
    {
        if (offset > m_bytes.size() || count > m_bytes.size() - offset)
            throw std::out_of_range("record read past its end");
    }
    std::uint64_t Get(std::size_t offset, std::size_t count) const
    {
        Check(offset, count);
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < count; ++i)
            v |= static_cast<std::uint64_t>(m_bytes[offset + i]) << (8 * i);
        return v;
    }

    std::span<const std::uint8_t> m_bytes;
};

class LeWriter {
public:
    explicit LeWriter(std::span<std::uint8_t> bytes) : m_bytes(bytes) {}

    std::size_t Size() const { return m_bytes.size(); }

    void U8(std::size_t offset, std::uint8_t v) { Check(offset, 1); m_bytes[offset] = v; }
    void U16(std::size_t offset, std::uint16_t v) { Put(offset, v, 2); }
    void U32(std::size_t offset, std::uint32_t v) { Put(offset, v, 4); }
    void U64(std::size_t offset, std::uint64_t v) { Put(offset, v, 8); }
    void I32(std::size_t offset, std::int32_t v) { U32(offset, static_cast<std::uint32_t>(v)); }

    void Bytes(std::size_t offset, std::span<const std::uint8_t> data)
    {
        Check(offset, data.size());
        if (!data.empty())
            std::memcpy(m_bytes.data() + offset, data.data(), data.size());
    }
    void Zero(std::size_t offset, std::size_t count)
    {
        Check(offset, count);
        std::memset(m_bytes.data() + offset, 0, count);
    }
    // A fixed field of `units` UTF-16 units: zero-filled, text cut at the field's length.
    void Utf16(std::size_t offset, std::size_t units, std::u16string_view text)
    {
        Check(offset, units * 2);
        WriteFixedUtf16(m_bytes.subspan(offset, units * 2), text);
    }
    void Narrow(std::size_t offset, std::size_t bytes, std::string_view text)
    {
        Check(offset, bytes);
        WriteFixedNarrow(m_bytes.subspan(offset, bytes), text);
    }

private:
    void Check(std::size_t offset, std::size_t count) const
    {
        if (offset > m_bytes.size() || count > m_bytes.size() - offset)
            throw std::out_of_range("record write past its end");
    }
    void Put(std::size_t offset, std::uint64_t v, std::size_t count)
    {
        Check(offset, count);
        for (std::size_t i = 0; i < count; ++i)
            m_bytes[offset + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }

    std::span<std::uint8_t> m_bytes;
};

// Big-endian counterparts, for the records that travel most significant byte first whatever the
// machine (flash records and firmware image headers). Bounds-checked like the little-endian ones.
class BeReader {
public:
    explicit BeReader(std::span<const std::uint8_t> bytes) : m_bytes(bytes) {}

    std::size_t Size() const { return m_bytes.size(); }
    std::uint8_t U8(std::size_t offset) const { Check(offset, 1); return m_bytes[offset]; }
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
            throw std::out_of_range("record read past its end");
    }
    std::uint32_t Get(std::size_t offset, std::size_t count) const
    {
        Check(offset, count);
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < count; ++i)
            v = (v << 8) | m_bytes[offset + i];
        return v;
    }

    std::span<const std::uint8_t> m_bytes;
};

class BeWriter {
public:
    explicit BeWriter(std::span<std::uint8_t> bytes) : m_bytes(bytes) {}

    void U8(std::size_t offset, std::uint8_t v) { Check(offset, 1); m_bytes[offset] = v; }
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
            throw std::out_of_range("record write past its end");
    }
    void Put(std::size_t offset, std::uint32_t v, std::size_t count)
    {
        Check(offset, count);
        for (std::size_t i = 0; i < count; ++i)
            m_bytes[offset + i] = static_cast<std::uint8_t>(v >> (8 * (count - 1 - i)));
    }

    std::span<std::uint8_t> m_bytes;
};

} // namespace Jov::Platform
