/*
 * Looks up a value by section and key in INI-style text. The bytes are decoded to UTF-16 first
 * (UTF-16LE when they begin with its byte-order mark, else UTF-8 with any mark dropped).
 * FindInText then scans the lines for the first section of the wanted name and its key, both
 * matched without regard to ASCII case, and StringOrDefault or IntOrDefault turns what was found,
 * or the default, into the result. GetProfileString and GetProfileInt read and decode the file at
 * every call; ProfileText decodes once and answers many lookups from its kept text.
 */
#include "platform/PrivateProfile.h"

#include "platform/Text.h"

#include <fstream>
#include <iterator>
#include <optional>

namespace Jov::Platform {
namespace {

std::u16string Decode(std::string_view bytes)
{
    // Little-endian pairs after the mark: bytes 41 00 give u'A'. An odd last byte is dropped.
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) {
        std::u16string text;
        text.reserve(bytes.size() / 2);
        for (std::size_t i = 2; i + 1 < bytes.size(); i += 2)
            text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8)));
        return text;
    }
    // A UTF-8 byte-order mark is dropped so that it does not stick to the first line.
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF")
        bytes.remove_prefix(3);
    return Utf8ToUtf16(bytes);
}

std::optional<std::u16string> ReadWholeFile(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    // A file that cannot be opened finds nothing, so the caller's default is used.
    if (!in)
        return std::nullopt;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return Decode(bytes);
}

bool IsBlank(char16_t c)
{
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f';
}

std::u16string_view Trim(std::u16string_view s)
{
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

std::optional<std::u16string> FindInText(std::u16string_view text, std::u16string_view section, std::u16string_view key)
{
    const std::u16string wantSection = AsciiLower(Trim(section));
    const std::u16string wantKey = AsciiLower(Trim(key));
    bool inSection = false;
    bool sectionSeen = false;
    std::u16string_view rest(text);
    while (!rest.empty()) {
        // Lines end at "\n"; a "\r" before it is taken off by Trim, and the last line needs no
        // end.
        const auto eol = rest.find(u'\n');
        std::u16string_view line = Trim(rest.substr(0, eol));
        rest = eol == std::u16string_view::npos ? std::u16string_view() : rest.substr(eol + 1);
        // Blank lines and those starting with ";" are skipped as comments.
        if (line.empty() || line.front() == u';')
            continue;
        if (line.front() == u'[') {
            const auto close = line.find(u']');
            // The name runs to "]" or, without one, to the line's end: "[ Main ]x" names "Main".
            const auto name = Trim(line.substr(1, close == std::u16string_view::npos ? std::u16string_view::npos : close - 1));
            // Only the first section of a name counts; a repeated one is skipped.
            if (inSection)
                return std::nullopt;
            inSection = !sectionSeen && AsciiLower(name) == wantSection;
            sectionSeen = sectionSeen || inSection;
            continue;
        }
        if (!inSection)
            continue;
        // The key is the trimmed text before the first "="; a line of only the key, with no "=",
        // gives an empty value rather than the default.
        const auto eq = line.find(u'=');
        const auto name = Trim(line.substr(0, eq));
        if (AsciiLower(name) != wantKey)
            continue;
        if (eq == std::u16string_view::npos)
            return std::u16string();
        std::u16string_view value = Trim(line.substr(eq + 1));
        // One pair of matching quotes is taken off: "\"a b\"" gives a b, while a value opened with
        // one kind of quote and closed with the other is kept whole.
        if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return std::u16string(value);
    }
    return std::nullopt;
}

std::optional<std::u16string> FindInFile(const std::filesystem::path& file, std::u16string_view section, std::u16string_view key)
{
    const auto text = ReadWholeFile(file);
    if (!text)
        return std::nullopt;
    return FindInText(*text, section, key);
}

std::u16string StringOrDefault(std::optional<std::u16string> found, std::u16string_view def, std::size_t bufferChars)
{
    // The default is trimmed like a found value; bufferChars counts room for a terminator: 5 keeps
    // at most 4 characters, 0 gives nothing.
    std::u16string value = std::move(found).value_or(std::u16string(Trim(def)));
    if (bufferChars == 0)
        return {};
    if (value.size() > bufferChars - 1)
        value.resize(bufferChars - 1);
    return value;
}

std::int32_t IntOrDefault(const std::optional<std::u16string>& value, std::int32_t def)
{
    if (!value)
        return def;
    // An optional sign, then digits up to the first other character: "12ab" gives 12, and a found
    // value with no digits gives 0, not the default.
    std::size_t i = 0;
    bool negative = false;
    if (i < value->size() && ((*value)[i] == u'-' || (*value)[i] == u'+'))
        negative = (*value)[i++] == u'-';
    std::uint32_t result = 0;
    for (; i < value->size() && (*value)[i] >= u'0' && (*value)[i] <= u'9'; ++i)
        result = result * 10u + static_cast<std::uint32_t>((*value)[i] - u'0'); // wraps as the system's reader does
    // Negated in unsigned arithmetic, so overflow wraps instead of being undefined: "4294967297"
    // gives 1.
    return static_cast<std::int32_t>(negative ? 0u - result : result);
}

} // namespace

std::u16string GetProfileString(const std::filesystem::path& file, std::u16string_view section, std::u16string_view key,
                                std::u16string_view def, std::size_t bufferChars)
{
    return StringOrDefault(FindInFile(file, section, key), def, bufferChars);
}

std::int32_t GetProfileInt(const std::filesystem::path& file, std::u16string_view section, std::u16string_view key,
                           std::int32_t def)
{
    return IntOrDefault(FindInFile(file, section, key), def);
}

// Decoded once here; each lookup then scans the kept text.
ProfileText::ProfileText(std::string_view fileBytes) : m_text(Decode(fileBytes)) {}

std::u16string ProfileText::GetString(std::u16string_view section, std::u16string_view key, std::u16string_view def,
                                      std::size_t bufferChars) const
{
    return StringOrDefault(FindInText(m_text, section, key), def, bufferChars);
}

std::int32_t ProfileText::GetInt(std::u16string_view section, std::u16string_view key, std::int32_t def) const
{
    return IntOrDefault(FindInText(m_text, section, key), def);
}

} // namespace Jov::Platform
