// The body encoding of local RPC calls (protocol/LocalRpc.md): little-endian u32 values in parameter
// order, fixed wide-character arrays as raw UTF-16LE, optional byte arrays as a present byte plus count
// and bytes, counted strings with their terminator. The reader checks every size against what is left
// before it uses it and throws RpcError(kRpcBadStubData), so a malformed body costs nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/LocalRpc.h"

namespace Jov::Platform {

class RpcWriter {
public:
    void U8(std::uint8_t v) { m_body.push_back(v); }
    void U32(std::uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            m_body.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void Bytes(std::span<const std::uint8_t> bytes) { m_body.insert(m_body.end(), bytes.begin(), bytes.end()); }
    // A wide-character array of exactly `units` elements: the text's units (cut at `units`), zero-filled.
    void FixedWide(const char16_t* text, std::size_t units)
    {
        bool ended = text == nullptr;
        for (std::size_t i = 0; i < units; ++i) {
            const char16_t u = ended ? 0 : text[i];
            ended = ended || u == 0;
            m_body.push_back(static_cast<std::uint8_t>(u));
            m_body.push_back(static_cast<std::uint8_t>(u >> 8));
        }
    }
    // An optional byte array of `count` bytes: 0, or 1, the count and the bytes.
    void UniqueBytes(const void* data, std::uint32_t count)
    {
        if (data == nullptr) {
            U8(0);
            return;
        }
        U8(1);
        U32(count);
        Bytes(std::span(static_cast<const std::uint8_t*>(data), count));
    }
    // A counted string: units including the terminator, then the units.
    void String(std::u16string_view text)
    {
        U32(static_cast<std::uint32_t>(text.size() + 1));
        for (char16_t u : text) {
            m_body.push_back(static_cast<std::uint8_t>(u));
            m_body.push_back(static_cast<std::uint8_t>(u >> 8));
        }
        m_body.push_back(0);
        m_body.push_back(0);
    }

    std::vector<std::uint8_t>& Body() { return m_body; }

private:
    std::vector<std::uint8_t> m_body;
};

class RpcReader {
public:
    explicit RpcReader(std::span<const std::uint8_t> body) : m_body(body) {}

    std::uint8_t U8() { return Take(1)[0]; }
    std::uint32_t U32()
    {
        const auto b = Take(4);
        return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
               static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
    }
    std::span<const std::uint8_t> Bytes(std::size_t count) { return Take(count); }
    // A wide-character array of exactly `units` elements, all of them.
    std::u16string FixedWide(std::size_t units)
    {
        const auto b = Take(2 * units);
        std::u16string text(units, u'\0');
        for (std::size_t i = 0; i < units; ++i)
            text[i] = static_cast<char16_t>(b[2 * i] | b[2 * i + 1] << 8);
        return text;
    }
    // An optional byte array whose count must equal `expectedCount`; empty when absent.
    std::optional<std::vector<std::uint8_t>> UniqueBytes(std::uint32_t expectedCount)
    {
        const std::uint8_t present = U8();
        if (present == 0)
            return std::nullopt;
        if (present != 1)
            Fail("present byte not 0 or 1");
        if (U32() != expectedCount)
            Fail("array count differs from its length parameter");
        const auto b = Take(expectedCount);
        return std::vector<std::uint8_t>(b.begin(), b.end());
    }
    // A counted string; its last unit must be the terminator. The text is up to its first zero unit.
    std::u16string String()
    {
        const std::uint32_t units = U32();
        if (units == 0 || units > Left() / 2)
            Fail("string count does not fit the body");
        std::u16string text = FixedWide(units);
        if (text.back() != 0)
            Fail("string without its terminator");
        text.resize(std::char_traits<char16_t>::length(text.c_str()));
        return text;
    }
    // Nothing may follow the last parameter.
    void End() const
    {
        if (m_at != m_body.size())
            Fail("bytes after the last parameter");
    }
    std::size_t Left() const { return m_body.size() - m_at; }

private:
    [[noreturn]] static void Fail(const char* what) { throw RpcError(std::string("malformed body: ") + what, kRpcBadStubData); }
    std::span<const std::uint8_t> Take(std::size_t count)
    {
        if (count > Left())
            Fail("shorter than its parameters");
        const auto b = m_body.subspan(m_at, count);
        m_at += count;
        return b;
    }

    std::span<const std::uint8_t> m_body;
    std::size_t m_at = 0;
};

} // namespace Jov::Platform
