// The data-set reader connection: its request checks, node paths, the node reply and the user comment,
// on plain files and result archives, and on files that are broken or hostile.
#include "ReaderTestSupport.h"
#include "SampleDataSet.h"
#include "TestFolder.h"

#include "activity/dataset/DataSetNodePath.h"
#include "activity/dataset/xmlbinding/XercesPlatform.h"
#include "activity/frame/Helpers.h"
#include "activity/frame/ResultArchive.h"
#include "activity/frame/tests/ArchiveTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <xercesc/dom/DOM.hpp>

#include <climits>
#include <map>

namespace {

using namespace ReaderTest;
using namespace ISO11783_DataSet;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// Default namespace put on the hand-written DataSet roots below.
constexpr char kNamespace[] = "http://jov.invalid/schema/compatibility/ISO11783_DataSet";

// Writes a fresh data set, pretty-printed, and returns its path, so a test can name and create its
// file in one line.
fs::path SaveNewDataSet(const fs::path& file)
{
    NewDataSet().SaveToFile(file, true);
    return file;
}

// Compares byte for byte through cmp -s, whose exit code 0 means equal; a failure to run cmp also
// reads as different.
bool SameFile(const fs::path& a, const fs::path& b)
{
    return ArchiveTest::RunCommand("cmp -s " + ArchiveTest::Quote(a) + " " + ArchiveTest::Quote(b)).exitCode == 0;
}

// Runs the Python reader tool, whose script path comes from READER_TOOL. A non-zero exit fails the
// test and shows the tool's output; the output comes back split into lines.
std::vector<std::string> ReaderTool(const std::string& arguments)
{
    const auto run = ArchiveTest::RunCommand(std::string("/usr/bin/python3 ") + READER_TOOL + " " + arguments);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    return ArchiveTest::Lines(run.output);
}

// Entry name -> sha256 of its content, from Python's zipfile.
std::map<std::string, std::string> EntryDigests(const fs::path& zip)
{
    // Each line is tab-separated, with the name in field 0 and the digest in field 4; lines with
    // fewer than five fields are skipped.
    std::map<std::string, std::string> digests;
    for (const std::string& line : ArchiveTest::Tool("entries " + ArchiveTest::Quote(zip))) {
        std::vector<std::string> fields = SplitText(line, '\t');
        if (fields.size() >= 5)
            digests[fields[0]] = fields[4];
    }
    return digests;
}

// The cases fix the order of the checks. A missing data block answers 3, and one a byte short or
// long answers 12. A missing file answers 404 even for action 0, which answers 6 on a present
// file. It also answers 404 with no extra block, which on action 3 otherwise answers 3. Only then
// are the action number and its extra block checked.
TEST(ReaderRequest, IsCheckedNullSizeFileExtraBlockThenAction)
{
    const fs::path folder = CaseFolder();
    const fs::path file = SaveNewDataSet(folder / "data.xml");
    const std::u16string present = Wide(file);
    const std::u16string missing = Wide(folder / "none.xml");
    // kNull stands for a block passed as a null pointer with size 0, which differs from a block of
    // zeros.
    constexpr int kNull = -1;
    struct Case {
        const char* what;
        std::int32_t action;
        int dataSize;
        std::u16string filePath;
        int extraSize;
        std::int32_t expected;
        std::size_t records;
    };
    // Blanks, tabs, CR, LF and quotes around the path are trimmed; when nothing is left the answer
    // is 404. The only accepted case is the quoted path, and it posts one record.
    const Case cases[] = {
        {"no data block", 4, kNull, present, 0, 3, 0},
        {"data block one byte short", 4, 2567, present, 0, 12, 0},
        {"data block one byte long", 4, 2569, present, 0, 12, 0},
        {"missing file before the action number", 0, 2568, missing, 0, 404, 0},
        {"missing file before the extra block", 3, 2568, missing, kNull, 404, 0},
        {"missing file on a supported action", 5, 2568, missing, 0, 404, 0},
        {"only characters that trimming removes", 4, 2568, u" \t\"\r\n\"", 0, 404, 0},
        {"quoted path with TAB, blank, CR and LF around it", 4, 2568, u"\t \"" + present + u"\"\r\n", 0, 0, 1},
        {"action 0", 0, 2568, present, 0, 6, 0},
        {"action 1", 1, 2568, present, 0, 6, 0},
        {"action 7", 7, 2568, present, 0, 6, 0},
        {"action 8", 8, 2568, present, 0, 6, 0},
        {"action 10", 10, 2568, present, 0, 6, 0},
        {"action 14", 14, 2568, present, 0, 6, 0},
        {"action -1", -1, 2568, present, 0, 6, 0},
        {"action 3 without comment", 3, 2568, present, kNull, 3, 0},
        {"action 3 with a short comment block", 3, 2568, present, 4094, 12, 0},
        {"action 6 without selector", 6, 2568, present, kNull, 3, 0},
        {"action 6 with 8 bytes", 6, 2568, present, 8, 12, 0},
        {"action 12 without index", 12, 2568, present, kNull, 3, 0},
        {"action 12 with 8 bytes", 12, 2568, present, 8, 12, 0},
        {"action 13 without indices", 13, 2568, present, kNull, 3, 0},
        {"action 13 with 4 bytes", 13, 2568, present, 4, 12, 0},
    };
    for (const Case& c : cases) {
        Reader reader;
        DataSetReaderRequest request;
        request.filePath = c.filePath;
        std::vector<std::uint8_t> data = request.Serialize();
        // Pads with zeros up to dataSize but never shortens. The buffer therefore always holds at
        // least the size passed with it, and a smaller size only limits what the reader is told.
        data.resize(std::max<std::size_t>(data.size(), c.dataSize == kNull ? 0 : c.dataSize), 0);
        std::vector<std::uint8_t> extra(c.extraSize == kNull ? 0 : c.extraSize, 0);
        // Only the data block and the extra block are filled; every other pointer and size is null
        // or zero.
        const std::int32_t result = reader.connection.StartAction(
            c.action, nullptr, 0, nullptr, 0, 0, c.dataSize == kNull ? 0 : c.dataSize,
            c.dataSize == kNull ? nullptr : data.data(), c.extraSize == kNull ? 0 : c.extraSize,
            c.extraSize == kNull ? nullptr : extra.data(), nullptr);
        EXPECT_EQ(result, c.expected) << c.what;
        EXPECT_EQ(reader.Records().size(), c.records) << c.what;
        // Every answer is final: no case leaves an action running.
        EXPECT_FALSE(reader.connection.IsActionRunning()) << c.what;
    }
}

// Texts that fill their fields end at the fields' ends: a path of exactly 260 characters names the
// file, and a node path of 1024 characters is walked and echoed whole.
TEST(ReaderRequest, FieldsWithoutTerminatorEndAtTheFieldsEnd)
{
    const fs::path folder = CaseFolder();
    // Chooses the name so that folder, separator and name make exactly 260 characters. With a
    // 40-character folder the name is 219 characters: 215 'd's and ".xml".
    const std::size_t nameLength = 260 - folder.string().size() - 1;
    // Keeps the name shorter than the 255-byte limit a file system puts on one name.
    ASSERT_LT(nameLength, 250u);
    const fs::path file = SaveNewDataSet(folder / (std::string(nameLength - 4, 'd') + ".xml"));
    // Holds only while every character of the folder path is one UTF-16 unit.
    ASSERT_EQ(Wide(file).size(), 260u);
    std::u16string nodePath = u"DataSetInformation";
    // "DataSetInformation" is 18 characters, and 1006 slashes fill it to 1024. The empty steps the
    // slashes make stop the walk at DataSetInformation, as a trailing slash does in the NodePaths
    // cases.
    nodePath.resize(1024, u'/');

    Reader reader;
    ASSERT_EQ(reader.Run(XmlProt::kActionReadNode, file, nodePath), 0);
    const Record record = reader.OnlyRecord();
    // Record layout, with byte offsets and lengths in UTF-16 units: the path takes 1024 units from
    // 0 and the name 260 from 2048. Three 32-bit words follow at 2568, 2572 and 2576, then 2048
    // units of text from 2580, giving 6676 bytes in all.
    ASSERT_EQ(record.bytes.size(), 6676u);
    EXPECT_EQ(Text(record.bytes, 0, 1024), nodePath);
    EXPECT_EQ(Text(record.bytes, 2048, 260), u"DataSetInformation");
    // Kind 1 marks an element.
    EXPECT_EQ(U32(record.bytes, 2568), 1u);
}

class NodePaths : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Saved and loaded again, so the element children stand between white-space text nodes.
        IsoBusDataSet built = NewDataSet();
        // NewDataSet holds one bus; appending a second one leaves the root with three element
        // children: DataSetInformation and two buses.
        MarkOk(built.DataSet.At(0).ISO11783Bus.Append());
        // Set through the DOM so that the '@' cases have an attribute on the root to find.
        static_cast<xercesc::DOMElement*>(built.DataSet.At(0).GetNode())->setAttribute(u"Status", u"OK");
        file = CaseFolder() / "paths.xml";
        built.SaveToFile(file, true);
        document = IsoBusDataSet::LoadFromFile(file);
    }
    static void MarkOk(UseInformation section) { Jov::XmlBinding::TestSupport::MarkOk(section); }

    fs::path file;
    IsoBusDataSet document;
};

TEST_F(NodePaths, SelectElementsAndAttributesAsTheHostNamesThem)
{
    DataSetType dataSet = document.DataSet.At(0);
    DataSetInformation information = dataSet.DataSetInformation.At(0);
    auto* root = static_cast<xercesc::DOMElement*>(dataSet.GetNode());
    auto* tool = static_cast<xercesc::DOMElement*>(information.DiagnosticTool.At(0).GetNode());
    xercesc::DOMNode* bus0 = dataSet.ISO11783Bus.At(0).GetNode();
    xercesc::DOMNode* bus1 = dataSet.ISO11783Bus.At(1).GetNode();
    xercesc::DOMNode* status = root->getAttributeNode(u"Status");
    xercesc::DOMNode* toolName = tool->getAttributeNode(u"name");
    ASSERT_NE(status, nullptr);
    struct Case {
        std::u16string path;
        xercesc::DOMNode* expected;
    };
    // Rules the table fixes. An empty step, whether leading, doubled or trailing, ends the walk
    // where it stands. Element names match without regard to case, attribute names only exactly.
    // ':n' picks the n-th match, and an empty name matches every element child, so ':2' is the
    // third child. An index below zero or not a number picks the first match; one past the last
    // finds nothing.
    const Case cases[] = {
        {u"", root},
        {u"/anything", root},
        {u"ISO11783Bus", bus0},
        {u"iso11783bus:0", bus0},
        {u"ISO11783Bus:1", bus1},
        {u":0", information.GetNode()},
        {u":2", bus1},
        {u":", information.GetNode()},
        {u"ISO11783Bus:-3", bus0},
        {u"ISO11783Bus:abc", bus0},
        {u"ISO11783Bus:2", nullptr},
        {u"ISO11783Bus:99999999999", nullptr},
        {u"ISO11783Bus/", bus0},
        {u"DataSetInformation//DiagnosticTool", information.GetNode()},
        {u"DataSetInformation/DiagnosticTool", tool},
        {u"Nothing/DataSetInformation", nullptr},
        {u"DataSet", nullptr},
        {u"@Status", status},
        {u"@Status/X", status},
        {u"@Status:1/X", status},
        {u"@status", nullptr},
        {u"@", nullptr},
        {u"DataSetInformation/DiagnosticTool/@name", toolName},
    };
    // Steps start below the root, so 'DataSet' finds nothing. After an attribute the rest of the
    // path is ignored, and a bare '@' finds nothing.
    const auto* dom = static_cast<const xercesc::DOMDocument*>(document.GetNode());
    for (const Case& c : cases) {
        const NodePathResult found = DataSetNodePath(dom, c.path);
        // A path that finds nothing still answers code 0; only the node is null.
        EXPECT_EQ(found.code, 0) << WideToNarrow(c.path);
        EXPECT_EQ(found.node, c.expected) << "path '" << WideToNarrow(c.path) << "'";
    }
    // A null document gives a null node.
    EXPECT_EQ(DataSetNodePath(nullptr, u"").node, nullptr);
}

TEST(NodePathIndex, IsTheLeadingDecimalNumberSaturated)
{
    // Leading blanks are skipped, one sign is taken, and digits are read up to the first
    // non-digit. Values outside the int32 range clamp to its ends, and text without digits gives
    // 0.
    const std::pair<std::u16string, std::int32_t> cases[] = {
        {u"2", 2}, {u" 7x", 7}, {u"+4", 4}, {u"-3", -3}, {u"abc", 0}, {u"", 0}, {u"x1", 0},
        {u"99999999999", INT32_MAX}, {u"-99999999999", INT32_MIN},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(NodePathIndex(text), expected) << WideToNarrow(text);
}

TEST(ReadNode, DescribesElementsAttributesAndPathsThatLeadNowhere)
{
    const fs::path file = SaveNewDataSet(CaseFolder() / "data.xml");
    struct Case {
        std::u16string path;
        std::u16string name;
        std::uint32_t kind, children, attributes;
        std::u16string text;
    };
    // Kind 2 marks an attribute, whose value comes back as the text. A path that finds nothing
    // gives kind 0, an empty name and no text.
    const Case cases[] = {
        {u"DataSetInformation", u"DataSetInformation", 1, 3, 2, {}},
        {u"DataSetInformation/DiagnosticTool", u"DiagnosticTool", 1, 0, 6, {}},
        {u"DataSetInformation/DiagnosticTool/@name", u"name", 2, 0, 0, u"Sowline"},
        {u"Nothing", u"", 0, 0, 0, u""},
    };
    for (const Case& c : cases) {
        Reader reader;
        EXPECT_EQ(reader.Run(XmlProt::kActionReadNode, file, c.path), 0);
        const Record record = reader.OnlyRecord();
        EXPECT_EQ(record.type, 1);
        ASSERT_EQ(record.bytes.size(), 6676u);
        EXPECT_EQ(Text(record.bytes, 0, 1024), c.path);
        EXPECT_EQ(Text(record.bytes, 2048, 260), c.name);
        EXPECT_EQ(U32(record.bytes, 2568), c.kind) << WideToNarrow(c.path);
        EXPECT_EQ(U32(record.bytes, 2572), c.children) << WideToNarrow(c.path);
        EXPECT_EQ(U32(record.bytes, 2576), c.attributes) << WideToNarrow(c.path);
        // An element's text is checked in the next test.
        if (c.kind != 1) {
            EXPECT_EQ(Text(record.bytes, 2580, 2048), c.text);
        }
    }
}

TEST(ReadNode, JoinsTextOfAllLevelsAndCutsNameAndTextAtTheirFields)
{
    const fs::path file = CaseFolder() / "texts.xml";
    const std::string longName(300, 'N');
    // A holds text at three levels, Long holds 3000 characters of text, and the last element has a
    // 300-character name.
    WriteBytes(file, std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DataSet xmlns=\"") + kNamespace +
                         "\"><A>abc<B>def<C>ghi</C></B>jkl</A><Long>" + std::string(3000, 'x') + "</Long><" +
                         longName + "/></DataSet>");
    Reader reader;
    // Lower-case 'a' finds A, since element names match without regard to case.
    ASSERT_EQ(reader.Run(XmlProt::kActionReadNode, file, u"a"), 0);
    Record record = reader.OnlyRecord();
    // The text of A and of every descendant is joined in document order: abc, then def inside B,
    // ghi inside C, and jkl after B.
    EXPECT_EQ(Text(record.bytes, 2580, 2048), u"abcdefghijkl");
    // Only B counts as a child; the text nodes do not.
    EXPECT_EQ(U32(record.bytes, 2572), 1u);

    ASSERT_EQ(reader.Run(XmlProt::kActionReadNode, file, u"Long"), 0);
    record = reader.OnlyRecord();
    ASSERT_EQ(record.bytes.size(), 6676u);
    // The 3000 characters are cut to the 2048 the field holds.
    EXPECT_EQ(Text(record.bytes, 2580, 2048), std::u16string(2048, u'x'));

    // ':2' picks the third element child, the one with the 300-character name, which is cut to the
    // 260 units of its field.
    ASSERT_EQ(reader.Run(XmlProt::kActionReadNode, file, u":2"), 0);
    record = reader.OnlyRecord();
    EXPECT_EQ(Text(record.bytes, 2048, 260), std::u16string(260, u'N'));
    EXPECT_EQ(U32(record.bytes, 2568), 1u);
}

// A file that cannot be parsed answers 192 and still gets its record, empty but for the path; nothing
// from outside the file ever reaches the record.
TEST(ReadNode, PostsAnEmptyRecordWhenTheFileCannotBeParsed)
{
    const fs::path folder = CaseFolder();
    WriteBytes(folder / "secret.txt", "TOP-SECRET-TEXT");
    // An external entity naming a file whose text the test can look for in the record.
    const std::string external = "<?xml version=\"1.0\"?>\n<!DOCTYPE DataSet [<!ENTITY x SYSTEM \"file://" +
                                 (folder / "secret.txt").string() + "\">]>\n<DataSet><A>&x;</A></DataSet>\n";
    // The last file nests entities five levels deep, each ten times the one before. &e; stands for
    // 100000 characters, so A would hold 400000.
    const std::pair<std::string, std::string> files[] = {
        {"malformed.xml", "<?xml version=\"1.0\"?>\n<DataSet><A>text</DataSet>\n"},
        {"truncated.xml", "<?xml version=\"1.0\"?>\n<DataSet><A>"},
        {"empty.xml", ""},
        {"external.xml", external},
        {"expansion.xml", "<?xml version=\"1.0\"?>\n<!DOCTYPE DataSet [<!ENTITY a \"aaaaaaaaaa\">"
                          "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
                          "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\"><!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">]>"
                          "<DataSet><A>&e;&e;&e;&e;</A></DataSet>"},
    };
    for (const auto& [name, content] : files) {
        WriteBytes(folder / name, content);
        Reader reader;
        // Every one answers 192 and still posts its record.
        EXPECT_EQ(reader.Run(XmlProt::kActionReadNode, folder / name, u"A"), 192) << name;
        const Record record = reader.OnlyRecord();
        ASSERT_EQ(record.bytes.size(), 6676u) << name;
        EXPECT_EQ(Text(record.bytes, 0, 1024), u"A");
        // Kind 0 and empty text: neither the secret file's text nor any expansion reaches the
        // record.
        EXPECT_EQ(U32(record.bytes, 2568), 0u) << name;
        EXPECT_EQ(Text(record.bytes, 2580, 2048), u"") << name;
    }
    // A folder exists but is no file to read.
    Reader reader;
    // A folder also answers 192 and still posts one record.
    EXPECT_EQ(reader.Run(XmlProt::kActionReadNode, folder, u"A"), 192);
    EXPECT_EQ(reader.Records().size(), 1u);
}

TEST(ReadNode, ArchiveWithoutDataSetEntryAnswers404WithoutRecord)
{
    const fs::path folder = CaseFolder();
    WriteBytes(folder / "trace.asc", "trace\r\n");
    const fs::path zip = folder / "result.ZIP";
    // Builds a zip holding only a trace, under the name a.asc; the archive's own name has an
    // upper-case extension.
    ReaderTool("zip " + ArchiveTest::Quote(zip) + " a.asc=" + ArchiveTest::Quote(folder / "trace.asc"));
    for (std::int32_t action : {XmlProt::kActionReadNode, XmlProt::kActionSetUserComment}) {
        Reader reader;
        // Setting a comment needs its comment block; the reading action gets none.
        const auto extra = action == XmlProt::kActionSetUserComment
                               ? std::optional(DataSetReaderExtra::Comment(u"x"))
                               : std::nullopt;
        // Answers 404, as for a missing file, with no record even for the reading action, unlike
        // the parse failures above.
        EXPECT_EQ(reader.Run(action, zip, u"", extra), 404) << action;
        EXPECT_TRUE(reader.Records().empty());
    }
}

// The UserComment of the first bus or of DataSetInformation, as the binding reads the file.
std::u16string UserCommentOf(const fs::path& file, bool bus)
{
    // Loaded fresh on each call, so it sees what is on disk.
    const IsoBusDataSet document = IsoBusDataSet::LoadFromFile(file);
    DataSetType dataSet = document.DataSet.At(0);
    if (bus)
        return dataSet.ISO11783Bus.At(0).UserComment.Get();
    return dataSet.DataSetInformation.At(0).UserComment.Get();
}

TEST(SetUserComment, SecondCommentReplacesTheFirstInAPrettyPrintedUtf8File)
{
    const fs::path file = SaveNewDataSet(CaseFolder() / "data.xml");
    Reader reader;
    EXPECT_EQ(reader.Run(XmlProt::kActionSetUserComment, file, u"ISO11783Bus", DataSetReaderExtra::Comment(u"first")), 0);
    // The second path names the same bus by its lower-case name and an explicit index 0, so the
    // second comment replaces the first rather than adding a second one. Its markup characters and
    // non-ASCII letter must survive the round trip.
    EXPECT_EQ(reader.Run(XmlProt::kActionSetUserComment, file, u"iso11783bus:0", DataSetReaderExtra::Comment(u"second ä <&>")), 0);
    // Setting a comment posts no record on success.
    EXPECT_TRUE(reader.Records().empty());

    const std::string text = ReadBytes(file);
    // The file still begins with the declaration, so no byte-order mark comes before it.
    EXPECT_EQ(text.rfind("<?xml", 0), 0u) << "no byte-order mark";
    // The two-space indent shows the rewritten file is still pretty-printed.
    EXPECT_THAT(text, HasSubstr("\n  <ISO11783Bus"));
    EXPECT_THAT(text, Not(HasSubstr("first")));
    std::size_t occurrences = 0;
    // Counts every UserComment attribute in the file; one means no duplicate was left behind.
    for (std::size_t at = text.find("UserComment="); at != std::string::npos; at = text.find("UserComment=", at + 1))
        ++occurrences;
    EXPECT_EQ(occurrences, 1u);
    EXPECT_EQ(UserCommentOf(file, true), u"second ä <&>");
}

TEST(SetUserComment, ChangesNothingForAttributesPathsThatLeadNowhereAndBrokenFiles)
{
    const fs::path folder = CaseFolder();
    const fs::path file = SaveNewDataSet(folder / "data.xml");
    const fs::path original = folder / "original.xml";
    // Kept to compare against byte for byte after each attempt.
    fs::copy_file(file, original);
    // A node that does not exist takes no comment, and the caller is told so.
    const std::pair<std::u16string, std::int32_t> paths[] = {
        {u"DataSetInformation/@TimeStamp", 0}, {u"@xmlns", 0}, {u"Nothing", 404}, {u"ISO11783Bus:1", 404}};
    // Attribute paths answer 0 yet write nothing; paths that find nothing answer 404.
    for (const auto& [path, result] : paths) {
        Reader reader;
        EXPECT_EQ(reader.Run(XmlProt::kActionSetUserComment, file, path, DataSetReaderExtra::Comment(u"x")), result);
        EXPECT_TRUE(SameFile(file, original)) << WideToNarrow(path);
        EXPECT_TRUE(reader.Records().empty());
    }

    WriteBytes(folder / "secret.txt", "TOP-SECRET-TEXT");
    const std::pair<std::string, std::string> broken[] = {
        {"malformed.xml", "<?xml version=\"1.0\"?>\n<DataSet><A>text</DataSet>\n"},
        {"external.xml", "<?xml version=\"1.0\"?>\n<!DOCTYPE DataSet [<!ENTITY x SYSTEM \"file://" +
                             (folder / "secret.txt").string() + "\">]>\n<DataSet><A>&x;</A></DataSet>\n"},
    };
    for (const auto& [name, content] : broken) {
        WriteBytes(folder / name, content);
        Reader reader;
        // Files that cannot be parsed, including one with an external entity, answer 192 before
        // anything is written.
        EXPECT_EQ(reader.Run(XmlProt::kActionSetUserComment, folder / name, u"", DataSetReaderExtra::Comment(u"x")), 192);
        EXPECT_EQ(ReadBytes(folder / name), content) << name;
    }
}

// A comment that fills its block ends at the block's end; one that XML cannot carry answers 198 and
// leaves the file as it was.
TEST(SetUserComment, WritesFullCommentsAndRefusesWhatXmlCannotCarry)
{
    const fs::path file = SaveNewDataSet(CaseFolder() / "data.xml");
    // 2048 characters fill the comment block exactly.
    const std::u16string full(2048, u'c');
    Reader reader;
    ASSERT_EQ(reader.Run(XmlProt::kActionSetUserComment, file, u"DataSetInformation", DataSetReaderExtra::Comment(full)), 0);
    EXPECT_EQ(UserCommentOf(file, false), full);

    const std::string before = ReadBytes(file);
    // U+0001 cannot be written in XML 1.0 text, so the comment is refused with 198 and nothing is
    // written.
    EXPECT_EQ(reader.Run(XmlProt::kActionSetUserComment, file, u"DataSetInformation", DataSetReaderExtra::Comment(u"a\x01" u"b")), 198);
    EXPECT_EQ(ReadBytes(file), before);
}

// The comment goes into the archive's data-set entry; every other entry keeps its bytes, and so does
// "Checksum.crc", whose line for the data set therefore no longer matches.
TEST(SetUserComment, RebuildsAResultArchiveAroundTheUpdatedDataSet)
{
    const fs::path folder = CaseFolder();
    const fs::path xml = SaveNewDataSet(folder / "check.xml");
    WriteBytes(folder / "trace.asc", "date Fri May 24 13:07:09.481 2024\r\n");
    ArchiveTest::RecordingArchiveIndex index;
    CResultArchive archive(index);
    // Built through the production archive class, with a trace and the data set.
    ASSERT_EQ(archive.Create(u"result.zip", Wide(folder), false), 0);
    ASSERT_EQ(archive.AddTraceFile(Wide(folder / "trace.asc")), 0);
    ASSERT_EQ(archive.AddDataSetFile(Wide(xml)), 0);
    ASSERT_EQ(archive.Close(), 0);
    const fs::path zip = folder / "result.zip";
    const auto before = EntryDigests(zip);
    // Three entries before the change; each digest is kept to compare with after.
    ASSERT_EQ(before.size(), 3u);

    Reader reader;
    ASSERT_EQ(reader.Run(XmlProt::kActionSetUserComment, zip, u"DataSetInformation", DataSetReaderExtra::Comment(u"checked")), 0);

    const auto after = EntryDigests(zip);
    ASSERT_EQ(after.size(), 3u);
    std::string xmlEntry;
    // Every entry keeps its name, and only the entry ending in .xml may change its content.
    for (const auto& [name, digest] : before) {
        ASSERT_TRUE(after.count(name)) << name;
        if (name.ends_with(".xml"))
            xmlEntry = name;
        else
            EXPECT_EQ(after.at(name), digest) << name;
    }
    ASSERT_FALSE(xmlEntry.empty());
    // The data-set entry did change.
    EXPECT_NE(after.at(xmlEntry), before.at(xmlEntry));
    // The rebuilt archive still passes unzip's own test.
    EXPECT_TRUE(ArchiveTest::UnzipTestPasses(zip));
    const auto checks = ArchiveTest::Tool("checksums " + ArchiveTest::Quote(zip));
    EXPECT_THAT(checks, ::testing::Contains(::testing::StartsWith("MISMATCH " + xmlEntry)));
    EXPECT_THAT(checks, ::testing::Contains(::testing::StartsWith("MATCH Checksum.crc")));

    // Reading the comment back through the archive shows that the rewritten entry is the one the
    // reader finds.
    ASSERT_EQ(reader.Run(XmlProt::kActionReadNode, zip, u"DataSetInformation/@UserComment"), 0);
    EXPECT_EQ(Text(reader.OnlyRecord().bytes, 2580, 2048), u"checked");
}

// An entry in a folder of the archive is replaced under its own name, so the next read finds the comment.
TEST(SetUserComment, ReplacesANestedEntryUnderItsOwnName)
{
    const fs::path folder = CaseFolder();
    const fs::path xml = SaveNewDataSet(folder / "data.xml");
    WriteBytes(folder / "trace.asc", "trace\r\n");
    const fs::path zip = folder / "nested.zip";
    // The data set sits in the folder sub/ with an upper-case extension.
    ReaderTool("zip " + ArchiveTest::Quote(zip) + " a.asc=" + ArchiveTest::Quote(folder / "trace.asc") +
               " sub/data.XML=" + ArchiveTest::Quote(xml));
    Reader reader;
    // An empty path names the root.
    ASSERT_EQ(reader.Run(XmlProt::kActionSetUserComment, zip, u"", DataSetReaderExtra::Comment(u"kept")), 0);
    const auto entries = EntryDigests(zip);
    // Still two entries, so the rewritten entry replaced the old one under the same name.
    EXPECT_EQ(entries.size(), 2u);
    EXPECT_TRUE(entries.count("sub/data.XML"));
    ASSERT_EQ(reader.Run(XmlProt::kActionReadNode, zip, u"@UserComment"), 0);
    EXPECT_EQ(Text(reader.OnlyRecord().bytes, 2580, 2048), u"kept");
}

TEST(SetUserComment, CommentOnANodeThatDoesNotExistLeavesTheArchiveAsItWas)
{
    const fs::path folder = CaseFolder();
    const fs::path xml = SaveNewDataSet(folder / "data.xml");
    const fs::path zip = folder / "result.zip";
    ReaderTool("zip " + ArchiveTest::Quote(zip) + " data.xml=" + ArchiveTest::Quote(xml));
    const std::string before = ReadBytes(zip);
    Reader reader;
    // The path fails at its first step, so nothing is rebuilt.
    EXPECT_EQ(reader.Run(XmlProt::kActionSetUserComment, zip, u"Nothing/There", DataSetReaderExtra::Comment(u"x")), 404);
    EXPECT_TRUE(reader.Records().empty());
    // The archive keeps its exact bytes.
    EXPECT_EQ(ReadBytes(zip), before);
}

// A pipe under a data-set or an archive name is not waited on: it is no file to read (192), at once.
TEST(DataSetReader, PipeIsRefusedAtOnce)
{
    // One name has an archive extension and one a data-set extension, so both kinds of source are
    // tried.
    const fs::path folder = CaseFolder();
    for (const char* name : {"nowriter.zip", "nowriter.xml"}) {
        const fs::path pipe = folder / name;
        // A FIFO with no writer, which a plain open for reading would wait on.
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
        for (std::int32_t action : {XmlProt::kActionReadNode, XmlProt::kActionSetUserComment,
                                    XmlProt::kActionReadToolInfo}) {
            Reader reader;
            const auto extra = action == XmlProt::kActionSetUserComment
                                   ? std::optional(DataSetReaderExtra::Comment(u"x"))
                                   : std::nullopt;
            // Every action answers 192, tool info included.
            EXPECT_EQ(reader.Run(action, pipe, u"x", extra), 192) << name << ", action " << action;
        }
    }
}

TEST(SetUserComment, ArchiveThatCannotBeRebuiltAnswers199AndStaysAsItWas)
{
    const fs::path folder = CaseFolder();
    const fs::path xml = SaveNewDataSet(folder / "data.xml");
    WriteBytes(folder / "trace.asc", std::string(2000, 't'));
    const fs::path zip = folder / "damaged.zip";
    ReaderTool("zip-damaged " + ArchiveTest::Quote(zip) + " a.asc=" + ArchiveTest::Quote(folder / "trace.asc") +
               " data.xml=" + ArchiveTest::Quote(xml));
    const std::string before = ReadBytes(zip);
    Reader reader;
    // Rebuilding fails with 199, and the archive keeps its exact bytes.
    EXPECT_EQ(reader.Run(XmlProt::kActionSetUserComment, zip, u"", DataSetReaderExtra::Comment(u"lost")), 199);
    EXPECT_EQ(ReadBytes(zip), before);
}

// Every action gives its lease on the XML platform back, on success and on failure alike.
TEST(XmlProtConnection, LeavesNoXmlPlatformLeaseBehindAndLogsAsStatus)
{
    const fs::path folder = CaseFolder();
    const fs::path file = SaveNewDataSet(folder / "data.xml");
    // "<DataSet>" alone is truncated, so every action also meets a parse failure.
    WriteBytes(folder / "broken.xml", "<DataSet>");
    Reader reader;
    // The answers are not checked here, only the lease count after each round.
    for (const fs::path& f : {file, folder / "broken.xml"}) {
        reader.Run(XmlProt::kActionReadNode, f, u"DataSetInformation");
        reader.Run(XmlProt::kActionSetUserComment, f, u"DataSetInformation", DataSetReaderExtra::Comment(u"c"));
        reader.Run(XmlProt::kActionReadToolInfo, f);
        reader.Run(XmlProt::kActionReadNames, f);
        reader.Run(XmlProt::kActionReadEcuIdentification, f, u"", DataSetReaderExtra::Selector(0));
        reader.Run(XmlProt::kActionReadTree, f);
        // Zero after each round: no action keeps a lease, whether it succeeded or failed.
        EXPECT_EQ(Jov::XmlBinding::XercesPlatform::LeaseCount(), 0);
    }
    // Takes the records the actions posted, so that OnlyRecord below sees the status record alone.
    reader.Records();

    // The same connection also serves as the status logger.
    IStatusLogger& logger = reader.connection;
    // Log answers 0 and posts a record of type 0.
    EXPECT_EQ(logger.Log(84, 7, u"boot"), 0);
    const Record status = reader.OnlyRecord();
    EXPECT_EQ(status.type, 0);
    // The first two values are written as 32-bit words at offsets 0 and 4.
    EXPECT_EQ(U32(status.bytes, 0), 84u);
    EXPECT_EQ(U32(status.bytes, 4), 7u);
    // The word at offset 1032 reads 0.
    EXPECT_EQ(U32(status.bytes, 1032), 0u);
}

} // namespace
