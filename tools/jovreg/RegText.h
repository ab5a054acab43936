// The text form of registry content that `jovreg dump` writes and `jovreg import` reads, in the manner
// of Windows .reg files, one line per key or value:
//
//   [HKEY_LOCAL_MACHINE\Software\PassThruSupport.04.04\Jov-DAX host]    a key (created on import)
//   "Name"="JOV_DAX_host"              REG_SZ            @=...  the default value
//   "Path"=expand:"%TEMP%\\x"          REG_EXPAND_SZ
//   "Devices"=multi:"a","b"            REG_MULTI_SZ
//   "CAN"=dword:000001f4               REG_DWORD
//   "Key"=hex:de,ad                    REG_BINARY
//   "Other"=hex(b):01,02               any other type, or data that is not in its type's usual form
//   "Old"=-                            import: delete the value
//   [-HKEY_LOCAL_MACHINE\Software\Old]                                   import: delete the key tree
//
// Quoted texts escape \\ \" \n \r \t and other control characters as \xHH; other characters are UTF-8.
// Texts are shown as texts only when the stored bytes are exactly what writing that text stores (UTF-16LE
// with one terminator), otherwise as hex(N), so that importing a dump gives back the same bytes.
// Blank lines and lines starting with ';' are ignored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace JovReg {

struct RegValue {
    std::u16string name; // empty: the default value
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
};

std::string FormatKeyLine(std::string_view path);
std::string FormatValueLine(const RegValue& value);

struct RegEntry {
    enum class Kind { Key, DeleteKey, Value, DeleteValue };
    Kind kind = Kind::Key;
    std::string path; // Key and DeleteKey: the full path, root included
    RegValue value;   // Value and DeleteValue (only the name for the latter)
    int line = 0;
};

// False with "line N: reason" in error at the first line that is not a key, value or comment.
bool ParseRegText(std::string_view text, std::vector<RegEntry>& entries, std::string& error);

// Command-line forms of a type ("REG_SZ", ...; any case) and of data for `jovreg set`: texts as given,
// REG_MULTI_SZ items separated by the two characters "\0", REG_DWORD in decimal or 0x hex, REG_BINARY as
// hex digit pairs (commas allowed between them).
bool ParseTypeName(std::string_view text, std::uint32_t& type);
bool ParseCommandData(std::uint32_t type, std::string_view text, std::vector<std::uint8_t>& data, std::string& error);
// What `jovreg get` prints: texts as they are, multi-texts one item a line, numbers in decimal, other
// data as hex pairs with commas; ends with a newline.
std::string FormatForGet(std::uint32_t type, const std::vector<std::uint8_t>& data);

} // namespace JovReg
