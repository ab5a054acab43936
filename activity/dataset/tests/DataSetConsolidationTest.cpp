// The part 7 skeleton and the grouping of a bus's control functions into ECUs, on small documents; every
// resulting document must pass the lenient schema of what the writer produces.
#include "TestFolder.h"
#include "XmlLint.h"

#include "activity/dataset/DataSetConsolidation.h"
#include "activity/dataset/DataSetFilling.h"
#include "activity/dataset/SectionStatus.h"
#include "platform/Text.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

using namespace ISO11783_DataSet;
using Jov::XmlBinding::TestSupport::TestFolder;
using Jov::XmlBinding::TestSupport::ValidateWithSchema;

namespace {

// Builds a document holding one DataSet with one bus marked OK, and hands that bus back through
// the reference so that the caller can fill it.
IsoBusDataSet NewDocument(ISO11783Part2& bus)
{
    IsoBusDataSet doc = IsoBusDataSet::CreateDocument();
    DataSetType dataSet = doc.DataSet.Append();
    bus = SetSectionStatus(dataSet.ISO11783Bus.Append(), DataSetStatus::kOk);
    return doc;
}

// Every call writes to the test folder under the given name, so each document that must stay
// inspectable needs its own name; a failure prints the validator's output.
void ExpectValid(const IsoBusDataSet& doc, const std::string& name)
{
    const auto file = TestFolder() / (name + ".xml");
    doc.SaveToFile(file, true);
    const auto result = ValidateWithSchema(JOV_LENIENT_XSD, file);
    EXPECT_EQ(result.exitCode, 0) << result.output;
}

// The document's text with every time stamp replaced by "*".
std::string Masked(const std::u16string& xml)
{
    // Time stamps depend on when the test runs, so the golden comparisons work on this masked
    // text; for example TimeStamp="24.5.2024 13:7:9:5" becomes TimeStamp="*".
    std::string text = Jov::Platform::Utf16ToUtf8(xml);
    const std::string key = "TimeStamp=\"";
    // The next search starts one past the key it just found, which still lies before the replaced
    // value, so each key is found exactly once.
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        const std::size_t begin = at + key.size();
        const std::size_t end = text.find('"', begin);
        // A value with no closing quote ends the masking and leaves the rest of the text as it
        // was.
        if (end == std::string::npos)
            break;
        text.replace(begin, end - begin, "*");
    }
    return text;
}

// A missing file yields an empty string, so a wrong golden path shows up as a failed comparison
// and not as an exception.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

enum class Certificate {
    kNone,      // no ISO11783Part7 at all
    kGenerated, // the skeleton's default certificate
    kReceivedA, // a certificate received from the control function
    kReceivedB, // another one, differing in one flag
};

// One row of a test case. AddControlFunction turns it into elements, and an empty optional adds no
// element at all.
struct ControlFunctionSpec {
    std::u16string name; // kept in its UserComment, to find it again
    Certificate certificate = Certificate::kNone;
    std::optional<std::u16string> partNumber;
    std::optional<std::u16string> serialNumber;
    std::u16string identificationStatus = u"OK";
    std::optional<std::uint64_t> manufacturerCode;
};

// Shorthand for the case table; its defaults match those of the struct.
ControlFunctionSpec Cf(std::u16string name, Certificate certificate, std::optional<std::u16string> partNumber = {},
                       std::optional<std::u16string> serialNumber = {}, std::u16string identificationStatus = u"OK",
                       std::optional<std::uint64_t> manufacturerCode = {})
{
    return {std::move(name), certificate, std::move(partNumber), std::move(serialNumber), std::move(identificationStatus),
            manufacturerCode};
}

// Builds a control function with its name, its address and, when the spec asks for them, a part 7
// section and an identification section. A received certificate is made by overwriting the
// certificate that GetPart7Section put in place.
void AddControlFunction(ISO11783Part2 bus, const ControlFunctionSpec& spec)
{
    ControlFunctionData cf = SetSectionStatus(bus.ControlFunction.Append(), DataSetStatus::kOk);
    cf.UserComment.Set(spec.name);
    ISO11783Part5Data part5 = SetSectionStatus(cf.ISO11783Part5.Append(), DataSetStatus::kOk);
    NameManagement name = SetSectionStatus(part5.ISO11783Name.Append(), DataSetStatus::kOk);
    if (spec.manufacturerCode) {
        TextAndData code = name.ManufacturerCode.Append();
        code.Value.Set(*spec.manufacturerCode);
        code.String.Set(u"maker");
    }
    // Every control function gets the same current address, so the expected groups differ only by
    // certificate and identification.
    SetSectionStatus(part5.ECUAddress.Append(), DataSetStatus::kOk).CurrentAddress.Set(0x80);
    if (spec.certificate != Certificate::kNone) {
        ISO11783Part7Data part7 = GetPart7Section(cf);
        if (spec.certificate != Certificate::kGenerated) {
            // At(0) edits the certificate already present, so the part 7 section still holds
            // exactly one certificate.
            IsoBusComplianceCertification c = part7.ComplianceCertification.At(0);
            c.ToolComment.Remove();
            c.revision.Set(3);
            c.year.Set(12);
            c.laboratoryId.Set(5);
            c.virtualTerminal.Set(true);
            // This is the only field in which the two received certificates differ; Observe reads
            // it back to tell kReceivedA from kReceivedB.
            c.taskController.Set(spec.certificate == Certificate::kReceivedB);
        }
    }
    // The identification section is added only when a part or serial number is given; a status
    // such as NotAvailable alone adds nothing.
    if (spec.partNumber || spec.serialNumber) {
        ISO11783Part12Data part12 = SetSectionStatus(cf.ISO11783Part12.Append(), DataSetStatus::kOk);
        ECUIdentificatonInformation id = SetSectionStatus(part12.ecuIdentificationInformation.Append(), spec.identificationStatus);
        if (spec.partNumber)
            id.ecuPartNumber.Set(*spec.partNumber);
        if (spec.serialNumber)
            id.ecuSerialNumber.Set(*spec.serialNumber);
    }
}

struct EcuExpectation {
    std::vector<std::u16string> members;
    Certificate certificate; // kGenerated or the received one the ECU keeps
    std::u16string certificateStatus;
    std::u16string manufacturerCode;
    std::u16string partNumber;
    std::u16string serialNumber;
};

// Holds the same fields as EcuExpectation, with a defaulted ==, so that a whole vector of ECUs
// compares at once; operator<< lets gtest print any mismatch.
struct ObservedEcu {
    std::vector<std::u16string> members;
    Certificate certificate = Certificate::kNone;
    std::u16string certificateStatus;
    std::u16string manufacturerCode;
    std::u16string partNumber;
    std::u16string serialNumber;
    bool operator==(const ObservedEcu&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ObservedEcu& e)
{
    out << "{";
    for (const auto& m : e.members)
        out << Jov::Platform::Utf16ToUtf8(m) << " ";
    return out << "cert " << static_cast<int>(e.certificate) << " " << Jov::Platform::Utf16ToUtf8(e.certificateStatus)
               << ", maker '" << Jov::Platform::Utf16ToUtf8(e.manufacturerCode) << "', part '"
               << Jov::Platform::Utf16ToUtf8(e.partNumber) << "', serial '" << Jov::Platform::Utf16ToUtf8(e.serialNumber)
               << "'}";
}

std::u16string TextOf(const xercesc::DOMNode* node)
{
    return Jov::XmlBinding::Dom::GetText(node);
}

// Reads the members in document order through the UserComment each was given, requires exactly one
// certificate, and classifies it as generated, or as received A or B by its taskController flag.
// It then takes the text of the ECU's first ManufacturerCode, ECUPartNumber and SerialNumber
// children.
ObservedEcu Observe(ECU ecu)
{
    ObservedEcu e;
    for (std::size_t i = 0; i < ecu.ControlFunction.Count(); ++i)
        e.members.push_back(ecu.ControlFunction.At(i).UserComment.Get());
    EXPECT_EQ(ecu.ComplianceCertification.Count(), 1u);
    const IsoBusComplianceCertification c = ecu.ComplianceCertification.At(0);
    if (IsGeneratedCertificate(c))
        e.certificate = Certificate::kGenerated;
    else
        e.certificate = c.taskController.Get() ? Certificate::kReceivedB : Certificate::kReceivedA;
    e.certificateStatus = c.Status.Get();
    e.manufacturerCode = TextOf(ecu.ManufacturerCode.At(0).GetNode());
    e.partNumber = TextOf(ecu.ECUPartNumber.At(0).GetNode());
    e.serialNumber = TextOf(ecu.SerialNumber.At(0).GetNode());
    EXPECT_EQ(ecu.Status.Get(), u"OK");
    return e;
}

} // namespace

// Runs GetPart7Section on a fresh control function, compares the result to a golden file with time
// stamps masked, then calls it again on the existing section.
TEST(Part7Section, TheSkeletonMatchesTheGoldenDocumentAndAnExistingSectionIsOnlyMarked)
{
    ISO11783Part2 bus;
    IsoBusDataSet doc = NewDocument(bus);
    ControlFunctionData cf = bus.ControlFunction.Append();
    ISO11783Part7Data part7 = GetPart7Section(cf);
    EXPECT_EQ(Masked(doc.SaveToString(true)), ReadFile(JOV_GOLDEN_DIR "/Part7Skeleton.xml"));
    ExpectValid(doc, "skeleton");

    // A second call finds the section: the same element, marked again, nothing added.
    part7.Status.Set(u"NotAvailable");
    const std::u16string before = doc.SaveToString(false);
    ISO11783Part7Data again = GetPart7Section(cf);
    EXPECT_EQ(again.GetNode(), part7.GetNode());
    EXPECT_EQ(again.Status.Get(), u"OK");
    EXPECT_EQ(cf.ISO11783Part7.Count(), 1u);
    // The expected text is the snapshot taken before the second call, with only the part 7 status
    // switched back to OK; any element that call appended would break the equality.
    std::string expected = Masked(before);
    const std::string notAvailable = "<ISO11783Part7 Status=\"NotAvailable\"";
    const auto marked = expected.find(notAvailable);
    ASSERT_NE(marked, std::string::npos);
    expected.replace(marked, notAvailable.size(), "<ISO11783Part7 Status=\"OK\"");
    EXPECT_EQ(Masked(doc.SaveToString(false)), expected);
}

TEST(BusConsolidation, ControlFunctionsAreGroupedIntoEcus)
{
    struct Case {
        const char* what;
        std::vector<ControlFunctionSpec> bus;
        std::vector<EcuExpectation> ecus;
    };
    // Each row lists the bus's control functions and the ECUs expected afterwards, in order. For
    // example, part numbers ab-12 and AB-12 group into one ECU that keeps the first spelling, with
    // NotMatching because one certificate is generated and the other received. When A's
    // identification is NotAvailable, A and B stay apart although both carry part P.
    const std::vector<Case> cases = {
        {"no control function", {}, {}},
        {"one received certificate, different part numbers, no serial numbers",
         {Cf(u"A", Certificate::kReceivedA, u"P-1"), Cf(u"B", Certificate::kReceivedA, u"P-2")},
         {{{u"A", u"B"}, Certificate::kReceivedA, u"OK", u"", u"", u""}}},
        {"no certificates, no identification",
         {Cf(u"A", Certificate::kNone), Cf(u"B", Certificate::kNone)},
         {{{u"A"}, Certificate::kGenerated, u"OK", u"", u"", u""},
          {{u"B"}, Certificate::kGenerated, u"OK", u"", u"", u""}}},
        {"part numbers differing in case, generated and received certificate",
         {Cf(u"A", Certificate::kGenerated, u"ab-12"), Cf(u"B", Certificate::kReceivedA, u"AB-12")},
         {{{u"A", u"B"}, Certificate::kReceivedA, u"NotMatching", u"", u"ab-12", u""}}},
        {"a candidate without part 7 gets its skeleton",
         {Cf(u"A", Certificate::kReceivedB, std::nullopt, u"Sn-1", u"OK", 116), Cf(u"B", Certificate::kNone, std::nullopt, u"sN-1")},
         {{{u"A", u"B"}, Certificate::kReceivedB, u"NotMatching", u"116", u"", u"Sn-1"}}},
        {"the leader's identification not received",
         {Cf(u"A", Certificate::kGenerated, u"P", std::nullopt, u"NotAvailable"), Cf(u"B", Certificate::kGenerated, u"P")},
         {{{u"A"}, Certificate::kGenerated, u"OK", u"", u"P", u""}, {{u"B"}, Certificate::kGenerated, u"OK", u"", u"P", u""}}},
        {"members keep the order in which they were assigned",
         {Cf(u"A", Certificate::kReceivedA), Cf(u"B", Certificate::kReceivedB), Cf(u"C", Certificate::kReceivedA),
          Cf(u"D", Certificate::kReceivedB)},
         {{{u"A", u"C"}, Certificate::kReceivedA, u"OK", u"", u"", u""},
          {{u"B", u"D"}, Certificate::kReceivedB, u"OK", u"", u"", u""}}},
    };
    // Numbers the cases, so each case's document is saved under its own file name.
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ISO11783Part2 bus;
        IsoBusDataSet doc = NewDocument(bus);
        // A sibling added before the control functions; after consolidation it must still be the
        // bus's first child, so ECUs are not inserted in front of it.
        SetSectionStatus(bus.CANTraces.Append(), DataSetStatus::kOk); // another child of the bus stays first
        for (const auto& cf : c.bus)
            AddControlFunction(bus, cf);

        ConsolidateBus(bus);

        EXPECT_EQ(bus.ControlFunction.Count(), 0u) << "every control function moves into an ECU";
        std::vector<ObservedEcu> observed;
        for (std::size_t i = 0; i < bus.ECU.Count(); ++i)
            observed.push_back(Observe(bus.ECU.At(i)));
        std::vector<ObservedEcu> expected;
        for (const auto& e : c.ecus)
            expected.push_back({e.members, e.certificate, e.certificateStatus, e.manufacturerCode, e.partNumber, e.serialNumber});
        EXPECT_EQ(observed, expected);
        // Compares DOM nodes by identity, not by content.
        EXPECT_EQ(bus.CANTraces.At(0).GetNode(), bus.GetNode()->getFirstChild());

        // Every control function that took part as a candidate has its full part 7 skeleton now.
        for (std::size_t i = 0; i < bus.ECU.Count(); ++i) {
            const ECU ecu = bus.ECU.At(i);
            // k starts at 1, so only the members after an ECU's first one are checked; in ECUs
            // with a single member, as in the no-certificates case, this loop checks nothing.
            for (std::size_t k = 1; k < ecu.ControlFunction.Count(); ++k) {
                const ControlFunctionData member = ecu.ControlFunction.At(k);
                ASSERT_EQ(member.ISO11783Part7.Count(), 1u);
                // LanguageCommand stands for the whole skeleton; the skeleton test above shows
                // GetPart7Section adds it.
                EXPECT_TRUE(member.ISO11783Part7.At(0).LanguageCommand.Exists());
            }
        }
        ExpectValid(doc, "case" + std::to_string(++number));
    }
}
