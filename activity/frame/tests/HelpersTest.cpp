/*
 * Tests of the frame's text, path, time and system helpers. Splitting, trimming, bounded copying,
 * byte rendering, hex text and CAN device names are checked on fixed inputs; the time-stamp and
 * archive base names read a ManualClock installed by the HelpersClock fixture, so their texts are
 * exact. The file tests use the frame's own temp folder.
 */
#include "activity/frame/Helpers.h"

#include "platform/Clock.h"
#include "platform/System.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include <fstream>
#include <iterator>

using Jov::Platform::LocalTime;
using Jov::Platform::ManualClock;
using Jov::Platform::SetClock;

TEST(Helpers, SplitsLikeAStream)
{
    // Like std::getline: a trailing delimiter gives no empty last part, empty text gives no parts,
    // and ";" gives one empty part.
    struct Case { std::string text; std::vector<std::string> parts; };
    const Case cases[] = {
        {"a;b", {"a", "b"}}, {";a", {"", "a"}}, {"a;;b", {"a", "", "b"}}, {"a;", {"a"}}, {"", {}}, {";", {""}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SplitText(c.text, ';'), c.parts) << c.text;
    EXPECT_EQ(SplitWideText(u':', u"A:2"), (std::vector<std::u16string>{u"A", u"2"}));
    EXPECT_EQ(SplitWideText(u':', u":2"), (std::vector<std::u16string>{u"", u"2"}));
}

TEST(Helpers, TrimsQuotedPathsAndKeepsInnerBlanks)
{
    // Quotes count as trim characters, so a quoted path loses its quotes and its outer blanks but
    // keeps the blanks inside.
    const std::u16string set = u"\t\r\n\" ";
    EXPECT_EQ(TrimWideText(u"\"C:/Program Files/Jov Data/\" ", set), u"C:/Program Files/Jov Data/");
    EXPECT_EQ(TrimWideText(u" \"\t ", set), u"");
    EXPECT_EQ(TrimWideText(u"", set), u"");
    EXPECT_EQ(TrimWideText(u"x", set), u"x");
}

TEST(Helpers, CopiesBoundedWithoutTerminator)
{
    // Two guard characters beyond the 128-character field show that nothing is written past it.
    std::vector<char16_t> field(130, u'#');
    CopyWideBounded(128, std::u16string(300, u'a'), field.data());
    EXPECT_EQ(std::u16string(field.begin(), field.begin() + 128), std::u16string(128, u'a'));
    EXPECT_EQ(field[128], u'#');
    // Only the two characters are written, with no terminator, so the third position still holds
    // the earlier 'a'.
    CopyWideBounded(128, u"bc", field.data());
    EXPECT_EQ(field[1], u'c');
    EXPECT_EQ(field[2], u'a');
}

TEST(Helpers, RendersBytesPrintably)
{
    // Printable characters, tab, CR and LF stay as they are; any other byte becomes its signed
    // char value in brackets, so 0xFF gives [-1] and 0xC8 gives [-56].
    EXPECT_EQ(ToPrintableText(std::string("A\x0D\x00\xFF", 4)), "A\r[0][-1]");
    EXPECT_EQ(ToPrintableText("\x07\x7F\xC8\t\n~ "), "[7][127][-56]\t\n~ ");
}

TEST(Helpers, HexTextHasNoPrefixOrPadding)
{
    EXPECT_EQ(HexText(0), u"0");
    EXPECT_EQ(HexText(0xFFFFFFFFu), u"ffffffff");
    EXPECT_EQ(HexText(0xB0009), u"b0009");
}

TEST(Helpers, CanDeviceNames)
{
    struct Case { const char* name; std::int32_t net; std::string expected; };
    // A null name or one starting with PRELTONA becomes PRELTONA followed by the net number;
    // PRELTON is not matched and stays, as do other names and the empty one.
    const Case cases[] = {
        {nullptr, 1, "PRELTONA1"}, {"PRELTONA", 1, "PRELTONA1"}, {"PRELTONA3", 1, "PRELTONA1"},
        {"CANUSB", 1, "CANUSB"}, {"PRELTON", 2, "PRELTON"}, {"", 4, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetCanDeviceName(c.name, c.net), c.expected) << (c.name ? c.name : "(none)");
    const std::string longName(300, 'n');
    // Names are cut to 255 characters.
    EXPECT_EQ(GetCanDeviceName(longName.c_str(), 1), std::string(255, 'n'));
    // A full buffer without a terminator is read no further than its 255th byte (AddressSanitizer
    // watches the end of the allocation).
    auto unterminated = std::make_unique<char[]>(256);
    std::memset(unterminated.get(), 'n', 256);
    EXPECT_EQ(GetCanDeviceName(unterminated.get(), 1), std::string(255, 'n'));
    std::memcpy(unterminated.get(), "PRELTONA", 8);
    EXPECT_EQ(GetCanDeviceName(unterminated.get(), 1), "PRELTONA1");
}

class HelpersClock : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_clock.SetLocalTime({2014, 3, 5, 9, 7, 3, 45, 3});
        SetClock(&m_clock);
    }
    void TearDown() override { SetClock(nullptr); }
    ManualClock m_clock;
};

TEST_F(HelpersClock, TimeStampTextHasNoLeadingZeros)
{
    // Day.month.year hour:minute:second:millisecond, with no padding.
    EXPECT_EQ(GetTimeStampText(), u"5.3.2014 9:7:3:45");
    // 9:07:03.045 plus 14 h 52 min 56.954 s gives 23:59:59.999, showing each field at its widest.
    m_clock.AdvanceMs(14 * 3600 * 1000 + 52 * 60 * 1000 + 56 * 1000 + 954);
    EXPECT_EQ(GetTimeStampText(), u"5.3.2014 23:59:59:999");
}

TEST_F(HelpersClock, ArchiveBaseNameIsPaddedAndNamesTheComputer)
{
    // Unlike the time stamp, the date and time here are zero padded: 20140305_090703.
    const std::u16string expected = u"20140305_090703_" + GetComputerNameText() + u"_VIN";
    EXPECT_EQ(GetArchiveBaseName(), expected);
}

TEST(Helpers, JoinsPathsWithOneSeparator)
{
    // The file name comes first and the folder second; an empty folder leaves the file name alone.
    EXPECT_EQ(JoinPath(u"a.xml", u"/data"), u"/data/a.xml");
    EXPECT_EQ(JoinPath(u"/a.xml", u"/data/"), u"/data/a.xml");
    EXPECT_EQ(JoinPath(u"a.xml", u""), u"a.xml");
}

TEST(Helpers, AppendLineWritesCrLfOnlyToExistingFiles)
{
    const auto file = CreateTempFileName();
    ASSERT_FALSE(file.empty());
    EXPECT_TRUE(AppendLine(file, u"Gr\u00FC\u00DFe"));
    EXPECT_TRUE(AppendLine(file, u""));
    std::ifstream in(WideToNarrow(file), std::ios::binary);
    // The text is written as UTF-8 and each line ends in CR LF, an empty line included.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "Gr\xC3\xBC\xC3\x9F" "e\r\n\r\n");

    const auto missing = GetTempFolder() + u"missing.txt";
    EXPECT_FALSE(AppendLine(missing, u"x"));
    // AppendLine fails on a missing file and does not create it.
    EXPECT_FALSE(std::filesystem::exists(WideToNarrow(missing)));
}

TEST(Helpers, SystemTextsAndVersion)
{
    // The version packs major into the low 16 bits, minor into the next 16 and revision into the
    // top 16.
    EXPECT_EQ(GetLibraryFileVersion() & 0xFFFF, 1u);          // major
    EXPECT_EQ((GetLibraryFileVersion() >> 16) & 0xFFFF, 5u);  // minor
    EXPECT_EQ(GetLibraryFileVersion() >> 48, 7u);             // revision
    EXPECT_FALSE(GetOperatingSystemName().empty());
    EXPECT_FALSE(GetProcessorArchitectureText().empty());
    EXPECT_EQ(GetModuleFolder().back(), u'/');
    EXPECT_EQ(GetTempFolder().back(), u'/');
}
