// The reader's queries on data sets written the way the network check writes them: every record is
// read at the literal offsets of its layout.
#include "ReaderTestSupport.h"
#include "SampleDataSet.h"
#include "TestFolder.h"

#include "activity/frame/Helpers.h"
#include "activity/frame/Settings.h"
#include "activity/frame/tests/ArchiveTestSupport.h"

#include <gtest/gtest.h>

namespace {

using namespace ReaderTest;
using namespace ISO11783_DataSet;
using Jov::XmlBinding::TestSupport::MarkOk;
using Jov::XmlBinding::TestSupport::TestFolder;
namespace fs = std::filesystem;

// Paths pass through ArchiveTest::Quote before they are spliced into the command lines that
// RunCommand runs below.
std::string Q(const fs::path& path)
{
    return ArchiveTest::Quote(path);
}

// Writes under CaseFolder() and hands back the path, so a query is pointed at exactly the file
// just written; the default name is also the entry name ArchiveOf gives the data set inside a zip.
fs::path Save(const IsoBusDataSet& document, const std::string& name = "data.xml")
{
    const fs::path file = CaseFolder() / name;
    document.SaveToFile(file, true);
    return file;
}

// Builds a zip whose one entry, a.asc, is a trace, so the archive exists but holds no data set;
// FailWithoutPostingAnything expects 192 from it, or 404 for identification.
fs::path ArchiveWithoutDataSet()
{
    const fs::path folder = CaseFolder();
    WriteBytes(folder / "trace.asc", "trace\r\n");
    const fs::path zip = folder / "no-data-set.zip";
    // Each "entry=file" argument to the tool's zip command names an archive entry and the file
    // that fills it.
    const auto run = ArchiveTest::RunCommand(std::string("/usr/bin/python3 ") + READER_TOOL + " zip " + Q(zip) +
                                             " a.asc=" + Q(folder / "trace.asc"));
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only compile in functions returning
    // void; the tool's output is printed with the failure.
    EXPECT_EQ(run.exitCode, 0) << run.output;
    return zip;
}

// Packs the given XML as entry data.xml of result.zip beside it, whatever the XML file is called,
// so a query on the archive can be compared with the same query on the plain file.
fs::path ArchiveOf(const fs::path& xml)
{
    const fs::path zip = xml.parent_path() / "result.zip";
    const auto run = ArchiveTest::RunCommand(std::string("/usr/bin/python3 ") + READER_TOOL + " zip " + Q(zip) +
                                             " data.xml=" + Q(xml));
    EXPECT_EQ(run.exitCode, 0) << run.output;
    return zip;
}

// Two ECUs with manufacturer code 123 (control functions at 38, 39 and at 40) and one with 99 (at 41).
IsoBusDataSet ThreeEcus()
{
    IsoBusDataSet document = NewDataSet();
    ISO11783Part2 bus = FirstBus(document);
    ECU first = AddEcu(bus, 123, u"PN-A", u"SN-A");
    AddControlFunction(first, 38, 123);
    AddControlFunction(first, 39, 123);
    // ECU indices 0, 1 and 2 follow the order of the AddEcu calls, and control-function indices
    // the order of AddControlFunction, so ControlFunctionOf(document, 1, 0) is the one at 40 and
    // (2, 0) the one at 41.
    AddControlFunction(AddEcu(bus, 123, u"PN-B", u"SN-B"), 40, 123);
    AddControlFunction(AddEcu(bus, 99, u"PN-C", u"SN-C"), 41, 99);
    return document;
}

// Only code 123 gets a name here; code 99 has no entry, and the manufacturer queries report it as
// "Unknown".
void UseManufacturerNames()
{
    const fs::path ini = CaseFolder() / "SowlineData.ini";
    WriteBytes(ini, "[ManufacturerCodes]\r\n123=Alpha Works\r\n");
    SetSettingsFilePathForTesting(Wide(ini));
}

// Edits made through the returned element show up in the document when it is saved, which the
// tests below rely on.
ControlFunctionData ControlFunctionOf(const IsoBusDataSet& document, std::size_t ecu, std::size_t index)
{
    return FirstBus(document).ECU.At(ecu).ControlFunction.At(index);
}

TEST(ReadToolInfo, FillsElevenFieldsAndCutsLongTexts)
{
    IsoBusDataSet document = NewDataSet();
    // 200 code units, longer than a 128-unit field, so the reader has to cut it.
    const std::u16string longName(200, u'n');
    document.DataSet.At(0).DataSetInformation.At(0).DiagnosticTool.At(0).name.Set(longName);
    Reader reader;
    ASSERT_EQ(reader.Run(XmlProt::kActionReadToolInfo, Save(document)), 0);
    const Record record = reader.OnlyRecord();
    EXPECT_EQ(record.type, 2);
    // Eleven fields of 128 UTF-16 code units, 256 bytes each: 11 × 256 = 2816.
    ASSERT_EQ(record.bytes.size(), 2816u);
    EXPECT_EQ(Text(record.bytes, 0, 128), u"Tavernik");
    EXPECT_EQ(Text(record.bytes, 256, 128), longName.substr(0, 128));
    // Offset 510 = 256 + 2 × 127 is the last code unit of the second field; a cut text fills its
    // field to the end with no terminator.
    EXPECT_EQ(U16(record.bytes, 510), u'n') << "a full field has no terminator";
    EXPECT_EQ(Text(record.bytes, 512, 128), u"12345678");
    EXPECT_EQ(Text(record.bytes, 768, 128), u"9.0");
    EXPECT_EQ(Text(record.bytes, 1024, 128), u"Jov");
    EXPECT_EQ(Text(record.bytes, 1280, 128), u"PRELTONA1");
    EXPECT_EQ(Text(record.bytes, 1536, 128), u"0042");
    EXPECT_EQ(Text(record.bytes, 1792, 128), u"04.04");
    EXPECT_EQ(Text(record.bytes, 2048, 128), u"x86_64");
    EXPECT_EQ(Text(record.bytes, 2304, 128), u"2400 MHz");
    EXPECT_EQ(Text(record.bytes, 2560, 128), u"Linux");
}

// Failures post nothing: a missing attribute of an existing element answers 198, a file that cannot be
// loaded 192; a data set without the sections a query starts from answers 0.
TEST(ReaderQueries, FailWithoutPostingAnything)
{
    const fs::path folder = CaseFolder();
    IsoBusDataSet noVersion = NewDataSet();
    // The tool element stays but loses its version attribute, which answers 198; dropping whole
    // sections, as in noBus, answers 0 instead.
    noVersion.DataSet.At(0).DataSetInformation.At(0).DiagnosticTool.At(0).version.Remove();
    const fs::path missingAttribute = folder / "no-version.xml";
    noVersion.SaveToFile(missingAttribute, true);

    // A DataSet with neither DataSetInformation nor ISO11783Bus gives the queries nothing to start
    // from, so they answer 0 with no record.
    IsoBusDataSet noBus = IsoBusDataSet::CreateDocument();
    noBus.DataSet.Append();
    const fs::path withoutSections = folder / "no-sections.xml";
    noBus.SaveToFile(withoutSections, true);

    IsoBusDataSet badCertificate = ThreeEcus();
    // The certificate without year belongs to 38 under ECU 0 of manufacturer 123, which is why
    // both the tree and EcuIndex(0, 0) fail on it.
    ControlFunctionOf(badCertificate, 0, 0).ISO11783Part7.At(0).ComplianceCertification.At(0).year.Remove();
    const fs::path certificate = folder / "certificate.xml";
    badCertificate.SaveToFile(certificate, true);

    IsoBusDataSet badIdentification = ThreeEcus();
    // The control function at 40 keeps its identification status but loses ecuType, so
    // identification over all addresses answers 198.
    ControlFunctionOf(badIdentification, 1, 0).ISO11783Part12.At(0).ecuIdentificationInformation.At(0).ecuType.Remove();
    const fs::path identification = folder / "identification.xml";
    badIdentification.SaveToFile(identification, true);

    IsoBusDataSet badNumber = ThreeEcus();
    // A code text that does not parse as a number answers 198, unlike an empty code, which counts
    // as 0 in EmptyManufacturerCodeCountsAsCodeZero.
    Jov::XmlBinding::Dom::SetText(FirstBus(badNumber).ECU.At(2).ManufacturerCode.At(0).GetNode(), u"12x");
    const fs::path number = folder / "number.xml";
    badNumber.SaveToFile(number, true);

    const fs::path otherNamespace = folder / "other-namespace.xml";
    // Elements with the right names but in another namespace are not taken as the data set's own,
    // so these queries find no sections and answer 0.
    WriteBytes(otherNamespace, "<?xml version=\"1.0\"?>\n<DataSet xmlns=\"http://example.invalid/other\">"
                               "<DataSetInformation/><ISO11783Bus><ECU/></ISO11783Bus></DataSet>\n");
    const fs::path malformed = folder / "malformed.xml";
    // Truncated XML cannot be loaded and answers 192.
    WriteBytes(malformed, "<DataSet><ISO11783Bus>");
    const fs::path noDataSetEntry = ArchiveWithoutDataSet();

    // Selector 0 asks identification for every address, as
    // ReadsGroupsOfStatusOkAndSelectsBySourceAddress shows.
    const auto selector = DataSetReaderExtra::Selector(0);
    const auto firstManufacturer = DataSetReaderExtra::ManufacturerIndex(0);
    const auto firstEcu = DataSetReaderExtra::EcuIndex(0, 0);
    struct Case {
        const char* what;
        fs::path file;
        std::int32_t action;
        std::optional<std::vector<std::uint8_t>> extra;
        std::int32_t expected;
    };
    // Actions go by number, as the case texts name them: 4 tool info, 5 names, 6 identification, 9
    // tree, 11 manufacturers, 12 one manufacturer, 13 one ECU. Of the archive cases only
    // identification answers 404.
    const Case cases[] = {
        {"tool without version", missingAttribute, 4, std::nullopt, 198},
        {"identification of OK status without ecuType", identification, 6, selector, 198},
        {"tree with a certificate without year", certificate, 9, std::nullopt, 198},
        {"ECU of that certificate", certificate, 13, firstEcu, 198},
        {"manufacturer code that is no number", number, 11, std::nullopt, 198},
        {"names without bus", withoutSections, 5, std::nullopt, 0},
        {"tool info without DataSetInformation", withoutSections, 4, std::nullopt, 0},
        {"identification without bus", withoutSections, 6, selector, 0},
        {"tree without bus", withoutSections, 9, std::nullopt, 0},
        {"tool info in another namespace", otherNamespace, 4, std::nullopt, 0},
        {"manufacturers in another namespace", otherNamespace, 11, std::nullopt, 0},
        {"malformed tool info", malformed, 4, std::nullopt, 192},
        {"malformed names", malformed, 5, std::nullopt, 192},
        {"malformed identification", malformed, 6, selector, 192},
        {"malformed manufacturer", malformed, 12, firstManufacturer, 192},
        {"archive without data set: tool info", noDataSetEntry, 4, std::nullopt, 192},
        {"archive without data set: names", noDataSetEntry, 5, std::nullopt, 192},
        {"archive without data set: identification", noDataSetEntry, 6, selector, 404},
        {"archive without data set: tree", noDataSetEntry, 9, std::nullopt, 192},
    };
    for (const Case& c : cases) {
        Reader reader;
        EXPECT_EQ(reader.Run(c.action, c.file, u"", c.extra), c.expected) << c.what;
        // Records() must stay empty both where the answer is an error code and where it is 0.
        EXPECT_TRUE(reader.Records().empty()) << c.what;
    }
}

TEST(ReadNames, ReportsTheLastNameAndAddressAndLeavesTrailingSlotsForControlFunctionsWithoutName)
{
    IsoBusDataSet document = NewDataSet();
    ISO11783Part2 bus = FirstBus(document);
    ECU first = AddEcu(bus, 123);
    // This control function gets a second NAME and a second ECUAddress below; the record must show
    // these appended ones rather than those AddControlFunction made.
    ControlFunctionData twice = AddControlFunction(first, 38, 123);
    ISO11783Part5Data part5 = twice.ISO11783Part5.At(0);
    NameManagement second = part5.ISO11783Name.Append();
    MarkOk(second);
    TextAndData code = second.ManufacturerCode.Append();
    code.Value.Set(14);
    // With an empty String the reader falls back to Value, so the code appears as "14" in the
    // record.
    code.String.Set(u"");
    TextAndData function = second.Function.Append();
    function.Value.Set(25);
    function.String.Set(u"Seeder");
    second.IndustryGroup.Append().Set(u"Agriculture");
    ECUAddress moved = part5.ECUAddress.Append();
    MarkOk(moved);
    // The record reports 44 for this control function, not the 38 it was added with.
    moved.CurrentAddress.Set(44);
    ControlFunctionData unnamed = first.ControlFunction.Append();
    // A control function whose ISO11783Part5 has no NAME: although it stands before the one at 41
    // in the document, its slot comes last and stays zero.
    MarkOk(unnamed.ISO11783Part5.Append());
    AddControlFunction(AddEcu(bus, 99), 41, 99);

    Reader reader;
    ASSERT_EQ(reader.Run(XmlProt::kActionReadNames, Save(document)), 0);
    const Record record = reader.OnlyRecord();
    EXPECT_EQ(record.type, 3);
    // A 4-byte count, then one 1092-byte slot per control function: 128-unit texts at 0, 256, 512
    // and 768, 8-unit texts at 1024, 1040, 1056 and 1072, and the address as U32 at 1088; 1088 + 4
    // = 1092.
    ASSERT_EQ(record.bytes.size(), 4u + 3 * 1092);
    EXPECT_EQ(U32(record.bytes, 0), 3u);
    // The second NAME of the first control function: its members that are absent stay empty.
    EXPECT_EQ(Text(record.bytes, 4 + 0, 128), u"14");
    EXPECT_EQ(Text(record.bytes, 4 + 256, 128), u"Seeder");
    EXPECT_EQ(Text(record.bytes, 4 + 512, 128), u"");
    EXPECT_EQ(Text(record.bytes, 4 + 768, 128), u"Agriculture");
    EXPECT_EQ(Text(record.bytes, 4 + 1024, 8), u"");
    EXPECT_EQ(U32(record.bytes, 4 + 1088), 44u);
    // The control function of the second ECU follows at once.
    const std::size_t at = 4 + 1092;
    EXPECT_EQ(Text(record.bytes, at + 0, 128), u"Maker 99");
    EXPECT_EQ(Text(record.bytes, at + 256, 128), u"Virtual Terminal");
    EXPECT_EQ(Text(record.bytes, at + 512, 128), u"Non-specific system");
    EXPECT_EQ(Text(record.bytes, at + 768, 128), u"2");
    EXPECT_EQ(Text(record.bytes, at + 1024, 8), u"1");
    EXPECT_EQ(Text(record.bytes, at + 1040, 8), u"2");
    EXPECT_EQ(Text(record.bytes, at + 1056, 8), u"true");
    EXPECT_EQ(Text(record.bytes, at + 1072, 8), u"3");
    EXPECT_EQ(U32(record.bytes, at + 1088), 41u);
    // The slot of the control function without NAME stays zero at the end.
    const std::vector<std::uint8_t> zeros(1092, 0);
    // The third slot starts at 4 + 2 × 1092 = 2188 and runs to the end of the record.
    EXPECT_TRUE(std::equal(zeros.begin(), zeros.end(), record.bytes.begin() + 4 + 2 * 1092));
}

TEST(ReaderQueries, BusWithoutEcusGivesEmptyLists)
{
    // A data set from NewDataSet has a bus but no ECU.
    const fs::path file = Save(NewDataSet());
    struct Case {
        std::int32_t action;
        std::optional<std::vector<std::uint8_t>> extra;
        std::size_t size;
    };
    // Lists answer the 4-byte zero count alone, but identification of one address, here 38, always
    // carries one 5664-byte slot after it: 4 + 5664 = 5668.
    const Case cases[] = {
        {XmlProt::kActionReadNames, std::nullopt, 4},
        {XmlProt::kActionReadEcuIdentification, DataSetReaderExtra::Selector(0), 4},
        {XmlProt::kActionReadEcuIdentification, DataSetReaderExtra::Selector(38), 5668},
        {XmlProt::kActionReadManufacturers, std::nullopt, 4},
        {XmlProt::kActionReadTree, std::nullopt, 4},
    };
    for (const Case& c : cases) {
        Reader reader;
        ASSERT_EQ(reader.Run(c.action, file, u"", c.extra), 0) << c.action;
        const Record record = reader.OnlyRecord();
        EXPECT_EQ(record.bytes.size(), c.size) << c.action;
        EXPECT_EQ(U32(record.bytes, 0), 0u) << c.action;
    }
}

TEST(ReadEcuIdentification, ReadsGroupsOfStatusOkAndSelectsBySourceAddress)
{
    IsoBusDataSet document = ThreeEcus();
    // 38: status "ok" in lower case, a raw byte 200 in the signed member, a type of 200 characters.
    ISO11783Part12Data first = ControlFunctionOf(document, 0, 0).ISO11783Part12.At(0);
    // Status "ok" in lower case still counts: this slot shows 3 at +4, like the others that are
    // OK.
    first.ecuIdentificationInformation.At(0).Status.Set(u"ok");
    first.ecuIdentificationInformation.At(0).ecuType.Set(std::u16string(200, u't'));
    // -56 in the signed member reaches the record as 200 (256 − 56) at +3596.
    first.ecuSoftwareIdentificaton.At(0).numberOfSoftwareIdFields.Set(-56);
    // 39: identification not available, its texts are not read.
    ISO11783Part12Data second = ControlFunctionOf(document, 0, 1).ISO11783Part12.At(0);
    second.ecuIdentificationInformation.At(0).Status.Set(u"NotAvailable");
    second.ecuDiagnosticProtocol.At(0).Status.Set(u"NotCollected");
    second.VehicleIdentificationNumber.At(0).Status.Set(u"Pending");
    // 40 also answers to 41: of the two matches the last one stays.
    ControlFunctionOf(document, 1, 0).ISO11783Part5.At(0).ECUAddress.At(0).CurrentAddress.Set(41);
    // Gives the control function at 41 a type of its own so the selection below can tell which of
    // the two matches it returned.
    ControlFunctionOf(document, 2, 0).ISO11783Part12.At(0).ecuIdentificationInformation.At(0).ecuType.Set(u"last");
    const fs::path file = Save(document);

    Reader reader;
    ASSERT_EQ(reader.Run(XmlProt::kActionReadEcuIdentification, file, u"", DataSetReaderExtra::Selector(0)), 0);
    Record record = reader.OnlyRecord();
    EXPECT_EQ(record.type, 4);
    // Four 5664-byte slots: address at 0, status at 4, 128-unit texts from 8 to 1288, a U32 at
    // 1544, a 1024-unit text at 1548, U32s at 3596, 3600 and 3604, four bytes from 3608, a U32 at
    // 3612 and a 1024-unit text at 3616; 3616 + 2048 = 5664.
    ASSERT_EQ(record.bytes.size(), 4u + 4 * 5664);
    EXPECT_EQ(U32(record.bytes, 0), 4u);
    std::size_t at = 4;
    EXPECT_EQ(U32(record.bytes, at + 0), 38u);
    EXPECT_EQ(U32(record.bytes, at + 4), 3u);
    EXPECT_EQ(Text(record.bytes, at + 8, 128), u"Cab");
    EXPECT_EQ(Text(record.bytes, at + 264, 128), u"Tavernik");
    EXPECT_EQ(Text(record.bytes, at + 520, 128), u"ECU-PN");
    EXPECT_EQ(Text(record.bytes, at + 776, 128), u"ECU-SN");
    EXPECT_EQ(Text(record.bytes, at + 1032, 128), std::u16string(128, u't'));
    // 1286 = 1032 + 2 × 127, the last code unit of the field the 200-character ecuType was cut to.
    EXPECT_EQ(U16(record.bytes, at + 1286), u't') << "a full field has no terminator";
    EXPECT_EQ(Text(record.bytes, at + 1288, 128), u"HW 2");
    EXPECT_EQ(U32(record.bytes, at + 1544), 3u);
    EXPECT_EQ(Text(record.bytes, at + 1548, 1024), u"SW 1*SW 2*");
    EXPECT_EQ(U32(record.bytes, at + 3596), 200u);
    EXPECT_EQ(U32(record.bytes, at + 3600), 3u);
    EXPECT_EQ(U32(record.bytes, at + 3604), 5u);
    EXPECT_EQ(U8(record.bytes, at + 3608), 1u);
    EXPECT_EQ(U8(record.bytes, at + 3609), 0u);
    EXPECT_EQ(U8(record.bytes, at + 3610), 1u);
    EXPECT_EQ(U8(record.bytes, at + 3611), 1u);
    EXPECT_EQ(U32(record.bytes, at + 3612), 3u);
    EXPECT_EQ(Text(record.bytes, at + 3616, 1024), u"VIN-38");
    // The second slot starts at 4 + 5664 = 5668.
    at = 4 + 5664;
    EXPECT_EQ(U32(record.bytes, at + 0), 39u);
    // With the statuses set above, this slot shows 1 at +4, 2 at +3600 and 0 at +3612, and its
    // texts stay empty.
    EXPECT_EQ(U32(record.bytes, at + 4), 1u);
    EXPECT_EQ(Text(record.bytes, at + 8, 128), u"");
    EXPECT_EQ(Text(record.bytes, at + 1032, 128), u"");
    EXPECT_EQ(U32(record.bytes, at + 3600), 2u);
    EXPECT_EQ(U32(record.bytes, at + 3604), 0u);
    EXPECT_EQ(U32(record.bytes, at + 3612), 0u);
    EXPECT_EQ(Text(record.bytes, at + 3616, 1024), u"");

    // 38 gives its one slot; 41 matches two control functions and keeps the last; -5, like 0,
    // lists all four; 77 matches nothing and answers a zero count.
    const std::pair<std::int32_t, std::pair<std::uint32_t, std::u16string>> selections[] = {
        {38, {1, std::u16string(128, u't')}}, {41, {1, u"last"}}, {-5, {4, u""}}, {77, {0, u""}},
    };
    for (const auto& [selector, expected] : selections) {
        ASSERT_EQ(reader.Run(XmlProt::kActionReadEcuIdentification, file, u"", DataSetReaderExtra::Selector(selector)), 0);
        record = reader.OnlyRecord();
        // Any positive selector gives one slot whatever it matches, 5668 bytes even for 77; 0 or
        // below gives the whole list, 4 + 4 × 5664.
        EXPECT_EQ(record.bytes.size(), selector > 0 ? 5668u : 4u + 4 * 5664) << selector;
        EXPECT_EQ(U32(record.bytes, 0), expected.first) << selector;
        // Only a single match fills the slot, so only then are its address and ecuType checked.
        if (selector > 0 && expected.first == 1) {
            EXPECT_EQ(U32(record.bytes, 4), static_cast<std::uint32_t>(selector));
            EXPECT_EQ(Text(record.bytes, 4 + 1032, 128), expected.second);
        }
    }
}

TEST(ReadDataSetTree, ListsManufacturersInOrderOfFirstMeetingWithNamesFromTheSettings)
{
    UseManufacturerNames();
    const fs::path file = Save(ThreeEcus());
    Reader reader;
    ASSERT_EQ(reader.Run(XmlProt::kActionReadManufacturers, file), 0);
    Record record = reader.OnlyRecord();
    EXPECT_EQ(record.type, 8);
    // Each manufacturer entry is 520 bytes: a 128-unit name at 0, the code as U32 at 256, a
    // 128-unit text at 260 and the ECU count as U32 at 516 (2 for 123, 1 for 99); 260 + 256 + 4 =
    // 520.
    ASSERT_EQ(record.bytes.size(), 4u + 2 * 520);
    EXPECT_EQ(U32(record.bytes, 0), 2u);
    EXPECT_EQ(Text(record.bytes, 4 + 0, 128), u"Alpha Works");
    EXPECT_EQ(U32(record.bytes, 4 + 256), 123u);
    // The text is the VIN of 38, the first control function under code 123.
    EXPECT_EQ(Text(record.bytes, 4 + 260, 128), u"VIN-38");
    EXPECT_EQ(U32(record.bytes, 4 + 516), 2u);
    // The second entry starts at 4 + 520 = 524; 99 has no name in the settings file and reports
    // "Unknown".
    EXPECT_EQ(Text(record.bytes, 524 + 0, 128), u"Unknown");
    EXPECT_EQ(U32(record.bytes, 524 + 256), 99u);
    EXPECT_EQ(Text(record.bytes, 524 + 260, 128), u"VIN-41");
    EXPECT_EQ(U32(record.bytes, 524 + 516), 1u);

    // The same from a result archive.
    ASSERT_EQ(reader.Run(XmlProt::kActionReadManufacturers, ArchiveOf(file)), 0);
    EXPECT_EQ(reader.OnlyRecord().bytes, record.bytes);

    // Index 1 is 99, the second manufacturer met; its 520-byte entry is followed by a 1028-byte
    // entry per ECU: PN-C at 0, SN-C at 256, texts at 512 and 768 and the control-function count
    // at 1024.
    ASSERT_EQ(reader.Run(XmlProt::kActionReadManufacturer, file, u"", DataSetReaderExtra::ManufacturerIndex(1)), 0);
    record = reader.OnlyRecord();
    EXPECT_EQ(record.type, 9);
    ASSERT_EQ(record.bytes.size(), 520u + 1028);
    EXPECT_EQ(U32(record.bytes, 256), 99u);
    EXPECT_EQ(Text(record.bytes, 520 + 0, 128), u"PN-C");
    EXPECT_EQ(Text(record.bytes, 520 + 256, 128), u"SN-C");
    EXPECT_EQ(Text(record.bytes, 520 + 512, 128), u"Cab");
    EXPECT_EQ(Text(record.bytes, 520 + 768, 128), u"Terminal");
    EXPECT_EQ(U32(record.bytes, 520 + 1024), 1u);

    // Indices that select nothing post nothing.
    EXPECT_EQ(reader.Run(XmlProt::kActionReadManufacturer, file, u"", DataSetReaderExtra::ManufacturerIndex(5)), 0);
    EXPECT_EQ(reader.Run(XmlProt::kActionReadEcu, file, u"", DataSetReaderExtra::EcuIndex(0, 2)), 0);
    EXPECT_EQ(reader.Run(XmlProt::kActionReadEcu, file, u"", DataSetReaderExtra::EcuIndex(2, 0)), 0);
    EXPECT_TRUE(reader.Records().empty());
}

// An ECU whose code the consolidation left empty counts under code 0.
TEST(ReadDataSetTree, EmptyManufacturerCodeCountsAsCodeZero)
{
    IsoBusDataSet document = NewDataSet();
    // AddEcu without a code still leaves a ManufacturerCode element, as the next assert checks,
    // and its empty text counts as code 0 under "Unknown".
    AddControlFunction(AddEcu(FirstBus(document), std::nullopt), 128, 0);
    ASSERT_TRUE(FirstBus(document).ECU.At(0).ManufacturerCode.Exists());
    Reader reader;
    ASSERT_EQ(reader.Run(XmlProt::kActionReadManufacturers, Save(document)), 0);
    const Record record = reader.OnlyRecord();
    ASSERT_EQ(record.bytes.size(), 4u + 520);
    EXPECT_EQ(U32(record.bytes, 0), 1u);
    EXPECT_EQ(Text(record.bytes, 4, 128), u"Unknown");
    EXPECT_EQ(U32(record.bytes, 4 + 256), 0u);
    EXPECT_EQ(U32(record.bytes, 4 + 516), 1u);
}

TEST(ReadDataSetTree, ControlFunctionEntriesFollowEachOtherEvery6785Bytes)
{
    IsoBusDataSet document = ThreeEcus();
    ISO11783Part7Data part7 = ControlFunctionOf(document, 0, 1).ISO11783Part7.At(0);
    IsoBusComplianceCertification certificate = part7.ComplianceCertification.At(0);
    // -56 becomes byte 200 at +6756; 0x102 and 0x1234 keep only their low bytes 0x02 and 0x34, and
    // 0x12345 its low 16 bits, 0x2345.
    certificate.year.Set(-56);
    certificate.revision.Set(3);
    certificate.laboratoryType.Set(0x102);
    certificate.laboratoryId.Set(0x1234);
    certificate.vtWorkingSetMember.Set(true);
    certificate.taskController.Set(true);
    certificate.referenceNumber.Set(0x12345);
    TimeDate timeDate = part7.TimeDate.At(0);
    timeDate.time.Set(0x11223344);
    timeDate.date.Set(20240524);
    timeDate.localMinuteOffset.Set(30);
    // Comes back as byte 200 at +6784, the last byte of the entry.
    timeDate.localHourOffset.Set(200);
    const fs::path file = Save(document);

    Reader reader;
    ASSERT_EQ(reader.Run(XmlProt::kActionReadTree, file), 0);
    Record record = reader.OnlyRecord();
    EXPECT_EQ(record.type, 6);
    // count | 123 | ECU A | 38 | 39 | ECU B | 40 | 99 | ECU C | 41
    ASSERT_EQ(record.bytes.size(), 4u + 2 * 520 + 3 * 1028 + 4 * 6785);
    EXPECT_EQ(U32(record.bytes, 0), 2u);
    const std::size_t ecuA = 4 + 520;
    EXPECT_EQ(Text(record.bytes, ecuA, 128), u"PN-A");
    EXPECT_EQ(U32(record.bytes, ecuA + 1024), 2u);
    // With ecuA at 524: cf38 at 1552, cf39 at 8337, ecuB at 15122, cf40 at 16150, maker99 at
    // 22935, ecuC at 23455 and cf41 at 24483, whose entry ends at 31268, the record size.
    const std::size_t cf38 = ecuA + 1028;
    const std::size_t cf39 = cf38 + 6785;
    const std::size_t ecuB = cf39 + 6785;
    const std::size_t cf40 = ecuB + 1028;
    const std::size_t maker99 = cf40 + 6785;
    const std::size_t ecuC = maker99 + 520;
    const std::size_t cf41 = ecuC + 1028;
    EXPECT_EQ(Text(record.bytes, ecuB, 128), u"PN-B");
    EXPECT_EQ(U32(record.bytes, maker99 + 256), 99u);
    EXPECT_EQ(Text(record.bytes, ecuC, 128), u"PN-C");
    const std::pair<std::size_t, std::uint32_t> addresses[] = {{cf38, 38}, {cf39, 39}, {cf40, 40}, {cf41, 41}};
    for (const auto& [at, address] : addresses) {
        // A control-function entry is the names slot, the identification slot and 29 bytes of
        // certificate and time: 1092 + 5664 + 29 = 6785; +1088 is the names address, +1092 the
        // identification address, +1096 its status.
        EXPECT_EQ(U32(record.bytes, at + 1088), address) << at;
        EXPECT_EQ(U32(record.bytes, at + 1092), address) << "identification repeats the address";
        EXPECT_EQ(U32(record.bytes, at + 1096), 3u);
        // +1092 + 3616 = +4708, the VIN text of the identification slot.
        EXPECT_EQ(Text(record.bytes, at + 1092 + 3616, 1024), u"VIN-" + NarrowToWide(std::to_string(address)));
    }
    EXPECT_EQ(Text(record.bytes, cf39 + 0, 128), u"Maker 123");

    // The certificate and time of 39; 38 keeps the tool's defaults (minimum ECU only).
    EXPECT_EQ(U8(record.bytes, cf39 + 6756), 200u);
    EXPECT_EQ(U8(record.bytes, cf39 + 6757), 3u);
    EXPECT_EQ(U8(record.bytes, cf39 + 6758), 0x02u);
    EXPECT_EQ(U8(record.bytes, cf39 + 6759), 0x34u);
    // The thirteen flags run from +6760 to +6772; the two members set true on 39 add flags 0 and
    // 12 to flag 7, which 38 has too.
    const std::uint8_t flags39[13] = {1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    const std::uint8_t flags38[13] = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0};
    for (std::size_t i = 0; i < 13; ++i) {
        EXPECT_EQ(U8(record.bytes, cf39 + 6760 + i), flags39[i]) << "flag " << i;
        EXPECT_EQ(U8(record.bytes, cf38 + 6760 + i), flags38[i]) << "flag " << i;
    }
    // Time and date follow as U32s at +6775 and +6779, and the minute and hour offsets take +6783
    // and +6784.
    EXPECT_EQ(U16(record.bytes, cf39 + 6773), 0x2345u);
    EXPECT_EQ(U32(record.bytes, cf39 + 6775), 0x11223344u);
    EXPECT_EQ(U32(record.bytes, cf39 + 6779), 20240524u);
    EXPECT_EQ(U8(record.bytes, cf39 + 6783), 30u);
    EXPECT_EQ(U8(record.bytes, cf39 + 6784), 200u);
    // 38 has no time of its own, so its time reads 0.
    EXPECT_EQ(U32(record.bytes, cf38 + 6775), 0u) << "time absent";

    // One ECU of a manufacturer: its entry and its control functions, cut from the same bytes.
    ASSERT_EQ(reader.Run(XmlProt::kActionReadEcu, file, u"", DataSetReaderExtra::EcuIndex(0, 0)), 0);
    record = reader.OnlyRecord();
    EXPECT_EQ(record.type, 10);
    ASSERT_EQ(record.bytes.size(), 1028u + 2 * 6785);
    EXPECT_EQ(Text(record.bytes, 0, 128), u"PN-A");
    EXPECT_EQ(U32(record.bytes, 1028 + 1088), 38u);
    EXPECT_EQ(U32(record.bytes, 1028 + 6785 + 1088), 39u);
    // 1028 + 6785 + 6784 is the last byte of 39's entry, its hour offset 200.
    EXPECT_EQ(U8(record.bytes, 1028 + 6785 + 6784), 200u);

    // The second ECU of manufacturer 123 holds only 40, so the record is 1028 + 6785 bytes.
    ASSERT_EQ(reader.Run(XmlProt::kActionReadEcu, file, u"", DataSetReaderExtra::EcuIndex(0, 1)), 0);
    record = reader.OnlyRecord();
    ASSERT_EQ(record.bytes.size(), 1028u + 6785);
    EXPECT_EQ(Text(record.bytes, 0, 128), u"PN-B");
}

} // namespace
