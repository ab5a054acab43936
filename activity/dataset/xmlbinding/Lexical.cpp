/*
 * Formats and parses values in their XML Schema lexical forms through to_chars and from_chars, so
 * the process locale never applies. Each format's row gives its schema name, its whitespace rule
 * and its integer bounds, and RowOf finds that row by a linear search. Every parser collapses
 * whitespace, reduces the text to ASCII and checks the grammar itself. It then converts the text
 * and checks the row's bounds; on any failure RaiseInvalid throws Exception naming the text and
 * the schema type.
 */
#include "activity/dataset/xmlbinding/Lexical.h"

#include "activity/dataset/xmlbinding/Exceptions.h"
#include "platform/Text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace Jov::XmlBinding {
namespace {

// Each parser reads only its own pair of bounds: ParseSigned reads signedMin and signedMax,
// ParseUnsigned reads unsignedMin and unsignedMax. The other pair is zero, and the Float and
// Double rows bound nothing.
struct FormatRow {
    ValueFormat format;
    std::string_view name;
    Whitespace whitespace;
    std::int64_t signedMin;
    std::int64_t signedMax;
    std::uint64_t unsignedMin;
    std::uint64_t unsignedMax;
};

constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Unbounded schema types get 64-bit bounds, so "10000000000000000000" is rejected as integer
// though it fits unsignedLong. The order of the rows need not follow the enum, because RowOf
// matches on the format field.
constexpr FormatRow kFormats[] = {
    {ValueFormat::None, "anyType", Whitespace::None, 0, 0, 0, 0},
    {ValueFormat::String, "string", Whitespace::Preserve, 0, 0, 0, 0},
    {ValueFormat::Boolean, "boolean", Whitespace::Collapse, 0, 0, 0, 0},
    {ValueFormat::Byte, "byte", Whitespace::Collapse, -128, 127, 0, 0},
    {ValueFormat::Short, "short", Whitespace::Collapse, -32768, 32767, 0, 0},
    {ValueFormat::Int, "int", Whitespace::Collapse, -2147483648LL, 2147483647LL, 0, 0},
    {ValueFormat::Long, "long", Whitespace::Collapse, kI64Min, kI64Max, 0, 0},
    {ValueFormat::Integer, "integer", Whitespace::Collapse, kI64Min, kI64Max, 0, 0},
    {ValueFormat::NonPositiveInteger, "nonPositiveInteger", Whitespace::Collapse, kI64Min, 0, 0, 0},
    {ValueFormat::NegativeInteger, "negativeInteger", Whitespace::Collapse, kI64Min, -1, 0, 0},
    {ValueFormat::UnsignedByte, "unsignedByte", Whitespace::Collapse, 0, 0, 0, 255},
    {ValueFormat::UnsignedShort, "unsignedShort", Whitespace::Collapse, 0, 0, 0, 65535},
    {ValueFormat::UnsignedInt, "unsignedInt", Whitespace::Collapse, 0, 0, 0, 4294967295ULL},
    {ValueFormat::UnsignedLong, "unsignedLong", Whitespace::Collapse, 0, 0, 0, kU64Max},
    {ValueFormat::NonNegativeInteger, "nonNegativeInteger", Whitespace::Collapse, 0, 0, 0, kU64Max},
    {ValueFormat::PositiveInteger, "positiveInteger", Whitespace::Collapse, 0, 0, 1, kU64Max},
    {ValueFormat::Float, "float", Whitespace::Collapse, 0, 0, 0, 0},
    {ValueFormat::Double, "double", Whitespace::Collapse, 0, 0, 0, 0},
};

const FormatRow& RowOf(ValueFormat format)
{
    for (const FormatRow& row : kFormats)
        if (row.format == format)
            return row;
    // A format missing from the table falls back to the anyType row, whose bounds are all zero.
    return kFormats[0];
}

// The message quotes the text as the caller passed it, before whitespace collapse.
[[noreturn]] void RaiseInvalid(std::u16string_view text, ValueFormat format)
{
    throw Exception("\"" + Platform::Utf16ToUtf8(text) + "\" is not a valid value of xs:" +
                    std::string(RowOf(format).name) + ".");
}

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// The collapsed text as ASCII, or empty when it holds anything else (no lexical form of a number or
// boolean contains a non-ASCII character).
std::string AsciiOf(std::u16string_view text)
{
    std::string ascii;
    ascii.reserve(text.size());
    for (char16_t c : text) {
        // An empty result fails both SplitInteger and ParseDouble's digit check, so any non-ASCII
        // character ends in RaiseInvalid.
        if (c > 0x7F)
            return {};
        ascii.push_back(static_cast<char>(c));
    }
    return ascii;
}

struct IntegerText {
    bool negative = false;
    std::string digits; // at least one digit, leading zeros removed (but "0" kept)
};

// Accepts an optional sign followed by one or more decimal digits and nothing else, so "+" and ""
// fail; "-007" gives negative and "7", and "000" gives "0".
bool SplitInteger(const std::string& text, IntegerText& out)
{
    std::size_t pos = 0;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        out.negative = text[pos] == '-';
        ++pos;
    }
    if (pos == text.size())
        return false;
    for (std::size_t i = pos; i < text.size(); ++i)
        if (!IsDigit(text[i]))
            return false;
    std::size_t first = text.find_first_not_of('0', pos);
    out.digits = first == std::string::npos ? "0" : text.substr(first);
    return true;
}

} // namespace

std::string_view FormatName(ValueFormat format) { return RowOf(format).name; }

Whitespace FormatWhitespace(ValueFormat format) { return RowOf(format).whitespace; }

// None and Preserve return the text unchanged, and Replace maps each of the four blank characters
// to a space one for one. Collapse writes one space only before the next non-blank character, so "
// a   b " becomes "a b".
std::u16string ApplyWhitespace(Whitespace rule, std::u16string_view text)
{
    auto isSpace = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r'; };
    if (rule == Whitespace::None || rule == Whitespace::Preserve)
        return std::u16string(text);
    std::u16string out;
    out.reserve(text.size());
    if (rule == Whitespace::Replace) {
        for (char16_t c : text)
            out.push_back(isSpace(c) ? u' ' : c);
        return out;
    }
    bool pendingBlank = false;
    for (char16_t c : text) {
        if (isSpace(c)) {
            // A blank run before any output is forgotten, which drops leading blanks, and a run at
            // the end is never flushed.
            pendingBlank = !out.empty();
            continue;
        }
        if (pendingBlank)
            out.push_back(u' ');
        pendingBlank = false;
        out.push_back(c);
    }
    return out;
}

std::u16string ToXmlText(std::u16string_view text)
{
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char16_t c = text[i];
        // A high surrogate followed by a low one is a valid pair and is copied as two units; a
        // surrogate outside such a pair fails the allowed test below.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            out.push_back(c);
            out.push_back(text[++i]);
            continue;
        }
        bool allowed = (c >= 0x20 && c < 0xD800) || c == u'\t' || c == u'\n' || c == u'\r' ||
                       (c >= 0xE000 && c <= 0xFFFD);
        out.push_back(allowed ? c : u'\uFFFD');
    }
    return out;
}

std::u16string FormatBoolean(bool value) { return value ? u"true" : u"false"; }

std::u16string FormatSigned(std::int64_t value)
{
    // 24 chars hold the 20 of the int64 minimum with its sign; to_chars writes ASCII, which the
    // range constructor widens unit by unit.
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::u16string(buffer, result.ptr);
}

std::u16string FormatUnsigned(std::uint64_t value)
{
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::u16string(buffer, result.ptr);
}

std::u16string FormatDouble(double value)
{
    if (std::isnan(value))
        return u"NaN";
    if (std::isinf(value))
        return value > 0 ? u"INF" : u"-INF";
    // The plain to_chars overload may choose exponent form with a signed exponent, e.g. 1e300
    // gives "1e+300", which ParseDouble reads back.
    char buffer[40];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::u16string(buffer, result.ptr);
}

bool ParseBoolean(std::u16string_view text)
{
    std::u16string collapsed = ApplyWhitespace(Whitespace::Collapse, text);
    // Never raises, unlike the other parsers; collapsing first makes " false " read as false.
    return !(collapsed.empty() || collapsed == u"false" || collapsed == u"0");
}

std::int64_t ParseSigned(std::u16string_view text, ValueFormat format)
{
    const FormatRow& row = RowOf(format);
    IntegerText parts;
    if (!SplitInteger(AsciiOf(ApplyWhitespace(Whitespace::Collapse, text)), parts))
        RaiseInvalid(text, format);
    std::uint64_t magnitude = 0;
    // Digits beyond the uint64 range make from_chars fail with result_out_of_range, which is
    // raised here before any signed check.
    auto result = std::from_chars(parts.digits.data(), parts.digits.data() + parts.digits.size(), magnitude);
    if (result.ec != std::errc())
        RaiseInvalid(text, format);
    std::int64_t value;
    if (parts.negative) {
        // The negative side may reach 2^63: "-9223372036854775808" passes, 0 - magnitude wraps in
        // unsigned arithmetic, and the conversion gives the int64 minimum.
        if (magnitude > static_cast<std::uint64_t>(kI64Max) + 1)
            RaiseInvalid(text, format);
        value = static_cast<std::int64_t>(0 - magnitude);
    } else {
        if (magnitude > static_cast<std::uint64_t>(kI64Max))
            RaiseInvalid(text, format);
        value = static_cast<std::int64_t>(magnitude);
    }
    // The format's own range is checked only after the 64-bit steps, so "128" as byte passes them
    // and fails here.
    if (value < row.signedMin || value > row.signedMax)
        RaiseInvalid(text, format);
    return value;
}

std::uint64_t ParseUnsigned(std::u16string_view text, ValueFormat format)
{
    const FormatRow& row = RowOf(format);
    IntegerText parts;
    if (!SplitInteger(AsciiOf(ApplyWhitespace(Whitespace::Collapse, text)), parts))
        RaiseInvalid(text, format);
    // A minus sign is allowed on zero only ("-0").
    if (parts.negative && parts.digits != "0")
        RaiseInvalid(text, format);
    std::uint64_t value = 0;
    auto result = std::from_chars(parts.digits.data(), parts.digits.data() + parts.digits.size(), value);
    // For positiveInteger unsignedMin is 1, so both "0" and "-0" fail here.
    if (result.ec != std::errc() || value < row.unsignedMin || value > row.unsignedMax)
        RaiseInvalid(text, format);
    return value;
}

double ParseDouble(std::u16string_view text, ValueFormat format)
{
    std::string ascii = AsciiOf(ApplyWhitespace(Whitespace::Collapse, text));
    // The special literals are matched case-sensitively after collapse, so "inf" or "nan" fall
    // through to the grammar below and fail there.
    if (ascii == "INF" || ascii == "+INF")
        return std::numeric_limits<double>::infinity();
    if (ascii == "-INF")
        return -std::numeric_limits<double>::infinity();
    if (ascii == "NaN")
        return std::numeric_limits<double>::quiet_NaN();

    // Check the XML Schema grammar first: from_chars alone would also take "inf", "nan" or hex forms.
    std::size_t pos = 0;
    bool negative = false;
    if (pos < ascii.size() && (ascii[pos] == '+' || ascii[pos] == '-')) {
        negative = ascii[pos] == '-';
        ++pos;
    }
    // from_chars later starts here, past the sign, because it does not accept a leading '+'; the
    // sign is applied at the end.
    const std::size_t mantissaStart = pos;
    std::size_t digits = 0;
    // Decimal exponent of the first significant digit, before the written exponent is added: "120"
    // gives 2, "0.05" gives -2. Only read when the conversion is out of range.
    std::int64_t leadExponent = 0;
    bool nonZero = false;
    std::int64_t integerDigits = 0;
    while (pos < ascii.size() && IsDigit(ascii[pos])) {
        if (nonZero || ascii[pos] != '0')
            ++integerDigits;
        nonZero = nonZero || ascii[pos] != '0';
        ++pos, ++digits;
    }
    // integerDigits counts integer digits from the first non-zero one, so "120" gives 3 and "007"
    // gives 1. With no non-zero integer digit, leadExponent stays -1 unless the fraction sets it.
    leadExponent = integerDigits - 1;
    if (pos < ascii.size() && ascii[pos] == '.') {
        ++pos;
        std::int64_t fractionPlace = 0;
        while (pos < ascii.size() && IsDigit(ascii[pos])) {
            ++fractionPlace;
            // Only the first non-zero fraction digit sets it, and only when no non-zero digit came
            // before it.
            if (!nonZero && ascii[pos] != '0')
                leadExponent = -fractionPlace;
            nonZero = nonZero || ascii[pos] != '0';
            ++pos, ++digits;
        }
    }
    // Digits may stand on either side of the point: "5." and ".5" pass, while "." and "e3" fail.
    if (digits == 0)
        RaiseInvalid(text, format);
    std::int64_t exponent = 0;
    if (pos < ascii.size() && (ascii[pos] == 'e' || ascii[pos] == 'E')) {
        ++pos;
        bool exponentNegative = false;
        if (pos < ascii.size() && (ascii[pos] == '+' || ascii[pos] == '-')) {
            exponentNegative = ascii[pos] == '-';
            ++pos;
        }
        std::size_t exponentDigits = 0;
        while (pos < ascii.size() && IsDigit(ascii[pos])) {
            // Saturated far beyond any double's range; the text's length bounds the digits' effect.
            exponent = std::min<std::int64_t>(exponent * 10 + (ascii[pos] - '0'), 1000000000);
            ++pos, ++exponentDigits;
        }
        if (exponentDigits == 0)
            RaiseInvalid(text, format);
        if (exponentNegative)
            exponent = -exponent;
    }
    // Anything left over is rejected, such as "1.5x" or the blank that collapse keeps inside "1
    // 2".
    if (pos != ascii.size())
        RaiseInvalid(text, format);

    double value = 0;
    const char* first = ascii.data() + mantissaStart;
    auto result = std::from_chars(first, ascii.data() + ascii.size(), value, std::chars_format::general);
    // For "1e400", leadExponent 0 plus 400 is positive and gives infinity; for "0.5e-400", -1 plus
    // -400 gives 0.0. The sign is applied afterwards, so "-1e400" reads as -INF.
    if (result.ec == std::errc::result_out_of_range) {
        // from_chars leaves the value unset then: the magnitude of the number decides, not the sign of
        // its exponent ("1000e-1" is 100). Out of range means beyond 1e308 or below 1e-323.
        value = (nonZero && leadExponent + exponent > 0) ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (result.ec != std::errc() || result.ptr != ascii.data() + ascii.size()) {
        RaiseInvalid(text, format);
    }
    // "-0" yields negative zero.
    return negative ? -value : value;
}

} // namespace Jov::XmlBinding
