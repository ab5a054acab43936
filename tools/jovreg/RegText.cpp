/*
 * Converts registry values between their stored bytes and a line-based text form, and parses value
 * data given on a command line. Text values are stored as little-endian UTF-16 ending in a zero
 * unit, and a multi-text list ends with one more zero. FormatValueLine writes a readable form only
 * when the bytes are exactly what writing that text would store; otherwise it writes hex(type):
 * and the bytes, so any written line reads back to the same bytes. ParseRegText splits text into
 * lines, skips blank lines and ; comments, and turns key lines and value lines into entries that
 * carry their line number.
 */
#include "tools/jovreg/RegText.h"

#include "platform/Registry.h"
#include "platform/Text.h"

#include <cstdio>
#include <optional>

namespace JovReg {
namespace {

using namespace Jov::Platform::Registry;
using Jov::Platform::Utf16ToUtf8;
using Jov::Platform::Utf8ToUtf16;

// Pairs the bytes low byte first into UTF-16 units. An odd last byte is dropped: {0x41,0x00,0x42}
// gives {0x0041}.
std::vector<char16_t> Units(const std::vector<std::uint8_t>& data)
{
    std::vector<char16_t> units;
    for (std::size_t i = 0; i + 1 < data.size(); i += 2)
        units.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    return units;
}

// Writes each unit low byte first, the order that Units reads.
void AppendUnits(std::vector<std::uint8_t>& data, std::u16string_view text)
{
    for (const char16_t unit : text) {
        data.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        data.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
}

// A high surrogate must be followed at once by a low one, and a lone low surrogate is refused.
bool IsWellFormed(std::u16string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF)
                return false;
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

// Text counts as valid only if converting it to UTF-16 and back returns it unchanged.
bool IsValidUtf8(std::string_view text)
{
    return Utf16ToUtf8(Utf8ToUtf16(text)) == text;
}

// The text and one zero unit: "ab" gives 61 00 62 00 00 00.
std::vector<std::uint8_t> TextData(std::u16string_view text)
{
    std::vector<std::uint8_t> data;
    AppendUnits(data, text);
    AppendUnits(data, std::u16string_view(u"\0", 1));
    return data;
}

// Each item with its own zero, then one more zero. {"a","b"} gives 61 00 00 00 62 00 00 00 00 00,
// and an empty list gives 00 00.
std::vector<std::uint8_t> MultiData(const std::vector<std::u16string>& items)
{
    std::vector<std::uint8_t> data;
    for (const auto& item : items) {
        AppendUnits(data, item);
        AppendUnits(data, std::u16string_view(u"\0", 1));
    }
    AppendUnits(data, std::u16string_view(u"\0", 1));
    return data;
}

// The text whose writing stores exactly these bytes, if there is one.
std::optional<std::u16string> CanonicalText(const std::vector<std::uint8_t>& data)
{
    // Odd sizes, a missing final zero, an inner zero or bad surrogates are refused, because
    // writing any text could never store such bytes.
    const auto units = Units(data);
    if (data.size() % 2 != 0 || units.empty() || units.back() != 0)
        return std::nullopt;
    std::u16string text(units.begin(), units.end() - 1);
    if (text.find(u'\0') != std::u16string::npos || !IsWellFormed(text))
        return std::nullopt;
    return text;
}

// Walks all units but the last, and each zero closes an item. Two zeros in a row would close an
// empty item, which MultiData never writes before the end, so the bytes are refused.
std::optional<std::vector<std::u16string>> CanonicalMulti(const std::vector<std::uint8_t>& data)
{
    const auto units = Units(data);
    if (data.size() % 2 != 0 || units.empty() || units.back() != 0)
        return std::nullopt;
    std::vector<std::u16string> items;
    std::u16string item;
    for (std::size_t i = 0; i + 1 < units.size(); ++i) {
        if (units[i] != 0) {
            item.push_back(units[i]);
            continue;
        }
        if (item.empty() || !IsWellFormed(item))
            return std::nullopt;
        items.push_back(std::move(item));
        item.clear();
    }
    // Units left after the last zero mean the list lacked its closing zero, as in 61 00 00 00 for
    // {"a"}.
    if (!item.empty())
        return std::nullopt;
    return items;
}

// Lowercase pairs separated by commas: {0x01,0xAB} gives "01,ab". pair has room for a comma, two
// digits and the terminator.
std::string Hex(const std::vector<std::uint8_t>& data)
{
    std::string out;
    char pair[4];
    for (std::size_t i = 0; i < data.size(); ++i) {
        std::snprintf(pair, sizeof pair, "%s%02x", i ? "," : "", data[i]);
        out += pair;
    }
    return out;
}

// Quotes the UTF-8 form. Backslash, quote, \n, \r and \t get short escapes, other control bytes
// become \xNN (0x01 gives \x01), and bytes from 0x80 up are kept so that non-ASCII text stays
// readable.
std::string Quote(std::u16string_view text)
{
    std::string out = "\"";
    for (const char c : Utf16ToUtf8(text)) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (byte < 0x20 || byte == 0x7F) {
                // Room for backslash, x, two digits and the terminator.
                char escaped[5];
                std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
                out += escaped;
            } else {
                out.push_back(c);
            }
        }
    }
    return out + "\"";
}

// Returns -1 for a character that is not a hex digit, which every caller tests for.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads the data lines' small grammar from a position; every reader returns false on a mismatch.
class Cursor {
public:
    explicit Cursor(std::string_view text) : m_text(text) {}

    bool AtEnd() const { return m_pos == m_text.size(); }
    // Advances only when the next characters match, so a caller can try one word after another at
    // the same place.
    bool Take(std::string_view word)
    {
        if (m_text.substr(m_pos, word.size()) != word)
            return false;
        m_pos += word.size();
        return true;
    }
    // Undoes Quote's escapes up to the closing quote. A raw control byte, an unknown escape, \x00,
    // a missing closing quote or invalid UTF-8 all fail, and text is set only on success.
    bool Quoted(std::u16string& text)
    {
        if (!Take("\""))
            return false;
        std::string out;
        while (m_pos < m_text.size()) {
            const char c = m_text[m_pos++];
            if (c == '"') {
                if (!IsValidUtf8(out))
                    return false;
                text = Utf8ToUtf16(out);
                return true;
            }
            if (static_cast<unsigned char>(c) < 0x20)
                return false;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (m_pos >= m_text.size())
                return false;
            const char e = m_text[m_pos++];
            switch (e) {
            case '\\': out.push_back('\\'); break;
            case '"': out.push_back('"'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'x': {
                if (m_pos + 2 > m_text.size() || HexDigit(m_text[m_pos]) < 0 || HexDigit(m_text[m_pos + 1]) < 0 ||
                    (m_text[m_pos] == '0' && m_text[m_pos + 1] == '0')) // no name or text holds a zero
                    return false;
                // Two hex digits give one byte: \x1f gives 0x1f.
                out.push_back(static_cast<char>(HexDigit(m_text[m_pos]) * 16 + HexDigit(m_text[m_pos + 1])));
                m_pos += 2;
                break;
            }
            default: return false;
            }
        }
        return false;
    }
    // Hex digits up to `maxDigits`, at least one.
    bool Number(std::uint32_t& value, std::size_t maxDigits)
    {
        value = 0;
        std::size_t digits = 0;
        // At most 8 digits, so the value always fits: "ffffffff" gives 0xFFFFFFFF. A ninth digit
        // stays unread for the caller's end check.
        while (m_pos < m_text.size() && digits < maxDigits && HexDigit(m_text[m_pos]) >= 0) {
            value = value * 16 + static_cast<std::uint32_t>(HexDigit(m_text[m_pos++]));
            ++digits;
        }
        return digits > 0;
    }
    // Pairs of hex digits separated by commas, up to the end; may be empty.
    bool HexList(std::vector<std::uint8_t>& data)
    {
        data.clear();
        while (!AtEnd()) {
            // A comma is needed only between pairs: "01,02" passes, while "0102" and a trailing
            // comma fail.
            if (!data.empty() && !Take(","))
                return false;
            if (m_pos + 2 > m_text.size() || HexDigit(m_text[m_pos]) < 0 || HexDigit(m_text[m_pos + 1]) < 0)
                return false;
            data.push_back(static_cast<std::uint8_t>(HexDigit(m_text[m_pos]) * 16 + HexDigit(m_text[m_pos + 1])));
            m_pos += 2;
        }
        return true;
    }

private:
    // The line being read; the cursor does not own it.
    std::string_view m_text;
    // Read position, never past m_text's end.
    std::size_t m_pos = 0;
};

// The name is "@" for the default value, which leaves the name empty, or a quoted string. The
// prefixes expand:, multi:, dword:, hex: and hex( are tried in turn, and a bare quoted string is
// REG_SZ. Each branch must use up the whole line.
bool ParseValueLine(std::string_view line, RegEntry& entry)
{
    Cursor in(line);
    RegValue& value = entry.value;
    if (!in.Take("@") && !in.Quoted(value.name))
        return false;
    if (!in.Take("="))
        return false;
    // "=-" deletes the value, and nothing may follow it.
    if (in.Take("-")) {
        entry.kind = RegEntry::Kind::DeleteValue;
        return in.AtEnd();
    }
    entry.kind = RegEntry::Kind::Value;
    std::u16string text;
    if (in.Take("expand:")) {
        value.type = REG_EXPAND_SZ;
        if (!in.Quoted(text))
            return false;
        value.data = TextData(text);
        return in.AtEnd();
    }
    if (in.Take("multi:")) {
        value.type = REG_MULTI_SZ;
        std::vector<std::u16string> items;
        while (!in.AtEnd()) {
            if (!items.empty() && !in.Take(","))
                return false;
            // An empty item would end the stored list early, so it is refused.
            if (!in.Quoted(text) || text.empty() || text.find(u'\0') != std::u16string::npos)
                return false;
            items.push_back(text);
        }
        value.data = MultiData(items);
        return true;
    }
    if (in.Take("dword:")) {
        std::uint32_t number = 0;
        // 1 to 8 hex digits, stored low byte first: dword:12345678 gives 78 56 34 12.
        if (!in.Number(number, 8) || !in.AtEnd())
            return false;
        value.type = REG_DWORD;
        value.data = {static_cast<std::uint8_t>(number), static_cast<std::uint8_t>(number >> 8),
                      static_cast<std::uint8_t>(number >> 16), static_cast<std::uint8_t>(number >> 24)};
        return true;
    }
    if (in.Take("hex:")) {
        value.type = REG_BINARY;
        return in.HexList(value.data);
    }
    if (in.Take("hex(")) {
        // The type is hex too, and Number writes it straight into value.type: hex(1f):01 gives
        // type 0x1f with the one byte 01.
        return in.Number(value.type, 8) && in.Take("):") && in.HexList(value.data);
    }
    // Anything without a prefix must be a plain quoted string.
    if (!in.Quoted(text))
        return false;
    value.type = REG_SZ;
    value.data = TextData(text);
    return in.AtEnd();
}

} // namespace

// The path goes between brackets as it is; ParseRegText reads it back as a Key entry.
std::string FormatKeyLine(std::string_view path)
{
    return "[" + std::string(path) + "]";
}

// An empty name is written as "@". Each case returns only when the bytes are in canonical form;
// anything else, and any type not listed, falls through to the hex(type): form.
std::string FormatValueLine(const RegValue& value)
{
    std::string line = value.name.empty() ? "@=" : Quote(value.name) + "=";
    char word[16];
    switch (value.type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
        // REG_SZ bytes 61 00 00 00 give "a". Without the final zero they fall through to hex(...),
        // so the exact bytes survive.
        if (const auto text = CanonicalText(value.data))
            return line + (value.type == REG_EXPAND_SZ ? "expand:" : "") + Quote(*text);
        break;
    case REG_MULTI_SZ:
        if (const auto items = CanonicalMulti(value.data)) {
            line += "multi:";
            for (std::size_t i = 0; i < items->size(); ++i)
                line += (i ? "," : "") + Quote((*items)[i]);
            return line;
        }
        break;
    case REG_DWORD:
        // Only exactly 4 bytes give the dword: form, as 8 lowercase hex digits: 78 56 34 12 gives
        // dword:12345678.
        if (value.data.size() == 4) {
            const auto& d = value.data;
            // d[3] is widened to uint32 before the shift, so a high byte of 0x80 or more is not
            // shifted into the sign bit of int.
            std::snprintf(word, sizeof word, "%08x", d[0] | (d[1] << 8) | (d[2] << 16) | (std::uint32_t{d[3]} << 24));
            return line + "dword:" + word;
        }
        break;
    case REG_BINARY:
        return line + "hex:" + Hex(value.data);
    }
    // word holds the at most 8 hex digits of a 32-bit type.
    std::snprintf(word, sizeof word, "%x", value.type);
    return line + "hex(" + word + "):" + Hex(value.data);
}

// Lines are numbered from 1, skipped ones included, and parsing stops at the first bad line with
// an error naming it. On failure entries keeps the entries read before that line.
bool ParseRegText(std::string_view text, std::vector<RegEntry>& entries, std::string& error)
{
    entries.clear();
    int number = 0;
    while (!text.empty()) {
        ++number;
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The last line may lack a newline; then the rest of the text is taken.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // Removes the CR so that CRLF text parses as well.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty() || line.front() == ';')
            continue;
        RegEntry entry;
        entry.line = number;
        if (line.front() == '[') {
            // "[x]" is the shortest key line. "[-]" passes this check but leaves an empty path,
            // which the next check refuses.
            if (line.size() < 3 || line.back() != ']') {
                error = "line " + std::to_string(number) + ": a key line is [path] or [-path]";
                return false;
            }
            const bool remove = line[1] == '-';
            entry.kind = remove ? RegEntry::Kind::DeleteKey : RegEntry::Kind::Key;
            // Drops the brackets, and also the minus for a delete: "[-a\b]" gives the path "a\b".
            entry.path = std::string(line.substr(remove ? 2 : 1, line.size() - (remove ? 3 : 2)));
            if (entry.path.empty() || !IsValidUtf8(entry.path)) {
                error = "line " + std::to_string(number) + ": a key line is [path] or [-path]";
                return false;
            }
        } else if (!ParseValueLine(line, entry)) {
            // Shows at most the first 60 bytes of the bad line.
            error = "line " + std::to_string(number) + ": not a value line: " + std::string(line.substr(0, 60));
            return false;
        }
        entries.push_back(std::move(entry));
    }
    return true;
}

// Matches regardless of case, so "REG_SZ" and "Reg_Sz" are the same. An unknown name returns false
// and leaves type unchanged.
bool ParseTypeName(std::string_view text, std::uint32_t& type)
{
    struct Name { const char* name; std::uint32_t type; };
    static const Name names[] = {{"reg_sz", REG_SZ}, {"reg_expand_sz", REG_EXPAND_SZ}, {"reg_binary", REG_BINARY},
                                 {"reg_dword", REG_DWORD}, {"reg_multi_sz", REG_MULTI_SZ}};
    const std::string lower = Jov::Platform::AsciiLower(text);
    for (const auto& n : names)
        if (lower == n.name) {
            type = n.type;
            return true;
        }
    return false;
}

// Only text types must be valid UTF-8; DWORD and binary data check their own characters.
bool ParseCommandData(std::uint32_t type, std::string_view text, std::vector<std::uint8_t>& data, std::string& error)
{
    data.clear();
    if (type != REG_DWORD && type != REG_BINARY && !IsValidUtf8(text)) {
        error = "the data is not UTF-8 text";
        return false;
    }
    switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
        data = TextData(Utf8ToUtf16(text));
        return true;
    case REG_MULTI_SZ: {
        std::vector<std::u16string> items;
        while (!text.empty()) {
            // Items are separated by the two characters backslash and 0, not a zero byte. "a\0b"
            // gives {"a","b"} and a trailing "\0" is accepted, but a leading or doubled separator
            // makes an empty item and fails.
            const auto end = text.find("\\0");
            const auto item = text.substr(0, end);
            if (item.empty()) {
                error = "a REG_MULTI_SZ item is empty";
                return false;
            }
            items.push_back(Utf8ToUtf16(item));
            text.remove_prefix(end == std::string_view::npos ? text.size() : end + 2);
        }
        data = MultiData(items);
        return true;
    }
    case REG_DWORD: {
        std::uint64_t value = 0;
        // Hex needs "0x" and at least one digit. "0x" alone is read as decimal and fails on the x.
        const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
        const std::string_view digits = hex ? text.substr(2) : text;
        bool ok = !digits.empty();
        for (const char c : digits) {
            const int d = hex ? HexDigit(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
            // The check after every digit, in 64 bits, catches a value above 0xFFFFFFFF before it
            // could wrap: 4294967296 fails.
            if (d < 0 || (value = value * (hex ? 16 : 10) + static_cast<std::uint64_t>(d)) > 0xFFFFFFFFu) {
                ok = false;
                break;
            }
        }
        if (!ok) {
            error = "a REG_DWORD is a number from 0 to 4294967295 (decimal or 0x hex)";
            return false;
        }
        data = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
        return true;
    }
    // REG_BINARY and any other type: commas are dropped wherever they stand, so "01,ab" and "01ab"
    // both give 01 ab, and empty text gives no bytes.
    default: {
        std::string compact;
        for (const char c : text)
            if (c != ',')
                compact.push_back(c);
        if (compact.size() % 2 != 0) {
            error = "binary data is pairs of hex digits";
            return false;
        }
        for (std::size_t i = 0; i < compact.size(); i += 2) {
            const int high = HexDigit(compact[i]), low = HexDigit(compact[i + 1]);
            if (high < 0 || low < 0) {
                error = "binary data is pairs of hex digits";
                return false;
            }
            data.push_back(static_cast<std::uint8_t>(high * 16 + low));
        }
        return true;
    }
    }
}

// Plain output for reading a value. Text runs up to the first zero, multi-text gives one item per
// line, and a 4-byte DWORD prints in decimal. Anything else prints as comma-separated hex.
std::string FormatForGet(std::uint32_t type, const std::vector<std::uint8_t>& data)
{
    const auto units = Units(data);
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
        std::u16string text;
        for (const char16_t unit : units) {
            if (unit == 0)
                break;
            text.push_back(unit);
        }
        return Utf16ToUtf8(text) + "\n";
    }
    if (type == REG_MULTI_SZ) {
        std::string out;
        std::u16string item;
        for (const char16_t unit : units) {
            if (unit != 0) {
                item.push_back(unit);
                continue;
            }
            // An empty item marks the end of the list, so nothing after it prints; an empty list
            // prints nothing at all.
            if (item.empty())
                break;
            out += Utf16ToUtf8(item) + "\n";
            item.clear();
        }
        // A last item without its zero unit is still printed.
        if (!item.empty())
            out += Utf16ToUtf8(item) + "\n";
        return out;
    }
    if (type == REG_DWORD && data.size() == 4)
        return std::to_string(data[0] | (data[1] << 8) | (data[2] << 16) | (std::uint32_t{data[3]} << 24)) + "\n";
    return Hex(data) + "\n";
}

} // namespace JovReg
