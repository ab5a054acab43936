/*
 * Tests CResultArchive, which zips trace, data set and other files with a trailing Checksum.crc
 * entry and reports files to an archive index, and the file CRC-32 it relies on. SetUp installs a
 * manual clock, so base names and index time stamps are fixed and can be moved forward on demand.
 * Each test drives Create, the Add calls and Close in that order. It then judges the zip with
 * unzip and the Tool helper, and checks the entries RecordingArchiveIndex collected. Constructing
 * the archive already records the checksum file's index entry, and a second Create starts a new
 * archive while the object keeps counting traces.
 */
#include "ArchiveTestSupport.h"

#include "activity/frame/Helpers.h"
#include "activity/frame/ResultArchive.h"
#include "activity/frame/ZipResult.h"
#include "platform/Clock.h"
#include "platform/System.h"

#include <gtest/gtest.h>

#include <random>

using namespace ArchiveTest;
namespace fs = std::filesystem;
using Jov::Platform::LocalTime;
using Jov::Platform::ManualClock;
using Jov::Platform::SetClock;

namespace {

// Converts the path's narrow string to the char16_t text that CResultArchive takes.
std::u16string W(const fs::path& path)
{
    return NarrowToWide(path.string());
}

// Turns wide results back into narrow text, for comparing with paths and with tool output.
std::string N(std::u16string_view text)
{
    return WideToNarrow(text);
}

// Uses symlink_status, so a link to a file is not counted. The tests use it to check that no
// temporary checksum file is left behind.
std::size_t FilesIn(const fs::path& folder)
{
    std::size_t n = 0;
    for (const auto& p : TreeOf(folder))
        n += fs::is_regular_file(fs::symlink_status(p)) ? 1 : 0;
    return n;
}

// Time pinned at 5 March 2014, 09:07:03.045, so the base name and the time stamps are known.
class ResultArchiveTest : public ::testing::Test {
protected:
    // The clock must be installed before any archive is constructed, because the constructor
    // already stamps the checksum file's index entry.
    void SetUp() override
    {
        m_clock.SetLocalTime(LocalTime{2014, 3, 5, 9, 7, 3, 45, 3});
        SetClock(&m_clock);
        fs::create_directories(m_out);
    }
    // m_clock dies with the fixture, so the global clock is reset rather than left pointing at it.
    void TearDown() override { SetClock(nullptr); }

    // time is HHMMSS. For example, BaseAt("090803") is the base name one minute after the pinned
    // time.
    static std::string BaseAt(const char* time) { return std::string("20140305_") + time + "_" + Jov::Platform::ComputerName() + "_VIN"; }

    fs::path Input(const std::string& name, const std::string& content)
    {
        const auto path = Sandbox() / name;
        WriteFile(path, content);
        return path;
    }

    ManualClock m_clock;
    fs::path m_out = Sandbox() / "out";
    // Collects every entry the archive reports, in the order reported.
    RecordingArchiveIndex m_index;
};

} // namespace

TEST(ArchiveCrc, MatchesZlibAndMarksUnreadableFiles)
{
    const auto digits = Sandbox() / "digits";
    WriteFile(digits, "123456789");
    // This is the standard CRC-32 check value for "123456789". An empty file gives 0.
    EXPECT_EQ(ComputeFileCrc32(digits), 0xCBF43926u);
    WriteFile(Sandbox() / "empty", "");
    EXPECT_EQ(ComputeFileCrc32(Sandbox() / "empty"), 0u);
    // All ones marks a file that cannot be read, and the checksum file lists it the same way (see
    // gone.txt below).
    EXPECT_EQ(ComputeFileCrc32(Sandbox() / "missing"), 0xFFFFFFFFu);
    EXPECT_EQ(ComputeFileCrc32(Sandbox()), 0xFFFFFFFFu); // a folder opens but cannot be read

    // Over two block boundaries of the reader.
    std::mt19937 gen(11);
    // The fixed seed makes the content repeatable, and the expected value comes from the external
    // crc tool for the same file.
    std::string big(2 * 1048576 + 12345, '\0');
    for (auto& b : big)
        b = static_cast<char>(gen());
    WriteFile(Sandbox() / "big", big);
    const auto expected = Tool("crc " + Quote(Sandbox() / "big"));
    ASSERT_EQ(expected.size(), 1u);
    EXPECT_EQ(N(HexText(ComputeFileCrc32(Sandbox() / "big"))), expected[0]);
}

TEST_F(ResultArchiveTest, NetworkCheckArchiveHoldsTracesDataSetAndChecksumInOrder)
{
    CResultArchive archive(m_index);
    // Construction alone adds the checksum file's entry, stamped with the pinned time in unpadded
    // fields.
    ASSERT_EQ(m_index.entries.size(), 1u);
    EXPECT_EQ(m_index.entries[0].kind, "aefCheckSumFile");
    EXPECT_EQ(m_index.entries[0].fileName, u"Checksum.crc");
    EXPECT_EQ(m_index.entries[0].timeStamp, u"5.3.2014 9:7:3:45");
    EXPECT_EQ(m_index.entries[0].status, u"OK");

    const std::string base = BaseAt("090703");
    // An empty name with false still falls back to the generated base name plus ".zip".
    ASSERT_EQ(archive.Create(u"", W(m_out), false), 0);
    EXPECT_TRUE(archive.IsOpen());
    EXPECT_EQ(N(archive.GetBaseName()), base);
    EXPECT_EQ(N(archive.GetArchivePath()), (m_out / (base + ".zip")).string());

    // The first trace takes the base name. Later traces are numbered from 1, so the second becomes
    // CANTrace1.asc.
    const auto trace1 = Input("Trace.asc", "date Wed Mar 5 09:07:03 2014\r\n   0.000100 1  18EAFFFEx Rx d 3 00 EE 00\r\n");
    const auto trace2 = Input("Trace2.asc", std::string(5000, 'x'));
    const auto dataSet = Input("JovA.tmp", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DataSet/>\n");
    EXPECT_EQ(archive.AddTraceFile(W(trace1)), 0);
    // Moves the clock from 9:7:3:45 to 9:7:4:46, the stamp expected on the second trace's index
    // entry. Each entry is therefore stamped when it is added.
    m_clock.AdvanceMs(1001);
    EXPECT_EQ(archive.AddTraceFile(W(trace2)), 0);
    EXPECT_EQ(archive.AddDataSetFile(W(dataSet)), 0);
    EXPECT_EQ(archive.Close(), 0);
    EXPECT_FALSE(archive.IsOpen());

    const fs::path zip = N(archive.GetArchivePath());
    EXPECT_TRUE(UnzipTestPasses(zip));
    // Entries appear in add order, and Close appends Checksum.crc last.
    EXPECT_EQ(ZipInfoNames(zip),
              (std::vector<std::string>{base + ".asc", "CANTrace1.asc", base + ".xml", "Checksum.crc"}));
    // Checksum.crc also lists and matches its own entry.
    EXPECT_EQ(Tool("checksums " + Quote(zip)), (std::vector<std::string>{"MATCH " + base + ".asc", "MATCH CANTrace1.asc",
                                                                      "MATCH " + base + ".xml", "MATCH Checksum.crc"}));
    // Content byte-identical, UTF-8 flag and deflate on every entry.
    const auto entries = Tool("entries " + Quote(zip));
    const auto digests = Tool("digest " + Quote(trace1) + " " + Quote(trace2) + " " + Quote(dataSet));
    ASSERT_EQ(entries.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i) {
        // Per the zip format, 2048 is flag bit 11 (UTF-8 names) and 8 is the deflate method.
        EXPECT_NE(entries[i].find("\t2048\t8\t"), std::string::npos) << entries[i];
        EXPECT_NE(entries[i].find(digests[i]), std::string::npos) << entries[i];
    }

    // The index holds the constructor's checksum entry first, then one entry per added file. In
    // the zip, by contrast, the checksum comes last.
    ASSERT_EQ(m_index.entries.size(), 4u);
    const std::u16string listed[] = {NarrowToWide(base + ".asc"), u"CANTrace1.asc", NarrowToWide(base + ".xml")};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(m_index.entries[i + 1].kind, "Documents");
        EXPECT_EQ(m_index.entries[i + 1].fileName, listed[i]);
        EXPECT_EQ(m_index.entries[i + 1].status, u"OK");
    }
    EXPECT_EQ(m_index.entries[1].timeStamp, u"5.3.2014 9:7:3:45");
    EXPECT_EQ(m_index.entries[2].timeStamp, u"5.3.2014 9:7:4:46");
    // The checksum file was a temporary file only.
    EXPECT_EQ(FilesIn(N(GetTempFolder())), 0u);
}

TEST_F(ResultArchiveTest, ChecksumLinesForTheExampleAnEmptyAndAnUnreadableFile)
{
    CResultArchive archive(m_index);
    ASSERT_EQ(archive.Create(u"lines.zip", W(m_out), false), 0);
    // Only files added with true reach the index: here a.xml and gone.txt, as the three index
    // entries below show.
    EXPECT_EQ(archive.AddFile(u"a.xml", W(Input("digits", "123456789")), true), 0);
    EXPECT_EQ(archive.AddFile(u"empty.txt", W(Input("empty", "")), false), 0);
    EXPECT_EQ(archive.AddFile(u"Prüfstand Ä.asc", W(Input("umlaut", "Ä")), false), 0);
    // A missing source answers kIoError, but its name is still listed in Checksum.crc, with the
    // unreadable-file CRC.
    EXPECT_EQ(archive.AddFile(u"gone.txt", W(Sandbox() / "gone"), true), ZipResult::kIoError);
    // The archive lacks an entry its checksum file and Archive element name: that is a failure.
    EXPECT_EQ(archive.Close(), ZipResult::kIoError);

    const auto zip = m_out / "lines.zip";
    EXPECT_TRUE(UnzipTestPasses(zip));
    EXPECT_EQ(ZipInfoNames(zip).size(), 4u);
    // Each line is the name, four spaces, then "0x" and lowercase hex without leading zeros (so
    // the empty file shows "0x0"), ending in CRLF.
    const std::string firstLines =
        "a.xml    0xcbf43926\r\nempty.txt    0x0\r\nPrüfstand Ä.asc    0x" + Tool("crc " + Quote(Sandbox() / "umlaut"))[0]
        + "\r\ngone.txt    0xffffffff\r\n";
    WriteFile(Sandbox() / "first-lines", firstLines);
    const auto checksum = RunCommand("unzip -p " + Quote(zip) + " Checksum.crc");
    // Checksum.crc's own closing line carries the CRC of all the lines before it, so that line is
    // computed last.
    EXPECT_EQ(checksum.output, firstLines + "Checksum.crc    0x" + Tool("crc " + Quote(Sandbox() / "first-lines"))[0] + "\r\n");
    const auto entries = Tool("entries " + Quote(zip));
    ASSERT_EQ(entries.size(), 4u);
    // The entry name keeps its non-ASCII characters as UTF-8 bytes.
    EXPECT_EQ(entries[2].substr(0, entries[2].find('\t')), "Prüfstand Ä.asc");

    ASSERT_EQ(m_index.entries.size(), 3u);
    EXPECT_EQ(m_index.entries[1].fileName, u"a.xml");
    EXPECT_EQ(m_index.entries[2].fileName, u"gone.txt");
}

TEST_F(ResultArchiveTest, ArchiveFileNameAndFolder)
{
    const std::string base = BaseAt("090703");
    struct Case {
        std::u16string name;
        std::u16string folderSuffix;
        bool useGenerated;
        std::string expectedFile;
    };
    // A trailing "/" on the folder adds no second separator. A leading "/" on the name is dropped
    // and no ".zip" is appended. useGenerated overrides the given name, and an empty name falls
    // back to the base name.
    const Case cases[] = {
        {u"result.zip", u"", false, "result.zip"},
        {u"result.zip", u"/", false, "result.zip"},
        {u"/result", u"", false, "result"},
        {u"result.zip", u"", true, base + ".zip"},
        {u"", u"/", false, base + ".zip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(N(c.name) + " " + N(c.folderSuffix) + (c.useGenerated ? " generated" : ""));
        // A fresh object per case, so each archive's first trace is named with the base name.
        CResultArchive archive(m_index);
        ASSERT_EQ(archive.Create(c.name, W(m_out) + c.folderSuffix, c.useGenerated), 0);
        EXPECT_EQ(N(archive.GetArchivePath()), (m_out / c.expectedFile).string());
        EXPECT_EQ(archive.AddTraceFile(W(Input("t.asc", "t"))), 0);
        EXPECT_EQ(archive.Close(), 0);
        EXPECT_EQ(ZipInfoNames(m_out / c.expectedFile), (std::vector<std::string>{base + ".asc", "Checksum.crc"}));
        EXPECT_TRUE(UnzipTestPasses(m_out / c.expectedFile));
        // The first two cases share result.zip, so the file is removed before the next case writes
        // it.
        fs::remove(m_out / c.expectedFile);
    }
}

TEST_F(ResultArchiveTest, OperationsWithoutAnOpenArchiveDoNothing)
{
    const auto file = Input("t.asc", "t");
    CResultArchive archive(m_index);
    // Before Create, every add answers kParameterError, Close answers 0, and the index keeps only
    // the constructor's entry.
    EXPECT_EQ(archive.AddTraceFile(W(file)), ZipResult::kParameterError);
    EXPECT_EQ(archive.AddDataSetFile(W(file)), ZipResult::kParameterError);
    EXPECT_EQ(archive.AddFile(u"x", W(file), true), ZipResult::kParameterError);
    EXPECT_EQ(archive.Close(), 0);
    EXPECT_EQ(m_index.entries.size(), 1u);

    ASSERT_EQ(archive.Create(u"a.zip", W(m_out), false), 0);
    EXPECT_EQ(archive.Close(), 0);
    EXPECT_EQ(archive.AddFile(u"x", W(file), true), ZipResult::kParameterError);
    EXPECT_EQ(archive.Close(), 0);
    // Even an archive with nothing added gets Checksum.crc on Close.
    EXPECT_EQ(ZipInfoNames(m_out / "a.zip"), (std::vector<std::string>{"Checksum.crc"}));
    EXPECT_EQ(m_index.entries.size(), 1u);
    // The first trace of this object was never added, so its name is still the base name's.
    ASSERT_EQ(archive.Create(u"b.zip", W(m_out), false), 0);
    EXPECT_EQ(archive.AddTraceFile(W(file)), 0);
    EXPECT_EQ(archive.Close(), 0);
    EXPECT_EQ(ZipInfoNames(m_out / "b.zip").front(), BaseAt("090703") + ".asc");
}

TEST_F(ResultArchiveTest, ArchiveThatCannotBeCreatedOrWrittenIsAFailure)
{
    const auto trace = Input("t.asc", std::string(100000, 't'));
    CResultArchive archive(m_index);
    // A folder that does not exist fails Create and leaves the object closed.
    const int created = archive.Create(u"r.zip", W(Sandbox() / "no-such-folder"), false);
    EXPECT_NE(created, 0);
    EXPECT_FALSE(archive.IsOpen());
    EXPECT_EQ(archive.AddTraceFile(W(trace)), ZipResult::kParameterError);
    // The Create failure is answered once, by the next Close. A second Close answers 0.
    EXPECT_EQ(archive.Close(), created);
    EXPECT_EQ(archive.Close(), 0);

    // Every write fails.
    ASSERT_EQ(archive.Create(u"full", u"/dev", false), 0);
    // The add's own answer is left unchecked; only Close must report the failure.
    archive.AddTraceFile(W(trace));
    EXPECT_NE(archive.Close(), 0);

    // The object recovers with the next archive.
    ASSERT_EQ(archive.Create(u"ok.zip", W(m_out), false), 0);
    EXPECT_EQ(archive.AddTraceFile(W(trace)), 0);
    EXPECT_EQ(archive.Close(), 0);
    EXPECT_TRUE(UnzipTestPasses(m_out / "ok.zip"));
    // The temporary checksum file is removed even after the failed archive.
    EXPECT_EQ(FilesIn(N(GetTempFolder())), 0u);
}

TEST_F(ResultArchiveTest, SecondCreateStartsANewArchiveAndKeepsCountingTraces)
{
    CResultArchive archive(m_index);
    ASSERT_EQ(archive.Create(u"", W(m_out), true), 0);
    const fs::path first = N(archive.GetArchivePath());
    EXPECT_EQ(archive.AddTraceFile(W(Input("t1", "one"))), 0);
    EXPECT_EQ(archive.AddTraceFile(W(Input("t2", "two"))), 0);

    // One minute later the base becomes 090803, so the second archive gets its own name and does
    // not replace the first.
    m_clock.AdvanceMs(60000);
    ASSERT_EQ(archive.Create(u"", W(m_out), true), 0);
    const fs::path second = N(archive.GetArchivePath());
    EXPECT_EQ(second.filename().string(), BaseAt("090803") + ".zip");
    // Trace numbering carries over from the first archive, making this CANTrace2.asc. The data set
    // takes the new base name.
    EXPECT_EQ(archive.AddTraceFile(W(Input("t3", "three"))), 0);
    EXPECT_EQ(archive.AddDataSetFile(W(Input("d", "<DataSet/>"))), 0);
    EXPECT_EQ(archive.Close(), 0);

    // The first archive was closed as it stood, without a checksum file.
    EXPECT_TRUE(UnzipTestPasses(first));
    EXPECT_EQ(ZipInfoNames(first), (std::vector<std::string>{BaseAt("090703") + ".asc", "CANTrace1.asc"}));
    EXPECT_TRUE(UnzipTestPasses(second));
    EXPECT_EQ(ZipInfoNames(second),
              (std::vector<std::string>{"CANTrace2.asc", BaseAt("090803") + ".xml", "Checksum.crc"}));
    EXPECT_EQ(Tool("checksums " + Quote(second)),
              (std::vector<std::string>{"MATCH CANTrace2.asc", "MATCH " + BaseAt("090803") + ".xml", "MATCH Checksum.crc"}));
    EXPECT_EQ(FilesIn(N(GetTempFolder())), 0u);
}

TEST_F(ResultArchiveTest, LongEntryNamesAreCutAtACharacterBoundary)
{
    CResultArchive archive(m_index);
    ASSERT_EQ(archive.Create(u"long.zip", W(m_out), false), 0);
    // 517 ASCII bytes, then a two-byte character that would end at byte 519.
    const std::u16string name = std::u16string(517, u'n') + u"ä.xml";
    EXPECT_EQ(archive.AddFile(name, W(Input("x", "x")), false), 0);
    EXPECT_EQ(archive.Close(), 0);
    // The two-byte character is dropped whole rather than split, and the ".xml" after it goes with
    // it.
    EXPECT_EQ(ZipInfoNames(m_out / "long.zip").front(), std::string(517, 'n'));
}
