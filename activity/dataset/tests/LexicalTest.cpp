// The XML Schema lexical forms of the binding's values: what is written, what reads back, and what is
// refused.
#include "activity/dataset/xmlbinding/Exceptions.h"
#include "activity/dataset/xmlbinding/Lexical.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <locale>

namespace Jov::XmlBinding {
namespace {

using F = ValueFormat;

// Only text that collapses to "false", "0" or nothing reads false; any other text, including
// "FALSE", "no" and "yes", reads true rather than being refused. For example, " false\n" collapses
// to "false" and "  " collapses to the empty string, and both read false.
TEST(Lexical, BooleansReadFalseOnlyForFalseZeroAndEmpty)
{
    struct Case {
        std::u16string text;
        bool value;
    };
    const Case cases[] = {
        {u"true", true},   {u"false", false}, {u"1", true},      {u"0", false},
        {u"FALSE", true},  {u"", false},      {u"yes", true},    {u" false\n", false},
        {u"\t0 ", false},  {u"  ", false},    {u"no", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Parse<F::Boolean>(c.text), c.value) << std::string(c.text.begin(), c.text.end());
    EXPECT_EQ(Format<F::Boolean>(true), u"true");
    EXPECT_EQ(Format<F::Boolean>(false), u"false");
}

TEST(Lexical, IntegersReadWithinTheirTypesRange)
{
    struct Case {
        ValueFormat format;
        std::u16string text;
        bool valid;
        long double value; // wide enough for every 64-bit value compared below
    };
    // Signs, leading zeros, surrounding blanks and "-0" for unsigned types are accepted. Limits
    // are checked by value, so a long run of leading zeros before 2^64-1 still reads, while
    // 18446744073709551616 is refused.
    const Case cases[] = {
        {F::Byte, u"-128", true, -128},
        {F::Byte, u"127", true, 127},
        {F::Byte, u"+5", true, 5},
        {F::Byte, u"007", true, 7},
        {F::Byte, u" -3 ", true, -3},
        {F::Byte, u"128", false, 0},
        {F::Byte, u"-129", false, 0},
        {F::Short, u"-32768", true, -32768},
        {F::Short, u"32768", false, 0},
        {F::Int, u"-2147483648", true, -2147483648.0L},
        {F::Int, u"2147483648", false, 0},
        {F::Integer, u"-9223372036854775808", true, -9223372036854775808.0L},
        {F::Integer, u"9223372036854775808", false, 0},
        {F::UnsignedByte, u"255", true, 255},
        {F::UnsignedByte, u"256", false, 0},
        {F::UnsignedByte, u"-0", true, 0},
        {F::UnsignedByte, u"-1", false, 0},
        {F::UnsignedShort, u"65535", true, 65535},
        {F::UnsignedShort, u"65536", false, 0},
        {F::UnsignedInt, u"4294967295", true, 4294967295.0L},
        {F::UnsignedInt, u"4294967296", false, 0},
        {F::UnsignedLong, u"18446744073709551615", true, 18446744073709551615.0L},
        {F::UnsignedLong, u"18446744073709551616", false, 0},
        {F::UnsignedLong, u"000000000000000000000000018446744073709551615", true, 18446744073709551615.0L},
        {F::PositiveInteger, u"0", false, 0},
        {F::NegativeInteger, u"0", false, 0},
        // Not integers at all.
        {F::Int, u"", false, 0},
        {F::Int, u"+", false, 0},
        {F::Int, u"1.0", false, 0},
        {F::Int, u"1e3", false, 0},
        {F::Int, u"0x10", false, 0},
        {F::Int, u"1 2", false, 0},
        {F::Int, u"\uFF11", false, 0}, // a full-width digit is no digit here
        {F::UnsignedLong, u"--1", false, 0},
    };
    for (const Case& c : cases) {
        const std::string label = std::string(FormatName(c.format)) + " \"" + std::string(c.text.begin(), c.text.end()) + "\"";
        // PositiveInteger is not in this list, so it goes through ParseUnsigned, while
        // NegativeInteger goes through ParseSigned. Refused cases only have to throw the binding's
        // Exception, whatever its message.
        bool isSigned = c.format == F::Byte || c.format == F::Short || c.format == F::Int || c.format == F::Integer ||
                        c.format == F::NegativeInteger;
        if (!c.valid) {
            if (isSigned)
                EXPECT_THROW(ParseSigned(c.text, c.format), Exception) << label;
            else
                EXPECT_THROW(ParseUnsigned(c.text, c.format), Exception) << label;
            continue;
        }
        // Both results widen to long double, so one expected column serves signed and unsigned
        // formats.
        long double value = isSigned ? static_cast<long double>(ParseSigned(c.text, c.format))
                                     : static_cast<long double>(ParseUnsigned(c.text, c.format));
        EXPECT_EQ(value, c.value) << label;
    }
}

TEST(Lexical, InvalidNumberNamesTheTextAndTheType)
{
    try {
        Parse<F::Byte>(u"200");
        FAIL() << "no exception";
    } catch (const Exception& e) {
        // The message quotes the text as given and names the type with its xs: prefix.
        EXPECT_STREQ(e.what(), "\"200\" is not a valid value of xs:byte.");
    }
}

// Each extreme written by Format must read back to the same value through Parse of the same
// format.
TEST(Lexical, ExtremeIntegersRoundTrip)
{
    constexpr std::uint64_t u64max = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(Format<F::UnsignedLong>(u64max), u"18446744073709551615");
    EXPECT_EQ(Parse<F::UnsignedLong>(Format<F::UnsignedLong>(u64max)), u64max);
    constexpr std::int64_t i64min = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(Parse<F::Integer>(Format<F::Integer>(i64min)), i64min);
    EXPECT_EQ(Parse<F::Byte>(Format<F::Byte>(-128)), -128);
    EXPECT_EQ(Parse<F::UnsignedInt>(Format<F::UnsignedInt>(4294967295u)), 4294967295u);
}

TEST(Lexical, ValuesOutsideTheDeclaredRangeAreWrittenAsGiven)
{
    // Nothing a caller hands over is lost in writing; reading it back is what refuses it.
    EXPECT_EQ(Format<F::Byte>(200), u"200");
    EXPECT_THROW(Parse<F::Byte>(u"200"), Exception);
}

TEST(Lexical, DoublesUseXmlSchemaLiterals)
{
    constexpr double inf = std::numeric_limits<double>::infinity();
    // Infinity and NaN use the schema spellings INF, -INF and NaN. Finite values print without
    // padding digits, so 0.1 prints as "0.1", and negative zero keeps its sign as "-0".
    EXPECT_EQ(Format<F::Double>(inf), u"INF");
    EXPECT_EQ(Format<F::Double>(-inf), u"-INF");
    EXPECT_EQ(Format<F::Double>(std::numeric_limits<double>::quiet_NaN()), u"NaN");
    EXPECT_EQ(Format<F::Double>(0.1), u"0.1");
    EXPECT_EQ(Format<F::Double>(-0.0), u"-0");
    EXPECT_EQ(Format<F::Double>(1.5), u"1.5");

    struct Case {
        std::u16string text;
        double value;
    };
    // Overflow reads as a signed infinity and underflow as zero, not as an error. "1" with 400
    // zeros and e-1 is 1e399, hence infinity. "0.", 400 zeros, "1" and e398 is 1e-401 times 1e398,
    // which is 1e-3; with e5 it is 1e-396, hence 0. Twenty-digit exponents saturate the same way.
    const Case valid[] = {
        {u"INF", inf},        {u"+INF", inf},     {u"-INF", -inf},   {u"1.5E3", 1500},   {u"1.5e-3", 0.0015},
        {u".5", 0.5},         {u"5.", 5},         {u"+2", 2},        {u"-0", -0.0},      {u" 12.25 ", 12.25},
        {u"1e400", inf},      {u"-1e400", -inf},  {u"1e-400", 0},    {u"00012", 12},
        // Out of range, the magnitude decides and not the exponent's sign.
        {u"1" + std::u16string(400, u'0') + u"e-1", inf}, {u"-1" + std::u16string(400, u'0') + u"e-1", -inf},
        {u"0." + std::u16string(400, u'0') + u"1e5", 0},  {u"0." + std::u16string(400, u'0') + u"1e398", 1e-3},
        {u"1e-99999999999999999999", 0},                  {u"0.001e99999999999999999999", inf},
    };
    for (const Case& c : valid)
        EXPECT_EQ(Parse<F::Double>(c.text), c.value) << std::string(c.text.begin(), c.text.end());
    // EXPECT_EQ cannot tell -0 from 0, so the sign bit is checked here; NaN never equals itself,
    // so isnan is used.
    EXPECT_TRUE(std::signbit(Parse<F::Double>(u"-0")));
    EXPECT_TRUE(std::isnan(Parse<F::Double>(u"NaN")));
    EXPECT_TRUE(std::isnan(Parse<F::Float>(u"NaN")));

    // Only the exact spellings INF, +INF, -INF and NaN are literals, so lowercase, "Infinity" and
    // a signed NaN are refused. A decimal comma, hex, an exponent without digits, a lone point and
    // a blank between sign and digits are refused too.
    const std::u16string invalid[] = {u"",    u"inf",  u"nan",    u"Infinity", u"-NaN", u"1,5",  u"0x10", u"1e",
                                      u"e5",  u".",    u"1.5.2",  u"1e+",      u"++1",  u"INF ", u"- 1"};
    for (const std::u16string& text : invalid) {
        if (text == u"INF ")
            EXPECT_EQ(Parse<F::Double>(text), inf); // trailing blanks are collapsed away
        else
            EXPECT_THROW(Parse<F::Double>(text), Exception) << std::string(text.begin(), text.end());
    }
}

TEST(Lexical, DoublesRoundTripExactly)
{
    // The values include the largest finite double, the smallest subnormal and 1e21; each must
    // format to text that parses back to the identical double.
    const double values[] = {0.1, 1.7976931348623157e308, 4.9e-324, -2.5e-300, 123456789.125, 1e21, 3.0};
    for (double v : values)
        EXPECT_EQ(Parse<F::Double>(Format<F::Double>(v)), v) << v;
}

TEST(Lexical, NumbersIgnoreTheProcessLocale)
{
    struct CommaDecimal : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
        char do_thousands_sep() const override { return '.'; }
        std::string do_grouping() const override { return "\3"; }
    };
    // The global locale gets a comma decimal point and dot thousands grouping. Format and Parse
    // must still use a point and no grouping, and a comma is refused.
    std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));
    EXPECT_EQ(Format<F::Double>(1234.5), u"1234.5");
    EXPECT_EQ(Format<F::UnsignedLong>(1234567), u"1234567");
    EXPECT_EQ(Parse<F::Double>(u"1234.5"), 1234.5);
    EXPECT_THROW(Parse<F::Double>(u"1234,5"), Exception);
    // Restoring the previous global locale keeps later tests off the comma locale.
    std::locale::global(previous);
}

TEST(Lexical, WhitespaceRules)
{
    EXPECT_EQ(ApplyWhitespace(Whitespace::Preserve, u" a\t b\n"), u" a\t b\n");
    // Replace maps each tab, newline and carriage return to one space and keeps the length;
    // Collapse also trims both ends and merges runs into one space.
    EXPECT_EQ(ApplyWhitespace(Whitespace::Replace, u" a\t b\n"), u" a  b ");
    EXPECT_EQ(ApplyWhitespace(Whitespace::Collapse, u" a\t b\n"), u"a b");
    EXPECT_EQ(ApplyWhitespace(Whitespace::Collapse, u"\r\n\t "), u"");
}

// Format keeps tab, CR, LF and valid surrogate pairs. It writes U+FFFD for every other control
// below U+0020, NUL included, for each unpaired surrogate and for the noncharacters U+FFFE and
// U+FFFF.
TEST(Lexical, TextKeepsOnlyWhatXmlCanHold)
{
    EXPECT_EQ(Format<F::String>(u"a\tb\r\nc"), u"a\tb\r\nc");
    EXPECT_EQ(Format<F::String>(std::u16string(u"a\u0001b\u001Fc", 5)), u"a\uFFFDb\uFFFDc");
    // Built by count so that the string holds exactly one NUL unit.
    EXPECT_EQ(Format<F::String>(std::u16string(1, char16_t(0))), u"\uFFFD");
    EXPECT_EQ(Format<F::String>(u"\U0001F600"), u"\U0001F600");
    // Arrays of code units carry the unpaired surrogates, which a u"" literal cannot hold.
    const char16_t loneHigh[] = {u'x', 0xD83D, u'y', 0};
    EXPECT_EQ(Format<F::String>(loneHigh), u"x\uFFFDy");
    const char16_t loneLow[] = {0xDE00, 0};
    EXPECT_EQ(Format<F::String>(loneLow), u"\uFFFD");
    const char16_t nonCharacters[] = {0xFFFE, 0xFFFF, 0};
    EXPECT_EQ(Format<F::String>(nonCharacters), u"\uFFFD\uFFFD");
    // Text is read as it stands.
    EXPECT_EQ(Parse<F::String>(u" a\u0001 "), std::u16string(u" a\u0001 "));
}

} // namespace
} // namespace Jov::XmlBinding
