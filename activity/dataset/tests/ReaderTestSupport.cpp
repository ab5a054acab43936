/*
 * Helpers for the data-set reader tests. Reader runs one action on an XmlProt connection with a
 * serialized request, then drains the records that action posted, splitting off each record's
 * little-endian type. The U32, U16, U8 and Text functions read fields from a record's remaining
 * bytes. The builders make an IsoBusDataSet through the binding: NewDataSet gives the skeleton
 * with one bus, FirstBus returns that bus, and AddEcu and AddControlFunction append to it, so they
 * are called in that order. CaseFolder gives each test a folder that stays the same across calls
 * within that test.
 */
#include "ReaderTestSupport.h"

#include "SampleDataSet.h"
#include "TestFolder.h"
#include "activity/dataset/DataSetFilling.h"
#include "activity/frame/Helpers.h"
#include "platform/ByteOrder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace ReaderTest {

using namespace ISO11783_DataSet;
using Jov::XmlBinding::TestSupport::MarkOk;

// Sends the serialized request as the action's data block and the optional extra bytes as a second
// block, with size 0 and null when there are none; every other StartAction argument is zero or
// null. The action is expected to have finished by the time StartAction returns, so its records
// can be read straight afterwards. That check only reports a failure, and the result is returned
// either way.
std::int32_t Reader::Run(std::int32_t action, const DataSetReaderRequest& request,
                         const std::optional<std::vector<std::uint8_t>>& extra)
{
    const std::vector<std::uint8_t> block = request.Serialize();
    const std::int32_t result = connection.StartAction(
        action, nullptr, 0, nullptr, 0, 0, static_cast<std::int32_t>(block.size()), block.data(),
        extra ? static_cast<std::int32_t>(extra->size()) : 0, extra ? extra->data() : nullptr, nullptr);
    EXPECT_FALSE(connection.IsActionRunning()) << "action " << action;
    return result;
}

std::int32_t Reader::Run(std::int32_t action, const std::filesystem::path& file, std::u16string_view nodePath,
                         const std::optional<std::vector<std::uint8_t>>& extra)
{
    // Builds the request from the file and passes nodePath through unchanged, empty by default.
    return Run(action, Request(file, nodePath), extra);
}

std::vector<Record> Reader::Records()
{
    std::vector<Record> records;
    // One 1 MiB buffer is reused for every record, and its size is handed to GetStatusRecord as
    // the capacity.
    std::vector<std::uint8_t> buffer(1 << 20);
    for (;;) {
        // Reset on each pass because GetStatusRecord overwrites it with the length of the record
        // it wrote.
        auto length = static_cast<std::uint32_t>(buffer.size());
        // Record 0 is asked for on each pass, and a nonzero return ends the loop with whatever has
        // been collected so far.
        if (connection.GetStatusRecord(0, &length, buffer.data()) != 0)
            return records;
        Record record;
        // The first four bytes are the record type, read little-endian, and bytes keeps the rest,
        // so offsets given to U32 and the others count from after the type. For example, a 10-byte
        // record gives a type and 6 bytes.
        record.type = Jov::Platform::LeReader(buffer).I32(0);
        record.bytes.assign(buffer.begin() + 4, buffer.begin() + length);
        records.push_back(std::move(record));
    }
}

Record Reader::OnlyRecord()
{
    std::vector<Record> records = Records();
    // After this expectation fails, more than one record still returns the first, and none returns
    // a Record with type -1 and no bytes.
    EXPECT_EQ(records.size(), 1u);
    return records.empty() ? Record{} : records.front();
}

std::filesystem::path CaseFolder()
{
    // The cache is keyed by suite and test name. The first call in a test makes a new folder,
    // later calls in the same test return it, and the next test's first call replaces it.
    static std::string lastTest;
    static std::filesystem::path folder;
    // current_test_info is null when no test is running, so this must be called from inside a
    // test.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string test = std::string(info->test_suite_name()) + "." + info->name();
    if (test != lastTest) {
        folder = Jov::XmlBinding::TestSupport::TestFolder();
        lastTest = test;
    }
    return folder;
}

DataSetReaderRequest Request(const std::filesystem::path& file, std::u16string_view nodePath)
{
    DataSetReaderRequest request;
    request.filePath = Wide(file);
    request.nodePath = nodePath;
    return request;
}

std::u16string Wide(const std::filesystem::path& path)
{
    // Goes through the narrow form of the path, so the UTF-16 result is whatever NarrowToWide
    // makes of path.string().
    return NarrowToWide(path.string());
}

std::uint32_t U32(const std::vector<std::uint8_t>& record, std::size_t offset)
{
    // Little-endian read at a byte offset into a record's bytes, which start after the record
    // type.
    return Jov::Platform::LeReader(record).U32(offset);
}

std::uint16_t U16(const std::vector<std::uint8_t>& record, std::size_t offset)
{
    return Jov::Platform::LeReader(record).U16(offset);
}

std::uint8_t U8(const std::vector<std::uint8_t>& record, std::size_t offset)
{
    return Jov::Platform::LeReader(record).U8(offset);
}

std::u16string Text(const std::vector<std::uint8_t>& record, std::size_t offset, std::size_t units)
{
    // units counts UTF-16 code units, not bytes: 8 units cover 16 bytes from offset.
    return Jov::Platform::LeReader(record).Utf16(offset, units);
}

std::string ReadBytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::filesystem::path& path, const std::string& content)
{
    // Truncates any earlier content. A failed write records a fatal failure and returns only from
    // this function, so the caller keeps running unless it checks HasFatalFailure.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good()) << path;
}

IsoBusDataSet NewDataSet()
{
    // Each section is marked OK right after it is appended, and the strings are fixed so every
    // data set built here is alike.
    IsoBusDataSet document = IsoBusDataSet::CreateDocument();
    DataSetType dataSet = document.DataSet.Append();
    DataSetInformation information = dataSet.DataSetInformation.Append();
    MarkOk(information);
    DiagnosticToolData tool = information.DiagnosticTool.Append();
    MarkOk(tool);
    tool.name.Set(u"Sowline");
    tool.manufacturer.Set(u"Tavernik");
    tool.version.Set(u"9.0");
    tool.serialNumber.Set(u"12345678");
    DiagnosticInterfaceData device = information.DiagnosticInterface.Append();
    MarkOk(device);
    device.name.Set(u"PRELTONA1");
    device.manufacture.Set(u"Jov");
    device.version.Set(u"04.04");
    device.serialNumber.Set(u"0042");
    SystemInformationData system = information.SystemInformation.Append();
    MarkOk(system);
    system.os.Set(u"Linux");
    system.cpuArchitecture.Set(u"x86_64");
    system.cpuSpeed.Set(u"2400 MHz");
    // The bus is appended empty but marked OK; FirstBus finds it at index 0, and the ECUs go into
    // it.
    MarkOk(dataSet.ISO11783Bus.Append());
    return document;
}

ISO11783Part2 FirstBus(const IsoBusDataSet& document)
{
    // Assumes at least one data set holding at least one bus, as NewDataSet makes; At(0) is used
    // without a check.
    return document.DataSet.At(0).ISO11783Bus.At(0);
}

ECU AddEcu(ISO11783Part2 bus, std::optional<std::uint64_t> manufacturerCode, std::u16string_view partNumber,
           std::u16string_view serialNumber)
{
    ECU ecu = bus.ECU.Append();
    MarkOk(ecu);
    // The element is appended even without a code, so nullopt leaves an empty ManufacturerCode
    // element rather than none.
    UnsignedLongValueType code = ecu.ManufacturerCode.Append();
    if (manufacturerCode)
        code.Set(*manufacturerCode);
    ecu.ECUPartNumber.Append().Set(partNumber);
    ecu.SerialNumber.Append().Set(serialNumber);
    // ApplyComplianceDefaults fills the certification, and AddControlFunction later appends
    // control functions after it.
    ApplyComplianceDefaults(ecu.ComplianceCertification.Append());
    return ecu;
}

namespace {

// Appends one TextAndData under a NAME member, with the number in Value and its display text in
// String.
void Field(Jov::XmlBinding::Element<TextAndData>& member, std::uint64_t value, std::u16string_view text)
{
    TextAndData field = member.Append();
    field.Value.Set(value);
    field.String.Set(text);
}

} // namespace

ControlFunctionData AddControlFunction(ECU ecu, std::uint32_t address, std::uint64_t manufacturerCode)
{
    ControlFunctionData controlFunction = ecu.ControlFunction.Append();
    MarkOk(controlFunction);
    ISO11783Part5Data part5 = controlFunction.ISO11783Part5.Append();
    MarkOk(part5);
    NameManagement name = part5.ISO11783Name.Append();
    MarkOk(name);
    // The manufacturer code is shifted left 21 bits and ORed into the fixed NAME constant. Code
    // 123 (0x7B) becomes 0xF600000, so NAME is 0xA00E84000F600000.
    name.NAME.Set(0xA00E840000000000ull | (manufacturerCode << 21));
    // The text follows the number: code 123 gives "Maker 123".
    Field(name.ManufacturerCode, manufacturerCode, u"Maker " + NarrowToWide(std::to_string(manufacturerCode)));
    Field(name.FunctionInstance, 1, u"1");
    Field(name.ECUInstance, 2, u"2");
    Field(name.Function, 132, u"Virtual Terminal");
    Field(name.DeviceClass, 0, u"Non-specific system");
    Field(name.SelfConfigurableAddress, 1, u"true");
    // IndustryGroup is an anyType element, so it gets plain text rather than a Value/String pair.
    name.IndustryGroup.Append().Set(u"2");
    Field(name.DeviceClassInstance, 3, u"3");
    ECUAddress ecuAddress = part5.ECUAddress.Append();
    MarkOk(ecuAddress);
    ecuAddress.CurrentAddress.Set(address);

    // Called between part 5 and part 12 so the part 7 section sits between them. Its return value
    // is not kept; only what it adds to the control function is used.
    GetPart7Section(controlFunction);

    ISO11783Part12Data part12 = controlFunction.ISO11783Part12.Append();
    MarkOk(part12);
    ECUIdentificatonInformation info = part12.ecuIdentificationInformation.Append();
    MarkOk(info);
    info.ecuPartNumber.Set(u"ECU-PN");
    info.ecuSerialNumber.Set(u"ECU-SN");
    info.ecuLocation.Set(u"Cab");
    info.ecuType.Set(u"Terminal");
    info.ecuManufactureName.Set(u"Tavernik");
    info.ecuHardwareVersionInformation.Set(u"HW 2");
    ECUSoftwareIdentificaton software = part12.ecuSoftwareIdentificaton.Append();
    MarkOk(software);
    // The count matches the two '*'-terminated fields in the identification text.
    software.numberOfSoftwareIdFields.Set(2);
    software.ecuSoftwareIdentification.Set(u"SW 1*SW 2*");
    ECUDiagnosticProtocol protocol = part12.ecuDiagnosticProtocol.Append();
    MarkOk(protocol);
    protocol.ecuDiagnosticProtocolIdByte.Set(5);
    protocol.supportOfISO11783Level2.Set(true);
    protocol.supportOfISO14230.Set(false);
    protocol.supportOfISO15765_3.Set(true);
    protocol.supportOfJ1939_73.Set(true);
    VehicleIdentificationNumber vin = part12.VehicleIdentificationNumber.Append();
    MarkOk(vin);
    // The VIN carries the address, so address 38 gives "VIN-38" and control functions on different
    // addresses differ.
    vin.VehicleIdentificationNumber_.Set(u"VIN-" + NarrowToWide(std::to_string(address)));
    return controlFunction;
}

} // namespace ReaderTest
