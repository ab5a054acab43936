/*
 * Builds one fixed data set through the binding. It holds an information section with tool,
 * comment, interface and computer, an archive listing a checksum file and two documents, and a
 * bus. The bus holds a control function, a CAN trace and an ECU with its own control function.
 * MarkOk stamps a fixed status and time on any UseInformation section, and two helpers fill a
 * control function's part 5 with a NAME and an address. The values include cases that test saving:
 * markup characters in text, a non-ASCII letter, the largest 32- and 64-bit counts and a small
 * negative double.
 */
#include "SampleDataSet.h"

namespace Jov::XmlBinding::TestSupport {

using namespace ISO11783_DataSet;

// Takes the section by value. Binding objects write into the document they came from, so a
// temporary returned by Append is marked in place. The time stamp is a constant so saved output is
// the same on every run.
void MarkOk(UseInformation section)
{
    section.TimeStamp.Set(u"24.5.2024 13:7:9:481");
    section.Status.Set(u"OK");
}

namespace {

void FillName(NameManagement name)
{
    MarkOk(name);
    // A fixed NAME value; the ManufacturerCode field below is not derived from it.
    name.NAME.Set(0xA00E840012345678ull);
    auto field = [](TextAndData f, std::uint64_t value, std::u16string_view text) {
        f.Value.Set(value);
        f.String.Set(text);
    };
    // The text holds <, &, > and double quotes, so saving must escape them and loading must
    // restore them.
    field(name.ManufacturerCode.Append(), 116, u"Jov <&> \"Tools\"");
    field(name.FunctionInstance.Append(), 0, u"0");
    field(name.ECUInstance.Append(), 0, u"0");
    field(name.Function.Append(), 132, u"Virtual Terminal");
    field(name.DeviceClass.Append(), 0, u"Non-specific system");
    field(name.SelfConfigurableAddress.Append(), 1, u"true");
    // IndustryGroup is an anyType element and gets plain text, not a Value/String pair.
    name.IndustryGroup.Append().Set(u"2");
    field(name.DeviceClassInstance.Append(), 0, u"0");
}

// Returns the handle it was given so callers can keep using it; both control functions in the
// sample use address 38.
ControlFunctionData FillControlFunction(ControlFunctionData cf, std::uint32_t address)
{
    MarkOk(cf);
    ISO11783Part5Data part5 = cf.ISO11783Part5.Append();
    MarkOk(part5);
    FillName(part5.ISO11783Name.Append());
    ECUAddress ecuAddress = part5.ECUAddress.Append();
    MarkOk(ecuAddress);
    ecuAddress.CurrentAddress.Set(address);
    return cf;
}

} // namespace

IsoBusDataSet BuildSampleDataSet()
{
    IsoBusDataSet doc = IsoBusDataSet::CreateDocument();
    DataSetType ds = doc.DataSet.Append();

    DataSetInformation info = ds.DataSetInformation.Append();
    MarkOk(info);
    // The ä makes the saved text non-ASCII.
    info.UserComment.Set(u"user comment ä");
    info.ToolComment.Set(u"tool comment");
    DiagnosticToolData tool = info.DiagnosticTool.Append();
    tool.manufacturer.Set(u"Jov");
    tool.name.Set(u"Sowline");
    tool.serialNumber.Set(u"SN-1");
    tool.version.Set(u"1.5.0.7");
    MarkOk(tool);
    UseInformation comment = info.Comment.Append();
    MarkOk(comment);
    comment.UserComment.Set(u"first comment");
    DiagnosticInterfaceData device = info.DiagnosticInterface.Append();
    device.name.Set(u"PRELTONA1");
    device.serialNumber.Set(u"0042");
    device.version.Set(u"04.04");
    device.manufacture.Set(u"Jov");
    MarkOk(device);
    SystemInformationData system = info.SystemInformation.Append();
    system.os.Set(u"Linux");
    system.cpuArchitecture.Set(u"x86_64");
    system.cpuSpeed.Set(u"2400 MHz");
    MarkOk(system);

    Archive archive = ds.Archive.Append();
    archive.ArchiveFileName.Set(u"20240524_130709_Sowline_VIN.zip");
    AdditionalDocuments checksum = archive.aefCheckSumFile.Append();
    checksum.fileName.Set(u"Checksum.crc");
    MarkOk(checksum);
    AdditionalDocuments xml = archive.Documents.Append();
    xml.fileName.Set(u"20240524_130709_Sowline_VIN.xml");
    MarkOk(xml);
    AdditionalDocuments trace = archive.Documents.Append();
    trace.fileName.Set(u"20240524_130709_Sowline_VIN.asc");
    MarkOk(trace);

    ISO11783Part2 bus = ds.ISO11783Bus.Append();
    MarkOk(bus);
    FillControlFunction(bus.ControlFunction.Append(), 38);

    CANTrace canTrace = bus.CANTraces.Append();
    MarkOk(canTrace);
    canTrace.FileName.Set(u"20240524_130709_Sowline_VIN.asc");
    canTrace.BootUpTraceForXML.Set(false);
    CANNetwork network = canTrace.canNetwork.Append();
    MarkOk(network);
    network.maxBusLoad.Set(37.5);
    // 4294967295 is the largest 32-bit unsigned value, and canHighCount below is the largest
    // 64-bit one, so both range ends go through save and load.
    network.msgCount.Set(4294967295u);
    network.termination.Set(true);
    network.errorCount.Set(0);
    BusLevelHistogram histogram = network.BusLevelHistogram.Append();
    MarkOk(histogram);
    histogram.timestamp.Set(u"12");
    HistogramDataSet data = histogram.Data.Append();
    MarkOk(data);
    data.voltageLevel.Set(2500);
    data.canHighCount.Set(18446744073709551615ull);
    data.canLowCount.Set(3);
    BusLevel level = network.BusLevel.Append();
    MarkOk(level);
    BusLevelDataSet levelData = level.BusLevelData.Append();
    MarkOk(levelData);
    levelData.CANHigh_dom.Set(3.5);
    levelData.CANHigh_rez.Set(2.5);
    // A small negative value that is written in exponent form.
    levelData.CANLow_dom.Set(-1.5e-3);
    levelData.CANLow_rez.Set(2.5);

    ECU ecu = bus.ECU.Append();
    MarkOk(ecu);
    // The same code, 116, as the NAME's ManufacturerCode field.
    ecu.ManufacturerCode.Append().Set(116);
    ecu.ECUPartNumber.Append().Set(u"PN-7");
    ecu.SerialNumber.Append().Set(u"SER 9");
    IsoBusComplianceCertification cert = ecu.ComplianceCertification.Append();
    MarkOk(cert);
    cert.revision.Set(3);
    cert.year.Set(23);
    cert.laboratoryType.Set(1);
    cert.laboratoryId.Set(0x1234);
    cert.minimumECU.Set(true);
    cert.virtualTerminal.Set(false);
    cert.referenceNumber.Set(77);
    FillControlFunction(ecu.ControlFunction.Append(), 38);
    return doc;
}

} // namespace Jov::XmlBinding::TestSupport
