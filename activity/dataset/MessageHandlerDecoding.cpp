// The handlers that turn answers and broadcasts into the data set: terminal, task-controller and
// file-server messages, tractor facilities, certification, time and date, and the identification and
// diagnostic groups. Each finds the record of the control function it concerns (nothing happens
// without one), marks its item answered, and writes below the control function's entry.
#include "activity/dataset/MessageHandler.h"

#include "activity/dataset/ControlFunctionIdentity.h"
#include "activity/dataset/DataSetDecoding.h"
#include "activity/dataset/DataSetFilling.h"
#include "activity/dataset/SectionStatus.h"

using namespace ISO11783_DataSet;

namespace {

// Only this bit of byte 4 is stored: a byte of 0x81 gives OutOfMemory true, 0x01 gives false, and
// the other bits are dropped.
constexpr std::uint8_t kOutOfMemoryBit = 0x80; // of a task controller's status byte
// Byte 0 of a functionalities message must equal this, and the data must hold at least
// kFunctionalitiesMinimumLength bytes, before any entry is read.
constexpr std::uint8_t kFunctionalitiesMarker = 0xFF;
constexpr std::size_t kFunctionalitiesMinimumLength = 8;

// An xs:byte member takes the byte's signed value, so the file validates and reads back as the byte.
std::int32_t SignedByte(std::uint8_t byte) { return static_cast<std::int8_t>(byte); }

// Turns a missing field into an empty string, so a message with three printable fields still sets
// all six identification members, the last three to empty text.
std::u16string FieldOrEmpty(const std::vector<std::u16string>& fields, std::size_t index)
{
    return index < fields.size() ? fields[index] : std::u16string();
}

} // namespace

// Both tractor-facility handlers write through WriteTractorFacilities and differ only in the
// requested item they settle and the Part 7 member they fill; without a record for the source
// nothing is written.
void MessageHandler::OnTractorFacilitiesResponse(const J1939Message& message)
{
    if (ControlFunctionRecord* record = AnsweredBySource(message, RequestedItem::kTractorFacilitiesResponse))
        WriteTractorFacilities(GetPart7Section(EntryOf(*record)).TractorFacilityResponse.GetOrAppend(), message);
}

void MessageHandler::OnRequiredTractorFacilities(const J1939Message& message)
{
    if (ControlFunctionRecord* record = AnsweredBySource(message, RequestedItem::kRequiredTractorFacilities))
        WriteTractorFacilities(GetPart7Section(EntryOf(*record)).RequiredTractorFacility.GetOrAppend(), message);
}

void MessageHandler::OnComplianceCertification(const J1939Message& message)
{
    if (ControlFunctionRecord* record = AnsweredBySource(message, RequestedItem::kComplianceCertification))
        WriteComplianceCertification(GetPart7Section(EntryOf(*record)).ComplianceCertification.GetOrAppend(), message);
}

void MessageHandler::OnTimeDate(const J1939Message& message)
{
    ControlFunctionRecord* record = AnsweredBySource(message, RequestedItem::kTimeDate);
    if (!record)
        return;
    TimeDate timeDate = GetPart7Section(EntryOf(*record)).TimeDate.GetOrAppend();
    // Raw seconds, minutes and hours bytes; raw month, day and year bytes.
    timeDate.time.Set(DataByte(message, 0) + DataByte(message, 1) * 256u + DataByte(message, 2) * 65536u);
    // Packed like the time: byte 3 lowest, byte 5 highest. Raw bytes 3, 20 and 40 give 3 + 20*256
    // + 40*65536 = 2626563.
    timeDate.date.Set(DataByte(message, 3) + DataByte(message, 4) * 256u + DataByte(message, 5) * 65536u);
    // Unlike the hour offset, the minute offset byte is stored as it arrives, with nothing
    // subtracted.
    timeDate.localMinuteOffset.Set(DataByte(message, 6));
    // The offset is byte 7 - 24 as a signed byte; the unsigned member holds that byte (-24 is 232).
    timeDate.localHourOffset.Set(static_cast<std::uint8_t>(DataByte(message, 7) - 24));
    SetSectionStatus(timeDate, DataSetStatus::kOk);
}

void MessageHandler::OnTaskControllerStatus(const J1939Message& message)
{
    // Found by source alone, not through a requested item, so this status is taken whenever the
    // source has a record, asked for or not.
    ControlFunctionRecord* record = FindRecord(message.Source());
    if (!record)
        return;
    // The working-set code compares a destination's record against this type when it decides that
    // traffic goes to a task controller.
    record->type = ControlFunctionType::kTaskController;
    ControlFunctionData entry = EntryOf(*record);
    SetComplianceFlag(entry, &IsoBusComplianceCertification::taskController);
    // Each enclosing section on the way down to TCStatus is marked Ok; SetSectionStatus hands back
    // the section it marked, which is what lets these calls nest.
    ISO11783Part10Data part10 = SetSectionStatus(entry.ISO11783Part10.GetOrAppend(), DataSetStatus::kOk);
    TaskControllerInformation information =
        SetSectionStatus(part10.TaskControllerInformation.GetOrAppend(), DataSetStatus::kOk);
    TCStatus status = information.TCStatus.GetOrAppend();
    // Byte 4 holds the status bits: bit 0 "task active", bit 7 "out of memory".
    status.OutOfMemory.Set((DataByte(message, 4) & kOutOfMemoryBit) != 0);
    // Byte 5 is kept as the raw address byte; no record is looked up for the control function at
    // that address.
    status.ActiveWorkingSetMasterSourceAdress.Set(DataByte(message, 5));
    SetSectionStatus(status, DataSetStatus::kOk);
}

void MessageHandler::OnProcessDataLanguageAnswer(const J1939Message& message)
{
    // Only settles the language item; nothing from the answer is written to the data set.
    AnsweredBySource(message, RequestedItem::kLanguage);
}

void MessageHandler::OnEcuIdentification(const J1939Message& message)
{
    ControlFunctionRecord* record = AnsweredBySource(message, RequestedItem::kEcuIdentification);
    if (!record)
        return;
    ECUIdentificatonInformation identification =
        BuildPart12(EntryOf(*record)).ecuIdentificationInformation.GetOrAppend();
    // Fields are taken in order as part number, serial number, location, type, manufacturer name
    // and hardware version.
    const std::vector<std::u16string> fields = PrintableFields(message.Data());
    identification.ecuPartNumber.Set(FieldOrEmpty(fields, 0));
    identification.ecuSerialNumber.Set(FieldOrEmpty(fields, 1));
    identification.ecuLocation.Set(FieldOrEmpty(fields, 2));
    identification.ecuType.Set(FieldOrEmpty(fields, 3));
    identification.ecuManufactureName.Set(FieldOrEmpty(fields, 4));
    identification.ecuHardwareVersionInformation.Set(FieldOrEmpty(fields, 5));
    SetSectionStatus(identification, DataSetStatus::kOk);
}

void MessageHandler::OnSoftwareIdentification(const J1939Message& message)
{
    ControlFunctionRecord* record = AnsweredBySource(message, RequestedItem::kSoftwareIdentification);
    if (!record)
        return;
    ECUSoftwareIdentificaton software = BuildPart12(EntryOf(*record)).ecuSoftwareIdentificaton.GetOrAppend();
    // Byte 0 goes through SignedByte, so 0x03 is stored as 3 and 0x80 as -128.
    software.numberOfSoftwareIdFields.Set(SignedByte(DataByte(message, 0)));
    // The field delimiters stay in the text.
    const auto data = message.Data();
    // The text starts after byte 0, the field count; data of 0 or 1 byte gives empty text.
    software.ecuSoftwareIdentification.Set(data.size() < 2 ? std::u16string() : PrintableText(data.subspan(1)));
    SetSectionStatus(software, DataSetStatus::kOk);
}

void MessageHandler::OnDiagnosticProtocol(const J1939Message& message)
{
    ControlFunctionRecord* record = AnsweredBySource(message, RequestedItem::kDiagnosticProtocol);
    if (!record)
        return;
    ECUDiagnosticProtocol protocol = BuildPart12(EntryOf(*record)).ecuDiagnosticProtocol.GetOrAppend();
    const std::uint8_t id = DataByte(message, 0);
    // The raw byte is kept too, so bits above bit 3 survive there although no flag comes from
    // them; an id of 0x09 sets J1939-73 and ISO 11783 level 2 support and clears the other two.
    protocol.ecuDiagnosticProtocolIdByte.Set(id);
    protocol.supportOfJ1939_73.Set((id & 0x1) != 0);
    protocol.supportOfISO14230.Set((id & 0x2) != 0);
    protocol.supportOfISO15765_3.Set((id & 0x4) != 0);
    protocol.supportOfISO11783Level2.Set((id & 0x8) != 0);
    SetSectionStatus(protocol, DataSetStatus::kOk);
}

void MessageHandler::OnVehicleIdentification(const J1939Message& message)
{
    ControlFunctionRecord* record = AnsweredBySource(message, RequestedItem::kVehicleIdentification);
    if (!record)
        return;
    VehicleIdentificationNumber vin = BuildPart12(EntryOf(*record)).VehicleIdentificationNumber.GetOrAppend();
    // Unlike the software identification, the text starts at byte 0 and is not split into fields.
    vin.VehicleIdentificationNumber_.Set(PrintableText(message.Data()));
    SetSectionStatus(vin, DataSetStatus::kOk);
}

void MessageHandler::OnFileServerStatus(const J1939Message& message)
{
    // A broadcast status: taken from any source with a record, and no requested item is settled.
    ControlFunctionRecord* record = FindRecord(message.Source());
    if (!record)
        return;
    const ControlFunctionData entry = EntryOf(*record);
    ISO11783Part13Data part13 = BuildPart13(entry);
    FileServerInformation information = part13.FileServerInformation.GetOrAppend();
    FSStatus status = information.FSStatus.GetOrAppend();
    // Byte 1 is the status and byte 2 the open-file count; byte 0 is not read.
    status.FSStatus_.Set(DataByte(message, 1));
    status.NumberOpenFiles.Set(DataByte(message, 2));
    SetSectionStatus(status, DataSetStatus::kOk);
    SetSectionStatus(information, DataSetStatus::kOk);
    SetSectionStatus(part13, DataSetStatus::kOk);
    // The flag lets only the first status from a record queue the properties and current-directory
    // requests; later status broadcasts update the values but queue nothing.
    if (!record->fileServerSeen) {
        record->fileServerSeen = true;
        QueueFileServerRequests(*record);
    }
    SetComplianceFlag(entry, &IsoBusComplianceCertification::fileServer);
}

void MessageHandler::OnFileServerPropertiesResponse(const J1939Message& message)
{
    ControlFunctionRecord* record = AnsweredBySource(message, RequestedItem::kFsGetProperties);
    if (!record)
        return;
    ISO11783Part13Data part13 = BuildPart13(EntryOf(*record));
    FileServerInformation information = part13.FileServerInformation.GetOrAppend();
    FSProperties properties = information.FSProperties.GetOrAppend();
    properties.Version.Set(SignedByte(DataByte(message, 1)));
    properties.MaxNoOfOpenFiles.Set(SignedByte(DataByte(message, 2)));
    // Byte 3 is stored twice: whole, as a signed capabilities value, and bit 0 alone as
    // multi-volume support. 0x01 gives capabilities 1 and support true; 0x02 gives 2 and false.
    properties.FilesServerCapabilities.Set(SignedByte(DataByte(message, 3)));
    properties.MultiVolumeSupport.Set((DataByte(message, 3) & 1u) != 0);
    SetSectionStatus(properties, DataSetStatus::kOk);
    SetSectionStatus(information, DataSetStatus::kOk);
    SetSectionStatus(part13, DataSetStatus::kOk);
}

void MessageHandler::OnFileServerCurrentDirectoryResponse(const J1939Message& message)
{
    AnsweredBySource(message, RequestedItem::kFsGetCurrentDirectory);
}

void MessageHandler::OnDiagnosticTroubleCodes(const J1939Message& message)
{
    // Only makes sure the DM1 section exists below Part 12; no trouble code is read and no
    // requested item is settled.
    if (ControlFunctionRecord* record = FindRecord(message.Source()))
        BuildPart12(EntryOf(*record)).dm1.GetOrAppend();
}

void MessageHandler::OnControlFunctionFunctionalities(const J1939Message& message)
{
    ControlFunctionRecord* record = AnsweredBySource(message, RequestedItem::kFunctionalities);
    if (!record)
        return;
    ControlFunctionFunctionalities section = BuildPart12(EntryOf(*record)).ControlFunctionFunctionalities.GetOrAppend();
    const auto data = message.Data();
    // A 6-byte message, or one whose byte 0 is 0xFE, counts as not parsed: the count is written as
    // 0 and no entries are appended.
    const bool parsed = data.size() >= kFunctionalitiesMinimumLength && data[0] == kFunctionalitiesMarker;
    // When parsed, the count written is byte 1 as it stands, whatever number of entries
    // ParseFunctionalities returns.
    section.NumberOfFunctionalities.Set(parsed ? data[1] : 0);
    if (parsed) {
        // A repeated message appends its entries again.
        for (const Functionality& f : ParseFunctionalities(data)) {
            // Each functionality gets its own entry, marked Ok, with one FunctionalitiesOption
            // appended per option byte.
            ControlFunctionalitiesType entry = SetSectionStatus(section.ControlFunctionalities.Append(), DataSetStatus::kOk);
            entry.Functionality.Set(f.functionality);
            entry.FunctionalityGeneration.Set(f.generation);
            entry.NumberOfFunctionalityOptions.Set(f.optionCount);
            for (std::uint8_t option : f.options)
                entry.FunctionalitiesOption.Append().Set(option);
        }
    }
    // Marked Ok even when the message was not parsed, so a malformed answer leaves a section with
    // count 0 and no entries.
    SetSectionStatus(section, DataSetStatus::kOk);
}

void MessageHandler::OnProductIdentification(const J1939Message& message)
{
    ControlFunctionRecord* record = AnsweredBySource(message, RequestedItem::kProductIdentification);
    if (!record)
        return;
    ProductIdentification product = BuildPart12(EntryOf(*record)).ProductIdentification.GetOrAppend();
    // Fields 0 to 2 are code, brand and model; a missing one is written as empty text.
    const std::vector<std::u16string> fields = PrintableFields(message.Data());
    product.ProductIdentificationCode.Set(FieldOrEmpty(fields, 0));
    product.ProductIdentificationBrand.Set(FieldOrEmpty(fields, 1));
    product.ProductIdentificationModel.Set(FieldOrEmpty(fields, 2));
    SetSectionStatus(product, DataSetStatus::kOk);
}
