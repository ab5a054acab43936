// The numbers a network check reports: the status codes it posts into its status queue (grouped by the
// step that posts them), the answers of its actions and the record types it posts besides the status
// record. The network observer's own event codes are not here; they belong to the observer.
//
// Each group of codes ends in a table of code, name and meaning: what a host shows a reader of the
// check's output, kept beside the numbers so that a new code gets its text in the same place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// A code with its name (as written here) and its meaning for a reader of a check's output.
struct CodeText {
    std::int32_t code;
    const char* name;
    const char* meaning;
};

// The entry of a code in a table; nullptr when the table has none.
constexpr const CodeText* FindCodeText(std::span<const CodeText> table, std::int32_t code)
{
    for (const CodeText& entry : table)
        if (entry.code == code)
            return &entry;
    return nullptr;
}

// Every code of a table once.
constexpr bool CodesAreUnique(std::span<const CodeText> table)
{
    for (std::size_t i = 0; i < table.size(); ++i)
        for (std::size_t j = i + 1; j < table.size(); ++j)
            if (table[i].code == table[j].code)
                return false;
    return true;
}

// A table row from a named constant: the name is the constant's own.
#define JOV_CODE_TEXT(constant, meaning) CodeText{constant, #constant, meaning}

namespace NetworkCheckStatus {

// The run ended early: stop flag during the boot-up phase, or the own address could not be claimed.
inline constexpr std::int32_t kRunEndedEarly = 1;
// Boot-up phase: the request queue's last send found the device not connected.
inline constexpr std::int32_t kDeviceNotConnected = 2;

// Preparation.
inline constexpr std::int32_t kPreparationBegins = 16;
inline constexpr std::int32_t kDocumentCreated = 17;
inline constexpr std::int32_t kOpeningInterface = 18;
inline constexpr std::int32_t kOpeningInterfaceFailed = 30;

// Address claim (20, 26 and 28 are the request queue's own answers, posted as they come).
inline constexpr std::int32_t kAddressClaimBegins = 19;
inline constexpr std::int32_t kAddressClaimed = 20;
inline constexpr std::int32_t kAddressClaimFailed = 26;
inline constexpr std::int32_t kAddressClaimNoChannel = 28;

// Tool and interface information.
inline constexpr std::int32_t kInterfaceInformationRead = 32;
inline constexpr std::int32_t kDiagnosticInterfaceWritten = 33;
inline constexpr std::int32_t kDiagnosticToolWritten = 34;
inline constexpr std::int32_t kCommentsWritten = 35;

// Receive filter.
inline constexpr std::int32_t kSettingReceiveFilter = 48;
inline constexpr std::int32_t kReceiveFilterFailed = 63;

// Boot-up phase.
inline constexpr std::int32_t kBootupBegins = 80;
inline constexpr std::int32_t kBootupEnded = 82;
inline constexpr std::int32_t kVtParsingObjectPool = 83;
inline constexpr std::int32_t kVtExecutingCommand = 85;
inline constexpr std::int32_t kVtExecutingLoadVersion = 86;
inline constexpr std::int32_t kVtSavingToMemory = 87;
inline constexpr std::int32_t kVtBusyOtherwise = 88;
inline constexpr std::int32_t kBootupNoActivity = 94;
inline constexpr std::int32_t kBootupTimeBasePassed = 95;

// Address-claim and request phase.
inline constexpr std::int32_t kRequestPhaseBegins = 96;
inline constexpr std::int32_t kRequestsStopped = 98;
inline constexpr std::int32_t kRequestsAllAnswered = 99;
inline constexpr std::int32_t kRequestsSomeOpen = 101;
inline constexpr std::int32_t kAddressClaimWaitBegins = 102;

// Observation.
inline constexpr std::int32_t kObservationProgress = 106;
inline constexpr std::int32_t kObservationStopped = 107;

// Stop sequence and finishing.
inline constexpr std::int32_t kSavingFailed = 127;
inline constexpr std::int32_t kFinishingBegins = 256;
inline constexpr std::int32_t kFinishingEnded = 257;
inline constexpr std::int32_t kStopSequenceBegins = 288;
inline constexpr std::int32_t kRequestQueueStopped = 289;

// Action 8.
inline constexpr std::int32_t kBootupEndedByAction = 624;

inline constexpr CodeText kTexts[] = {
    JOV_CODE_TEXT(kRunEndedEarly, "check ended early"),
    JOV_CODE_TEXT(kDeviceNotConnected, "interface device not connected"),
    JOV_CODE_TEXT(kPreparationBegins, "preparation begins"),
    JOV_CODE_TEXT(kDocumentCreated, "data set created"),
    JOV_CODE_TEXT(kOpeningInterface, "opening the CAN interface"),
    JOV_CODE_TEXT(kOpeningInterfaceFailed, "opening the CAN interface failed"),
    JOV_CODE_TEXT(kAddressClaimBegins, "address claim begins"),
    JOV_CODE_TEXT(kAddressClaimed, "own address claimed and announced"),
    JOV_CODE_TEXT(kAddressClaimFailed, "own address claim failed"),
    JOV_CODE_TEXT(kAddressClaimNoChannel, "no channel for the address claim"),
    JOV_CODE_TEXT(kInterfaceInformationRead, "interface versions and serial number read"),
    JOV_CODE_TEXT(kDiagnosticInterfaceWritten, "diagnostic interface written"),
    JOV_CODE_TEXT(kDiagnosticToolWritten, "diagnostic tool written"),
    JOV_CODE_TEXT(kCommentsWritten, "data-set comments written"),
    JOV_CODE_TEXT(kSettingReceiveFilter, "setting the receive filter"),
    JOV_CODE_TEXT(kReceiveFilterFailed, "setting the receive filter failed"),
    JOV_CODE_TEXT(kBootupBegins, "boot-up phase begins"),
    JOV_CODE_TEXT(kBootupEnded, "boot-up phase ended"),
    JOV_CODE_TEXT(kVtParsingObjectPool, "virtual terminal busy parsing an object pool"),
    JOV_CODE_TEXT(kVtExecutingCommand, "virtual terminal executing a command or macro"),
    JOV_CODE_TEXT(kVtExecutingLoadVersion, "virtual terminal executing Load Version"),
    JOV_CODE_TEXT(kVtSavingToMemory, "virtual terminal saving to non-volatile memory"),
    JOV_CODE_TEXT(kVtBusyOtherwise, "virtual terminal busy"),
    JOV_CODE_TEXT(kBootupNoActivity, "boot-up ended: no activity within the time-out"),
    JOV_CODE_TEXT(kBootupTimeBasePassed, "boot-up ended: time base passed"),
    JOV_CODE_TEXT(kRequestPhaseBegins, "address claim and requests begin"),
    JOV_CODE_TEXT(kRequestsStopped, "requests ended by a stop"),
    JOV_CODE_TEXT(kRequestsAllAnswered, "all requests answered"),
    JOV_CODE_TEXT(kRequestsSomeOpen, "all requests sent, some not answered"),
    JOV_CODE_TEXT(kAddressClaimWaitBegins, "waiting for address claims"),
    JOV_CODE_TEXT(kObservationProgress, "observing the bus"),
    JOV_CODE_TEXT(kObservationStopped, "observation ended by a stop"),
    JOV_CODE_TEXT(kSavingFailed, "saving the data set into the archive failed"),
    JOV_CODE_TEXT(kFinishingBegins, "finishing begins"),
    JOV_CODE_TEXT(kFinishingEnded, "finishing ended"),
    JOV_CODE_TEXT(kStopSequenceBegins, "stopping"),
    JOV_CODE_TEXT(kRequestQueueStopped, "request queue stopped"),
    JOV_CODE_TEXT(kBootupEndedByAction, "boot-up ended by the user"),
};
static_assert(CodesAreUnique(kTexts));

} // namespace NetworkCheckStatus

// What the actions of the network check answer.
namespace NetworkCheckAnswer {

inline constexpr std::int32_t kOk = 0;
inline constexpr std::int32_t kNullParameter = 3;
inline constexpr std::int32_t kUnknownAction = 6;
inline constexpr std::int32_t kWrongBlockSize = 12;
inline constexpr std::int32_t kLibraryLoadFailed = 129;
inline constexpr std::int32_t kPreparationFailed = 131;
inline constexpr std::int32_t kReceiveFilterFailed = 155;
inline constexpr std::int32_t kDeviceConnectFailed = 158;
inline constexpr std::int32_t kAlreadyFinished = 260;

// Exceptions caught at the action entry.
inline constexpr std::int32_t kXmlException = 192;      // binding's CXmlException
inline constexpr std::int32_t kXercesXmlException = 193; // xercesc::XMLException
inline constexpr std::int32_t kXercesDomException = 194; // xercesc::DOMException
inline constexpr std::int32_t kBindingException = 195;   // any other exception of the binding
inline constexpr std::int32_t kBindingError = 196;       // binding's Error
inline constexpr std::int32_t kStandardException = 197;
inline constexpr std::int32_t kUnknownException = 198;

// The exception codes also arrive as status codes, from the observer's callbacks.
inline constexpr CodeText kTexts[] = {
    JOV_CODE_TEXT(kNullParameter, "no parameter block"),
    JOV_CODE_TEXT(kUnknownAction, "unknown action"),
    JOV_CODE_TEXT(kWrongBlockSize, "parameter block of the wrong size"),
    JOV_CODE_TEXT(kLibraryLoadFailed, "the J2534 library could not be loaded"),
    JOV_CODE_TEXT(kPreparationFailed, "preparation failed: the CAN interface could not be opened"),
    JOV_CODE_TEXT(kReceiveFilterFailed, "setting the receive filter failed"),
    JOV_CODE_TEXT(kDeviceConnectFailed, "the interface device could not be connected"),
    JOV_CODE_TEXT(kAlreadyFinished, "the check had already finished"),
    JOV_CODE_TEXT(kXmlException, "exception in the check: XML binding"),
    JOV_CODE_TEXT(kXercesXmlException, "exception in the check: XML parser"),
    JOV_CODE_TEXT(kXercesDomException, "exception in the check: XML document"),
    JOV_CODE_TEXT(kBindingException, "exception in the check: data-set binding"),
    JOV_CODE_TEXT(kBindingError, "error in the check: data-set binding"),
    JOV_CODE_TEXT(kStandardException, "exception in the check"),
    JOV_CODE_TEXT(kUnknownException, "unknown exception in the check"),
};
static_assert(CodesAreUnique(kTexts));

} // namespace NetworkCheckAnswer

// Records the network check posts besides the status record.
namespace NetworkCheckRecord {

// Type 5: u16 major, minor, build, revision of the library's file version, then one byte 0.
inline constexpr std::int32_t kTypeVersion = 5;
inline constexpr std::size_t kVersionMajorOffset = 0;
inline constexpr std::size_t kVersionMinorOffset = 2;
inline constexpr std::size_t kVersionBuildOffset = 4;
inline constexpr std::size_t kVersionRevisionOffset = 6;
inline constexpr std::size_t kVersionEndOffset = 8;
inline constexpr std::size_t kVersionSize = 9;
static_assert(kVersionEndOffset + 1 == kVersionSize);

// Type 7: the result archive's path, UTF-16 in a zero-filled field of 520 bytes (cut when longer).
inline constexpr std::int32_t kTypeResultPath = 7;
inline constexpr std::size_t kResultPathUnits = 260;
inline constexpr std::size_t kResultPathSize = 520;
static_assert(2 * kResultPathUnits == kResultPathSize);

} // namespace NetworkCheckRecord
