// The reply records of the data-set reader: a wire format between the library and its host, written
// field by field at fixed offsets, little-endian. Text fields are UTF-16, zero-filled, and take at most
// as many characters as they hold (no terminator when the text fills the field). Every record and entry
// is zero-filled first, so a field whose source is absent stays zero.
//
// Each entry here is plain values; reading them out of a data set is the queries' business.
#pragma once

#include "platform/ByteOrder.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ReaderRecordType {
inline constexpr std::int32_t kNode = 1;               // action 2
inline constexpr std::int32_t kToolInfo = 2;           // action 4
inline constexpr std::int32_t kNames = 3;              // action 5
inline constexpr std::int32_t kEcuIdentification = 4;  // action 6
inline constexpr std::int32_t kTree = 6;               // action 9
inline constexpr std::int32_t kManufacturers = 8;      // action 11
inline constexpr std::int32_t kManufacturer = 9;       // action 12
inline constexpr std::int32_t kEcu = 10;               // action 13
} // namespace ReaderRecordType

// Item status of a data-set section, from its Status text compared without case.
namespace ItemStatus {
inline constexpr std::uint32_t kUnknown = 0;
inline constexpr std::uint32_t kNotAvailable = 1;
inline constexpr std::uint32_t kNotCollected = 2;
inline constexpr std::uint32_t kOk = 3;
} // namespace ItemStatus
std::uint32_t ItemStatusCode(std::u16string_view status);

// One node of the document (action 2).
struct NodeReply {
    static constexpr std::size_t kSize = 6676;
    static constexpr std::size_t kNodePathOffset = 0; // WCHAR[1024]
    static constexpr std::size_t kNodePathUnits = 1024;
    static constexpr std::size_t kNodeNameOffset = 2048; // WCHAR[260]
    static constexpr std::size_t kNodeNameUnits = 260;
    static constexpr std::size_t kNodeKindOffset = 2568;
    static constexpr std::size_t kElementChildCountOffset = 2572;
    static constexpr std::size_t kAttributeCountOffset = 2576;
    static constexpr std::size_t kTextContentOffset = 2580; // WCHAR[2048]
    static constexpr std::size_t kTextContentUnits = 2048;
    static_assert(kNodeKindOffset == kNodeNameOffset + 2 * kNodeNameUnits);
    static_assert(kTextContentOffset + 2 * kTextContentUnits == kSize);

    static constexpr std::uint32_t kKindNone = 0; // not found, or a node of another kind
    static constexpr std::uint32_t kKindElement = 1;
    static constexpr std::uint32_t kKindAttribute = 2;

    std::u16string nodePath;
    std::u16string nodeName;
    std::uint32_t nodeKind = kKindNone;
    std::uint32_t elementChildCount = 0;
    std::uint32_t attributeCount = 0;
    std::u16string textContent;

    std::vector<std::uint8_t> Serialize() const;
};

// The diagnostic tool, its interface and the computer of the check (action 4): eleven WCHAR[128] texts.
struct ToolInfoReply {
    static constexpr std::size_t kSize = 2816;
    static constexpr std::size_t kFieldUnits = 128;
    static constexpr std::size_t kFieldCount = 11;
    static_assert(kFieldCount * 2 * kFieldUnits == kSize);

    // In record order: tool manufacturer, name, serial number, version; interface manufacturer, name,
    // serial number, version; CPU architecture, CPU speed, operating system.
    std::u16string fields[kFieldCount];

    std::vector<std::uint8_t> Serialize() const;
};

// The ISO 11783 NAME of one control function as text, with its source address.
struct NameEntry {
    static constexpr std::size_t kSize = 1092;
    static constexpr std::size_t kManufacturerCodeOffset = 0; // WCHAR[128]
    static constexpr std::size_t kFunctionOffset = 256;       // WCHAR[128]
    static constexpr std::size_t kDeviceClassOffset = 512;    // WCHAR[128]
    static constexpr std::size_t kIndustryGroupOffset = 768;  // WCHAR[128]
    static constexpr std::size_t kLongUnits = 128;
    static constexpr std::size_t kFunctionInstanceOffset = 1024;       // WCHAR[8]
    static constexpr std::size_t kEcuInstanceOffset = 1040;            // WCHAR[8]
    static constexpr std::size_t kSelfConfigurableAddressOffset = 1056; // WCHAR[8]
    static constexpr std::size_t kDeviceClassInstanceOffset = 1072;    // WCHAR[8]
    static constexpr std::size_t kShortUnits = 8;
    static constexpr std::size_t kSourceAddressOffset = 1088;
    static_assert(kFunctionInstanceOffset == kIndustryGroupOffset + 2 * kLongUnits);
    static_assert(kSourceAddressOffset == kDeviceClassInstanceOffset + 2 * kShortUnits);
    static_assert(kSourceAddressOffset + 4 == kSize);

    std::u16string manufacturerCode;
    std::u16string function;
    std::u16string deviceClass;
    std::u16string industryGroup;
    std::u16string functionInstance;
    std::u16string ecuInstance;
    std::u16string selfConfigurableAddress;
    std::u16string deviceClassInstance;
    std::uint32_t sourceAddress = 0;

    void Write(Jov::Platform::LeWriter& w, std::size_t at) const;
};

// The ISO 11783-12 identification of one control function.
struct EcuIdentificationEntry {
    static constexpr std::size_t kSize = 5664;
    static constexpr std::size_t kSourceAddressOffset = 0;
    static constexpr std::size_t kIdentificationStatusOffset = 4;
    static constexpr std::size_t kEcuLocationOffset = 8; // six WCHAR[128] texts from here
    static constexpr std::size_t kEcuManufactureNameOffset = 264;
    static constexpr std::size_t kEcuPartNumberOffset = 520;
    static constexpr std::size_t kEcuSerialNumberOffset = 776;
    static constexpr std::size_t kEcuTypeOffset = 1032;
    static constexpr std::size_t kEcuHardwareVersionOffset = 1288;
    static constexpr std::size_t kTextUnits = 128;
    static constexpr std::size_t kSoftwareStatusOffset = 1544;
    static constexpr std::size_t kSoftwareIdentificationOffset = 1548; // WCHAR[1024]
    static constexpr std::size_t kLongTextUnits = 1024;
    static constexpr std::size_t kNumberOfSoftwareIdFieldsOffset = 3596;
    static constexpr std::size_t kDiagnosticProtocolStatusOffset = 3600;
    static constexpr std::size_t kDiagnosticProtocolIdByteOffset = 3604;
    static constexpr std::size_t kSupportOfIso11783Level2Offset = 3608;
    static constexpr std::size_t kSupportOfIso14230Offset = 3609;
    static constexpr std::size_t kSupportOfIso15765Offset = 3610;
    static constexpr std::size_t kSupportOfJ1939Offset = 3611;
    static constexpr std::size_t kVinStatusOffset = 3612;
    static constexpr std::size_t kVinOffset = 3616; // WCHAR[1024]
    static_assert(kSoftwareStatusOffset == kEcuHardwareVersionOffset + 2 * kTextUnits);
    static_assert(kNumberOfSoftwareIdFieldsOffset == kSoftwareIdentificationOffset + 2 * kLongTextUnits);
    static_assert(kVinOffset + 2 * kLongTextUnits == kSize);

    std::uint32_t sourceAddress = 0;
    std::uint32_t identificationStatus = 0;
    std::u16string ecuLocation;
    std::u16string ecuManufactureName;
    std::u16string ecuPartNumber;
    std::u16string ecuSerialNumber;
    std::u16string ecuType;
    std::u16string ecuHardwareVersion;
    std::uint32_t softwareStatus = 0;
    std::u16string softwareIdentification;
    std::uint32_t numberOfSoftwareIdFields = 0;
    std::uint32_t diagnosticProtocolStatus = 0;
    std::uint32_t diagnosticProtocolIdByte = 0;
    bool supportOfIso11783Level2 = false;
    bool supportOfIso14230 = false;
    bool supportOfIso15765 = false;
    bool supportOfJ1939 = false;
    std::uint32_t vinStatus = 0;
    std::u16string vin;

    void Write(Jov::Platform::LeWriter& w, std::size_t at) const;
};

// One manufacturer code met among the ECUs of the bus.
struct ManufacturerEntry {
    static constexpr std::size_t kSize = 520;
    static constexpr std::size_t kNameOffset = 0; // WCHAR[128]
    static constexpr std::size_t kCodeOffset = 256;
    static constexpr std::size_t kVinOffset = 260; // WCHAR[128]
    static constexpr std::size_t kEcuCountOffset = 516;
    static constexpr std::size_t kTextUnits = 128;
    static_assert(kVinOffset + 2 * kTextUnits == kEcuCountOffset);
    static_assert(kEcuCountOffset + 4 == kSize);

    std::u16string name;
    std::uint32_t code = 0;
    std::u16string vin;
    std::uint32_t ecuCount = 0;

    void Write(Jov::Platform::LeWriter& w, std::size_t at) const;
};

// One ECU element.
struct EcuEntry {
    static constexpr std::size_t kSize = 1028;
    static constexpr std::size_t kPartNumberOffset = 0; // four WCHAR[128] texts
    static constexpr std::size_t kSerialNumberOffset = 256;
    static constexpr std::size_t kEcuLocationOffset = 512;
    static constexpr std::size_t kEcuTypeOffset = 768;
    static constexpr std::size_t kTextUnits = 128;
    static constexpr std::size_t kControlFunctionCountOffset = 1024;
    static_assert(kControlFunctionCountOffset == kEcuTypeOffset + 2 * kTextUnits);
    static_assert(kControlFunctionCountOffset + 4 == kSize);

    std::u16string partNumber;
    std::u16string serialNumber;
    std::u16string ecuLocation;
    std::u16string ecuType;
    std::uint32_t controlFunctionCount = 0;

    void Write(Jov::Platform::LeWriter& w, std::size_t at) const;
};

// One control function of an ECU: NAME, identification, compliance certificate and time. The size is
// odd; entries follow each other without gaps.
struct ControlFunctionEntry {
    static constexpr std::size_t kSize = 6785;
    static constexpr std::size_t kNameOffset = 0;
    static constexpr std::size_t kIdentificationOffset = 1092;
    static constexpr std::size_t kYearOffset = 6756;
    static constexpr std::size_t kRevisionOffset = 6757;
    static constexpr std::size_t kLaboratoryTypeOffset = 6758;
    static constexpr std::size_t kLaboratoryIdOffset = 6759;
    // Flags, u8 0/1 each, from kFlagsOffset in this order.
    static constexpr std::size_t kFlagsOffset = 6760;
    static constexpr std::size_t kFlagCount = 13;
    static constexpr std::size_t kReferenceNumberOffset = 6773; // u16
    static constexpr std::size_t kTimeOffset = 6775;            // u32
    static constexpr std::size_t kDateOffset = 6779;            // u32
    static constexpr std::size_t kLocalMinuteOffsetOffset = 6783;
    static constexpr std::size_t kLocalHourOffsetOffset = 6784;
    static_assert(kIdentificationOffset == kNameOffset + NameEntry::kSize);
    static_assert(kYearOffset == kIdentificationOffset + EcuIdentificationEntry::kSize);
    static_assert(kReferenceNumberOffset == kFlagsOffset + kFlagCount);
    static_assert(kLocalHourOffsetOffset + 1 == kSize);

    // Flag order: vtWorkingSetMember, vtWorkingSetMaster, virtualTerminal, merta3ECU, tECUClass1,
    // tECUClass2, tECUClass3, minimumECU, gpsReceiver, fileServer, tcWorkingSetMember,
    // tcWorkingSetMaster, taskController.
    NameEntry name;
    EcuIdentificationEntry identification;
    std::uint8_t year = 0;
    std::uint8_t revision = 0;
    std::uint8_t laboratoryType = 0;
    std::uint8_t laboratoryId = 0;
    bool flags[kFlagCount] = {};
    std::uint16_t referenceNumber = 0;
    std::uint32_t time = 0;
    std::uint32_t date = 0;
    std::uint8_t localMinuteOffset = 0;
    std::uint8_t localHourOffset = 0;

    void Write(Jov::Platform::LeWriter& w, std::size_t at) const;
};

// A record being built of entries one after another; grows as entries are appended.
class ReplyBuilder {
public:
    std::size_t Size() const { return m_bytes.size(); }
    void AppendU32(std::uint32_t value);
    template <class Entry>
    void Append(const Entry& entry)
    {
        const std::size_t at = Grow(Entry::kSize);
        Jov::Platform::LeWriter w(m_bytes);
        entry.Write(w, at);
    }
    const std::vector<std::uint8_t>& Bytes() const { return m_bytes; }

private:
    std::size_t Grow(std::size_t size);
    std::vector<std::uint8_t> m_bytes;
};
