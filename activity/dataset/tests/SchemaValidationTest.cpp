// The generated XSD files judge documents written through the binding (xmllint, an independent
// validator).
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

const std::filesystem::path kStrict = JOV_STRICT_XSD;
const std::filesystem::path kLenient = JOV_LENIENT_XSD;

TEST(SchemaValidation, DocumentBuiltThroughTheClassesPassesBothSchemas)
{
    const std::filesystem::path folder = TestFolder();
    IsoBusDataSet doc = TestSupport::BuildSampleDataSet();
    doc.SaveToFile(folder / "sample.xml", true);
    for (const auto& xsd : {kStrict, kLenient}) {
        TestSupport::ToolResult result = ValidateWithSchema(xsd, folder / "sample.xml");
        EXPECT_EQ(result.exitCode, 0) << xsd << "\n" << result.output;
    }
    // Other encodings hold the same document.
    doc.SaveToFile(folder / "sample16.xml", true, "UTF-16BE");
    TestSupport::ToolResult result = ValidateWithSchema(kStrict, folder / "sample16.xml");
    EXPECT_EQ(result.exitCode, 0) << result.output;
}

TEST(SchemaValidation, SchemasRejectWhatTheFormatDoesNotAllow)
{
    const std::filesystem::path folder = TestFolder();
    struct Case {
        const char* what;
        void (*change)(IsoBusDataSet&);
        bool strictAccepts;
        bool lenientAccepts;
    };
    const Case cases[] = {
        {"boolean written as 1",
         [](IsoBusDataSet& d) {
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
             auto info = d.DataSet.At(0).DataSetInformation.At(0);
             TestSupport::MarkOk(info.Comment.Append()); // after SystemInformation
         },
         false, true},
        {"byte out of range",
         [](IsoBusDataSet& d) { d.DataSet.At(0).ISO11783Bus.At(0).ECU.At(0).ComplianceCertification.At(0).revision.Set(200); },
         false, false},
    };
    for (const Case& c : cases) {
        IsoBusDataSet doc = TestSupport::BuildSampleDataSet();
        c.change(doc);
        doc.SaveToFile(folder / "changed.xml", true);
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
    text.replace(text.find("jov.invalid"), 11, "other.invalid");
    std::ofstream(folder / "other.xml", std::ios::binary) << text;
    EXPECT_NE(ValidateWithSchema(kLenient, folder / "other.xml").exitCode, 0);
}

} // namespace
} // namespace Jov::XmlBinding
