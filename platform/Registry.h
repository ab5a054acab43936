// The registry in place of the Windows one, with the Windows rules the callers rely on: predefined roots,
// key paths split at backslashes, key and value names compared without regard to ASCII case but stored
// as given, typed values stored as the bytes written, "more data" answers with the size needed, keys
// that cannot be deleted while they have subkeys, and handles that notice when their key is deleted by
// someone else.
//
// Storage is one SQLite database, $JOV_ROOT/registry.db (mode 0600, WAL), shared by every process of the
// machine: each call is one transaction, so a call is atomic across threads and processes and a caller
// never sees a "locked" database (calls wait their turn). Tables: keys(id, parent, name) and
// key_values(key, name, type, data); deleting a key deletes its subkeys and values with it. A damaged or
// unreadable database answers ERROR_BADDB to every call and is never written.
//
// Differences from the Windows calls: the reserved, class, security and time arguments are left out;
// names are std::u16string_view (the empty value name is the default value); handles are numbers from a
// process-wide table, so a stale or foreign handle answers ERROR_INVALID_HANDLE instead of crashing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Jov::Platform::Registry {

using LSTATUS = std::int32_t;
using REGSAM = std::uint32_t;

// A key handle; HKEY{} is no key.
enum class HKEY : std::uint32_t {};
inline constexpr HKEY HKEY_CURRENT_USER = static_cast<HKEY>(0x80000001u);
inline constexpr HKEY HKEY_LOCAL_MACHINE = static_cast<HKEY>(0x80000002u);

inline constexpr LSTATUS ERROR_SUCCESS = 0;
inline constexpr LSTATUS ERROR_FILE_NOT_FOUND = 2;     // key or value missing
inline constexpr LSTATUS ERROR_ACCESS_DENIED = 5;      // handle lacks the access; key with subkeys; root key
inline constexpr LSTATUS ERROR_INVALID_HANDLE = 6;     // not an open handle
inline constexpr LSTATUS ERROR_INVALID_PARAMETER = 87; // bad name, path, type or missing pointer
inline constexpr LSTATUS ERROR_MORE_DATA = 234;        // buffer too small; the size needed is given back
inline constexpr LSTATUS ERROR_NO_MORE_ITEMS = 259;    // enumeration index past the end
inline constexpr LSTATUS ERROR_BADDB = 1009;           // database damaged, unreadable or not answering
inline constexpr LSTATUS ERROR_KEY_DELETED = 1018;     // the handle's key was deleted meanwhile
inline constexpr LSTATUS ERROR_UNSUPPORTED_TYPE = 1630; // text or number read of a value of another type

inline constexpr std::uint32_t REG_NONE = 0;
inline constexpr std::uint32_t REG_SZ = 1;
inline constexpr std::uint32_t REG_EXPAND_SZ = 2;
inline constexpr std::uint32_t REG_BINARY = 3;
inline constexpr std::uint32_t REG_DWORD = 4;
inline constexpr std::uint32_t REG_MULTI_SZ = 7;

inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

// Disposition of RegCreateKeyEx.
inline constexpr std::uint32_t REG_CREATED_NEW_KEY = 1;
inline constexpr std::uint32_t REG_OPENED_EXISTING_KEY = 2;

// Longest key name (characters); value names may be up to 16383.
inline constexpr std::size_t kMaxKeyNameChars = 255;
inline constexpr std::size_t kMaxValueNameChars = 16383;

// Opens subKey below key (empty: key itself, as a new handle). Access is checked on later calls.
LSTATUS RegOpenKeyEx(HKEY key, std::u16string_view subKey, REGSAM access, HKEY* result);
// Opens subKey, creating it and any missing keys on the way; disposition (optional) tells which.
// Creating needs KEY_CREATE_SUB_KEY on key.
LSTATUS RegCreateKeyEx(HKEY key, std::u16string_view subKey, REGSAM access, HKEY* result,
                       std::uint32_t* disposition = nullptr);
// Predefined roots close without effect.
LSTATUS RegCloseKey(HKEY key);

// Type and size of a value, and its data when data is given: with *dataBytes smaller than the value,
// ERROR_MORE_DATA and *dataBytes := the size needed (nothing copied). type and data may be null.
LSTATUS RegQueryValueEx(HKEY key, std::u16string_view valueName, std::uint32_t* type, std::uint8_t* data,
                        std::uint32_t* dataBytes);
// Stores exactly the bytes given (a REG_SZ caller includes the terminator, see RegSetString).
LSTATUS RegSetValueEx(HKEY key, std::u16string_view valueName, std::uint32_t type, const std::uint8_t* data,
                      std::uint32_t dataBytes);
LSTATUS RegDeleteValue(HKEY key, std::u16string_view valueName);

// Deletes subKey (empty: key itself) when it has no subkeys; ERROR_ACCESS_DENIED when it has.
LSTATUS RegDeleteKey(HKEY key, std::u16string_view subKey);
// Deletes subKey with all its subkeys and values; with an empty subKey the subkeys and values of key
// itself (key stays).
LSTATUS RegDeleteTree(HKEY key, std::u16string_view subKey);

// Subkey and value at index, in case-insensitive name order; ERROR_NO_MORE_ITEMS past the end.
// *nameChars: buffer size in characters on entry, name length without terminator on return; a name
// that does not fit with its terminator answers ERROR_MORE_DATA.
LSTATUS RegEnumKeyEx(HKEY key, std::uint32_t index, char16_t* name, std::uint32_t* nameChars);
LSTATUS RegEnumValue(HKEY key, std::uint32_t index, char16_t* name, std::uint32_t* nameChars, std::uint32_t* type,
                     std::uint8_t* data, std::uint32_t* dataBytes);
// Counts and longest lengths (names in characters without terminator, data in bytes); any may be null.
LSTATUS RegQueryInfoKey(HKEY key, std::uint32_t* subKeys, std::uint32_t* maxSubKeyChars, std::uint32_t* values,
                        std::uint32_t* maxValueNameChars, std::uint32_t* maxValueBytes);

// The same enumerations into growing strings, for callers that need no fixed buffers.
LSTATUS RegEnumKey(HKEY key, std::uint32_t index, std::u16string& name);
LSTATUS RegEnumValue(HKEY key, std::uint32_t index, std::u16string& name, std::uint32_t& type,
                     std::vector<std::uint8_t>& data);

// Text values (REG_SZ or REG_EXPAND_SZ, UTF-16LE). Writing adds the terminator.
LSTATUS RegSetString(HKEY key, std::u16string_view valueName, std::u16string_view text,
                     std::uint32_t type = REG_SZ);
// Reads into buffer of *bufferBytes bytes, always terminated (stored data without a terminator gets
// one): when text and terminator do not fit, ERROR_MORE_DATA and *bufferBytes := the size needed.
// Another type answers ERROR_UNSUPPORTED_TYPE. The text ends at the first zero character.
LSTATUS RegQueryString(HKEY key, std::u16string_view valueName, char16_t* buffer, std::uint32_t* bufferBytes,
                       std::uint32_t* type = nullptr);
LSTATUS RegQueryString(HKEY key, std::u16string_view valueName, std::u16string& text, std::uint32_t* type = nullptr);

// REG_DWORD values, little-endian; reading anything but a 4-byte REG_DWORD answers ERROR_UNSUPPORTED_TYPE.
LSTATUS RegSetDword(HKEY key, std::u16string_view valueName, std::uint32_t value);
LSTATUS RegQueryDword(HKEY key, std::u16string_view valueName, std::uint32_t& value);

} // namespace Jov::Platform::Registry
