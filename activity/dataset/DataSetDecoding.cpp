/*
 * Turns received ISO 11783 messages into data set elements. Tractor facilities are read bit by bit
 * through a table of member pointers into TractorFacilities. The compliance certificate is
 * unpacked from two little-endian 32-bit words, and functionalities are parsed from a byte stream
 * by a small state machine. Texts are made printable for the document. Elements written from a
 * message are marked OK, while SetComplianceFlag only changes a default certificate that the tool
 * generated.
 */
#include "activity/dataset/DataSetDecoding.h"

#include "activity/dataset/MessageHandler.h"
#include "activity/dataset/SectionStatus.h"
#include "activity/dataset/DataSetFilling.h"
#include "activity/frame/Helpers.h"

#include <string_view>

using namespace ISO11783_DataSet;

namespace {

// One facility: the attribute it sets and where its flag sits in the message, with the byte index
// counted from 0 and bit 0 as the lowest bit.
struct FacilityBit {
    BooleanAttribute TractorFacilities::*attribute;
    std::uint8_t byte;
    std::uint8_t bit;
};

// ISO 11783-9 facilities, in the order of the message.
const FacilityBit kFacilityBits[] = {
    {&TractorFacilities::SpeedInformationEngineSpeed, 0, 0},
    {&TractorFacilities::SpeedInformationPowerManagementGroundBasedSpeed, 0, 1},
    {&TractorFacilities::SpeedInformationWheelBasedSpeed, 0, 2},
    {&TractorFacilities::PowerManagementMaintainPower, 0, 3},
    {&TractorFacilities::PowerManagementMaximumTimeTractorPower, 0, 4},
    {&TractorFacilities::PowerManagementKeySwitch, 0, 5},
    {&TractorFacilities::LanguageCommandStorageInTractorECU, 1, 2},
    {&TractorFacilities::LightingMin, 1, 3},
    {&TractorFacilities::PTOInformationRearShaftEngagement, 1, 4},
    {&TractorFacilities::PTOInformationRearShaftSpeed, 1, 5},
    {&TractorFacilities::HitchInformationRearInWork, 1, 6},
    {&TractorFacilities::HitchInformationRearPosition, 1, 7},
    {&TractorFacilities::EstimatedMeasuredAuxValveStatus, 2, 0},
    {&TractorFacilities::LightingFull, 2, 1},
    {&TractorFacilities::AdditionalHitchParamsRearDraft, 2, 2},
    {&TractorFacilities::SpeedAndDistanceWheelBasedDirection, 2, 3},
    {&TractorFacilities::SpeedAndDistanceWheelBasedDistance, 2, 4},
    {&TractorFacilities::SpeedAndDistanceGroundBaseDirection, 2, 5},
    {&TractorFacilities::SpeedAndDistanceGroundBaseDistance, 2, 6},
    {&TractorFacilities::TimeDate, 2, 7},
    {&TractorFacilities::LimitRequestStatusReporting, 3, 3},
    {&TractorFacilities::AuxiliaryValveCommands, 3, 4},
    {&TractorFacilities::PTOCommandsRearPTOEngagementCommand, 3, 5},
    {&TractorFacilities::PTOCommandsRearPTOSpeedCommand, 3, 6},
    {&TractorFacilities::HitchCommandsRearHitchPosition, 3, 7},
    {&TractorFacilities::DirectionCtrl, 4, 0},
    {&TractorFacilities::SelectedSpeedCtrl, 4, 1},
    {&TractorFacilities::SelectedSpeed, 4, 2},
    {&TractorFacilities::NaviSysPseudoRangeNoiseStat, 4, 5},
    {&TractorFacilities::NaviSysPosData, 4, 6},
    {&TractorFacilities::NaviSysHiOutPosition, 4, 7},
    {&TractorFacilities::PTOCommandsFrontPTOEngagementCommand, 5, 0},
    {&TractorFacilities::PTOCommandsFrontPTOSpeedCommand, 5, 1},
    {&TractorFacilities::HitchCommandsFrontHitchPosition, 5, 2},
    {&TractorFacilities::AdditionalHitchParamsFrontDraft, 5, 3},
    {&TractorFacilities::PTOInformationFrontShaftEngagement, 5, 4},
    {&TractorFacilities::PTOInformationFrontShaftSpeed, 5, 5},
    {&TractorFacilities::HitchInformationFrontInWork, 5, 6},
    {&TractorFacilities::HitchInformationFrontPosition, 5, 7},
};

// Little-endian: the bytes 0x01, 0x02, 0x03, 0x04, starting at first, give 0x04030201.
std::uint32_t Word(const J1939Message& message, std::size_t first)
{
    std::uint32_t word = 0;
    for (std::size_t i = 0; i < 4; ++i)
        word |= std::uint32_t{DataByte(message, first + i)} << (8 * i);
    return word;
}

bool Bit(std::uint32_t word, unsigned bit) { return ((word >> bit) & 1u) != 0; }

// A view over the same bytes, not a copy, so it is valid only while the caller's span is.
std::string_view AsText(std::span<const std::uint8_t> bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

} // namespace

void SetComplianceFlag(ControlFunctionData entry, BooleanAttribute IsoBusComplianceCertification::*flag)
{
    ISO11783Part7Data part7 = GetPart7Section(entry);
    if (!part7.ComplianceCertification.Exists())
        return;
    IsoBusComplianceCertification certificate = part7.ComplianceCertification.At(0);
    // A received certificate is left as the control function sent it, and only a default
    // certificate takes the flag. Nothing happens when part 7 has no certificate.
    if (IsGeneratedCertificate(certificate))
        (certificate.*flag).Set(true);
}

void WriteTractorFacilities(TractorFacilities element, const J1939Message& message)
{
    // Every attribute in the table is set, false included. Bits not listed are not read, apart
    // from the top two bits of byte 0. Example: a first byte of 0xC5 sets the first and third
    // facilities and tractor class 3.
    for (const FacilityBit& f : kFacilityBits)
        (element.*f.attribute).Set(Bit(DataByte(message, f.byte), f.bit));
    element.tractorClass.Set(DataByte(message, 0) >> 6);
    SetSectionStatus(element, DataSetStatus::kOk);
}

void WriteComplianceCertification(IsoBusComplianceCertification element, const J1939Message& message)
{
    // From now on the element holds what the control function sent.
    if (element.ToolComment.Exists())
        element.ToolComment.Remove();

    const std::uint32_t a = Word(message, 0);
    const std::uint32_t b = Word(message, 4);
    // Word a holds the year in bits 0-5, the revision in bits 6-8, the laboratory type in bits
    // 9-11, the laboratory id in bits 13-23 and the flags in bits 24-31. Of word b, only the upper
    // half (the reference number) and bits 3-7 are used. Example: a = 0x00002A4B gives year 11,
    // revision 1, laboratory type 5, laboratory id 1 and no flags.
    const std::int32_t year = static_cast<std::int32_t>(a & 0x3F);
    const std::int32_t revision = static_cast<std::int32_t>((a >> 6) & 0x7);
    const std::uint32_t laboratoryType = (a >> 9) & 0x7;
    const std::uint32_t laboratoryId = (a >> 13) & 0x7FF;
    const std::uint64_t referenceNumber = b >> 16;
    struct Flag {
        BooleanAttribute IsoBusComplianceCertification::*attribute;
        bool value;
    };
    const Flag flags[] = {
        {&IsoBusComplianceCertification::minimumECU, Bit(a, 31)},
        {&IsoBusComplianceCertification::tECUClass1, Bit(a, 30)},
        {&IsoBusComplianceCertification::tECUClass2, Bit(a, 29)},
        {&IsoBusComplianceCertification::tECUClass3, Bit(a, 28)},
        {&IsoBusComplianceCertification::merta3ECU, Bit(a, 27)},
        {&IsoBusComplianceCertification::virtualTerminal, Bit(a, 26)},
        {&IsoBusComplianceCertification::vtWorkingSetMaster, Bit(a, 25)},
        {&IsoBusComplianceCertification::vtWorkingSetMember, Bit(a, 24)},
        {&IsoBusComplianceCertification::gpsReceiver, Bit(b, 3)},
        {&IsoBusComplianceCertification::fileServer, Bit(b, 4)},
        {&IsoBusComplianceCertification::tcWorkingSetMember, Bit(b, 5)},
        {&IsoBusComplianceCertification::tcWorkingSetMaster, Bit(b, 6)},
        {&IsoBusComplianceCertification::taskController, Bit(b, 7)},
    };
    element.year.Set(year);
    element.revision.Set(revision);
    element.laboratoryType.Set(laboratoryType);
    element.laboratoryId.Set(laboratoryId);
    element.referenceNumber.Set(referenceNumber);
    bool anyFlag = false;
    // onlyTerminal stays true only when virtualTerminal is set and every other flag is clear.
    bool onlyTerminal = true;
    for (const Flag& f : flags) {
        (element.*f.attribute).Set(f.value);
        anyFlag = anyFlag || f.value;
        const bool isTerminal = f.attribute == &IsoBusComplianceCertification::virtualTerminal;
        onlyTerminal = onlyTerminal && f.value == isTerminal;
    }

    // Two certificates known to be sent with wrong laboratory and reference numbers.
    if (laboratoryId == 33 && laboratoryType == 7 && referenceNumber == 0xFFFF && revision == 7 && year == 9 && !anyFlag) {
        element.laboratoryId.Set(2047);
        element.referenceNumber.Set(19);
        element.revision.Set(4);
        element.year.Set(11);
    } else if (laboratoryId == 251 && laboratoryType == 1 && referenceNumber == 4 && revision == 0 && year == 11 &&
               onlyTerminal) {
        element.laboratoryId.Set(2047);
        element.referenceNumber.Set(7);
    }
    SetSectionStatus(element, DataSetStatus::kOk);
}

std::vector<Functionality> ParseFunctionalities(std::span<const std::uint8_t> data)
{
    enum class Expect { Functionality, Generation, OptionCount, Option };
    std::vector<Functionality> entries;
    Functionality current;
    Expect expect = Expect::Functionality;
    // Only the announced entries: a message shorter than its frame is padded with 0xFF, which would
    // otherwise read as further entries.
    const std::size_t announced = data.size() > 1 ? data[1] : 0;
    // Example: the bytes {x, 2, 1, 1, 0, 5, 2, 2, 0x0A, 0x0B} give two entries: functionality 1,
    // generation 1 with no options, then functionality 5, generation 2 with options 0x0A and 0x0B.
    for (std::size_t i = 2; i < data.size() && entries.size() < announced; ++i) {
        const std::uint8_t byte = data[i];
        switch (expect) {
        case Expect::Functionality:
            // current is reset at each new functionality, so options never carry over from the
            // previous entry.
            current = Functionality{};
            current.functionality = byte;
            expect = Expect::Generation;
            break;
        case Expect::Generation:
            current.generation = byte;
            expect = Expect::OptionCount;
            break;
        case Expect::OptionCount:
            current.optionCount = byte;
            if (byte == 0) {
                entries.push_back(current);
                expect = Expect::Functionality;
            } else {
                expect = Expect::Option;
            }
            break;
        case Expect::Option:
            current.options.push_back(byte);
            if (current.options.size() == current.optionCount) {
                entries.push_back(current);
                expect = Expect::Functionality;
            }
            break;
        }
    }
    // Data that ends inside an entry still yields that entry, with the options read so far, so its
    // optionCount can exceed the number of options kept.
    if (expect != Expect::Functionality)
        entries.push_back(current);
    return entries;
}

std::u16string PrintableText(std::span<const std::uint8_t> bytes)
{
    return ToWideString(ToPrintableText(AsText(bytes)));
}

std::vector<std::u16string> PrintableFields(std::span<const std::uint8_t> bytes)
{
    std::vector<std::u16string> fields;
    // The text is split before it is cleaned, so the '*' boundaries are decided on the raw bytes.
    for (const std::string& part : SplitText(AsText(bytes), '*'))
        fields.push_back(ToWideString(ToPrintableText(part)));
    return fields;
}
