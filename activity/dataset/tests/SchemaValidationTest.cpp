// The generated XSD files judge documents written through the binding (xmllint, an independent
// validator).
#include "IdealDataSet.h"
#include "SampleDataSet.h"
#include "TestFolder.h"
#include "XmlLint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <xercesc/dom/DOM.hpp>

#include <fstream>

namespace Jov::XmlBinding {
namespace {

using ISO11783_DataSet::IsoBusDataSet;
using TestSupport::TestFolder;
using TestSupport::ValidateWithSchema;

// Schema paths come from compile-time definitions, and each test validates only files it writes
// into its own fresh folder.
const std::filesystem::path kStrict = JOV_STRICT_XSD;
const std::filesystem::path kLenient = JOV_LENIENT_XSD;

TEST(SchemaValidation, DocumentBuiltThroughTheClassesPassesBothSchemas)
{
    const std::filesystem::path folder = TestFolder();
    IsoBusDataSet doc = TestSupport::BuildSampleDataSet();
    doc.SaveToFile(folder / "sample.xml", true);
    for (const auto& xsd : {kStrict, kLenient}) {
        // The sample is checked against each schema in turn, and a failure message names the
        // schema path followed by the validator's output.
        TestSupport::ToolResult result = ValidateWithSchema(xsd, folder / "sample.xml");
        EXPECT_EQ(result.exitCode, 0) << xsd << "\n" << result.output;
    }
    // Other encodings hold the same document.
    doc.SaveToFile(folder / "sample16.xml", true, "UTF-16BE");
    // Only the strict schema checks the UTF-16BE copy, so the encoding argument must change only
    // the bytes and not the document the schema sees.
    TestSupport::ToolResult result = ValidateWithSchema(kStrict, folder / "sample16.xml");
    EXPECT_EQ(result.exitCode, 0) << result.output;
}

TEST(SchemaValidation, SchemasRejectWhatTheFormatDoesNotAllow)
{
    const std::filesystem::path folder = TestFolder();
    // Each case edits a freshly built sample and records, per schema, whether validation should
    // succeed; strict and lenient disagree in several cases, so both outcomes are spelled out.
    struct Case {
        const char* what;
        void (*change)(IsoBusDataSet&);
        bool strictAccepts;
        bool lenientAccepts;
    };
    const Case cases[] = {
        {"boolean written as 1",
         [](IsoBusDataSet& d) {
             // The typed attribute is removed and the raw text 1 is set on the DOM element, so the
             // file holds exactly that spelling; the strict schema is expected to accept it and
             // the lenient one to reject it.
             d.DataSet.At(0).ISO11783Bus.At(0).CANTraces.At(0).BootUpTraceForXML.Remove();
             auto* e = static_cast<xercesc::DOMElement*>(d.DataSet.At(0).ISO11783Bus.At(0).CANTraces.At(0).GetNode());
             e->setAttribute(u"BootUpTraceForXML", u"1");
         },
         true, false},
        {"status outside the enumeration",
         [](IsoBusDataSet& d) { d.DataSet.At(0).ISO11783Bus.At(0).ECU.At(0).ComplianceCertification.At(0).Status.Set(u"NotMatching"); },
         false, true},
        {"status the writer never uses",
         [](IsoBusDataSet& d) { d.DataSet.At(0).ISO11783Bus.At(0).Status.Set(u"Fine"); }, false, false},
        {"required attribute missing",
         [](IsoBusDataSet& d) { d.DataSet.At(0).DataSetInformation.At(0).DiagnosticTool.At(0).name.Remove(); },
         false, true},
        {"empty ECU manufacturer code",
         [](IsoBusDataSet& d) { d.DataSet.At(0).ISO11783Bus.At(0).ECU.At(0).ManufacturerCode.At(0).GetNode()->setTextContent(u""); },
         false,
         true},
        {"members out of declared order",
         [](IsoBusDataSet& d) {
             // Appending places the new Comment after the existing children of the information
             // element, so the saved order breaks the declared one and only the lenient schema
             // accepts it.
             auto info = d.DataSet.At(0).DataSetInformation.At(0);
             TestSupport::MarkOk(info.Comment.Append()); // after SystemInformation
         },
         false, true},
        {"byte out of range",
         [](IsoBusDataSet& d) { d.DataSet.At(0).ISO11783Bus.At(0).ECU.At(0).ComplianceCertification.At(0).revision.Set(200); },
         false, false},
    };
    for (const Case& c : cases) {
        // Each case starts from a new sample so edits never carry over, while all cases share one
        // file name that is overwritten each time.
        IsoBusDataSet doc = TestSupport::BuildSampleDataSet();
        c.change(doc);
        doc.SaveToFile(folder / "changed.xml", true);
        // Success means exit code zero, compared as a bool with the expected outcome, and the case
        // description labels any failure.
        EXPECT_EQ(ValidateWithSchema(kStrict, folder / "changed.xml").exitCode == 0, c.strictAccepts) << c.what;
        EXPECT_EQ(ValidateWithSchema(kLenient, folder / "changed.xml").exitCode == 0, c.lenientAccepts) << c.what;
    }
}

TEST(SchemaValidation, ElementsOfAnotherNamespaceAreRejected)
{
    const std::filesystem::path folder = TestFolder();
    IsoBusDataSet doc = TestSupport::BuildSampleDataSet();
    std::vector<std::uint8_t> bytes = doc.SaveToBuffer(true);
    std::string text(bytes.begin(), bytes.end());
    // Replacing the 11 characters of jov.invalid at its first occurrence changes the namespace
    // URI, so the elements no longer belong to the schema's target namespace.
    text.replace(text.find("jov.invalid"), 11, "other.invalid");
    // Binary mode writes the edited bytes to the file unchanged.
    std::ofstream(folder / "other.xml", std::ios::binary) << text;
    EXPECT_NE(ValidateWithSchema(kLenient, folder / "other.xml").exitCode, 0);
}

} // namespace
} // namespace Jov::XmlBinding

namespace Jov::XmlBinding {
namespace {

TEST(SchemaValidation, IdealDocumentWithEverySectionPassesTheStrictSchema)
{
    const std::filesystem::path folder = TestFolder();
    IsoBusDataSet doc = TestSupport::BuildIdealDataSet();
    doc.SaveToFile(folder / "ideal.xml", true);
    TestSupport::ToolResult strict = ValidateWithSchema(kStrict, folder / "ideal.xml");
    // Output is cut to 4000 characters so a failing run keeps its message readable.
    EXPECT_EQ(strict.exitCode, 0) << strict.output.substr(0, 4000);
    TestSupport::ToolResult lenient = ValidateWithSchema(kLenient, folder / "ideal.xml");
    EXPECT_EQ(lenient.exitCode, 0) << lenient.output.substr(0, 4000);

    // Every section of a control function is there.
    ISO11783_DataSet::ControlFunctionData cf = doc.DataSet.At(0).ISO11783Bus.At(0).ControlFunction.At(0);
    // Beyond passing validation, these checks show the ideal document really fills the deepest
    // optional sections of parts 6, 10, 12 and 13.
    EXPECT_TRUE(cf.ISO11783Part6.At(0).AUXInformation.At(0).AuxiliaryInputType2Messages.At(0).AuxiliaryInputType2Maintenance.Exists());
    EXPECT_TRUE(cf.ISO11783Part10.At(0).TaskControllerInformation.At(0).LocalizationLabel.At(0).UnitsOfMeasure.Exists());
    EXPECT_EQ(cf.ISO11783Part12.At(0).dm2.Count(), 2u);
    EXPECT_TRUE(cf.ISO11783Part13.At(0).FileServerInformation.At(0).ConnectedClients.Exists());
    // A File always needs a File child, so no finite file tree satisfies the strict schema.
    EXPECT_FALSE(TestSupport::CanBeFinite(ISO11783_DataSet::File::kTypeIndex));
    // Consistent with that, the ideal document leaves the file system Root out, which is why it
    // can still pass the strict schema.
    EXPECT_FALSE(cf.ISO11783Part13.At(0).FileSystem.At(0).Root.Exists());
}

TEST(SchemaValidation, MisspeltNamesAreFoundByTheirExactNames)
{
    const std::filesystem::path folder = TestFolder();
    TestSupport::BuildIdealDataSet().SaveToFile(folder / "ideal.xml", true);
    // Each case pairs an XPath expression for xmllint with the exact text it must print; misspelt
    // names count per control function while their correct spellings count zero, except
    // ecuSoftwareIdentification, which is correct as an attribute and misspelt only as an element.
    // Counts of 24 and 96 are two and eight per control function of the 12.
    struct Case {
        const char* expression;
        const char* expected;
    };
    // Counts follow from the ideal document: two buses, each with two control functions of its own and
    // two in each of its two ECUs, so 12 control functions with every section.
    const Case cases[] = {
        {"count(//*[local-name()='ControlFunction'])", "12"},
        {"count(//*[local-name()='NumberOfSofkeys'])", "12"},
        {"count(//*[local-name()='NumberOfSoftkeys'])", "0"},
        {"count(//*[local-name()='ecuSoftwareIdentificaton'])", "12"},
        {"count(//*[local-name()='ecuSoftwareIdentification'])", "0"},
        {"count(//@*[local-name()='ecuSoftwareIdentification'])", "12"},
        {"count(//@*[local-name()='PathNameLenght'])", "12"},
        {"count(//@*[local-name()='occurenceCount'])", "96"},
        {"count(//@*[local-name()='supportOfISO15765-3'])", "12"},
        {"count(//@*[local-name()='supportOfJ1939-73'])", "12"},
        {"count(//@*[local-name()='WorkingsetMasterSourceAddress'])", "24"},
        {"count(//@*[local-name()='virtualSofKeys'])", "12"},
        {"count(//@*[local-name()='physicalSofKeys'])", "12"},
        {"count(//@*[local-name()='dataFormat'])", "24"},
        {"count(//@*[local-name()='IsHiddenAttributeSuported'])", "0"},
        {"count(//@*[local-name()='FilesServerCapabilities'])", "12"},
        {"count(//@*[local-name()='ConnectedClientSourceAdress'])", "24"},
        {"count(//@*[local-name()='ActiveWorkingSetMasterSourceAdress'])", "12"},
        {"count(//@*[local-name()='WorkingSetMasterSourceAdress'])", "24"},
        {"count(//@*[local-name()='manufacture'])", "1"},
        {"string(//*[local-name()='DataSet']/namespace::*[name()=''])",
         "http://jov.invalid/schema/compatibility/ISO11783_DataSet"},
    };
    for (const Case& c : cases) {
        TestSupport::ToolResult result =
            TestSupport::RunXmlLint({"--nonet", "--xpath", c.expression, (folder / "ideal.xml").string()});
        EXPECT_EQ(result.exitCode, 0) << c.expression;
        // xmllint prints the XPath result followed by a newline, so one is appended to the
        // expected text before comparing.
        EXPECT_EQ(result.output, std::string(c.expected) + "\n") << c.expression;
    }
}

} // namespace
} // namespace Jov::XmlBinding
