/*
 * Tests the frame's archive functions against archives written by ZipWriter or built or damaged
 * through the external tool (Tool). The functions covered are extraction of the first XML entry,
 * rebuilding an archive with one entry replaced or removed, and size limits on both. Each case
 * builds its archive in the Sandbox, then checks return codes, file contents and digests. It also
 * checks, by comparing TreeOf snapshots taken before and after, that nothing was written outside
 * the temp folder and that no temporary file stayed behind. W and P convert between filesystem
 * paths and the UTF-16 strings the functions take.
 */
#include "ArchiveTestSupport.h"

#include "activity/frame/Helpers.h"
#include "activity/frame/ResultArchive.h"
#include "activity/frame/ZipReader.h"
#include "activity/frame/ZipResult.h"
#include "activity/frame/ZipWriter.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <map>
#include <random>
#include <sys/resource.h>
#include <sys/stat.h>

using namespace ArchiveTest;
namespace fs = std::filesystem;

namespace {

// The path's narrow form, converted to UTF-16 through NarrowToWide.
std::u16string W(const fs::path& path)
{
    return NarrowToWide(path.string());
}

// The inverse of W: the UTF-16 text converted through WideToNarrow into a path.
fs::path P(std::u16string_view text)
{
    return fs::path(WideToNarrow(text));
}

fs::path TempFolder()
{
    return P(GetTempFolder());
}

// Compares both paths after lexical normalization, without resolving links. /t/x/a against /t/x
// gives "a", which is inside; /t/y gives "../y", which is outside; the folder itself gives ".",
// which counts as inside.
bool IsInside(const fs::path& path, const fs::path& folder)
{
    const auto rel = path.lexically_normal().lexically_relative(folder.lexically_normal());
    return !rel.empty() && *rel.begin() != "..";
}

// Each byte is the low byte of one mt19937 output, so the same seed gives the same bytes, and
// deflate can barely shrink them.
std::string RandomBytes(std::size_t size, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string bytes(size, '\0');
    for (auto& b : bytes)
        b = static_cast<char>(gen());
    return bytes;
}

using Entries = std::vector<std::pair<std::string, std::string>>;

// An archive written by the writer under test, with the entries in the given order.
void MakeZip(const fs::path& zip, const Entries& entries)
{
    ZipWriter writer;
    ASSERT_EQ(writer.Create(zip), ZipResult::kOk);
    for (const auto& [name, content] : entries) {
        // AddFile reads from a file, so each entry's content is first written to one reused source
        // file, and the entry's date is that file's modification time.
        const auto source = Sandbox() / "zip-source";
        WriteFile(source, content);
        ASSERT_EQ(writer.AddFile(name, source), ZipResult::kOk);
    }
    ASSERT_EQ(writer.Close(), ZipResult::kOk);
}

// name -> the "entries" line of archive_tool.py (flags, method, size, sha256, date).
std::map<std::string, std::string> EntryLines(const fs::path& zip)
{
    // Keyed by the text before the first tab, the entry name; a later line with the same name
    // replaces an earlier one.
    std::map<std::string, std::string> lines;
    for (const auto& line : Tool("entries " + Quote(zip)))
        lines[line.substr(0, line.find('\t'))] = line;
    return lines;
}

std::string Sha(const fs::path& file)
{
    return Tool("digest " + Quote(file)).at(0);
}

// Counts regular files only: symlink_status keeps a link from counting as the file it points to,
// and folders are skipped.
std::size_t FilesIn(const fs::path& folder)
{
    std::size_t n = 0;
    for (const auto& p : TreeOf(folder))
        n += fs::is_regular_file(fs::symlink_status(p)) ? 1 : 0;
    return n;
}

const std::string kDataSet = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DataSet comment=\"first\"/>\n";

} // namespace

TEST(ArchiveExtraction, FirstXmlEntryGoesIntoAFolderOfItsOwn)
{
    struct Case {
        Entries entries;
        std::string expectedFile;     // empty: nothing extracted
        std::string expectedContent;
    };
    // The extension is matched case-insensitively and must be exactly .xml (x.xmlx is skipped).
    // Only the last name component is kept, with backslash treated as a separator. An archive
    // without an XML entry, or with no entries at all, extracts nothing.
    const Case cases[] = {
        {{{"a.asc", "trace"}, {"sub/data.XML", kDataSet}, {"b.xml", "second"}}, "data.XML", kDataSet},
        {{{"x.xmlx", "no"}, {"y.XmL", "yes"}, {"Checksum.crc", "c"}}, "y.XmL", "yes"},
        {{{"win\\dir\\set.xml", "backslash"}}, "set.xml", "backslash"},
        {{{"a.asc", "trace"}, {"Checksum.crc", "c"}}, "", ""},
        {{}, "", ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        const auto zip = Sandbox() / ("case" + std::to_string(n++) + ".zip");
        MakeZip(zip, c.entries);
        SCOPED_TRACE(zip.filename().string());
        // The empty path is the "nothing extracted" answer for these cases.
        const fs::path first = P(ExtractDataSetFromArchive(W(zip)));
        if (c.expectedFile.empty()) {
            EXPECT_TRUE(first.empty());
            continue;
        }
        // sub/data.XML arrives as data.XML, below the temp folder.
        EXPECT_EQ(first.filename().string(), c.expectedFile);
        EXPECT_TRUE(IsInside(first, TempFolder()));
        EXPECT_NE(first.parent_path().lexically_normal(), TempFolder().lexically_normal().parent_path());
        EXPECT_EQ(ReadFile(first), c.expectedContent);
        // A second extraction of the same name does not touch the first one's file.
        const fs::path second = P(ExtractDataSetFromArchive(W(zip)));
        // Writing to the second file and rereading the first shows that the two extractions are
        // separate files, not one path reused or linked.
        EXPECT_NE(second, first);
        WriteFile(second, "changed by another reader");
        EXPECT_EQ(ReadFile(first), c.expectedContent);
    }
    // An archive that does not exist also yields an empty path.
    EXPECT_TRUE(ExtractDataSetFromArchive(W(Sandbox() / "missing.zip")).empty());
}

TEST(ArchiveExtraction, PlantedSymlinkIsNotFollowed)
{
    const auto zip = Sandbox() / "set.zip";
    MakeZip(zip, {{"data.xml", kDataSet}});
    const auto victim = Sandbox() / "victim.xml";
    // Where a plain "temp folder + entry name" extraction would write.
    fs::create_symlink(victim, TempFolder() / "data.xml");
    // The extraction must choose a regular file of its own, and the link's target must not come
    // into existence.
    const fs::path extracted = P(ExtractDataSetFromArchive(W(zip)));
    ASSERT_FALSE(extracted.empty());
    EXPECT_FALSE(fs::is_symlink(extracted));
    EXPECT_EQ(ReadFile(extracted), kDataSet);
    EXPECT_FALSE(fs::exists(fs::symlink_status(victim)));
}

TEST(ArchiveExtraction, HostileArchivesGiveTheirCodesAndWriteNothingOutsideTheTempFolder)
{
    const auto replacement = Sandbox() / "other.txt";
    WriteFile(replacement, "replacement");
    const std::string absolute = (Sandbox() / "abs-evil.xml").string();

    enum class Extracts { No, AsPlainFile };
    struct Case {
        std::string label;
        std::function<void(const fs::path&)> make;
        Extracts extracts;
        std::uint32_t rebuild;   // RebuildArchive(zip, other.txt, "other.txt"); a failure leaves the archive as it was
    };
    // Returns a maker that has the tool write an archive holding entries with exactly these names,
    // each passed as its own quoted argument.
    auto names = [](std::vector<std::string> list) {
        return [list](const fs::path& zip) {
            std::string args = "names " + Quote(zip);
            for (const auto& n : list) {
                args += ' ';
                args += Quote(n);
            }
            Tool(args);
        };
    };
    // Returns a maker that has the tool build an archive damaged in the named way.
    auto damaged = [](const char* kind) {
        return [kind](const fs::path& zip) { Tool(std::string("damage ") + kind + " " + Quote(zip)); };
    };
    // Writes a real two-entry archive, then keeps only keepNumerator percent of its bytes; a
    // 3400-byte archive cut at 50 keeps 1700. Both cuts remove the tail, where a ZIP keeps its
    // end-of-central-directory record.
    auto truncated = [](std::size_t keepNumerator) {
        return [keepNumerator](const fs::path& zip) {
            MakeZip(zip, {{"a.asc", RandomBytes(3000, 1)}, {"data.xml", kDataSet}});
            const std::string bytes = ReadFile(zip);
            WriteFile(zip, bytes.substr(0, bytes.size() * keepNumerator / 100));
        };
    };
    const auto crcCode = static_cast<std::uint32_t>(ZipResult::kCrcError);
    const auto badZip = static_cast<std::uint32_t>(ZipResult::kBadZipFile);
    const auto inflateError = static_cast<std::uint32_t>(-3); // zlib's Z_DATA_ERROR, passed on by minizip
    // Name cases cover parent steps with either separator, absolute, UNC and drive forms, and a
    // control character. None of them may extract, yet the rebuild copies such names and succeeds.
    // Two damaged archives still yield data.xml as a plain file.
    const Case cases[] = {
        {"parent", names({"../evil.xml"}), Extracts::No, RebuildResult::kOk},
        {"grandparent", names({"a.asc", "../../../evil.xml"}), Extracts::No, RebuildResult::kOk},
        {"inner parent", names({"sub/../../evil.xml"}), Extracts::No, RebuildResult::kOk},
        {"backslash parent", names({"..\\evil.xml"}), Extracts::No, RebuildResult::kOk},
        {"backslash inner", names({"sub\\..\\..\\evil.xml"}), Extracts::No, RebuildResult::kOk},
        {"absolute", names({absolute}), Extracts::No, RebuildResult::kOk},
        {"UNC", names({"\\\\server\\share\\evil.xml"}), Extracts::No, RebuildResult::kOk},
        {"drive relative", names({"C:evil.xml"}), Extracts::No, RebuildResult::kOk},
        {"drive absolute", names({"C:/evil.xml"}), Extracts::No, RebuildResult::kOk},
        {"drive backslash", names({"c:\\evil.xml"}), Extracts::No, RebuildResult::kOk},
        {"control character", names({"ev\til.xml"}), Extracts::No, RebuildResult::kOk},
        {"truncated half", truncated(50), Extracts::No, RebuildResult::kCannotOpenArchive},
        {"truncated tail", truncated(99), Extracts::No, RebuildResult::kCannotOpenArchive},
        {"empty file", [](const fs::path& zip) { WriteFile(zip, ""); }, Extracts::No, RebuildResult::kCannotOpenArchive},
        {"not a zip", [](const fs::path& zip) { WriteFile(zip, "<DataSet/>"); }, Extracts::No, RebuildResult::kCannotOpenArchive},
        {"wrong CRC", damaged("wrong-crc"), Extracts::No, crcCode},
        {"bad deflate data", damaged("bad-deflate"), Extracts::No, inflateError},
        {"size larger than content", damaged("size-lie"), Extracts::No, badZip},
        {"entry count larger than directory", damaged("count-lie"), Extracts::AsPlainFile, badZip},
        {"symlink entry", damaged("symlink-entry"), Extracts::AsPlainFile, RebuildResult::kOk},
        {"missing data set", names({"a.asc", "Checksum.crc"}), Extracts::No, RebuildResult::kOk},
        {"missing archive", [](const fs::path&) {}, Extracts::No, RebuildResult::kFileMissing},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto zip = Sandbox() / ("hostile" + std::to_string(n++) + ".zip");
        c.make(zip);
        // The archive's bytes and the whole tree under Root are recorded before extraction, so any
        // path added later can be checked.
        const std::string before = ReadFile(zip);
        const auto treeBefore = TreeOf(Root());

        const fs::path extracted = P(ExtractDataSetFromArchive(W(zip)));
        if (c.extracts == Extracts::No) {
            EXPECT_TRUE(extracted.empty()) << extracted;
        } else {
            ASSERT_FALSE(extracted.empty());
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(extracted)));
            EXPECT_EQ(extracted.filename(), "data.xml");
        }
        // Counted after extraction, so only files the rebuild leaves behind would change the
        // count.
        const std::size_t tempFiles = FilesIn(TempFolder());
        EXPECT_EQ(RebuildArchive(W(zip), W(replacement), u"other.txt"), c.rebuild);
        // The rebuild leaves none of its temporary files behind.
        EXPECT_EQ(FilesIn(TempFolder()), tempFiles);
        // A failed rebuild must leave the archive byte for byte as it was.
        if (c.rebuild != RebuildResult::kOk) {
            EXPECT_EQ(ReadFile(zip), before);
        }
        if (c.rebuild == RebuildResult::kOk) {
            // Names are kept as they were stored, and the new entry comes last.
            const auto lines = Tool("entries " + Quote(zip));
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back().substr(0, lines.back().find('\t')), "other.txt");
        }

        // Each path that appeared during the case, from extraction or rebuild, must lie under the
        // temp folder.
        for (const auto& path : TreeOf(Root())) {
            if (!treeBefore.count(path)) {
                EXPECT_TRUE(IsInside(path, TempFolder())) << "written outside the temp folder: " << path;
            }
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(absolute)));
        // Each place a parent-step name could resolve to, after normalization; symlink_status also
        // catches a dangling link.
        for (const char* escaped : {"evil.xml", "../evil.xml", "../../evil.xml", "../../../evil.xml"})
            EXPECT_FALSE(fs::exists(fs::symlink_status((TempFolder() / escaped).lexically_normal()))) << escaped;
    }
    // hostile0.zip came from the "parent" case, whose rebuild succeeded. A missing replacement
    // file gives kFileMissing there, and ReplaceFileInArchive reports false.
    EXPECT_EQ(RebuildArchive(W(Sandbox() / "hostile0.zip"), W(Sandbox() / "missing.xml"), u"missing.xml"),
              RebuildResult::kFileMissing);
    EXPECT_FALSE(ReplaceFileInArchive(W(Sandbox() / "hostile0.zip"), W(Sandbox() / "missing.xml")));
}

TEST(ArchiveRebuild, KeepsEveryOtherEntryAndPutsTheFileLast)
{
    const auto zip = Sandbox() / "result.zip";
    MakeZip(zip, {{"base.asc", RandomBytes(70000, 2)},
                  {"CANTrace1.asc", "second trace\r\n"},
                  {"base.xml", kDataSet},
                  {"Checksum.crc", "base.asc    0x1\r\n"}});
    ::chmod(zip.c_str(), 0640);
    const auto link = Sandbox() / "link.zip";
    fs::create_symlink(zip, link);
    const auto before = EntryLines(zip);
    const auto updated = Sandbox() / "base.xml";
    WriteFile(updated, "<DataSet comment=\"new\"/>\n");

    // Through a link: the archive it points to is rebuilt, the link stays.
    EXPECT_EQ(RebuildArchive(W(link), W(updated), u"BASE.xml"), RebuildResult::kOk);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(UnzipTestPasses(zip));
    EXPECT_EQ(ZipInfoNames(zip), (std::vector<std::string>{"base.asc", "CANTrace1.asc", "Checksum.crc", "BASE.xml"}));
    auto after = EntryLines(zip);
    // An unchanged tool line means flags, method, size, digest and date all survive the rebuild.
    for (const char* kept : {"base.asc", "CANTrace1.asc", "Checksum.crc"})
        EXPECT_EQ(after[kept], before.at(kept)) << kept;
    // The new entry's digest must be that of the updated file.
    EXPECT_NE(after["BASE.xml"].find(Sha(updated)), std::string::npos);
    EXPECT_EQ(fs::status(zip).permissions() & fs::perms::mask, fs::perms(0640));

    // Without a file: the entries of that name go.
    EXPECT_EQ(RebuildArchive(W(zip), std::nullopt, u"cantrace1.ASC"), RebuildResult::kOk);
    EXPECT_TRUE(UnzipTestPasses(zip));
    EXPECT_EQ(ZipInfoNames(zip), (std::vector<std::string>{"base.asc", "Checksum.crc", "BASE.xml"}));
    after = EntryLines(zip);
    for (const char* kept : {"base.asc", "Checksum.crc"})
        EXPECT_EQ(after[kept], before.at(kept)) << kept;
    // Neither rebuild leaves a temporary file behind.
    EXPECT_EQ(FilesIn(TempFolder()), 0u);
}

TEST(ArchiveRebuild, ReplaceRoundTripUpdatesTheEntryTheFileCameFrom)
{
    // Also for an entry in a subfolder: the extracted file replaces the entry it came from under
    // the full stored name, and that entry moves to the end.
    for (const std::string entry : {"base.xml", "sub/data.XML"}) {
        SCOPED_TRACE(entry);
        const auto zip = Sandbox() / "replace.zip";
        MakeZip(zip, {{"base.asc", RandomBytes(5000, 4)}, {entry, kDataSet}, {"Checksum.crc", "c\r\n"}});
        const auto before = EntryLines(zip);

        const fs::path extracted = P(ExtractDataSetFromArchive(W(zip)));
        ASSERT_FALSE(extracted.empty());
        const std::string comment = "<DataSet UserComment=\"checked\"/>\n";
        WriteFile(extracted, comment);
        EXPECT_TRUE(ReplaceFileInArchive(W(zip), W(extracted)));

        EXPECT_TRUE(UnzipTestPasses(zip));
        EXPECT_EQ(ZipInfoNames(zip), (std::vector<std::string>{"base.asc", "Checksum.crc", entry}));
        const auto after = EntryLines(zip);
        for (const char* kept : {"base.asc", "Checksum.crc"})
            EXPECT_EQ(after.at(kept), before.at(kept)) << kept;
        // The next reader sees the comment.
        EXPECT_EQ(ReadFile(P(ExtractDataSetFromArchive(W(zip)))), comment);
        fs::remove(zip);
    }
}

// The new archive needs room for its headers too: in archives this small they are most of it.
TEST(ArchiveRebuild, TinyArchivesAreRebuilt)
{
    const auto zip = Sandbox() / "tiny.zip";
    const auto file = Sandbox() / "d";
    WriteFile(file, "d");
    // The only entry is empty and the new name has 40 characters, so headers outweigh content.
    MakeZip(zip, {{"e", ""}});
    const std::string name(40, 'n');
    EXPECT_EQ(RebuildArchive(W(zip), W(file), NarrowToWide(name)), RebuildResult::kOk);
    EXPECT_EQ(ZipInfoNames(zip), (std::vector<std::string>{"e", name}));
    EXPECT_TRUE(UnzipTestPasses(zip));
}

TEST(ArchiveRebuild, FailedWriteLeavesTheOldArchiveWhole)
{
    // Two incompressible entries of 150 kB: each extracts below the file-size limit, the new archive
    // together does not fit under it, so the rebuild fails while writing the new archive.
    const auto zip = Sandbox() / "big.zip";
    MakeZip(zip, {{"a.asc", RandomBytes(150000, 8)}, {"b.asc", RandomBytes(150000, 9)}, {"c.xml", kDataSet}});
    const std::string before = ReadFile(zip);
    const auto treeBefore = TreeOf(Sandbox());

    // RLIMIT_FSIZE caps each file this process writes at 200000 bytes. Ignoring SIGXFSZ makes a
    // write past the cap fail with an error instead of killing the test.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    auto* const oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = old;
    limited.rlim_cur = 200000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    const auto rc = RebuildArchive(W(zip), std::nullopt, u"c.xml");
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(rc, RebuildResult::kCannotCreate);
    EXPECT_EQ(ReadFile(zip), before);
    // The partly written new archive is gone: the sandbox holds exactly what it held before.
    EXPECT_EQ(TreeOf(Sandbox()), treeBefore);
    EXPECT_TRUE(UnzipTestPasses(zip));
}

TEST(ArchiveLimits, OversizedAndUnstorableEntriesAreRefusedWithNothingWritten)
{
    ArchiveLimits limits;
    limits.maxDataSetBytes = 10000;
    limits.maxEntryBytes = 20000;
    limits.maxArchiveBytes = 30000;
    const auto replacement = Sandbox() / "other.txt";
    WriteFile(replacement, "replacement");
    // 10000 spaces plus 9 and 10 bytes of tags make 10019 bytes, just past maxDataSetBytes of
    // 10000.
    const std::string bigDataSet = "<DataSet>" + std::string(10000, ' ') + "</DataSet>";
    struct Case {
        std::string label;
        std::function<void(const fs::path&)> make;
        bool extracts;
        std::uint32_t rebuild;
    };
    const auto tooLarge = static_cast<std::uint32_t>(ZipResult::kTooLarge);
    const Case cases[] = {
        {"data set past its limit", [&](const fs::path& zip) { MakeZip(zip, {{"a.asc", "x"}, {"data.xml", bigDataSet}}); },
         false, RebuildResult::kOk},
        // A megabyte of zeros packs into about a kilobyte.
        {"data-set bomb", [](const fs::path& zip) { MakeZip(zip, {{"data.xml", std::string(1 << 20, '\0')}}); },
         false, tooLarge},
        {"entry past its limit", [](const fs::path& zip) { MakeZip(zip, {{"a.asc", std::string(20001, 'a')}, {"data.xml", kDataSet}}); },
         true, tooLarge},
        {"entries together past the limit",
         [](const fs::path& zip) {
             // a.asc and b.asc alone come to 30001 bytes, one past maxArchiveBytes of 30000, while
             // each stays under maxEntryBytes.
             MakeZip(zip, {{"a.asc", std::string(15000, 'a')}, {"b.asc", std::string(15001, 'b')}, {"data.xml", kDataSet}});
         },
         true, tooLarge},
        {"zero byte in a name", [](const fs::path& zip) { Tool("zeroname " + Quote(zip)); }, true,
         static_cast<std::uint32_t>(ZipResult::kBadZipFile)},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto zip = Sandbox() / ("limits" + std::to_string(n++) + ".zip");
        c.make(zip);
        const std::string before = ReadFile(zip);
        const auto tempBefore = TreeOf(TempFolder());

        const fs::path extracted = P(ExtractDataSetFromArchive(W(zip), limits));
        EXPECT_EQ(!extracted.empty(), c.extracts) << extracted;
        if (extracted.empty()) {
            EXPECT_EQ(TreeOf(TempFolder()), tempBefore); // not even the folder of the extraction stays
        } else {
            // The extraction's folder is removed so the tree comparison below holds.
            fs::remove_all(extracted.parent_path());
        }
        EXPECT_EQ(RebuildArchive(W(zip), W(replacement), u"other.txt", limits), c.rebuild);
        // A refused rebuild changes nothing, and ReplaceFileInArchive refuses under the same
        // limits.
        if (c.rebuild != RebuildResult::kOk) {
            EXPECT_EQ(ReadFile(zip), before);
            EXPECT_FALSE(ReplaceFileInArchive(W(zip), W(replacement), limits));
            EXPECT_EQ(ReadFile(zip), before);
        }
        // The rebuild, whether it succeeded or not, leaves nothing in the temp folder.
        EXPECT_EQ(TreeOf(TempFolder()), tempBefore);
    }
}
