// The service-level block that clients reach the device service through: the header every service,
// device and channel block starts with, the command record behind it, and the OPEN DEVICE, discovery
// and CLOSE DEVICE requests with their answers. Clients write these blocks, so every field is read on
// its own at its fixed offset; nothing a client wrote sizes a copy or is taken as text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace Jov::Platform {
class NamedEvent;
class NamedMutex;
class SharedMemory;
} // namespace Jov::Platform

namespace Jov::Service {

inline constexpr const char* kServiceMutexName = "Global\\JovDaxSE_MU_0x0001";
inline constexpr const char* kServiceRequestEventName = "Global\\JovDaxSE_EW_0x0001";
inline constexpr const char* kServiceDoneEventName = "Global\\JovDaxSE_ED_0x0001";
inline constexpr const char* kServiceCommandBlockName = "Global\\JovDaxSE_SM_0x0001";
inline constexpr std::size_t kCommandBlockSize = 4096; // service and device blocks

// SharedBlockHeader.
inline constexpr std::size_t kHeaderValidOffset = 0;
inline constexpr std::size_t kHeaderCounterOffset = 4;
inline constexpr std::size_t kHeaderOneOffset = 8;
inline constexpr std::size_t kHeaderZeroOffset = 10;
inline constexpr std::size_t kHeaderSizeOffset = 12;
inline constexpr std::size_t kSharedBlockHeaderSize = 16;

// __JOV_DAX_SM_BASE, the start of every request and answer.
inline constexpr std::size_t kCodeOffset = 16;
inline constexpr std::size_t kStateOffset = 20;
inline constexpr std::size_t kRecordOffset = kCodeOffset;

inline constexpr std::uint32_t kCodeOpenDevice = 0x00010000;
inline constexpr std::uint32_t kCodeOpenDeviceAnswer = 0x80010000;
inline constexpr std::uint32_t kCodeCloseDevice = 0x00020000;
inline constexpr std::uint32_t kCodeCloseDeviceAnswer = 0x80020000;
inline constexpr std::uint16_t kStateIgnored = 0;
inline constexpr std::uint16_t kStateReady = 1;
inline constexpr std::uint16_t kStateDiscovery = 2; // with DeviceType 0

// Status words of the service level.
inline constexpr std::uint32_t kStatusOk = 0;
inline constexpr std::uint32_t kStatusDeviceNotConnected = 8;
inline constexpr std::uint32_t kStatusExceededLimit = 12;
inline constexpr std::uint32_t kStatusInvalidDeviceId = 26;

// OPEN DEVICE request.
inline constexpr std::size_t kOpenDeviceAddressOffset = 24;
inline constexpr std::size_t kOpenDeviceSerialOffset = 28;
inline constexpr std::size_t kOpenLocalAddressOffset = 32;
inline constexpr std::size_t kOpenPortOffset = 36;
inline constexpr std::size_t kOpenPort2Offset = 38;
inline constexpr std::size_t kOpenClientProcessIdOffset = 40;
inline constexpr std::size_t kOpenDeviceTypeOffset = 44;

// OpenDeviceAnswer, offsets in the block; written over 16..1623.
inline constexpr std::size_t kAnswerStatusOffset = 24;
inline constexpr std::size_t kAnswerZeroOffset = 28;
inline constexpr std::size_t kAnswerDeviceIdOffset = 32;
inline constexpr std::size_t kAnswerUsersOffset = 36;
inline constexpr std::size_t kAnswerVersionLengthOffset = 40;
inline constexpr std::size_t kAnswerVersionOffset = 44;
inline constexpr std::size_t kAnswerMutexLengthOffset = 304;
inline constexpr std::size_t kAnswerMutexOffset = 308;
inline constexpr std::size_t kAnswerCommandEventLengthOffset = 568;
inline constexpr std::size_t kAnswerCommandEventOffset = 572;
inline constexpr std::size_t kAnswerChannelEventOffset = 832;
inline constexpr std::size_t kAnswerDoneEventLengthOffset = 1092;
inline constexpr std::size_t kAnswerDoneEventOffset = 1096;
inline constexpr std::size_t kAnswerBlockSizeOffset = 1356;
inline constexpr std::size_t kAnswerBlockLengthOffset = 1360;
inline constexpr std::size_t kAnswerBlockOffset = 1364;
inline constexpr std::size_t kAnswerTextField = 260; // zero-terminated texts
inline constexpr std::size_t kOpenDeviceAnswerEnd = 1624;
inline constexpr std::size_t kOpenDeviceAnswerSize = kOpenDeviceAnswerEnd - kRecordOffset;
static_assert(kOpenDeviceAnswerSize == 1608);
static_assert(kAnswerBlockOffset + kAnswerTextField == kOpenDeviceAnswerEnd);
static_assert(kOpenDeviceAnswerEnd <= kCommandBlockSize);

// CLOSE DEVICE request and answer (written in place).
inline constexpr std::size_t kCloseDeviceIdOffset = 24;          // answer: Status
inline constexpr std::size_t kCloseClientProcessIdOffset = 28;   // answer: 0

struct OpenDeviceRequest {
    std::uint32_t deviceAddress = 0; // network order
    std::uint32_t deviceSerial = 0;
    std::uint32_t localAddress = 0;  // network order
    std::uint16_t port = 0;          // network order
    std::uint16_t port2 = 0;
    std::uint32_t clientProcessId = 0;
    std::uint32_t deviceType = 0;
};

// What an answer to OPEN DEVICE carries besides its code; texts longer than a field are cut.
struct OpenDeviceAnswer {
    std::uint32_t status = kStatusOk;
    std::uint32_t deviceId = 0;
    std::uint32_t users = 0;
    std::string versionText;
    std::string deviceMutex;
    std::string deviceCommandEvent;
    std::string deviceChannelEvent;
    std::string deviceDoneEvent;
    std::string deviceCommandBlock;
};

struct CloseDeviceRequest {
    std::uint32_t deviceId = 0;
    std::uint32_t clientProcessId = 0;
};

// The header of a freshly made service or device block: Valid 1, Counter 0, the words 1 and 0, Size.
void WriteBlockHeader(std::span<std::uint8_t> block, std::uint32_t size);

// How often a closing block's done event is set again while its mutex is waited for.
inline constexpr std::uint32_t kClosingWakeIntervalMs = 20;

// The close of a service or device block once no thread of the service serves it any more: Valid 0,
// then the block's mutex for the service, waited for at most boundMs. A client that holds the mutex
// waits for an answer that nothing will give now; the done event, set again on every turn of the wait
// (the client may have reset it just after a set), wakes it to find Valid 0, and it lets go at once
// instead of at the end of its own time-out. True when the mutex was taken.
bool InvalidateAndTakeBlockMutex(Platform::SharedMemory& block, Platform::NamedMutex& mutex, Platform::NamedEvent& done,
                                 std::uint32_t boundMs);

std::uint32_t ReadCode(std::span<const std::uint8_t> block);
std::uint16_t ReadState(std::span<const std::uint8_t> block);
OpenDeviceRequest ReadOpenDeviceRequest(std::span<const std::uint8_t> block);
CloseDeviceRequest ReadCloseDeviceRequest(std::span<const std::uint8_t> block);

// The 1608 bytes that go over offsets 16..1623 of the block.
std::array<std::uint8_t, kOpenDeviceAnswerSize> EncodeOpenDeviceAnswer(const OpenDeviceAnswer& answer);
void WriteOpenDeviceAnswer(std::span<std::uint8_t> block, const OpenDeviceAnswer& answer);
// The same frame with the status alone; a failed OPEN whose device objects were refused carries the
// reason where a version text would stand, for the client's error text (a client that reads only the
// status is none the wiser).
void WriteDiscoveryAnswer(std::span<std::uint8_t> block, std::uint32_t status, std::string_view reason = {});
void WriteCloseDeviceAnswer(std::span<std::uint8_t> block, std::uint32_t status);

} // namespace Jov::Service
