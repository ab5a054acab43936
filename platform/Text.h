// Text conversion between the UTF-8 narrow text of this system and the UTF-16 text of records,
// parameter blocks and the registry, and bounded copies into fixed-length UTF-16 fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace Jov::Platform {

// Invalid sequences become U+FFFD; nothing is dropped silently.
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

// Writes text into a field of `units` UTF-16 units: the field is zero-filled first, then at most
// `units` units are copied; a text that fills the field keeps no terminator.
void WriteFixedUtf16(std::span<std::uint8_t> field, std::u16string_view text);
// Reads a field of UTF-16 units (little-endian bytes) up to the first zero unit or the field's end,
// so a full field without terminator never reads past it.
std::u16string ReadFixedUtf16(std::span<const std::uint8_t> field);

// The same for fields of 8-bit text: zero-filled, at most field.size() bytes, read up to the first zero.
void WriteFixedNarrow(std::span<std::uint8_t> field, std::string_view text);
std::string ReadFixedNarrow(std::span<const std::uint8_t> field);

std::u16string AsciiLower(std::u16string_view text);
std::string AsciiLower(std::string_view text);

} // namespace Jov::Platform
