// The numbers a network check reports: the status codes it posts into its status queue (grouped by the
// step that posts them), the answers of its actions and the record types it posts besides the status
// record. The network observer's own event codes are not here; they belong to the observer.
#pragma once

#include <cstddef>
#include <cstdint>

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
