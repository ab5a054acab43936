// The client side of the device service's service level: the four service objects opened by name and
// the OPEN DEVICE, discovery and CLOSE DEVICE requests, in the order the service relies on (take
// ServiceMutex, write the request, set the request event, wait for the done event, read the answer,
// release). Every wait is bounded, and a block that the service has invalidated (Valid 0) or a Status
// 8 ends a request as "device not connected". The byte layout is written here on its own, apart from
// the service's, so a fault on one side is not hidden by the same fault on the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/NamedEvent.h"
#include "platform/NamedMutex.h"
#include "platform/SharedMemory.h"

namespace Jov::Maker::PassThru {

inline constexpr std::uint32_t kDaxWaitMs = 5000;

namespace Dax {
inline constexpr std::size_t kBlockSize = 4096;
inline constexpr std::size_t kValid = 0;
inline constexpr std::size_t kCode = 16;
inline constexpr std::size_t kState = 20;
inline constexpr std::size_t kStatus = 24;
inline constexpr std::uint32_t kOpenDevice = 0x00010000;
inline constexpr std::uint32_t kCloseDevice = 0x00020000;
inline constexpr std::size_t kOpenAnswerBytes = 1608; // at offset 16
inline constexpr std::size_t kCloseAnswerBytes = 16;  // at offset 16
inline constexpr std::uint32_t kStatusDeviceNotConnected = 8;
} // namespace Dax

enum class DaxResult {
    Answered,
    NoService,   // the service objects do not exist
    Busy,        // ServiceMutex not had within the bound
    NoAnswer,    // the done event not set within the bound
    ServiceGone, // Valid 0 in the block
};

struct DaxOpenRequest {
    std::uint16_t state = 1; // 2 with deviceType 0: discovery
    std::uint32_t deviceAddress = 0; // network order
    std::uint32_t deviceSerial = 0;
    std::uint32_t localAddress = 0;  // network order
    std::uint16_t port = 0;          // network order
    std::uint16_t port2 = 0;
    std::uint32_t clientProcessId = 0;
    std::uint32_t deviceType = 0;
};

struct DaxOpenAnswer {
    std::uint32_t code = 0;
    std::uint16_t state = 0;
    std::uint32_t status = 0;
    std::uint32_t deviceId = 0;
    std::uint32_t users = 0;
    std::string versionText;
    std::string deviceMutex;
    std::string deviceCommandEvent;
    std::string deviceChannelEvent;
    std::string deviceDoneEvent;
    std::uint32_t commandBlockSize = 0;
    std::string deviceCommandBlock;
};

// The five objects of an opened device.
struct DaxDeviceObjects {
    std::unique_ptr<Platform::NamedMutex> deviceMutex;
    std::unique_ptr<Platform::NamedEvent> commandEvent;
    std::unique_ptr<Platform::NamedEvent> channelEvent;
    std::unique_ptr<Platform::NamedEvent> doneEvent;
    std::unique_ptr<Platform::SharedMemory> commandBlock;
};

// The 48 request bytes of OPEN DEVICE (offsets 0..47 of the block; the header part is left zero).
std::vector<std::uint8_t> EncodeOpenRequest(const DaxOpenRequest& request);
// Reads an answer from the 1608 bytes at offset 16; texts are cut at their field and their zero.
DaxOpenAnswer DecodeOpenAnswer(std::span<const std::uint8_t> answer);
// Opens the five objects named in the answer; false (nothing kept) when one is missing.
bool OpenDeviceObjects(const DaxOpenAnswer& answer, DaxDeviceObjects& objects);

class CDaxServiceClient {
public:
    // Whether the service's block exists in this namespace.
    static bool ServiceRuns();

    // Opens the four service objects.
    DaxResult Attach();
    // After a failed Attach: one line naming the service object that was refused (another user's, or no
    // block at all) and whose it is; empty when the service simply does not run.
    const std::string& Refusal() const { return m_refusal; }

    DaxResult OpenDevice(const DaxOpenRequest& request, DaxOpenAnswer& answer, std::uint32_t waitMs = kDaxWaitMs);
    DaxResult Discover(std::uint16_t port, std::uint32_t& status, std::uint32_t waitMs = kDaxWaitMs);
    DaxResult CloseDevice(std::uint32_t deviceId, std::uint32_t clientProcessId, std::uint32_t& status,
                          std::uint32_t waitMs = kDaxWaitMs);

    // One request as it stands: `request` is written from offset 0 over the block's request part
    // (the first 16 bytes, the header, are never written); on an answer, `answerBytes` bytes from
    // offset 16 are read into *answer.
    DaxResult Exchange(std::span<const std::uint8_t> request, std::size_t answerBytes, std::vector<std::uint8_t>* answer,
                       std::uint32_t waitMs = kDaxWaitMs);

    // ServiceMutex alone, for a caller that must keep other clients out for a while.
    bool LockService(std::uint32_t waitMs);
    void UnlockService();
    // The Valid word of the block as this client sees it.
    std::uint32_t BlockValid() const;

private:
    std::string m_refusal;
    std::unique_ptr<Platform::NamedMutex> m_mutex;
    std::unique_ptr<Platform::NamedEvent> m_request;
    std::unique_ptr<Platform::NamedEvent> m_done;
    std::unique_ptr<Platform::SharedMemory> m_block;
};

} // namespace Jov::Maker::PassThru
