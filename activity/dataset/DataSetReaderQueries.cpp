/*
 * Carries out the reader's queries. Each public query runs its work inside RunQuery, which keeps
 * the XML platform alive and turns exceptions into result codes. The work loads the document,
 * takes the first bus through FirstBus, gathers the control functions, converts them into entry
 * structures, serialises one record and posts it. Control-function data comes from the last NAME
 * and last ECUAddress of ISO11783Part5, the first ISO11783Part12 and the first ISO11783Part7.
 * ReadDataSetTree also groups ECUs by manufacturer code.
 */
#include "activity/dataset/DataSetReaderQueries.h"

#include "activity/dataset/DataSetReaderRecords.h"
#include "activity/dataset/xmlbinding/DomRoutines.h"
#include "activity/dataset/xmlbinding/Exceptions.h"
#include "activity/dataset/xmlbinding/Lexical.h"
#include "activity/dataset/xmlbinding/XercesPlatform.h"
#include "activity/frame/Helpers.h"
#include "activity/frame/Protocol.h"
#include "activity/frame/ResultArchive.h"
#include "activity/frame/Settings.h"
#include "platform/Text.h"

#include <xercesc/util/XMLException.hpp>

#include <algorithm>
#include <iterator>
#include <optional>
#include <sys/stat.h>
#include <vector>

using namespace ISO11783_DataSet;
using Jov::XmlBinding::XercesPlatform;

std::int32_t ReaderResultOfCurrentException()
{
    try {
        // Rethrowing the active exception lets the catch clauses classify it; with no active
        // exception, `throw;` calls std::terminate.
        throw;
    } catch (const Jov::XmlBinding::DataSourceUnavailableException&) {
        return ReaderResult::kXmlError;
    } catch (const xercesc::XMLException&) {
        return ReaderResult::kXmlError;
    } catch (...) {
        return ReaderResult::kDataError;
    }
}

bool IsArchivePath(std::u16string_view filePath)
{
    const auto dot = filePath.rfind(u'.');
    // Only the text from the last '.' counts: "log.ZIP" is an archive, while "a.zip.xml" and
    // "dir.zip/file" are not.
    return dot != std::u16string_view::npos && Jov::Platform::AsciiLower(filePath.substr(dot)) == u".zip";
}

std::u16string ResolveDataSetFile(std::u16string_view filePath)
{
    if (!IsArchivePath(filePath))
        return std::u16string(filePath);
    // A pipe, a device or a folder under an archive's name is no archive: it is left to the loader,
    // which refuses it as it refuses any file that is not a regular one.
    struct stat info {};
    // Only an existing non-regular file is passed through; a path whose status query fails still
    // goes to extraction.
    if (::stat(WideToNarrow(filePath).c_str(), &info) == 0 && !S_ISREG(info.st_mode))
        return std::u16string(filePath);
    return ExtractDataSetFromArchive(filePath);
}

bool FileExists(std::u16string_view path)
{
    struct stat info {};
    // An empty path is reported missing without a system call, which covers an archive that
    // resolved to an empty path.
    return !path.empty() && ::stat(WideToNarrow(path).c_str(), &info) == 0;
}

IsoBusDataSet LoadDataSetDocument(std::u16string_view filePath)
{
    return IsoBusDataSet::LoadFromFile(WideToNarrow(ResolveDataSetFile(filePath)));
}

namespace {

// The bus the queries read: the first ISO11783Bus of DataSet; none when either is missing.
std::optional<ISO11783Part2> FirstBus(const IsoBusDataSet& document)
{
    if (!document.DataSet.Exists())
        return std::nullopt;
    DataSetType dataSet = document.DataSet.At(0);
    if (!dataSet.ISO11783Bus.Exists())
        return std::nullopt;
    return dataSet.ISO11783Bus.At(0);
}

// Every control function of every ECU of the bus, ECUs in document order, each ECU's in document order.
std::vector<ControlFunctionData> EcuControlFunctions(const ISO11783Part2& bus)
{
    std::vector<ControlFunctionData> all;
    // Both counts are read once, before their loops start.
    for (std::size_t e = 0, ecus = bus.ECU.Count(); e < ecus; ++e) {
        ECU ecu = bus.ECU.At(e);
        for (std::size_t c = 0, count = ecu.ControlFunction.Count(); c < count; ++c)
            all.push_back(ecu.ControlFunction.At(c));
    }
    return all;
}

template <class Member>
std::u16string ElementText(const Member& member)
{
    // Only the first occurrence is read; a missing member gives empty text.
    return member.Exists() ? std::u16string(member.At(0).Get()) : std::u16string();
}

// A NAME member: its String, or its Value in decimal when the String is empty.
std::u16string NameMemberText(const Jov::XmlBinding::Element<TextAndData>& member)
{
    if (!member.Exists())
        return {};
    TextAndData field = member.At(0);
    std::u16string text = field.String.Get();
    if (text.empty())
        text = Jov::XmlBinding::FormatUnsigned(field.Value.Get());
    return text;
}

// Members the network check writes as signed 8-bit values hold raw bytes.
std::uint8_t LowByte(std::int64_t value)
{
    // Only the low eight bits are kept: -1 gives 0xFF, and 300 (0x12C) gives 0x2C.
    return static_cast<std::uint8_t>(value & 0xFF);
}

// The last NAME of the control function, when it has one.
std::optional<NameManagement> LastName(const ControlFunctionData& controlFunction)
{
    if (!controlFunction.ISO11783Part5.Exists())
        return std::nullopt;
    ISO11783Part5Data part5 = controlFunction.ISO11783Part5.At(0);
    if (!part5.ISO11783Name.Exists())
        return std::nullopt;
    // Of several NAMEs, the last one in document order is used.
    return part5.ISO11783Name.Last();
}

// The address of the last ECUAddress, when the control function has a NAME and an address.
std::optional<std::uint32_t> SourceAddress(const ControlFunctionData& controlFunction)
{
    // An address without a NAME is ignored; this check also guarantees that ISO11783Part5 exists
    // for the next lines.
    if (!LastName(controlFunction))
        return std::nullopt;
    ISO11783Part5Data part5 = controlFunction.ISO11783Part5.At(0);
    if (!part5.ECUAddress.Exists())
        return std::nullopt;
    return part5.ECUAddress.Last().CurrentAddress.Get();
}

std::optional<NameEntry> ReadNameEntry(const ControlFunctionData& controlFunction)
{
    const std::optional<NameManagement> name = LastName(controlFunction);
    if (!name)
        return std::nullopt;
    NameEntry entry;
    entry.manufacturerCode = NameMemberText(name->ManufacturerCode);
    entry.function = NameMemberText(name->Function);
    entry.deviceClass = NameMemberText(name->DeviceClass);
    entry.industryGroup = ElementText(name->IndustryGroup);
    entry.functionInstance = NameMemberText(name->FunctionInstance);
    entry.ecuInstance = NameMemberText(name->ECUInstance);
    entry.selfConfigurableAddress = NameMemberText(name->SelfConfigurableAddress);
    entry.deviceClassInstance = NameMemberText(name->DeviceClassInstance);
    // A control function with a NAME but no address is reported at address 0.
    entry.sourceAddress = SourceAddress(controlFunction).value_or(0);
    return entry;
}

EcuIdentificationEntry ReadIdentification(const ControlFunctionData& controlFunction, std::uint32_t sourceAddress)
{
    EcuIdentificationEntry entry;
    // The address is set even when no ISO11783Part12 follows, so the entry always names its
    // control function.
    entry.sourceAddress = sourceAddress;
    if (!controlFunction.ISO11783Part12.Exists())
        return entry;
    ISO11783Part12Data part12 = controlFunction.ISO11783Part12.At(0);

    if (part12.ecuIdentificationInformation.Exists()) {
        ECUIdentificatonInformation info = part12.ecuIdentificationInformation.At(0);
        // In each of the four parts, the fields are read only when its status is OK; otherwise the
        // entry keeps only the status and default fields.
        entry.identificationStatus = ItemStatusCode(info.Status.Get());
        if (entry.identificationStatus == ItemStatus::kOk) {
            entry.ecuLocation = info.ecuLocation.Get();
            entry.ecuManufactureName = info.ecuManufactureName.Get();
            entry.ecuPartNumber = info.ecuPartNumber.Get();
            entry.ecuSerialNumber = info.ecuSerialNumber.Get();
            entry.ecuType = info.ecuType.Get();
            entry.ecuHardwareVersion = info.ecuHardwareVersionInformation.Get();
        }
    }
    if (part12.ecuSoftwareIdentificaton.Exists()) {
        ECUSoftwareIdentificaton software = part12.ecuSoftwareIdentificaton.At(0);
        entry.softwareStatus = ItemStatusCode(software.Status.Get());
        if (entry.softwareStatus == ItemStatus::kOk) {
            entry.softwareIdentification = software.ecuSoftwareIdentification.Get();
            entry.numberOfSoftwareIdFields = LowByte(software.numberOfSoftwareIdFields.Get());
        }
    }
    if (part12.ecuDiagnosticProtocol.Exists()) {
        ECUDiagnosticProtocol protocol = part12.ecuDiagnosticProtocol.At(0);
        entry.diagnosticProtocolStatus = ItemStatusCode(protocol.Status.Get());
        if (entry.diagnosticProtocolStatus == ItemStatus::kOk) {
            entry.diagnosticProtocolIdByte = protocol.ecuDiagnosticProtocolIdByte.Get();
            entry.supportOfIso11783Level2 = protocol.supportOfISO11783Level2.Get();
            entry.supportOfIso14230 = protocol.supportOfISO14230.Get();
            entry.supportOfIso15765 = protocol.supportOfISO15765_3.Get();
            entry.supportOfJ1939 = protocol.supportOfJ1939_73.Get();
        }
    }
    if (part12.VehicleIdentificationNumber.Exists()) {
        VehicleIdentificationNumber vin = part12.VehicleIdentificationNumber.At(0);
        entry.vinStatus = ItemStatusCode(vin.Status.Get());
        // The VIN text needs both an OK status and the inner element.
        if (entry.vinStatus == ItemStatus::kOk && vin.VehicleIdentificationNumber_.Exists())
            entry.vin = vin.VehicleIdentificationNumber_.Get();
    }
    return entry;
}

ControlFunctionEntry ReadControlFunctionEntry(const ControlFunctionData& controlFunction)
{
    ControlFunctionEntry entry;
    // Without a NAME, entry.name stays default-constructed, so identification is read with that
    // default address.
    if (std::optional<NameEntry> name = ReadNameEntry(controlFunction))
        entry.name = *name;
    entry.identification = ReadIdentification(controlFunction, entry.name.sourceAddress);
    if (!controlFunction.ISO11783Part7.Exists())
        return entry;
    ISO11783Part7Data part7 = controlFunction.ISO11783Part7.At(0);
    if (part7.ComplianceCertification.Exists()) {
        IsoBusComplianceCertification certificate = part7.ComplianceCertification.At(0);
        entry.year = LowByte(certificate.year.Get());
        entry.revision = LowByte(certificate.revision.Get());
        entry.laboratoryType = LowByte(certificate.laboratoryType.Get());
        entry.laboratoryId = LowByte(certificate.laboratoryId.Get());
        // The initialiser order fixes each flag's position in entry.flags; a list longer than
        // kFlagCount fails to compile, and a shorter one leaves the remaining places false.
        const bool flags[ControlFunctionEntry::kFlagCount] = {
            certificate.vtWorkingSetMember.Get(), certificate.vtWorkingSetMaster.Get(),
            certificate.virtualTerminal.Get(),    certificate.merta3ECU.Get(),
            certificate.tECUClass1.Get(),         certificate.tECUClass2.Get(),
            certificate.tECUClass3.Get(),         certificate.minimumECU.Get(),
            certificate.gpsReceiver.Get(),        certificate.fileServer.Get(),
            certificate.tcWorkingSetMember.Get(), certificate.tcWorkingSetMaster.Get(),
            certificate.taskController.Get(),
        };
        std::copy(std::begin(flags), std::end(flags), entry.flags);
        // Reference numbers above 65535 keep only their low 16 bits.
        entry.referenceNumber = static_cast<std::uint16_t>(certificate.referenceNumber.Get());
    }
    if (part7.TimeDate.Exists()) {
        ::ISO11783_DataSet::TimeDate timeDate = part7.TimeDate.At(0);
        // Each TimeDate field is optional; an absent one keeps the entry's default.
        if (timeDate.time.Exists())
            entry.time = static_cast<std::uint32_t>(timeDate.time.Get());
        if (timeDate.date.Exists())
            entry.date = static_cast<std::uint32_t>(timeDate.date.Get());
        if (timeDate.localMinuteOffset.Exists())
            entry.localMinuteOffset = LowByte(timeDate.localMinuteOffset.Get());
        if (timeDate.localHourOffset.Exists())
            entry.localHourOffset = LowByte(timeDate.localHourOffset.Get());
    }
    return entry;
}

// The first control function's ISO11783Part12 of an ECU, when there is one.
std::optional<ISO11783Part12Data> FirstPart12(const ECU& ecu)
{
    // Only the ECU's first control function is consulted.
    if (!ecu.ControlFunction.Exists())
        return std::nullopt;
    ControlFunctionData first = ecu.ControlFunction.At(0);
    if (!first.ISO11783Part12.Exists())
        return std::nullopt;
    return first.ISO11783Part12.At(0);
}

EcuEntry ReadEcuEntry(const ECU& ecu)
{
    EcuEntry entry;
    entry.partNumber = ElementText(ecu.ECUPartNumber);
    entry.serialNumber = ElementText(ecu.SerialNumber);
    // Unlike ReadIdentification, location and type are taken regardless of the identification
    // status, each only when present.
    if (std::optional<ISO11783Part12Data> part12 = FirstPart12(ecu); part12 && part12->ecuIdentificationInformation.Exists()) {
        ECUIdentificatonInformation info = part12->ecuIdentificationInformation.At(0);
        if (info.ecuLocation.Exists())
            entry.ecuLocation = info.ecuLocation.Get();
        if (info.ecuType.Exists())
            entry.ecuType = info.ecuType.Get();
    }
    entry.controlFunctionCount = static_cast<std::uint32_t>(ecu.ControlFunction.Count());
    return entry;
}

std::u16string FirstVin(const ECU& ecu)
{
    std::optional<ISO11783Part12Data> part12 = FirstPart12(ecu);
    if (!part12 || !part12->VehicleIdentificationNumber.Exists())
        return {};
    VehicleIdentificationNumber vin = part12->VehicleIdentificationNumber.At(0);
    return vin.VehicleIdentificationNumber_.Exists() ? vin.VehicleIdentificationNumber_.Get() : std::u16string();
}

// The consolidation writes an empty code for an ECU whose NAME it never learned; such an ECU counts
// under code 0 rather than making the whole tree unreadable.
std::uint64_t EcuManufacturerCode(const ECU& ecu)
{
    UnsignedLongValueType code = ecu.ManufacturerCode.At(0);
    const std::u16string text = Jov::XmlBinding::Dom::GetText(code.GetNode());
    // Collapsing white space makes a code of blanks count as empty too, so Get is not asked to
    // parse it.
    if (Jov::XmlBinding::ApplyWhitespace(Jov::XmlBinding::Whitespace::Collapse, text).empty())
        return 0;
    return code.Get();
}

std::int32_t TreeRecordType(TreeMode mode)
{
    switch (mode) {
    case TreeMode::Manufacturers: return ReaderRecordType::kManufacturers;
    case TreeMode::Manufacturer: return ReaderRecordType::kManufacturer;
    case TreeMode::Ecu: return ReaderRecordType::kEcu;
    case TreeMode::Tree: break;
    }
    return ReaderRecordType::kTree;
}

// The frame of every query: the XML platform is held for the whole work, the document (inside work) is
// gone before it; a failure becomes the query's result and nothing is posted.
template <class Work>
std::int32_t RunQuery(Work&& work)
{
    try {
        XercesPlatform platform;
        // Exceptions from creating the platform and from the work both reach the catch below.
        return work();
    } catch (...) {
        return ReaderResultOfCurrentException();
    }
}

std::int32_t Post(CProtocol& connection, std::int32_t recordType, const std::vector<std::uint8_t>& record)
{
    // Posting always answers OK; the record is passed by pointer and size.
    connection.PostRecord(recordType, record.data(), record.size());
    return ReaderResult::kOk;
}

} // namespace

std::int32_t ReadToolInfo(CProtocol& connection, const DataSetReaderRequest& request)
{
    return RunQuery([&] {
        const IsoBusDataSet document = LoadDataSetDocument(request.filePath);
        // A document without DataSet or DataSetInformation posts nothing and answers 0.
        if (!document.DataSet.Exists())
            return ReaderResult::kOk;
        DataSetType dataSet = document.DataSet.At(0);
        if (!dataSet.DataSetInformation.Exists())
            return ReaderResult::kOk;
        DataSetInformation information = dataSet.DataSetInformation.At(0);
        // Fields 0–3 come from the tool, 4–7 from the interface and 8–10 from the system; a
        // missing part leaves its fields default.
        ToolInfoReply reply;
        if (information.DiagnosticTool.Exists()) {
            DiagnosticToolData tool = information.DiagnosticTool.At(0);
            reply.fields[0] = tool.manufacturer.Get();
            reply.fields[1] = tool.name.Get();
            reply.fields[2] = tool.serialNumber.Get();
            reply.fields[3] = tool.version.Get();
        }
        if (information.DiagnosticInterface.Exists()) {
            DiagnosticInterfaceData device = information.DiagnosticInterface.At(0);
            reply.fields[4] = device.manufacture.Get();
            reply.fields[5] = device.name.Get();
            reply.fields[6] = device.serialNumber.Get();
            reply.fields[7] = device.version.Get();
        }
        if (information.SystemInformation.Exists()) {
            SystemInformationData system = information.SystemInformation.At(0);
            reply.fields[8] = system.cpuArchitecture.Get();
            reply.fields[9] = system.cpuSpeed.Get();
            reply.fields[10] = system.os.Get();
        }
        return Post(connection, ReaderRecordType::kToolInfo, reply.Serialize());
    });
}

std::int32_t ReadNames(CProtocol& connection, const DataSetReaderRequest& request)
{
    return RunQuery([&] {
        const IsoBusDataSet document = LoadDataSetDocument(request.filePath);
        const std::optional<ISO11783Part2> bus = FirstBus(document);
        if (!bus)
            return ReaderResult::kOk;
        const std::vector<ControlFunctionData> controlFunctions = EcuControlFunctions(*bus);
        // The count names every control function; those without a NAME leave zero slots at the end.
        std::vector<std::uint8_t> record(4 + controlFunctions.size() * NameEntry::kSize, 0);
        Jov::Platform::LeWriter w(record);
        // The count covers all control functions, but entries are packed from offset 4 by slot.
        // With three control functions where the second has no NAME, entries land at 4 and
        // 4+kSize, and the third slot stays zero.
        w.U32(0, static_cast<std::uint32_t>(controlFunctions.size()));
        std::size_t slot = 0;
        for (const ControlFunctionData& controlFunction : controlFunctions) {
            if (std::optional<NameEntry> entry = ReadNameEntry(controlFunction))
                entry->Write(w, 4 + NameEntry::kSize * slot++);
        }
        return Post(connection, ReaderRecordType::kNames, record);
    });
}

std::int32_t ReadEcuIdentification(CProtocol& connection, const DataSetReaderRequest& request, std::int32_t selector)
{
    // Unlike the other queries, the file is resolved and checked first so a missing file answers
    // 404; an archive without a data set resolves to an empty path and also answers 404.
    const std::u16string file = ResolveDataSetFile(request.filePath);
    if (!FileExists(file))
        return ReaderResult::kFileNotFound;
    return RunQuery([&] {
        const IsoBusDataSet document = IsoBusDataSet::LoadFromFile(WideToNarrow(file));
        const std::optional<ISO11783Part2> bus = FirstBus(document);
        if (!bus)
            return ReaderResult::kOk;
        const std::vector<ControlFunctionData> controlFunctions = EcuControlFunctions(*bus);
        // A selector of 0 or below lists every control function.
        const bool bySourceAddress = selector > 0;
        const std::size_t slots = bySourceAddress ? 1 : controlFunctions.size();
        std::vector<std::uint8_t> record(4 + slots * EcuIdentificationEntry::kSize, 0);
        Jov::Platform::LeWriter w(record);
        // With a selector, the count becomes 1 only on a match; without one, the record is still
        // posted with count 0 and one zero slot.
        std::uint32_t count = bySourceAddress ? 0 : static_cast<std::uint32_t>(slots);
        for (std::size_t i = 0; i < controlFunctions.size(); ++i) {
            const std::optional<std::uint32_t> address = SourceAddress(controlFunctions[i]);
            if (bySourceAddress && (!address || *address != static_cast<std::uint32_t>(selector)))
                continue;
            // With a selector the one slot is overwritten: of several matches the last one stays.
            const EcuIdentificationEntry entry = ReadIdentification(controlFunctions[i], address.value_or(0));
            // Without a selector, slot i belongs to control function i, so one without
            // identification data still fills its own slot with its address and statuses.
            entry.Write(w, 4 + (bySourceAddress ? 0 : i) * EcuIdentificationEntry::kSize);
            if (bySourceAddress)
                count = 1;
        }
        w.U32(0, count);
        return Post(connection, ReaderRecordType::kEcuIdentification, record);
    });
}

std::int32_t ReadDataSetTree(CProtocol& connection, const DataSetReaderRequest& request, TreeMode mode,
                             std::uint32_t manufacturerIndex, std::uint32_t ecuIndex)
{
    return RunQuery([&] {
        const IsoBusDataSet document = LoadDataSetDocument(request.filePath);
        const std::optional<ISO11783Part2> bus = FirstBus(document);
        if (!bus)
            return ReaderResult::kOk;

        // Manufacturers in the order their codes are first met; each ECU remembers its manufacturer, so a
        // code beyond 32 bits (which matches no other) still lists its one ECU.
        std::vector<ManufacturerEntry> manufacturers;
        std::vector<std::uint64_t> codes;
        std::vector<std::size_t> ownerOfEcu;
        const std::size_t ecuCount = bus->ECU.Count();
        for (std::size_t e = 0; e < ecuCount; ++e) {
            ECU ecu = bus->ECU.At(e);
            // A code of blanks counts as 0, so all such ECUs share one manufacturer.
            const std::uint64_t code = EcuManufacturerCode(ecu);
            std::size_t owner = 0;
            // Codes above 32 bits never match, so each such ECU becomes its own manufacturer; its
            // entry.code keeps only the low 32 bits.
            while (owner < codes.size() && !(code <= UINT32_MAX && codes[owner] == code))
                ++owner;
            if (owner == codes.size()) {
                ManufacturerEntry entry;
                // The name is looked up by decimal code in the ManufacturerCodes settings, with
                // "Unknown" when it is absent.
                entry.name = ReadSettingString(u"ManufacturerCodes", Jov::XmlBinding::FormatUnsigned(code), u"Unknown");
                entry.code = static_cast<std::uint32_t>(code);
                // The VIN comes only from the first ECU met for that manufacturer.
                entry.vin = FirstVin(ecu);
                codes.push_back(code);
                manufacturers.push_back(entry);
            }
            ++manufacturers[owner].ecuCount;
            ownerOfEcu.push_back(owner);
        }

        const bool oneManufacturer = mode == TreeMode::Manufacturer || mode == TreeMode::Ecu;
        ReplyBuilder reply;
        if (mode == TreeMode::Manufacturers || mode == TreeMode::Tree)
            reply.AppendU32(static_cast<std::uint32_t>(manufacturers.size()));
        for (std::size_t m = 0; m < manufacturers.size(); ++m) {
            // In the single-manufacturer modes, only manufacturerIndex is used; an index past the
            // end selects nothing.
            if (oneManufacturer && m != manufacturerIndex)
                continue;
            // Ecu mode omits the manufacturer entry and posts only the chosen ECU and its control
            // functions.
            if (mode != TreeMode::Ecu)
                reply.Append(manufacturers[m]);
            if (mode == TreeMode::Manufacturers)
                continue;
            std::size_t position = 0;
            for (std::size_t e = 0; e < ecuCount; ++e) {
                if (ownerOfEcu[e] != m)
                    continue;
                // The position counts only this manufacturer's ECUs: an ecuIndex of 1 picks its
                // second ECU in document order.
                if (mode == TreeMode::Ecu && position++ != ecuIndex)
                    continue;
                ECU ecu = bus->ECU.At(e);
                reply.Append(ReadEcuEntry(ecu));
                // Manufacturer mode lists ECUs without their control functions; Tree and Ecu modes
                // append each control function after its ECU.
                if (mode == TreeMode::Manufacturer)
                    continue;
                for (std::size_t c = 0, count = ecu.ControlFunction.Count(); c < count; ++c)
                    reply.Append(ReadControlFunctionEntry(ecu.ControlFunction.At(c)));
            }
        }
        // An index that selects nothing leaves nothing to post.
        if (reply.Size() == 0)
            return ReaderResult::kOk;
        // The record type follows the mode, through TreeRecordType.
        return Post(connection, TreeRecordType(mode), reply.Bytes());
    });
}
