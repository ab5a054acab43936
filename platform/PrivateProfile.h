// Reader of private-profile (ini) files with the rules of the Windows profile functions: section and key
// names ignore case, the first occurrence of a section or key wins, values are trimmed and lose one pair
// of outer quotes, a value is cut to the caller's buffer, and a missing file or key yields the default.
// Files may be UTF-8 (with or without BOM) or UTF-16LE with BOM. The file is read anew on every call,
// as the system functions do, so edits by the user take effect at once. ProfileText applies the same
// rules to bytes the caller has read itself (from a descriptor it has checked, say).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace Jov::Platform {

// The value of [section] key, or def when the file, section or key is missing; at most bufferChars - 1
// characters are returned (bufferChars 0 returns an empty text).
std::u16string GetProfileString(const std::filesystem::path& file, std::u16string_view section, std::u16string_view key,
                                std::u16string_view def, std::size_t bufferChars);

// The integer of [section] key: an optional sign and the leading decimal digits of the value; a value
// without leading digits gives 0; a missing file, section or key gives def.
std::int32_t GetProfileInt(const std::filesystem::path& file, std::u16string_view section, std::u16string_view key,
                           std::int32_t def);

// A profile file's bytes, decoded once, with the lookups above.
class ProfileText {
public:
    explicit ProfileText(std::string_view fileBytes);
    std::u16string GetString(std::u16string_view section, std::u16string_view key, std::u16string_view def,
                             std::size_t bufferChars) const;
    std::int32_t GetInt(std::u16string_view section, std::u16string_view key, std::int32_t def) const;

private:
    std::u16string m_text;
};

} // namespace Jov::Platform
