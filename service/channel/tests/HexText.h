// Golden byte strings written as hex text ("03 00 01 00", spaces and '|' ignored) and back.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// Reads pairs of hex digits of either case as bytes. Space, '|' and newline are skipped anywhere,
// even between the two digits of one byte. Any other character, or a lone digit at the end, throws
// std::invalid_argument.
inline std::vector<std::uint8_t> FromHex(std::string_view text)
{
    std::vector<std::uint8_t> bytes;
    // Holds the first digit of a pair, or -1 while none is pending.
    int high = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c == ' ' || c == '|' || c == '\n')
            continue;
        else
            throw std::invalid_argument("not hex");
        if (high < 0) {
            high = v;
        } else {
            bytes.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    if (high >= 0)
        throw std::invalid_argument("odd number of hex digits");
    return bytes;
}

// Writes upper-case digit pairs joined by single spaces, so FromHex(ToHex(b)) gives b back. An
// empty span gives an empty string.
inline std::string ToHex(std::span<const std::uint8_t> bytes)
{
    static const char* digits = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i)
            text += ' ';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// n zero bytes as hex text, for the long runs of unused fields.
inline std::string Zeros(std::size_t n)
{
    // Each byte carries a leading space, so the result can be appended straight after other hex
    // text.
    std::string text;
    for (std::size_t i = 0; i < n; ++i)
        text += " 00";
    return text;
}
