/*
 * Converts between UTF-8 and UTF-16 by decoding each sequence into a code point and re-encoding it
 * through the two local appenders, with every malformed byte or lone surrogate unit becoming
 * U+FFFD. It also copies text into and out of fixed-size, zero-padded byte fields, with UTF-16
 * stored as little-endian byte pairs. Only ASCII letters are lowered; every other character passes
 * through unchanged.
 */
#include "platform/Text.h"

#include <algorithm>
#include <cstring>

namespace Jov::Platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Code points from 0x10000 become a surrogate pair. For U+1F600, cp − 0x10000 = 0xF600, so the
// high unit is 0xD800 + 0x3D = 0xD83D and the low unit is 0xDC00 + 0x200 = 0xDE00.
void AppendUtf16(std::u16string& out, char32_t cp)
{
    if (cp >= 0x10000) {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(cp));
    }
}

// Callers pass only code points up to 0x10FFFF: decoded and checked ones, U+FFFD, or combined
// surrogate pairs. For example, U+00E9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
void AppendUtf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

} // namespace

std::u16string Utf8ToUtf16(std::string_view text)
{
    std::u16string out;
    // UTF-16 never needs more units than UTF-8 has bytes: a 4-byte sequence makes 2 units, and
    // each shorter sequence or replaced byte makes 1.
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        std::size_t len = 0;
        char32_t cp = 0;
        char32_t min = 0;
        // The lead byte fixes the length and its payload bits. min is the smallest code point that
        // length may carry, so an overlong form such as C0 80 for U+0000 (cp 0 < 0x80) is
        // rejected.
        if (b0 < 0x80) { len = 1; cp = b0; }
        else if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; min = 0x80; }
        else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; min = 0x800; }
        else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; min = 0x10000; }
        else { out.push_back(kReplacement); ++i; continue; }
        // A sequence cut short by the end consumes only its lead byte; each trailing continuation
        // byte then becomes its own U+FFFD.
        if (i + len > text.size()) { out.push_back(kReplacement); ++i; continue; }
        bool ok = true;
        for (std::size_t k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            if ((b & 0xC0) != 0x80) { ok = false; break; }
            cp = (cp << 6) | (b & 0x3F);
        }
        // Only the lead byte is consumed on failure, so a valid sequence starting where a
        // continuation was expected is still decoded on the next pass. Encoded surrogates and
        // values above 0x10FFFF are refused as well.
        if (!ok || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(kReplacement);
            ++i;
            continue;
        }
        AppendUtf16(out, cp);
        i += len;
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        // A high surrogate combines only with an immediately following low one. Any other
        // surrogate unit is written as U+FFFD (EF BF BD).
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = kReplacement;
        }
        AppendUtf8(out, cp);
    }
    return out;
}

void WriteFixedUtf16(std::span<std::uint8_t> field, std::u16string_view text)
{
    std::fill(field.begin(), field.end(), 0);
    // With an odd field size, the last byte stays zero, since only whole units are written.
    const std::size_t units = std::min(field.size() / 2, text.size());
    for (std::size_t i = 0; i < units; ++i) {
        field[2 * i] = static_cast<std::uint8_t>(text[i] & 0xFF);
        field[2 * i + 1] = static_cast<std::uint8_t>(text[i] >> 8);
    }
}

std::u16string ReadFixedUtf16(std::span<const std::uint8_t> field)
{
    std::u16string out;
    // Stopping at i + 1 < size ignores a lone trailing byte instead of reading past the field.
    for (std::size_t i = 0; i + 1 < field.size(); i += 2) {
        const auto unit = static_cast<char16_t>(field[i] | (field[i + 1] << 8));
        if (unit == 0)
            break;
        out.push_back(unit);
    }
    return out;
}

void WriteFixedNarrow(std::span<std::uint8_t> field, std::string_view text)
{
    std::fill(field.begin(), field.end(), 0);
    std::memcpy(field.data(), text.data(), std::min(field.size(), text.size()));
}

std::string ReadFixedNarrow(std::span<const std::uint8_t> field)
{
    const auto end = std::find(field.begin(), field.end(), 0);
    return std::string(field.begin(), end);
}

std::u16string AsciiLower(std::u16string_view text)
{
    std::u16string out(text);
    for (auto& c : out)
        if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c - u'A' + u'a');
    return out;
}

std::string AsciiLower(std::string_view text)
{
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

} // namespace Jov::Platform
