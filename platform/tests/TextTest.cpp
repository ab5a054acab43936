/*
 * Checks text and byte helpers: UTF-8/UTF-16 round trips, U+FFFD for invalid input, zero-filled
 * fixed UTF-16 fields cut without a terminator, little-endian access at offsets with range checks,
 * and object names in a per-process namespace.
 */
#include "platform/ByteOrder.h"
#include "platform/Environment.h"
#include "platform/Text.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

using namespace Jov::Platform;

TEST(Utf, RoundTripsNonAsciiText)
{
    const std::vector<std::u16string> cases = {
        u"", u"plain", u"Grüße aus Köln", u"\u6F22\u5B57", u"tractor \U0001F69C", u"\u00A0\u20AC",
    };
    for (const auto& text : cases) {
        // Each text must survive UTF-16 to UTF-8 and back unchanged, including the empty string
        // and a character above U+FFFF that needs a surrogate pair.
        EXPECT_EQ(Utf8ToUtf16(Utf16ToUtf8(text)), text);
    }
    EXPECT_EQ(Utf16ToUtf8(u"Grüße"), "Gr\xC3\xBC\xC3\x9F" "e");
}

TEST(Utf, InvalidInputBecomesReplacementCharacters)
{
    struct Case { std::string in; std::u16string out; };
    const std::vector<Case> cases = {
        {"a\xFF" "b", u"a\uFFFDb"},
        {"\xC3", u"\uFFFD"},                 // truncated sequence
        {"\xC0\xAF", u"\uFFFD\uFFFD"},       // overlong
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"}, // encoded surrogate
    };
    // Each invalid byte becomes a U+FFFD of its own, while valid neighbours such as a and b
    // survive.
    for (const auto& c : cases)
        EXPECT_EQ(Utf8ToUtf16(c.in), c.out) << c.in;
    EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

TEST(FixedUtf16, FieldsAreZeroFilledAndCutWithoutTerminator)
{
    std::array<std::uint8_t, 8> field;
    // Filling with 0xAA first shows that the unused tail is zeroed rather than left as it was.
    field.fill(0xAA);
    WriteFixedUtf16(field, u"ab");
    EXPECT_EQ((std::array<std::uint8_t, 8>{'a', 0, 'b', 0, 0, 0, 0, 0}), field);

    WriteFixedUtf16(field, u"abcdef"); // 6 units into a 4-unit field
    EXPECT_EQ((std::array<std::uint8_t, 8>{'a', 0, 'b', 0, 'c', 0, 'd', 0}), field);
    EXPECT_EQ(ReadFixedUtf16(field), u"abcd"); // full field, no terminator, nothing read past it

    WriteFixedUtf16(field, u"\u00FC");
    EXPECT_EQ(field[0], 0xFC);
    EXPECT_EQ(ReadFixedUtf16(field), u"\u00FC");
}

TEST(ByteOrder, WritesAndReadsLittleEndianAtOffsets)
{
    std::vector<std::uint8_t> buf(24, 0);
    LeWriter w(buf);
    w.U32(0, 0x11223344u);
    w.U16(4, 0xA1B2);
    w.U64(8, 0x0102030405060708ull);
    // Four units at offset 16 cover bytes 16 to 23, the end of the 24-byte buffer.
    w.Utf16(16, 4, u"xyz");
    // 0x11223344 at offset 0 puts 0x44 in buf[0] and 0x11 in buf[3], and the U64 at 8 puts 0x08 in
    // buf[8].
    EXPECT_EQ(buf[0], 0x44);
    EXPECT_EQ(buf[3], 0x11);
    EXPECT_EQ(buf[4], 0xB2);
    EXPECT_EQ(buf[8], 0x08);
    EXPECT_EQ(buf[15], 0x01);

    LeReader r(buf);
    EXPECT_EQ(r.U32(0), 0x11223344u);
    EXPECT_EQ(r.U16(4), 0xA1B2);
    EXPECT_EQ(r.U64(8), 0x0102030405060708ull);
    EXPECT_EQ(r.Utf16(16, 4), u"xyz");
    // A U32 at 21 would need bytes 21 to 24, one past the end, so the whole access throws.
    EXPECT_THROW(r.U32(21), std::out_of_range);
    EXPECT_THROW(r.Bytes(20, 5), std::out_of_range);
    EXPECT_THROW(w.U64(20, 0), std::out_of_range);
}

TEST(Environment, NamesCarryTheNamespaceAndNoSlashes)
{
    const std::string name = ObjectName("Global\\JovDaxSE_Mutex_Service_0x0001");
    // The backslash name becomes a leading slash, the prefix and a dot, with no further slash or
    // backslash.
    EXPECT_EQ(name.rfind("/" + NamespacePrefix() + ".", 0), 0u);
    EXPECT_EQ(name.find('/', 1), std::string::npos);
    EXPECT_EQ(name.find('\\'), std::string::npos);
    EXPECT_NE(NamespacePrefix(), "jov"); // the test main gives each process its own namespace
}
