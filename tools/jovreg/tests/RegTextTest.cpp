/*
 * Tests the text form of registry values and the command-line forms of their data. FormatValueLine
 * writes one value as one line, and ParseRegText reads such lines back into entries with the same
 * name, type and bytes. ParseRegText also reads key headers, deletions, comments and CRLF line
 * ends, and rejects a bad line with an error that starts with its line number. ParseTypeName and
 * ParseCommandData turn a type name and command-line text into stored bytes, and FormatForGet
 * prints stored bytes for reading.
 */
#include "tools/jovreg/RegText.h"

#include "platform/Registry.h"

#include <gtest/gtest.h>

using namespace JovReg;
using namespace Jov::Platform::Registry;

namespace {

// Lets cases list bytes as small int literals; the cast keeps the low 8 bits of each. Strings are
// UTF-16 little-endian, so 'a', 0 is one unit and 0, 0 is the terminator.
std::vector<std::uint8_t> Bytes(std::initializer_list<int> values)
{
    std::vector<std::uint8_t> bytes;
    for (int v : values)
        bytes.push_back(static_cast<std::uint8_t>(v));
    return bytes;
}

} // namespace

// Each value gets one line, and that line reads back as the same name, type and bytes.
TEST(RegText, ValueLinesReadBackAsTheSameBytes)
{
    // Each case pairs a value with the exact line it must give.
    struct Case { RegValue value; const char* line; };
    // The cases before the comment use the plain forms (quoted text, expand:, multi:, dword:,
    // hex:), and those after it use hex(N) with the type in lowercase hex, so type 11 gives
    // hex(b). An empty name is written @. For dword, the bytes F4 01 00 00 read little-endian as
    // 0x1F4 = 500 and are written as eight hex digits: 000001f4.
    const Case cases[] = {
        {{u"Name", REG_SZ, Bytes({'a', 0, 0, 0})}, "\"Name\"=\"a\""},
        {{u"", REG_SZ, Bytes({0, 0})}, "@=\"\""},
        {{u"q\"\\", REG_EXPAND_SZ, Bytes({'%', 0, '\n', 0, 1, 0, 0, 0})}, "\"q\\\"\\\\\"=expand:\"%\\n\\x01\""},
        {{u"M", REG_MULTI_SZ, Bytes({'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0})}, "\"M\"=multi:\"a\",\"b\""},
        {{u"M0", REG_MULTI_SZ, Bytes({0, 0})}, "\"M0\"=multi:"},
        {{u"D", REG_DWORD, Bytes({0xF4, 1, 0, 0})}, "\"D\"=dword:000001f4"},
        {{u"B", REG_BINARY, Bytes({0xDE, 0xAD})}, "\"B\"=hex:de,ad"},
        {{u"\u00c4", REG_SZ, Bytes({0xD6, 0, 0, 0})}, "\"\u00c4\"=\"\u00d6\""},
        // Bytes that no text write stores are kept as they are.
        {{u"NoTerminator", REG_SZ, Bytes({'a', 0})}, "\"NoTerminator\"=hex(1):61,00"},
        {{u"Inner", REG_SZ, Bytes({'a', 0, 0, 0, 'b', 0, 0, 0})}, "\"Inner\"=hex(1):61,00,00,00,62,00,00,00"},
        {{u"Odd", REG_SZ, Bytes({'a', 0, 0})}, "\"Odd\"=hex(1):61,00,00"},
        {{u"Surrogate", REG_SZ, Bytes({0x00, 0xD8, 0, 0})}, "\"Surrogate\"=hex(1):00,d8,00,00"},
        {{u"EmptyItem", REG_MULTI_SZ, Bytes({0, 0, 0, 0})}, "\"EmptyItem\"=hex(7):00,00,00,00"},
        {{u"Short", REG_DWORD, Bytes({1, 2})}, "\"Short\"=hex(4):01,02"},
        {{u"Q", 11, Bytes({1})}, "\"Q\"=hex(b):01"},
        {{u"None", REG_NONE, {}}, "\"None\"=hex(0):"},
    };
    for (const auto& c : cases) {
        const std::string line = FormatValueLine(c.value);
        // &c - cases is the index of the failing case in the array.
        EXPECT_EQ(line, c.line) << "case " << (&c - cases);
        std::vector<RegEntry> entries;
        std::string error;
        // A line end is added, as the line would have in a file; on failure the parser's error is
        // printed.
        ASSERT_TRUE(ParseRegText(line + "\n", entries, error)) << error;
        // A value line with no key header before it is still accepted and gives exactly one entry.
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].kind, RegEntry::Kind::Value);
        EXPECT_EQ(entries[0].value.name, c.value.name) << "case " << (&c - cases);
        EXPECT_EQ(entries[0].value.type, c.value.type) << "case " << (&c - cases);
        EXPECT_EQ(entries[0].value.data, c.value.data) << "case " << (&c - cases);
    }
}

TEST(RegText, ParsesKeysDeletionsAndComments)
{
    std::vector<RegEntry> entries;
    std::string error;
    // The text mixes CRLF and LF ends; its comment and blank line give no entries. [HKLM\a]b]
    // keeps its inner ], so only the last ] closes the path. "x"=- deletes a value, and [-...]
    // deletes a key.
    ASSERT_TRUE(ParseRegText("; comment\r\n[HKLM\\a]b]\r\n\r\n\"x\"=-\n[-HKCU\\Old]\n\"CRLF\"=\"v\"\r\n", entries, error))
        << error;
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].kind, RegEntry::Kind::Key);
    EXPECT_EQ(entries[0].path, "HKLM\\a]b");
    EXPECT_EQ(entries[1].kind, RegEntry::Kind::DeleteValue);
    EXPECT_EQ(entries[1].value.name, u"x");
    EXPECT_EQ(entries[2].kind, RegEntry::Kind::DeleteKey);
    EXPECT_EQ(entries[2].path, "HKCU\\Old");
    EXPECT_EQ(entries[3].value.data, Bytes({'v', 0, 0, 0}));
    EXPECT_EQ(entries[3].line, 6);
}

TEST(RegText, WrongLinesAreNamedByNumber)
{
    const char* wrong[] = {
        "\"open=\"x\"",           // name not closed
        "\"n\"=\"a\" trailing",   // text after the data
        "\"n\"=dword:123456789",  // nine digits
        "\"n\"=hex:1,2",          // not pairs
        "\"n\"=hex(zz):01",
        "\"n\"=\"bad \\q escape\"",
        "\"n\"=\"zero \\x00\"",   // no stored text holds a zero
        "\"n\"=multi:\"a\",\"\"", // empty item
        "[]",
        "[HKLM",
        "n=\"unquoted name\"",
        "\"n\"=\"\xff\xfe\"",     // not UTF-8
    };
    for (const char* line : wrong) {
        std::vector<RegEntry> entries;
        std::string error;
        EXPECT_FALSE(ParseRegText(std::string("[HKLM\\k]\n") + line + "\n", entries, error)) << line;
        EXPECT_EQ(error.rfind("line 2: ", 0), 0u) << error;
    }
}

TEST(RegText, CommandLineData)
{
    struct Case { const char* type; const char* text; std::vector<std::uint8_t> data; };
    // Type names match in any case. Text is UTF-8 and is stored as UTF-16 with a terminator (ö
    // becomes F6 00). Multi items are split by a literal backslash-zero, and empty text gives only
    // the final 0, 0. A dword takes decimal or 0x hex, and binary takes comma-separated hex pairs
    // in either case, or nothing.
    const Case good[] = {
        {"REG_SZ", "K\u00f6", Bytes({'K', 0, 0xF6, 0, 0, 0})},
        {"reg_expand_sz", "%T%", Bytes({'%', 0, 'T', 0, '%', 0, 0, 0})},
        {"REG_MULTI_SZ", "a\\0b", Bytes({'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0})},
        {"REG_MULTI_SZ", "", Bytes({0, 0})},
        {"REG_DWORD", "500", Bytes({0xF4, 1, 0, 0})},
        {"REG_DWORD", "0xFFFFFFFF", Bytes({0xFF, 0xFF, 0xFF, 0xFF})},
        {"REG_BINARY", "de,AD", Bytes({0xDE, 0xAD})},
        {"REG_BINARY", "", {}},
    };
    for (const auto& c : good) {
        std::uint32_t type = 0;
        std::vector<std::uint8_t> data;
        std::string error;
        ASSERT_TRUE(ParseTypeName(c.type, type)) << c.type;
        EXPECT_TRUE(ParseCommandData(type, c.text, data, error)) << c.text << ": " << error;
        EXPECT_EQ(data, c.data) << c.text;
    }
    // Each of these is refused with a message: a dword above 0xFFFFFFFF, a negative, empty text or
    // a bare 0x, binary with an odd digit or non-hex digits, and a multi string with an empty
    // item.
    const std::pair<std::uint32_t, const char*> bad[] = {
        {REG_DWORD, "4294967296"}, {REG_DWORD, "-1"}, {REG_DWORD, ""}, {REG_DWORD, "0x"},
        {REG_BINARY, "abc"}, {REG_BINARY, "zz"}, {REG_MULTI_SZ, "a\\0\\0b"},
    };
    for (const auto& [type, text] : bad) {
        std::vector<std::uint8_t> data;
        std::string error;
        EXPECT_FALSE(ParseCommandData(type, text, data, error)) << text;
        EXPECT_FALSE(error.empty());
    }
    std::uint32_t type = 0;
    EXPECT_FALSE(ParseTypeName("REG_QWORD", type));
    // FormatForGet prints each multi item on its own line, without the terminators.
    EXPECT_EQ(FormatForGet(REG_MULTI_SZ, Bytes({'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0})), "a\nb\n");
    EXPECT_EQ(FormatForGet(REG_SZ, Bytes({'a', 0})), "a\n"); // terminated on reading
    // A dword is printed in decimal and binary as comma-separated lowercase hex.
    EXPECT_EQ(FormatForGet(REG_DWORD, Bytes({0xF4, 1, 0, 0})), "500\n");
    EXPECT_EQ(FormatForGet(REG_BINARY, Bytes({1, 0xAB})), "01,ab\n");
}
