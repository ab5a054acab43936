/*
 * Implements the registry calls on top of RegistryStore. Handles are small numbers kept in a table
 * for the whole process, each mapped to a key id and the access it was opened with. Every call
 * follows the same path: it resolves the handle, tests the access, runs inside a read or write
 * store transaction, and first checks there that the key still exists. Names are checked and
 * turned from UTF-16 into UTF-8 before they reach the store. Strings are stored as UTF-16LE with a
 * terminator, and DWORDs as four little-endian bytes.
 */
#include "platform/Registry.h"

#include "platform/RegistryStore.h"
#include "platform/Text.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace Jov::Platform::Registry {
namespace {

using RegistryStore::KeyId;
using RegistryStore::Transaction;
using Names = std::vector<std::string>;

// What a handle stands for: the store key it names and the access mask given when it was opened,
// which OnKey later tests against each call's needs.
struct OpenKey {
    KeyId id = 0;
    REGSAM access = 0;
};

// Handles are numbers, not pointers, so closing twice or using a closed handle is an answer, not a crash.
class HandleTable {
public:
    // The two predefined roots resolve without a lookup or a lock and always have full access; any
    // other handle is found by its number, and an unknown or closed one gives nothing.
    std::optional<OpenKey> Resolve(HKEY key)
    {
        if (key == HKEY_LOCAL_MACHINE)
            return OpenKey{RegistryStore::kLocalMachineId, KEY_ALL_ACCESS};
        if (key == HKEY_CURRENT_USER)
            return OpenKey{RegistryStore::kCurrentUserId, KEY_ALL_ACCESS};
        std::lock_guard guard(m_lock);
        const auto it = m_open.find(static_cast<std::uint32_t>(key));
        if (it == m_open.end())
            return std::nullopt;
        return it->second;
    }

    HKEY Add(OpenKey key)
    {
        std::lock_guard guard(m_lock);
        // Steps by 4 and masks, so every handle is a multiple of 4 below 0x80000000; 0x100 gives
        // 0x104 first. At 0x7FFFFFFC the next step masks to 0, which is skipped, so numbering
        // restarts at 4, passing over numbers that are still open.
        do {
            // Below the predefined roots' range, never 0.
            m_next = (m_next + 4) & 0x7FFFFFFCu;
        } while (m_next == 0 || m_open.count(m_next) != 0);
        m_open.emplace(m_next, key);
        return static_cast<HKEY>(m_next);
    }

    // True only when the number was open, so a second close of the same handle reports false.
    bool Remove(HKEY key)
    {
        std::lock_guard guard(m_lock);
        return m_open.erase(static_cast<std::uint32_t>(key)) != 0;
    }

private:
    std::mutex m_lock;
    std::unordered_map<std::uint32_t, OpenKey> m_open; // guarded by m_lock
    std::uint32_t m_next = 0x100;                      // guarded by m_lock
};

// A single table shared by all threads, built on first use; its own mutex guards each operation.
HandleTable& Handles()
{
    static HandleTable table;
    return table;
}

// Used so that RegDeleteKey never removes a root.
bool IsRoot(KeyId id)
{
    return id == RegistryStore::kLocalMachineId || id == RegistryStore::kCurrentUserId;
}

// The UTF-8 form the database stores, or nothing when the name cannot be one: too long, a zero character,
// an unpaired surrogate (UTF-8 cannot hold it), and in key names a control character (a dump writes a
// key path as one line).
std::optional<std::string> StoredName(std::u16string_view name, std::size_t maxChars, bool keyName)
{
    // The limit counts UTF-16 units, before any conversion.
    if (name.size() > maxChars)
        return std::nullopt;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char16_t c = name[i];
        if (c == 0 || (keyName && c < 0x20))
            return std::nullopt;
        // A high surrogate must be followed by a low one, and the pair is taken together: D83D
        // DE00 passes and i skips the low half. A low surrogate met on its own, such as DC00,
        // fails.
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= name.size() || name[i + 1] < 0xDC00 || name[i + 1] > 0xDFFF)
                return std::nullopt;
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return std::nullopt;
        }
    }
    return Utf16ToUtf8(name);
}

// Value names go through the same checks except the control-character test, which applies only to
// key names.
std::optional<std::string> ValueName(std::u16string_view name)
{
    return StoredName(name, kMaxValueNameChars, false);
}

// The names of a key path; empty for the key itself. An empty name (leading, trailing or doubled
// backslash) makes the path invalid.
std::optional<Names> SplitPath(std::u16string_view path)
{
    // "A\\B" gives {"A","B"}, and "" gives an empty list meaning the key itself. "A\\", "\\A" and
    // "A\\\\B" each hit an empty name and fail.
    Names names;
    if (path.empty())
        return names;
    for (;;) {
        const auto end = path.find(u'\\');
        const auto name = path.substr(0, end);
        if (name.empty())
            return std::nullopt;
        auto stored = StoredName(name, kMaxKeyNameChars, true);
        if (!stored)
            return std::nullopt;
        names.push_back(std::move(*stored));
        if (end == std::u16string_view::npos)
            return names;
        // Drops the name and its backslash, so the next pass starts at the following name.
        path.remove_prefix(end + 1);
    }
}

// Follows names from the key; ERROR_FILE_NOT_FOUND when one is missing.
LSTATUS Walk(Transaction& tx, KeyId from, const Names& names, KeyId& found)
{
    // Starting from the given key means an empty list finds that key itself; after a failure,
    // found holds the last key reached.
    found = from;
    for (const auto& name : names) {
        const auto child = tx.FindChild(found, name);
        if (!child)
            return ERROR_FILE_NOT_FOUND;
        found = *child;
    }
    return ERROR_SUCCESS;
}

// Runs body on the handle's key after checking the handle, its access and that the key still exists.
template <typename Body>
LSTATUS OnKey(HKEY key, REGSAM needed, bool write, Body body)
{
    // The handle and access are checked before any transaction. The existence check runs inside
    // it, in the same transaction as body, because a key may have been deleted through another
    // handle. A needed mask of 0 always passes.
    const auto open = Handles().Resolve(key);
    if (!open)
        return ERROR_INVALID_HANDLE;
    if ((open->access & needed) != needed)
        return ERROR_ACCESS_DENIED;
    return RegistryStore::Run(write, [&](Transaction& tx) -> LSTATUS {
        if (!tx.KeyExists(open->id))
            return ERROR_KEY_DELETED;
        return body(tx, *open);
    });
}

// Opens the key that find reaches from the handle's key along the names of subKey (in a write transaction
// when it may make keys) and hands out a new handle with the access asked for; *result stays empty on failure.
template <typename Find>
LSTATUS OpenPath(HKEY key, std::u16string_view subKey, REGSAM access, HKEY* result, bool write, Find find)
{
    // *result is cleared before anything else can fail, so a failed call never leaves a stale
    // handle there.
    if (!result)
        return ERROR_INVALID_PARAMETER;
    *result = HKEY{};
    const auto names = SplitPath(subKey);
    if (!names)
        return ERROR_INVALID_PARAMETER;
    KeyId found = 0;
    const LSTATUS rc = OnKey(key, 0, write, [&](Transaction& tx, const OpenKey& open) -> LSTATUS {
        return find(tx, open, *names, found);
    });
    if (rc == ERROR_SUCCESS)
        *result = Handles().Add({found, access});
    return rc;
}

// Runs body on the named value of the handle's key, read only; ERROR_FILE_NOT_FOUND when there is none.
template <typename Body>
LSTATUS OnValue(HKEY key, std::u16string_view valueName, Body body)
{
    // The name is checked before the handle, so a bad name gives ERROR_INVALID_PARAMETER even with
    // an invalid handle.
    const auto name = ValueName(valueName);
    if (!name)
        return ERROR_INVALID_PARAMETER;
    return OnKey(key, KEY_QUERY_VALUE, false, [&](Transaction& tx, const OpenKey& open) -> LSTATUS {
        const auto value = tx.Value(open.id, *name);
        if (!value)
            return ERROR_FILE_NOT_FOUND;
        return body(*value);
    });
}

// Sizes past 32 bits saturate at 0xFFFFFFFF rather than wrapping.
std::uint32_t Clamp32(std::size_t size)
{
    return static_cast<std::uint32_t>(std::min<std::size_t>(size, 0xFFFFFFFFu));
}

// Copies a name with its terminator into a caller's buffer of *chars characters.
LSTATUS CopyName(const std::string& stored, char16_t* name, std::uint32_t* chars)
{
    // On entry *chars is the room including the terminator; on success it becomes the length
    // without it. "Run" needs 4, so *chars of 3 gives ERROR_MORE_DATA and leaves *chars unchanged.
    const std::u16string text = Utf8ToUtf16(stored);
    if (text.size() + 1 > *chars)
        return ERROR_MORE_DATA;
    std::copy(text.begin(), text.end(), name);
    name[text.size()] = 0;
    *chars = Clamp32(text.size());
    return ERROR_SUCCESS;
}

// A value's type and data into the caller's buffers: *dataBytes is its room on entry and the size of the
// data on return; without room for the data nothing is copied and the answer is "more data".
LSTATUS CopyValue(const RegistryStore::ValueRow& value, std::uint32_t* type, std::uint8_t* data, std::uint32_t* dataBytes)
{
    // The type is written even when the data will not fit. With data null the call only reports
    // the size: a 10-byte value gives *dataBytes 10 and success. With data given and room 8, it
    // gives *dataBytes 10 and ERROR_MORE_DATA.
    if (type)
        *type = value.type;
    if (!dataBytes)
        return ERROR_SUCCESS;
    const std::uint32_t size = Clamp32(value.data.size());
    const std::uint32_t room = *dataBytes;
    *dataBytes = size;
    if (!data)
        return ERROR_SUCCESS;
    if (room < size)
        return ERROR_MORE_DATA;
    std::copy(value.data.begin(), value.data.end(), data);
    return ERROR_SUCCESS;
}

bool IsText(std::uint32_t type)
{
    return type == REG_SZ || type == REG_EXPAND_SZ;
}

// The text of stored string data: little-endian units up to the first zero (an odd last byte is no unit).
std::u16string TextOf(const std::vector<std::uint8_t>& data)
{
    // Bytes 41 00 42 00 00 00 give "AB"; bytes 41 00 42 give "A".
    std::u16string text;
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
        const auto unit = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (unit == 0)
            break;
        text.push_back(unit);
    }
    return text;
}

// Always ends with two zero bytes, so "AB" becomes 41 00 42 00 00 00, six bytes.
std::vector<std::uint8_t> Utf16Le(std::u16string_view text)
{
    std::vector<std::uint8_t> data;
    data.reserve((text.size() + 1) * 2);
    for (const char16_t unit : text) {
        data.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        data.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    data.push_back(0);
    data.push_back(0);
    return data;
}

} // namespace

// A read transaction that makes nothing; the parent handle needs no access bits to open a key
// below it.
LSTATUS RegOpenKeyEx(HKEY key, std::u16string_view subKey, REGSAM access, HKEY* result)
{
    const auto find = [](Transaction& tx, const OpenKey& open, const Names& names, KeyId& found) {
        return Walk(tx, open.id, names, found);
    };
    return OpenPath(key, subKey, access, result, false, find);
}

LSTATUS RegCreateKeyEx(HKEY key, std::u16string_view subKey, REGSAM access, HKEY* result,
                       std::uint32_t* disposition)
{
    bool created = false;
    // created is reset at the start of the lambda, so the disposition reflects only the run that
    // produced the result. Opening an existing path needs no right, and KEY_CREATE_SUB_KEY is
    // tested only when a missing name has to be made; keys made earlier in that run have already
    // been added to the transaction when a later name is refused.
    const auto findOrMake = [&](Transaction& tx, const OpenKey& open, const Names& names, KeyId& found) -> LSTATUS {
        created = false;
        found = open.id;
        for (const auto& name : names) {
            if (const auto child = tx.FindChild(found, name)) {
                found = *child;
                continue;
            }
            if ((open.access & KEY_CREATE_SUB_KEY) == 0)
                return ERROR_ACCESS_DENIED;
            found = tx.AddChild(found, name);
            created = true;
        }
        return ERROR_SUCCESS;
    };
    const LSTATUS rc = OpenPath(key, subKey, access, result, true, findOrMake);
    if (rc == ERROR_SUCCESS && disposition)
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return rc;
}

// Roots are never in the table, so closing one succeeds without a lookup.
LSTATUS RegCloseKey(HKEY key)
{
    if (key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER)
        return ERROR_SUCCESS;
    return Handles().Remove(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS RegQueryValueEx(HKEY key, std::u16string_view valueName, std::uint32_t* type, std::uint8_t* data,
                        std::uint32_t* dataBytes)
{
    // Data without a size pointer has no known room, so it is refused.
    if (data && !dataBytes)
        return ERROR_INVALID_PARAMETER;
    return OnValue(key, valueName, [&](const RegistryStore::ValueRow& value) {
        return CopyValue(value, type, data, dataBytes);
    });
}

LSTATUS RegSetValueEx(HKEY key, std::u16string_view valueName, std::uint32_t type, const std::uint8_t* data,
                      std::uint32_t dataBytes)
{
    if (!data && dataBytes != 0)
        return ERROR_INVALID_PARAMETER;
    const auto name = ValueName(valueName);
    if (!name)
        return ERROR_INVALID_PARAMETER;
    // With data null the span is empty, so an empty value is stored.
    const std::span<const std::uint8_t> bytes(data, data ? dataBytes : 0);
    return OnKey(key, KEY_SET_VALUE, true, [&](Transaction& tx, const OpenKey& open) {
        tx.SetValue(open.id, *name, type, bytes);
        return ERROR_SUCCESS;
    });
}

LSTATUS RegDeleteValue(HKEY key, std::u16string_view valueName)
{
    const auto name = ValueName(valueName);
    if (!name)
        return ERROR_INVALID_PARAMETER;
    return OnKey(key, KEY_SET_VALUE, true, [&](Transaction& tx, const OpenKey& open) {
        return tx.DeleteValue(open.id, *name) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    });
}

// Removes only a key with no children, and refuses a root; an empty subKey targets the handle's
// own key. The handle needs no access bits.
LSTATUS RegDeleteKey(HKEY key, std::u16string_view subKey)
{
    const auto names = SplitPath(subKey);
    if (!names)
        return ERROR_INVALID_PARAMETER;
    return OnKey(key, 0, true, [&](Transaction& tx, const OpenKey& open) -> LSTATUS {
        KeyId target = 0;
        if (const LSTATUS rc = Walk(tx, open.id, *names, target); rc != ERROR_SUCCESS)
            return rc;
        if (IsRoot(target) || tx.HasChildren(target))
            return ERROR_ACCESS_DENIED;
        tx.DeleteKey(target);
        return ERROR_SUCCESS;
    });
}

LSTATUS RegDeleteTree(HKEY key, std::u16string_view subKey)
{
    const auto names = SplitPath(subKey);
    if (!names)
        return ERROR_INVALID_PARAMETER;
    // Emptying the handle's own key removes its values, which needs the right to change them.
    const REGSAM needed = names->empty() ? KEY_SET_VALUE : 0;
    // Unlike RegDeleteKey, there is no test here for children or roots before DeleteKey.
    return OnKey(key, needed, true, [&](Transaction& tx, const OpenKey& open) -> LSTATUS {
        if (names->empty()) {
            tx.DeleteContent(open.id);
            return ERROR_SUCCESS;
        }
        KeyId target = 0;
        if (const LSTATUS rc = Walk(tx, open.id, *names, target); rc != ERROR_SUCCESS)
            return rc;
        tx.DeleteKey(target);
        return ERROR_SUCCESS;
    });
}

// An index past the last child gives ERROR_NO_MORE_ITEMS, which ends a caller's loop counting up
// from 0.
LSTATUS RegEnumKeyEx(HKEY key, std::uint32_t index, char16_t* name, std::uint32_t* nameChars)
{
    if (!name || !nameChars)
        return ERROR_INVALID_PARAMETER;
    return OnKey(key, KEY_ENUMERATE_SUB_KEYS, false, [&](Transaction& tx, const OpenKey& open) -> LSTATUS {
        const auto child = tx.ChildAt(open.id, index);
        if (!child)
            return ERROR_NO_MORE_ITEMS;
        return CopyName(*child, name, nameChars);
    });
}

LSTATUS RegEnumValue(HKEY key, std::uint32_t index, char16_t* name, std::uint32_t* nameChars, std::uint32_t* type,
                     std::uint8_t* data, std::uint32_t* dataBytes)
{
    if (!name || !nameChars || (data && !dataBytes))
        return ERROR_INVALID_PARAMETER;
    return OnKey(key, KEY_QUERY_VALUE, false, [&](Transaction& tx, const OpenKey& open) -> LSTATUS {
        const auto value = tx.ValueAt(open.id, index);
        if (!value)
            return ERROR_NO_MORE_ITEMS;
        // The name is copied first; if it does not fit, the data buffers are left untouched.
        if (const LSTATUS rc = CopyName(value->name, name, nameChars); rc != ERROR_SUCCESS)
            return rc;
        return CopyValue(*value, type, data, dataBytes);
    });
}

LSTATUS RegQueryInfoKey(HKEY key, std::uint32_t* subKeys, std::uint32_t* maxSubKeyChars, std::uint32_t* values,
                        std::uint32_t* maxValueNameChars, std::uint32_t* maxValueBytes)
{
    // The call needs KEY_QUERY_VALUE even for the child counts. Lengths are UTF-16 units of the
    // converted names, and a null out pointer is skipped.
    return OnKey(key, KEY_QUERY_VALUE, false, [&](Transaction& tx, const OpenKey& open) {
        const auto children = tx.ChildNames(open.id);
        std::size_t longestChild = 0;
        for (const auto& child : children)
            longestChild = std::max(longestChild, Utf8ToUtf16(child).size());
        const auto sizes = tx.ValueSizes(open.id);
        std::size_t longestName = 0;
        std::uint64_t largest = 0;
        for (const auto& value : sizes) {
            longestName = std::max(longestName, Utf8ToUtf16(value.name).size());
            largest = std::max(largest, value.bytes);
        }
        if (subKeys)
            *subKeys = Clamp32(children.size());
        if (maxSubKeyChars)
            *maxSubKeyChars = Clamp32(longestChild);
        if (values)
            *values = Clamp32(sizes.size());
        if (maxValueNameChars)
            *maxValueNameChars = Clamp32(longestName);
        if (maxValueBytes)
            *maxValueBytes = Clamp32(largest);
        return ERROR_SUCCESS;
    });
}

LSTATUS RegEnumKey(HKEY key, std::uint32_t index, std::u16string& name)
{
    return OnKey(key, KEY_ENUMERATE_SUB_KEYS, false, [&](Transaction& tx, const OpenKey& open) -> LSTATUS {
        const auto child = tx.ChildAt(open.id, index);
        if (!child)
            return ERROR_NO_MORE_ITEMS;
        name = Utf8ToUtf16(*child);
        return ERROR_SUCCESS;
    });
}

LSTATUS RegEnumValue(HKEY key, std::uint32_t index, std::u16string& name, std::uint32_t& type,
                     std::vector<std::uint8_t>& data)
{
    return OnKey(key, KEY_QUERY_VALUE, false, [&](Transaction& tx, const OpenKey& open) -> LSTATUS {
        auto value = tx.ValueAt(open.id, index);
        if (!value)
            return ERROR_NO_MORE_ITEMS;
        name = Utf8ToUtf16(value->name);
        type = value->type;
        // Moves the bytes out of this call's own copy of the row instead of copying them again.
        data = std::move(value->data);
        return ERROR_SUCCESS;
    });
}

// Only REG_SZ and REG_EXPAND_SZ are accepted. "Hi" is stored as six bytes, terminator included.
LSTATUS RegSetString(HKEY key, std::u16string_view valueName, std::u16string_view text, std::uint32_t type)
{
    if (!IsText(type))
        return ERROR_INVALID_PARAMETER;
    const auto data = Utf16Le(text);
    return RegSetValueEx(key, valueName, type, data.data(), Clamp32(data.size()));
}

namespace {

LSTATUS QueryText(HKEY key, std::u16string_view valueName, std::u16string& text, std::uint32_t* type)
{
    return OnValue(key, valueName, [&](const RegistryStore::ValueRow& value) -> LSTATUS {
        // A value of another type gives ERROR_UNSUPPORTED_TYPE and leaves *type unwritten.
        if (!IsText(value.type))
            return ERROR_UNSUPPORTED_TYPE;
        if (type)
            *type = value.type;
        text = TextOf(value.data);
        return ERROR_SUCCESS;
    });
}

} // namespace

LSTATUS RegQueryString(HKEY key, std::u16string_view valueName, char16_t* buffer, std::uint32_t* bufferBytes,
                       std::uint32_t* type)
{
    if (!bufferBytes)
        return ERROR_INVALID_PARAMETER;
    std::u16string text;
    if (const LSTATUS rc = QueryText(key, valueName, text, type); rc != ERROR_SUCCESS)
        return rc;
    // Bytes including the terminator, computed in 64 bits so a huge text cannot overflow: "AB"
    // needs 6. *bufferBytes reports this even when buffer is null or too small.
    const std::uint64_t needed = (std::uint64_t{text.size()} + 1) * 2;
    const std::uint32_t room = *bufferBytes;
    *bufferBytes = Clamp32(needed);
    if (!buffer)
        return ERROR_SUCCESS;
    if (room < needed)
        return ERROR_MORE_DATA;
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = 0;
    return ERROR_SUCCESS;
}

LSTATUS RegQueryString(HKEY key, std::u16string_view valueName, std::u16string& text, std::uint32_t* type)
{
    return QueryText(key, valueName, text, type);
}

LSTATUS RegSetDword(HKEY key, std::u16string_view valueName, std::uint32_t value)
{
    // Little-endian, so 0x12345678 is stored as 78 56 34 12.
    const std::uint8_t data[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                  static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    return RegSetValueEx(key, valueName, REG_DWORD, data, sizeof data);
}

LSTATUS RegQueryDword(HKEY key, std::u16string_view valueName, std::uint32_t& value)
{
    return OnValue(key, valueName, [&](const RegistryStore::ValueRow& stored) -> LSTATUS {
        // Only REG_DWORD with exactly four bytes is read; anything else leaves value unchanged.
        if (stored.type != REG_DWORD || stored.data.size() != 4)
            return ERROR_UNSUPPORTED_TYPE;
        const auto& d = stored.data;
        // d[3] is widened first because a byte promoted to int and shifted by 24 may not fit in a
        // signed int; the smaller shifts always do.
        value = d[0] | (d[1] << 8) | (d[2] << 16) | (std::uint32_t{d[3]} << 24);
        return ERROR_SUCCESS;
    });
}

} // namespace Jov::Platform::Registry
