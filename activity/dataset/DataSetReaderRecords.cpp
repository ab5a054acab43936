/*
 * Turns the reader's reply values into little-endian byte records. Node and tool-info replies
 * serialize into a fresh zero-filled vector of their kSize. List entries write through a caller's
 * LeWriter at a base offset. ReplyBuilder grows its buffer by each entry's kSize and passes the
 * old end as that base, so entries sit back to back.
 */
#include "activity/dataset/DataSetReaderRecords.h"

#include "platform/Text.h"

using Jov::Platform::LeWriter;

// ASCII letters are lowered first, so "NOTCOLLECTED" and "NotCollected" both give kNotCollected
// (2); any other text, the empty one included, gives kUnknown (0).
std::uint32_t ItemStatusCode(std::u16string_view status)
{
    const std::u16string lower = Jov::Platform::AsciiLower(status);
    if (lower == u"ok")
        return ItemStatus::kOk;
    if (lower == u"notavailable")
        return ItemStatus::kNotAvailable;
    if (lower == u"notcollected")
        return ItemStatus::kNotCollected;
    return ItemStatus::kUnknown;
}

std::vector<std::uint8_t> NodeReply::Serialize() const
{
    // Zero-filling first means a field whose source string is empty stays all zero in the record.
    std::vector<std::uint8_t> record(kSize, 0);
    LeWriter w(record);
    w.Utf16(kNodePathOffset, kNodePathUnits, nodePath);
    w.Utf16(kNodeNameOffset, kNodeNameUnits, nodeName);
    w.U32(kNodeKindOffset, nodeKind);
    w.U32(kElementChildCountOffset, elementChildCount);
    w.U32(kAttributeCountOffset, attributeCount);
    w.Utf16(kTextContentOffset, kTextContentUnits, textContent);
    return record;
}

std::vector<std::uint8_t> ToolInfoReply::Serialize() const
{
    std::vector<std::uint8_t> record(kSize, 0);
    LeWriter w(record);
    for (std::size_t i = 0; i < kFieldCount; ++i)
        w.Utf16(i * 2 * kFieldUnits, kFieldUnits, fields[i]);
    return record;
}

void NameEntry::Write(LeWriter& w, std::size_t at) const
{
    // Offsets are relative to at, the entry's start in the writer's buffer, so an entry can sit
    // anywhere in a longer record.
    w.Utf16(at + kManufacturerCodeOffset, kLongUnits, manufacturerCode);
    w.Utf16(at + kFunctionOffset, kLongUnits, function);
    w.Utf16(at + kDeviceClassOffset, kLongUnits, deviceClass);
    w.Utf16(at + kIndustryGroupOffset, kLongUnits, industryGroup);
    w.Utf16(at + kFunctionInstanceOffset, kShortUnits, functionInstance);
    w.Utf16(at + kEcuInstanceOffset, kShortUnits, ecuInstance);
    w.Utf16(at + kSelfConfigurableAddressOffset, kShortUnits, selfConfigurableAddress);
    w.Utf16(at + kDeviceClassInstanceOffset, kShortUnits, deviceClassInstance);
    w.U32(at + kSourceAddressOffset, sourceAddress);
}

void EcuIdentificationEntry::Write(LeWriter& w, std::size_t at) const
{
    w.U32(at + kSourceAddressOffset, sourceAddress);
    w.U32(at + kIdentificationStatusOffset, identificationStatus);
    w.Utf16(at + kEcuLocationOffset, kTextUnits, ecuLocation);
    w.Utf16(at + kEcuManufactureNameOffset, kTextUnits, ecuManufactureName);
    w.Utf16(at + kEcuPartNumberOffset, kTextUnits, ecuPartNumber);
    w.Utf16(at + kEcuSerialNumberOffset, kTextUnits, ecuSerialNumber);
    w.Utf16(at + kEcuTypeOffset, kTextUnits, ecuType);
    w.Utf16(at + kEcuHardwareVersionOffset, kTextUnits, ecuHardwareVersion);
    w.U32(at + kSoftwareStatusOffset, softwareStatus);
    w.Utf16(at + kSoftwareIdentificationOffset, kLongTextUnits, softwareIdentification);
    w.U32(at + kNumberOfSoftwareIdFieldsOffset, numberOfSoftwareIdFields);
    w.U32(at + kDiagnosticProtocolStatusOffset, diagnosticProtocolStatus);
    w.U32(at + kDiagnosticProtocolIdByteOffset, diagnosticProtocolIdByte);
    w.U8(at + kSupportOfIso11783Level2Offset, supportOfIso11783Level2 ? 1 : 0);
    w.U8(at + kSupportOfIso14230Offset, supportOfIso14230 ? 1 : 0);
    w.U8(at + kSupportOfIso15765Offset, supportOfIso15765 ? 1 : 0);
    w.U8(at + kSupportOfJ1939Offset, supportOfJ1939 ? 1 : 0);
    w.U32(at + kVinStatusOffset, vinStatus);
    w.Utf16(at + kVinOffset, kLongTextUnits, vin);
}

void ManufacturerEntry::Write(LeWriter& w, std::size_t at) const
{
    w.Utf16(at + kNameOffset, kTextUnits, name);
    w.U32(at + kCodeOffset, code);
    w.Utf16(at + kVinOffset, kTextUnits, vin);
    w.U32(at + kEcuCountOffset, ecuCount);
}

void EcuEntry::Write(LeWriter& w, std::size_t at) const
{
    w.Utf16(at + kPartNumberOffset, kTextUnits, partNumber);
    w.Utf16(at + kSerialNumberOffset, kTextUnits, serialNumber);
    w.Utf16(at + kEcuLocationOffset, kTextUnits, ecuLocation);
    w.Utf16(at + kEcuTypeOffset, kTextUnits, ecuType);
    w.U32(at + kControlFunctionCountOffset, controlFunctionCount);
}

void ControlFunctionEntry::Write(LeWriter& w, std::size_t at) const
{
    // The nested entries fill this entry's space: NAME from at, identification from at + 1092,
    // ending where the certificate bytes begin at at + 6756.
    name.Write(w, at + kNameOffset);
    identification.Write(w, at + kIdentificationOffset);
    w.U8(at + kYearOffset, year);
    w.U8(at + kRevisionOffset, revision);
    w.U8(at + kLaboratoryTypeOffset, laboratoryType);
    w.U8(at + kLaboratoryIdOffset, laboratoryId);
    // Flag i lands at at + 6760 + i, so the last (i = 12) is at 6772, just before the u16 at 6773;
    // the fields after it start at odd offsets.
    for (std::size_t i = 0; i < kFlagCount; ++i)
        w.U8(at + kFlagsOffset + i, flags[i] ? 1 : 0);
    w.U16(at + kReferenceNumberOffset, referenceNumber);
    w.U32(at + kTimeOffset, time);
    w.U32(at + kDateOffset, date);
    w.U8(at + kLocalMinuteOffsetOffset, localMinuteOffset);
    w.U8(at + kLocalHourOffsetOffset, localHourOffset);
}

void ReplyBuilder::AppendU32(std::uint32_t value)
{
    // Grow comes first so the four zeroed bytes exist before they are written.
    const std::size_t at = Grow(4);
    LeWriter(m_bytes).U32(at, value);
}

std::size_t ReplyBuilder::Grow(std::size_t size)
{
    // The old size is the offset of the new space: a builder holding 4 bytes that grows by
    // ControlFunctionEntry::kSize returns 4 and becomes 6789 bytes long.
    const std::size_t at = m_bytes.size();
    m_bytes.resize(at + size, 0);
    return at;
}
