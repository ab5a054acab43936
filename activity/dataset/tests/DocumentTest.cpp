// Creating, loading and saving whole documents: encodings, failures, unsafe input.
#include "DomDump.h"
#include "SampleDataSet.h"
#include "TestFolder.h"
#include "XmlLint.h"

#include "ISO11783_DataSet/Binding.h"
#include "activity/dataset/xmlbinding/Exceptions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <xercesc/dom/DOM.hpp>

#include <fstream>
#include <functional>
#include <iterator>

namespace Jov::XmlBinding {
namespace {

using ISO11783_DataSet::IsoBusDataSet;
using Jov::XmlBinding::LoadLimits;
using Jov::XmlBinding::SetLoadLimits;
using TestSupport::BuildSampleDataSet;
using TestSupport::DumpTree;
using TestSupport::TestFolder;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A file that cannot be opened yields an empty vector.
std::vector<std::uint8_t> ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Binary mode keeps the bytes exactly as given; an empty string leaves an empty file.
void WriteFile(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// Clamped to the buffer's size, so a buffer shorter than the expected head compares unequal and
// nothing is read past its end.
std::vector<std::uint8_t> Head(const std::vector<std::uint8_t>& bytes, std::size_t n)
{
    return std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + std::min(n, bytes.size()));
}

// Counts every entry, directories included, which is how a directory standing in a file's place is
// counted later on.
std::size_t FileCount(const std::filesystem::path& folder)
{
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
}

// Each case saves in one encoding and byte-order choice, checks the leading bytes, then reloads
// and compares the DumpTree of the result with that of the original tree.
TEST(Document, SavesInEachEncodingWithItsFirstBytesAndReloads)
{
    IsoBusDataSet doc = BuildSampleDataSet();
    const std::u16string expected = DumpTree(doc.GetNode());
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::vector<std::uint8_t> head;
    };
    // The lower-case spelling utf-16 and an unindented save must give the same leading bytes as
    // UTF-16. The trailing flags of the explicit cases are named by their labels.
    const Case cases[] = {
        {"default", doc.SaveToBuffer(true), {0x3C, 0x3F, 0x78, 0x6D, 0x6C}},
        {"UTF-8", doc.SaveToBuffer(true, "UTF-8"), {0x3C, 0x3F, 0x78, 0x6D, 0x6C}},
        {"UTF-16", doc.SaveToBuffer(true, "UTF-16"), {0xFF, 0xFE, 0x3C, 0x00, 0x3F, 0x00}},
        {"utf-16", doc.SaveToBuffer(false, "utf-16"), {0xFF, 0xFE, 0x3C, 0x00, 0x3F, 0x00}},
        {"UTF-16BE", doc.SaveToBuffer(true, "UTF-16BE"), {0x00, 0x3C, 0x00, 0x3F, 0x00, 0x78}},
        {"UTF-16 explicit big-endian with mark", doc.SaveToBuffer(true, "UTF-16", true, true), {0xFE, 0xFF, 0x00, 0x3C}},
        {"UTF-16LE explicit without mark", doc.SaveToBuffer(true, "UTF-16LE", false, false), {0x3C, 0x00, 0x3F, 0x00}},
        {"UTF-8 explicit with mark", doc.SaveToBuffer(true, "UTF-8", false, true), {0xEF, 0xBB, 0xBF, 0x3C}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Head(c.bytes, c.head.size()), c.head) << c.name;
        IsoBusDataSet loaded = IsoBusDataSet::LoadFromBuffer(c.bytes);
        EXPECT_EQ(DumpTree(loaded.GetNode()), expected) << c.name;
    }

    // The declaration names the encoding in which the file was written.
    std::vector<std::uint8_t> utf8 = doc.SaveToBuffer(true);
    std::string text(utf8.begin(), utf8.end());
    EXPECT_THAT(text, StartsWith("<?xml version=\"1.0\" encoding=\"UTF-8\""));
}

// Each SaveToFile call must write exactly what SaveToBuffer returns for the same arguments.
TEST(Document, FileFormsWriteWhatTheBufferFormsReturn)
{
    const std::filesystem::path folder = TestFolder();
    IsoBusDataSet doc = BuildSampleDataSet();
    doc.SaveToFile(folder / "a.xml", true);
    doc.SaveToFile(folder / "b.xml", true, "UTF-16BE");
    doc.SaveToFile(folder / "c.xml", false, "UTF-16", true, false);
    EXPECT_EQ(ReadFile(folder / "a.xml"), doc.SaveToBuffer(true));
    EXPECT_EQ(ReadFile(folder / "b.xml"), doc.SaveToBuffer(true, "UTF-16BE"));
    EXPECT_EQ(ReadFile(folder / "c.xml"), doc.SaveToBuffer(false, "UTF-16", true, false));
    EXPECT_EQ(DumpTree(IsoBusDataSet::LoadFromFile(folder / "b.xml").GetNode()), DumpTree(doc.GetNode()));

    // Saving again replaces the file in one piece and leaves nothing else behind.
    IsoBusDataSet small = IsoBusDataSet::CreateDocument();
    small.DataSet.Append();
    small.SaveToFile(folder / "a.xml", true);
    EXPECT_EQ(ReadFile(folder / "a.xml"), small.SaveToBuffer(true));
    EXPECT_EQ(FileCount(folder), 3u);
}

TEST(Document, PrettyPrintedFileReloadsToTheSameTreeAndResavesStably)
{
    const std::filesystem::path folder = TestFolder();
    IsoBusDataSet doc = BuildSampleDataSet();
    doc.SaveToFile(folder / "d.xml", true);
    IsoBusDataSet loaded = IsoBusDataSet::LoadFromFile(folder / "d.xml");
    EXPECT_EQ(DumpTree(loaded.GetNode()), DumpTree(doc.GetNode()));
    loaded.SaveToFile(folder / "e.xml", true);
    EXPECT_EQ(DumpTree(IsoBusDataSet::LoadFromFile(folder / "e.xml").GetNode()), DumpTree(doc.GetNode()));

    std::vector<std::uint8_t> bytes = ReadFile(folder / "d.xml");
    std::string text(bytes.begin(), bytes.end());
    // One default namespace on the root, no prefix, no xsi anywhere.
    EXPECT_THAT(text, HasSubstr("<DataSet xmlns=\"http://jov.invalid/schema/compatibility/ISO11783_DataSet\">"));
    EXPECT_EQ(text.find("aef:"), std::string::npos);
    EXPECT_EQ(text.find("xsi"), std::string::npos);
    // A search for a second xmlns, started just past the first one, finds nothing: the root
    // declares the only namespace.
    EXPECT_EQ(text.find("xmlns", text.find("xmlns") + 1), std::string::npos);
    // An indented save puts each child of the root on its own line, two spaces in.
    EXPECT_THAT(text, HasSubstr("\n  <DataSetInformation"));
}

TEST(Document, StringFormsRoundTrip)
{
    IsoBusDataSet doc = BuildSampleDataSet();
    std::u16string text = doc.SaveToString(true);
    // The first five UTF-16 code units are narrowed one by one, which keeps them intact because
    // they are ASCII.
    EXPECT_THAT(std::string(text.begin(), text.begin() + 5), "<?xml");
    EXPECT_EQ(DumpTree(IsoBusDataSet::LoadFromString(text).GetNode()), DumpTree(doc.GetNode()));
    // Text is already decoded, whatever encoding its declaration names.
    IsoBusDataSet declared = IsoBusDataSet::LoadFromString(
        u"<?xml version=\"1.0\" encoding=\"UTF-8\"?><DataSet xmlns=\"http://jov.invalid/schema/compatibility/"
        u"ISO11783_DataSet\"><Archive ArchiveFileName=\"\u00E4\U0001F600\"/></DataSet>");
    EXPECT_EQ(declared.DataSet.At(0).Archive.At(0).ArchiveFileName.Get(), u"\u00E4\U0001F600");
}

TEST(Document, ControlCharactersDoNotMakeTheDocumentUnsavable)
{
    IsoBusDataSet doc = BuildSampleDataSet();
    auto info = doc.DataSet.At(0).DataSetInformation.At(0);
    // The explicit length of 12 (3 + 1 + 4 + 1 + 3) keeps the embedded NUL and the text after it;
    // without it the string would end at the NUL.
    info.UserComment.Set(std::u16string(u"bad\u0001byte\u0000end", 12));
    IsoBusDataSet loaded = IsoBusDataSet::LoadFromBuffer(doc.SaveToBuffer(true));
    // The save and reload must succeed, and each of the two control characters comes back as
    // U+FFFD.
    EXPECT_EQ(loaded.DataSet.At(0).DataSetInformation.At(0).UserComment.Get(), u"bad\uFFFDbyte\uFFFDend");
}

// A failed save must throw with the path in its message, leave the tree as it was, and create
// nothing in the folder.
TEST(Document, SaveIntoAMissingFolderFailsAndChangesNothing)
{
    const std::filesystem::path folder = TestFolder();
    IsoBusDataSet doc = BuildSampleDataSet();
    const std::u16string before = DumpTree(doc.GetNode());
    const std::filesystem::path path = folder / "missing" / "data.xml";
    try {
        doc.SaveToFile(path, true);
        FAIL() << "no exception";
    } catch (const DataTargetUnavailableException& e) {
        EXPECT_EQ(std::string(e.what()), "Could not open file " + path.string() + " for writing.");
    }
    EXPECT_EQ(DumpTree(doc.GetNode()), before);
    EXPECT_EQ(FileCount(folder), 0u);

    // An existing file that cannot be replaced stays as it was.
    std::filesystem::create_directory(folder / "data.xml");
    EXPECT_THROW(doc.SaveToFile(folder / "data.xml", true), DataTargetUnavailableException);
    EXPECT_TRUE(std::filesystem::is_directory(folder / "data.xml"));
    EXPECT_EQ(FileCount(folder), 1u);
}

TEST(Document, UnknownEncodingFailsToSave)
{
    IsoBusDataSet doc = BuildSampleDataSet();
    try {
        doc.SaveToBuffer(true, "NO-SUCH-ENCODING");
        FAIL() << "no exception";
    } catch (const DataTargetUnavailableException& e) {
        EXPECT_STREQ(e.what(), "Xerces XML error while saving.");
    }
}

// For each case the message begins with the source path and the Xerces prefix and must contain the
// detail; an empty detail matches any message. The folder itself also counts as a source that
// cannot be loaded.
TEST(Document, LoadFailuresRaiseWithTheSourceName)
{
    const std::filesystem::path folder = TestFolder();
    WriteFile(folder / "truncated.xml", "<?xml version=\"1.0\"?>\n<DataSet xmlns=\"urn:x\"><Archive>");
    WriteFile(folder / "empty.xml", "");
    WriteFile(folder / "unbound.xml", "<DataSet><x:Archive/></DataSet>");
    WriteFile(folder / "twice.xml", "<DataSet a='1' a='2'/>");
    struct Case {
        std::filesystem::path path;
        std::string detail;
    };
    const Case cases[] = {
        {folder / "truncated.xml", ""},
        {folder / "empty.xml", ""},
        {folder / "unbound.xml", "prefix 'x'"},
        {folder / "twice.xml", "already specified"},
        {folder / "absent.xml", "unable to open primary document entity"},
        {folder, ""},
    };
    for (const Case& c : cases) {
        try {
            IsoBusDataSet::LoadFromFile(c.path);
            ADD_FAILURE() << c.path << " loaded";
        } catch (const DataSourceUnavailableException& e) {
            EXPECT_THAT(e.what(), StartsWith(c.path.string() + ": Xerces SAX error while loading: ")) << c.path;
            EXPECT_THAT(e.what(), HasSubstr(c.detail)) << c.path;
        }
    }
    // Strings and buffers have no path, so their messages begin with "string" and "buffer"
    // instead.
    try {
        IsoBusDataSet::LoadFromString(u"<DataSet><Archive></DataSet>");
        ADD_FAILURE() << "string loaded";
    } catch (const DataSourceUnavailableException& e) {
        EXPECT_THAT(e.what(), StartsWith("string: Xerces SAX error while loading: "));
    }
    const std::uint8_t bytes[] = {'<', 'a', '>'};
    try {
        IsoBusDataSet::LoadFromBuffer(bytes);
        ADD_FAILURE() << "buffer loaded";
    } catch (const DataSourceUnavailableException& e) {
        EXPECT_THAT(e.what(), StartsWith("buffer: Xerces SAX error while loading: "));
    }
}

// The inputs use a general entity, a parameter entity and an external DTD, each pointing to a
// file. Either the load is refused or the saved document does not contain the file's content.
TEST(Document, ExternalEntitiesAreNeverFetched)
{
    const std::filesystem::path folder = TestFolder();
    WriteFile(folder / "secret.txt", "SECRET-CONTENT");
    // The URL points to a file the test has just written, so its content is known and can be
    // searched for.
    const std::string secret = "file://" + (folder / "secret.txt").string();
    const std::string inputs[] = {
        "<!DOCTYPE DataSet [<!ENTITY x SYSTEM \"file:///etc/hostname\">]><DataSet UserComment='&x;'>&x;</DataSet>",
        "<!DOCTYPE DataSet [<!ENTITY x SYSTEM \"" + secret + "\">]><DataSet>&x;</DataSet>",
        "<!DOCTYPE DataSet [<!ENTITY % p SYSTEM \"" + secret + "\"> %p;]><DataSet/>",
        "<!DOCTYPE DataSet SYSTEM \"" + secret + "\"><DataSet>&undeclared;</DataSet>",
    };
    for (const std::string& xml : inputs) {
        WriteFile(folder / "doc.xml", xml);
        try {
            IsoBusDataSet doc = IsoBusDataSet::LoadFromFile(folder / "doc.xml");
            std::vector<std::uint8_t> saved = doc.SaveToBuffer(false);
            EXPECT_EQ(std::string(saved.begin(), saved.end()).find("SECRET"), std::string::npos) << xml;
        } catch (const DataSourceUnavailableException&) {
            // Refusing the document is as good as not expanding the entity.
        }
    }
    // An external DTD is not loaded: the document stands on its own.
    WriteFile(folder / "dtd.xml", "<!DOCTYPE DataSet SYSTEM \"/no/such/folder/x.dtd\"><DataSet UserComment='kept'/>");
    // The named DTD path does not exist, so the load succeeds only if the DTD is never opened.
    EXPECT_NO_THROW(IsoBusDataSet::LoadFromFile(folder / "dtd.xml"));
}

// SetLoadLimits changes a global setting. The test uses only non-fatal checks, so it always
// reaches the reset to the defaults at its end.
TEST(Document, LoadRefusesWhatNoDataSetHoldsBeforeItCosts)
{
    // Low limits, so that each case stays small; the defaults are far above any data set.
    LoadLimits limits;
    limits.maxSourceBytes = 4096;
    limits.maxDepth = 8;
    limits.maxAttributes = 16;
    limits.maxValueLength = 100;
    SetLoadLimits(limits);
    // e0 holds 10 characters and each later entity holds ten references to the one before it, so
    // e9 expands to 10^10 characters. It is refused for having an internal subset at all, before
    // any expansion.
    std::string laughs = "<!DOCTYPE DataSet [<!ENTITY e0 \"0123456789\">";
    for (int i = 1; i < 10; ++i) {
        laughs += "<!ENTITY e" + std::to_string(i) + " \"";
        for (int k = 0; k < 10; ++k)
            laughs += "&e" + std::to_string(i - 1) + ";";
        laughs += "\">";
    }
    laughs += "]><DataSet>&e9;</DataSet>";
    // levels elements of type a around one empty b give a depth of levels + 1: nested(8) is 9 deep
    // and refused, nested(7) is 8 deep and loads.
    auto nested = [](int levels) {
        std::string xml;
        for (int i = 0; i < levels; ++i)
            xml += "<a>";
        xml += "<b/>";
        for (int i = 0; i < levels; ++i)
            xml += "</a>";
        return xml;
    };
    auto attributes = [](int count) {
        std::string xml = "<DataSet";
        for (int i = 0; i < count; ++i)
            xml += " a" + std::to_string(i) + "='1'";
        return xml + "/>";
    };
    struct Case {
        std::string xml;
        const char* reason;
    };
    // The next two internal subsets are harmless, yet they are refused for the same reason as the
    // expanding one. The text case holds 60 + 60 = 120 characters across a CDATA section, so the
    // limit applies to the joined text. The last case has 5000 spaces plus tags, above the
    // 4096-byte limit.
    const Case cases[] = {
        {laughs, "internal subset"},
        {"<!DOCTYPE DataSet [<!ENTITY co \"Jov\">]><DataSet a='&co;'/>", "internal subset"},
        {"<!DOCTYPE a [<!ATTLIST a x CDATA '0123456789'>]><a><a/><a/></a>", "internal subset"},
        {nested(8), "deeper than 8"},
        {attributes(17), "more than 16 attributes"},
        {"<DataSet a='" + std::string(101, 'x') + "'/>", "attribute value is longer"},
        {"<DataSet>" + std::string(60, 'x') + "<![CDATA[" + std::string(60, 'y') + "]]></DataSet>", "text is longer"},
        {"<?xml version='1.1'?><DataSet a='&#x1;'/>", "control character"},
        {"<?xml version='1.1'?><DataSet>&#x1F;</DataSet>", "control character"},
        {"<?xml version='1.1'?><DataSet>&#x87;</DataSet>", "control character"},
        {"<?xml version='1.1'?><DataSet a='&#x7F;'/>", "control character"},
        {"<DataSet>" + std::string(5000, ' ') + "</DataSet>", "larger than 4096 bytes"},
    };
    const std::filesystem::path folder = TestFolder();
    for (const Case& c : cases) {
        WriteFile(folder / "doc.xml", c.xml);
        // Widening each char on its own keeps the cases intact because they are all ASCII.
        const std::u16string text(c.xml.begin(), c.xml.end());
        const std::vector<std::uint8_t> bytes(c.xml.begin(), c.xml.end());
        // The same content goes through all three load paths, and each must refuse it with the
        // expected reason.
        const std::function<void()> loads[] = {
            [&] { IsoBusDataSet::LoadFromFile(folder / "doc.xml"); },
            [&] { IsoBusDataSet::LoadFromBuffer(bytes); },
            [&] { IsoBusDataSet::LoadFromString(text); },
        };
        for (const auto& load : loads) {
            try {
                load();
                ADD_FAILURE() << "loaded: " << c.xml.substr(0, 80);
            } catch (const DataSourceUnavailableException& e) {
                EXPECT_THAT(e.what(), HasSubstr(c.reason)) << c.xml.substr(0, 80);
            }
        }
    }
    // At the limits themselves a document loads, and saves again.
    const std::string fits[] = {nested(7), attributes(16), "<DataSet a='" + std::string(100, 'x') + "'>" + std::string(100, 'y') + "</DataSet>",
                                "<?xml version='1.1'?><DataSet a='&#x9;'>&#xA;&#x85;&#xA0;</DataSet>",
                                "<DataSet>\xC2\x87</DataSet>",
                                "<!DOCTYPE DataSet SYSTEM 'x.dtd'><DataSet/>"};
    for (const std::string& xml : fits) {
        const std::vector<std::uint8_t> bytes(xml.begin(), xml.end());
        EXPECT_NO_THROW(IsoBusDataSet::LoadFromBuffer(bytes).SaveToBuffer(true)) << xml;
    }
    // Restores the default limits for the tests that follow.
    SetLoadLimits(LoadLimits{});
}

TEST(Document, DefaultLimitsRefuseTheHostileDocumentsAtLoad)
{
    // 200,000 levels would overflow the stack while saving; 40,000 attributes cost seconds to build.
    std::string deep;
    for (int i = 0; i < 200000; ++i)
        deep += "<a>";
    std::string wide = "<DataSet";
    for (int i = 0; i < 40000; ++i)
        wide += " a" + std::to_string(i) + "=''";
    wide += "/>";
    // Loaded with the default limits, each document must be refused with
    // DataSourceUnavailableException, and never reach the cost described above.
    for (const std::string& xml : {deep, wide}) {
        const std::vector<std::uint8_t> bytes(xml.begin(), xml.end());
        EXPECT_THROW(IsoBusDataSet::LoadFromBuffer(bytes), DataSourceUnavailableException);
    }
}

// Setting a location on a document with no root must throw InvalidOperationException with its
// exact message. On a full document both declarations must appear in the saved file.
TEST(Document, SchemaAndDtdLocationsNeedARootAndAreWritten)
{
    const std::filesystem::path folder = TestFolder();
    IsoBusDataSet empty = IsoBusDataSet::CreateDocument();
    try {
        empty.SetSchemaLocation(u"x.xsd");
        FAIL() << "no exception";
    } catch (const InvalidOperationException& e) {
        EXPECT_STREQ(e.what(), "You have to add a root element before setting schema location.");
    }
    try {
        empty.SetDTDLocation(u"x.dtd");
        FAIL() << "no exception";
    } catch (const InvalidOperationException& e) {
        EXPECT_STREQ(e.what(), "You have to add a root element before setting DTD location.");
    }

    IsoBusDataSet doc = BuildSampleDataSet();
    doc.SetSchemaLocation(u"ISO11783_DataSet.xsd");
    doc.SetDTDLocation(u"ISO11783_DataSet.dtd");
    doc.SetDTDLocation(u"second.dtd"); // replaces the first declaration
    doc.SaveToFile(folder / "located.xml", true);
    std::vector<std::uint8_t> bytes = ReadFile(folder / "located.xml");
    std::string text(bytes.begin(), bytes.end());
    EXPECT_THAT(text, HasSubstr("<!DOCTYPE DataSet SYSTEM \"second.dtd\">"));
    // The first DTD name must not appear anywhere in the file.
    EXPECT_EQ(text.find("ISO11783_DataSet.dtd"), std::string::npos);
    // With a namespaced root, the schema location pairs the namespace with the file name.
    EXPECT_THAT(text, HasSubstr("xsi:schemaLocation=\"http://jov.invalid/schema/compatibility/ISO11783_DataSet "
                                "ISO11783_DataSet.xsd\""));
    // xmllint runs without network access and without printing the document; an exit code of 0
    // means it parsed the file.
    TestSupport::ToolResult lint = TestSupport::RunXmlLint({"--noout", "--nonet", (folder / "located.xml").string()});
    EXPECT_EQ(lint.exitCode, 0) << lint.output;
    EXPECT_NO_THROW(IsoBusDataSet::LoadFromFile(folder / "located.xml"));

    // A root without a namespace gets noNamespaceSchemaLocation instead.
    IsoBusDataSet plain = IsoBusDataSet::LoadFromString(u"<Plain/>");
    plain.SetSchemaLocation(u"plain.xsd");
    std::vector<std::uint8_t> plainBytes = plain.SaveToBuffer(false);
    EXPECT_THAT(std::string(plainBytes.begin(), plainBytes.end()), HasSubstr("xsi:noNamespaceSchemaLocation=\"plain.xsd\""));
}

// The copy shares the document. After DestroyDocument the destroyed object has a null node and
// throws on use, while the copy still reads and saves.
TEST(Document, DestroyDocumentReleasesOnlyThisObjectsShare)
{
    IsoBusDataSet doc = BuildSampleDataSet();
    IsoBusDataSet copy = doc;
    doc.DestroyDocument();
    EXPECT_EQ(doc.GetNode(), nullptr);
    EXPECT_THROW(doc.DataSet.Count(), InvalidOperationException);
    EXPECT_THROW(doc.SaveToBuffer(true), InvalidOperationException);
    EXPECT_EQ(copy.DataSet.Count(), 1u);
    EXPECT_FALSE(copy.SaveToBuffer(true).empty());
}

TEST(Document, OnlyOneRootElement)
{
    IsoBusDataSet doc = IsoBusDataSet::CreateDocument();
    doc.DataSet.Append();
    // A second root is refused, and the count stays at one.
    EXPECT_ANY_THROW(doc.DataSet.Append());
    EXPECT_EQ(doc.DataSet.Count(), 1u);
}

} // namespace
} // namespace Jov::XmlBinding
