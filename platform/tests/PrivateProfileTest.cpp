/*
 * Checks that GetProfileString and GetProfileInt read INI files by the Windows rules: comments, CR
 * LF and LF line ends, trimming and quotes, case-blind names, repeated keys and sections, cutting
 * to a buffer size, integer parsing, a missing file, and byte-order marks. Each test writes raw
 * bytes through the fixture's Write and reads them back.
 */
#include "platform/PrivateProfile.h"
#include "platform/System.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace Jov::Platform;

namespace {

class PrivateProfileTest : public ::testing::Test {
protected:
    // Written in binary mode so that CR LF pairs and byte-order marks reach the file exactly as
    // given.
    std::filesystem::path Write(const std::string& bytes)
    {
        auto path = CreateTempFile("ini");
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
};

} // namespace

TEST_F(PrivateProfileTest, StringsFollowTheWindowsRules)
{
    // The data mixes CR LF and bare LF ends, and repeats a key and a section with a different case
    // of letters.
    const auto ini = Write(
        "; a comment\r\n"
        "[Config]\r\n"
        "  Name =  padded value  \r\n"
        "Quoted=\"  inner blanks  \"\r\n"
        "Single='x'\r\n"
        "Half=\"open\r\n"
        "Empty=\r\n"
        "name=second occurrence\r\n"
        "[config]\r\n"
        "Other=in a repeated section\r\n"
        "[Next]\n"
        "Key=unix line end\n");
    struct Case { const char16_t* section; const char16_t* key; const char16_t* expected; };
    const Case cases[] = {
        {u"Config", u"Name", u"padded value"},
        {u"CONFIG", u"name", u"padded value"},          // names ignore case, first key wins
        {u"Config", u"Quoted", u"  inner blanks  "},   // outer quotes removed after trimming
        {u"Config", u"Single", u"x"},
        {u"Config", u"Half", u"\"open"},
        {u"Config", u"Empty", u""},                     // present but empty: not the default
        {u"Config", u"Other", u"dflt"},                 // only the first section of a name counts
        {u"Next", u"Key", u"unix line end"},
        {u"Missing", u"Key", u"dflt"},
    };
    // The row's index is printed so that a failure names its case.
    for (const auto& c : cases)
        EXPECT_EQ(GetProfileString(ini, c.section, c.key, u"dflt", 256), c.expected)
            << "case " << (&c - cases);
}

TEST_F(PrivateProfileTest, ValuesAreCutToTheBuffer)
{
    // The size counts one place for a terminator: 256 gives 255 characters, 4 gives three and 0
    // gives none. A default longer than that is cut the same way.
    const auto ini = Write("[S]\nK=" + std::string(300, 'v') + "\n");
    EXPECT_EQ(GetProfileString(ini, u"S", u"K", u"", 256), std::u16string(255, u'v'));
    EXPECT_EQ(GetProfileString(ini, u"S", u"K", u"", 4), u"vvv");
    EXPECT_EQ(GetProfileString(ini, u"S", u"K", u"", 0), u"");
    EXPECT_EQ(GetProfileString(ini, u"S", u"None", std::u16string(300, u'd'), 256).size(), 255u);
}

TEST_F(PrivateProfileTest, IntegersComeFromLeadingDigits)
{
    // Blanks and a sign before the digits are accepted, and anything after the digits is ignored.
    // A value with no digits or an empty one gives 0, not the default; only the missing key G
    // gives 300.
    const auto ini = Write("[Config]\nA=249\nB=12abc\nC=abc\nD=\nE= -7\nF=+5\n");
    struct Case { const char16_t* key; std::int32_t expected; };
    const Case cases[] = {{u"A", 249}, {u"B", 12}, {u"C", 0}, {u"D", 0}, {u"E", -7}, {u"F", 5}, {u"G", 300}};
    for (const auto& c : cases)
        EXPECT_EQ(GetProfileInt(ini, u"Config", c.key, 300), c.expected);
}

TEST_F(PrivateProfileTest, MissingFileGivesDefaults)
{
    const std::filesystem::path none = PrivateTempFolder() / "does-not-exist.ini";
    EXPECT_EQ(GetProfileString(none, u"Config", u"Key", u"Unknown", 256), u"Unknown");
    EXPECT_EQ(GetProfileInt(none, u"Config", u"Key", 5000), 5000);
}

TEST_F(PrivateProfileTest, ReadsUtf16AndUtf8WithBom)
{
    // UTF-16 little-endian: the FF FE mark, then each code unit low byte first.
    std::string utf16 = "\xFF\xFE";
    for (char16_t c : std::u16string(u"[S]\r\nK=Gr\u00FC\u00DFe\r\n")) {
        utf16.push_back(static_cast<char>(c & 0xFF));
        utf16.push_back(static_cast<char>(c >> 8));
    }
    EXPECT_EQ(GetProfileString(Write(utf16), u"S", u"K", u"", 256), u"Gr\u00FC\u00DFe");
    // The literal is split before "e" so that it is not read as another hex digit of \x9F.
    EXPECT_EQ(GetProfileString(Write("\xEF\xBB\xBF[S]\nK=Gr\xC3\xBC\xC3\x9F" "e\n"), u"S", u"K", u"", 256), u"Gr\u00FC\u00DFe");
}
