/*
 * Exercises ZipWriter and ZipReader end to end on real files in the test sandbox. Archives built
 * on disk and in a fixed-capacity memory buffer are read back by the reader under test and
 * cross-checked with outside tools from ArchiveTestSupport. The rest of the tests pin down the
 * result codes for bad input, lost writes and unsafe extraction targets. Helpers write each
 * entry's content to its own sandbox source file and add the entries in order, so checks that
 * compare by index depend on that order.
 */
#include "ArchiveTestSupport.h"

#include "activity/frame/ZipReader.h"
#include "activity/frame/ZipResult.h"
#include "activity/frame/ZipWriter.h"

#include <gtest/gtest.h>

#include <random>
#include <sys/stat.h>

using namespace ArchiveTest;
namespace fs = std::filesystem;

namespace {

// A fixed seed always gives the same bytes, so a failure repeats from run to run. Each byte is the
// low 8 bits of one 32-bit draw. Noise hardly compresses, so the deflated data stays about as
// large as the input.
std::string RandomBytes(std::size_t size, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string bytes(size, '\0');
    for (auto& b : bytes)
        b = static_cast<char>(gen());
    return bytes;
}

// The name inside the archive and the exact bytes expected back from it.
struct Entry {
    std::string name;
    std::string content;
};

// Covers an empty file, 307200 bytes of noise and a name with non-ASCII letters and a folder
// separator; the index of each entry is checked against the reader and the tool output.
std::vector<Entry> SampleEntries()
{
    return {
        {"empty.txt", ""},
        {"noise.bin", RandomBytes(300 * 1024, 7)},
        {"Prüfstand/Ergebnis ä.xml", "<DataSet/>\n"},
    };
}

void AddAll(ZipWriter& writer, const std::vector<Entry>& entries)
{
    int n = 0;
    for (const auto& e : entries) {
        // Each entry gets its own source file (source0, source1, ...), so no entry reads another's
        // content; a failed ASSERT here returns only from this helper, not from the calling test.
        const auto source = Sandbox() / ("source" + std::to_string(n++));
        WriteFile(source, e.content);
        ASSERT_EQ(writer.AddFile(e.name, source), ZipResult::kOk) << e.name;
    }
}

// Reads the archive back with the reader under test and compares names, order and content.
void ExpectEntries(const fs::path& zip, const std::vector<Entry>& expected)
{
    ZipReader reader;
    ASSERT_EQ(reader.Open(zip), ZipResult::kOk);
    std::uint64_t count = 0;
    ASSERT_EQ(reader.GetEntryCount(count), ZipResult::kOk);
    // An exact match, so a lost entry and a duplicated entry both fail here.
    ASSERT_EQ(count, expected.size());
    // Backwards first, so that the reader has to find its way back to earlier entries.
    for (std::uint64_t i = count; i-- > 0;) {
        std::string name;
        ASSERT_EQ(reader.GetEntryName(i, name), ZipResult::kOk);
        EXPECT_EQ(name, expected[i].name);
        // One output file per index, so one entry's extraction never hides another's.
        const auto out = Sandbox() / ("out" + std::to_string(i));
        ASSERT_EQ(reader.ExtractEntry(i, out), ZipResult::kOk);
        EXPECT_EQ(ReadFile(out), expected[i].content) << name;
    }
    EXPECT_EQ(reader.Close(), ZipResult::kOk);
}

} // namespace

TEST(ZipComponent, FileAndMemoryArchivesRoundTripWithUtf8NamesAndDeflate)
{
    const auto entries = SampleEntries();
    const auto fileZip = Sandbox() / "file.zip";
    {
        ZipWriter writer;
        ASSERT_EQ(writer.Create(fileZip), ZipResult::kOk);
        AddAll(writer, entries);
        ASSERT_EQ(writer.Close(), ZipResult::kOk);
        // Closing an already closed writer must also give kOk.
        EXPECT_EQ(writer.Close(), ZipResult::kOk);
    }
    const auto memoryZip = Sandbox() / "memory.zip";
    {
        ZipWriter writer;
        // 2097152 bytes, enough for the sample entries even though the noise does not compress.
        ASSERT_EQ(writer.CreateInMemory(2 * 1024 * 1024), ZipResult::kOk);
        AddAll(writer, entries);
        std::vector<std::uint8_t> bytes;
        ASSERT_EQ(writer.TakeBytes(bytes), ZipResult::kOk);
        // TakeBytes hands over the archive and leaves the writer closed.
        EXPECT_FALSE(writer.IsOpen());
        WriteFile(memoryZip, std::string(bytes.begin(), bytes.end()));
    }
    // Every check below runs on both archives; the trace labels a failure with the archive's file
    // name.
    for (const auto& zip : {fileZip, memoryZip}) {
        SCOPED_TRACE(zip.filename().string());
        EXPECT_TRUE(UnzipTestPasses(zip));
        ExpectEntries(zip, entries);
        // Python sees the UTF-8 flag (bit 11) and deflate (method 8) on every entry.
        const auto lines = Tool("entries " + Quote(zip));
        ASSERT_EQ(lines.size(), entries.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // The tool prints one line per entry: name, a tab, the flags number, a tab, the method
            // and more.
            EXPECT_EQ(lines[i].substr(0, lines[i].find('\t')), entries[i].name);
            const auto fields = lines[i].substr(lines[i].find('\t') + 1);
            EXPECT_EQ(std::stoi(fields) & 0x800, 0x800) << lines[i];
            // Taking two characters forces the method to be exactly 8: a method of 80 would give
            // "80" and fail.
            EXPECT_EQ(fields.substr(fields.find('\t') + 1, 2), "8\t") << lines[i];
        }
    }
}

TEST(ZipComponent, MemoryArchiveFailsPastItsCapacity)
{
    ZipWriter writer;
    // 600 bytes cannot hold 4096 bytes of noise that barely compress, so the archive cannot be
    // finished.
    ASSERT_EQ(writer.CreateInMemory(600), ZipResult::kOk);
    const auto source = Sandbox() / "noise";
    WriteFile(source, RandomBytes(4096, 3));
    const int added = writer.AddFile("noise", source);
    std::vector<std::uint8_t> bytes;
    // The loss may show at AddFile or only when the bytes are taken; if AddFile already failed,
    // Close ends the archive instead.
    const int taken = added == ZipResult::kOk ? writer.TakeBytes(bytes) : writer.Close();
    EXPECT_TRUE(added != ZipResult::kOk || taken != ZipResult::kOk);
    // No partial archive is ever handed out.
    EXPECT_TRUE(bytes.empty());
}

// Even an entry whose header does not fit is released again (the leak check at exit sees to that), and
// every call after the first loss fails.
TEST(ZipComponent, MemoryArchiveTooSmallForAHeaderReleasesTheEntry)
{
    const auto source = Sandbox() / "small";
    WriteFile(source, "content");
    // Capacities from none at all up to 40 bytes; each one gets a new writer.
    for (std::size_t capacity : {0, 10, 40}) {
        SCOPED_TRACE(capacity);
        ZipWriter writer;
        ASSERT_EQ(writer.CreateInMemory(capacity), ZipResult::kOk);
        EXPECT_EQ(writer.AddFile("name.xml", source), ZipResult::kIoError);
        // Once the first write is lost, the writer stays failed: any further entry, opened or
        // added, gives kIoError too.
        EXPECT_EQ(writer.OpenEntry("other", ZipEntryDate{}, false), ZipResult::kIoError);
        EXPECT_EQ(writer.AddFile("third", source), ZipResult::kIoError);
        std::vector<std::uint8_t> bytes;
        EXPECT_EQ(writer.TakeBytes(bytes), ZipResult::kIoError);
        EXPECT_TRUE(bytes.empty());
    }
}

TEST(ZipComponent, WriterReportsArchivesThatCannotBeCreatedOrWritten)
{
    ZipWriter writer;
    // A missing parent folder fails at once and leaves the writer closed.
    EXPECT_EQ(writer.Create(Sandbox() / "no-such-folder" / "a.zip"), ZipResult::kIoError);
    EXPECT_FALSE(writer.IsOpen());
    // A call on a closed writer is a parameter error, not an I/O error.
    EXPECT_EQ(writer.AddFile("a", Sandbox() / "a"), ZipResult::kParameterError);

    // A device that refuses every write: the loss shows at the latest when the archive is closed.
    const auto source = Sandbox() / "trace.asc";
    WriteFile(source, RandomBytes(200 * 1024, 5));
    // /dev/full accepts the open but fails every write with "no space", so only the calls that
    // follow can report the loss.
    ASSERT_EQ(writer.Create("/dev/full"), ZipResult::kOk);
    const int added = writer.AddFile("trace.asc", source);
    const int closed = writer.Close();
    EXPECT_TRUE(added != ZipResult::kOk || closed != ZipResult::kOk);

    // The same writer object is used again after the failed archive.
    ASSERT_EQ(writer.Create(Sandbox() / "b.zip"), ZipResult::kOk);
    EXPECT_EQ(writer.AddFile("missing", Sandbox() / "missing"), ZipResult::kIoError);
    // Neither the missing source nor the empty name may leave an entry behind: the listing below
    // shows only trace.asc.
    EXPECT_EQ(writer.AddFile("", source), ZipResult::kParameterError);
    EXPECT_EQ(writer.AddFile("trace.asc", source), ZipResult::kOk);
    EXPECT_EQ(writer.Close(), ZipResult::kOk);
    EXPECT_TRUE(UnzipTestPasses(Sandbox() / "b.zip"));
    EXPECT_EQ(ZipInfoNames(Sandbox() / "b.zip"), std::vector<std::string>{"trace.asc"});
}

TEST(ZipComponent, ReaderCodes)
{
    ZipReader reader;
    std::uint64_t count = 0;
    std::string name;
    EXPECT_EQ(reader.GetEntryCount(count), ZipResult::kParameterError);
    EXPECT_EQ(reader.GetEntryName(0, name), ZipResult::kParameterError);
    // A file that does not exist and a file that is not an archive both give kBadZipFile.
    EXPECT_EQ(reader.Open(Sandbox() / "missing.zip"), ZipResult::kBadZipFile);
    WriteFile(Sandbox() / "text.zip", "not an archive\n");
    EXPECT_EQ(reader.Open(Sandbox() / "text.zip"), ZipResult::kBadZipFile);

    const auto zip = Sandbox() / "one.zip";
    {
        ZipWriter writer;
        ASSERT_EQ(writer.Create(zip), ZipResult::kOk);
        // The writer goes out of scope without Close, so its destructor has to finish the archive
        // for the reader to open it.
        AddAll(writer, {{"one.txt", "1"}});
    }
    ASSERT_EQ(reader.Open(zip), ZipResult::kOk);
    ASSERT_EQ(reader.GetEntryCount(count), ZipResult::kOk);
    EXPECT_EQ(count, 1u);
    // Index 1 equals the count of 1, so it lies past the last entry; extraction at that index
    // creates no file.
    EXPECT_EQ(reader.GetEntryName(1, name), ZipResult::kEndOfEntries);
    EXPECT_EQ(reader.ExtractEntry(1, Sandbox() / "x"), ZipResult::kEndOfEntries);
    EXPECT_FALSE(fs::exists(Sandbox() / "x"));
}

TEST(ZipComponent, ExtractionNeverWritesThroughWhatLiesAtTheTarget)
{
    const auto zip = Sandbox() / "one.zip";
    {
        ZipWriter writer;
        ASSERT_EQ(writer.Create(zip), ZipResult::kOk);
        AddAll(writer, {{"data.xml", "<DataSet/>"}});
    }
    ZipReader reader;
    ASSERT_EQ(reader.Open(zip), ZipResult::kOk);

    const auto victim = Sandbox() / "victim";
    WriteFile(victim, "precious");
    const auto link = Sandbox() / "link.xml";
    // A link to a file whose content must survive: following the link would overwrite it.
    fs::create_symlink(victim, link);
    const auto fifo = Sandbox() / "fifo.xml";
    // Opening a FIFO for writing blocks until a reader appears, so an extraction that opened it
    // would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto existing = Sandbox() / "existing.xml";
    WriteFile(existing, "old");

    struct Case {
        fs::path target;
        ZipReader::Target mode;
        int expected;
    };
    // Replace must refuse links and special files, and CreateNew must refuse anything already at
    // the path.
    const Case cases[] = {
        {link, ZipReader::Target::Replace, ZipResult::kIoError},
        {link, ZipReader::Target::CreateNew, ZipResult::kIoError},
        {fifo, ZipReader::Target::Replace, ZipResult::kIoError},
        {existing, ZipReader::Target::CreateNew, ZipResult::kIoError},
    };
    for (const auto& c : cases)
        EXPECT_EQ(reader.ExtractEntry(0, c.target, c.mode), c.expected) << c.target;
    EXPECT_EQ(ReadFile(victim), "precious");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_EQ(ReadFile(existing), "old");

    // A regular file is overwritten when Replace is asked for.
    EXPECT_EQ(reader.ExtractEntry(0, existing, ZipReader::Target::Replace), ZipResult::kOk);
    EXPECT_EQ(ReadFile(existing), "<DataSet/>");
}
