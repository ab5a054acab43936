// One J2534 channel of the simulated pass-thru library: raw CAN (one frame per message, identifier
// first, big-endian) or J1939 (the J1939 form [PS][PF][DP][priority][SA][DA][data]). It keeps its pass
// and block filters and a bounded receive queue that the interface fills on the bus thread and the
// caller empties with ReadMsgs; the J1939 state (configured NAME, claim progress) and the periodic
// messages are the interface's and are used with the bus's dispatch lock held.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "common/J2534.h"
#include "sim/AddressClaim.h"
#include "sim/TimerService.h"

namespace Jov::Maker::PassThru {

enum class ChannelKind {
    RawCan,
    J1939,
};

inline constexpr std::size_t kMaxFiltersPerChannel = 10;
inline constexpr std::size_t kMaxPeriodicMessagesPerChannel = 10;
inline constexpr std::size_t kMaxFilterBytes = 12;
inline constexpr std::size_t kReceiveQueueLimit = 8192;
inline constexpr std::uint32_t kMinPeriodicIntervalMs = 5;
inline constexpr std::uint32_t kMaxPeriodicIntervalMs = 65535;

// A received message, kept compact until it is read. Frames (raw CAN, single-frame J1939 messages)
// stay inline, so the bus delivers them without touching the heap; reassembled transfers live on it.
class ReceivedMessage {
public:
    static constexpr std::size_t kInlineBytes = 16;

    std::uint32_t rxStatus = 0;
    std::uint32_t timestampUs = 0;

    void Assign(const std::uint8_t* bytes, std::size_t size);
    // Room for `size` bytes, to be filled through Bytes().
    std::uint8_t* Resize(std::size_t size);
    const std::uint8_t* Data() const { return m_size <= kInlineBytes ? m_inline.data() : m_long.data(); }
    std::size_t Size() const { return m_size; }

private:
    std::size_t m_size = 0;
    std::array<std::uint8_t, kInlineBytes> m_inline{};
    std::vector<std::uint8_t> m_long;
};

class PassThruChannel {
public:
    PassThruChannel(std::uint32_t id, std::uint32_t deviceId, std::uint32_t protocolId, std::uint32_t flags);

    std::uint32_t Id() const { return m_id; }
    std::uint32_t DeviceId() const { return m_deviceId; }
    std::uint32_t ProtocolId() const { return m_protocolId; }
    ChannelKind Kind() const { return m_kind; }
    // Which identifiers a raw channel carries, by its connect flags.
    bool Carries(bool extended) const;

    std::int32_t StartFilter(std::uint32_t type, const PASSTHRU_MSG& mask, const PASSTHRU_MSG& pattern, std::uint32_t& filterId);
    std::int32_t StopFilter(std::uint32_t filterId);
    void ClearFilters();

    // Bus thread: queued when the filters pass it.
    void Receive(const ReceivedMessage& message);
    // Called (on the bus thread, outside the channel's lock) after a message was queued, so that a
    // reader elsewhere (a LAN device forwarding frames) need not poll. Set before the channel is used.
    void SetReceiveNotify(std::function<void()> notify) { m_notify = std::move(notify); }
    // Waits up to timeoutMs for `count` messages; J2534 results (0, 9, 16, 18).
    std::int32_t Read(PASSTHRU_MSG* messages, std::uint32_t& count, std::uint32_t timeoutMs);
    void ClearReceived();
    // After Close the channel receives nothing and waiting readers and claims return.
    void Close();
    bool Closed() const;

    // Address claim progress, set on the bus thread, awaited by the claiming caller.
    void SetClaimState(Sim::ClaimState state);
    // Waits until the claim is no longer contended (or the channel closes); returns the state.
    Sim::ClaimState WaitForClaimResult(std::uint32_t timeoutMs);

    // --- used with the bus's dispatch lock held ---
    std::uint64_t configuredName = 0; // SET_CONFIG_EXT; claimed with when the claim record names none
    bool claimingEnabled = false;
    std::map<std::uint32_t, std::unique_ptr<Sim::PeriodicTimer>> periodic;
    std::uint32_t nextPeriodicId = 1;

    // --- the caller challenge (used under the library's lock) ---
    std::array<std::uint8_t, CALLER_CHALLENGE_SIZE> challenge{};
    bool challengeIssued = false;

private:
    struct Filter {
        std::uint32_t type;
        std::vector<std::uint8_t> mask;
        std::vector<std::uint8_t> pattern;
    };
    bool PassesLocked(const ReceivedMessage& message) const;

    const std::uint32_t m_id;
    const std::uint32_t m_deviceId;
    const std::uint32_t m_protocolId;
    const std::uint32_t m_flags;
    const ChannelKind m_kind;
    std::function<void()> m_notify;

    mutable std::mutex m_lock; // guards everything below
    std::condition_variable m_changed;
    std::map<std::uint32_t, Filter> m_filters;
    std::uint32_t m_nextFilterId = 1;
    // The receive queue: a ring that grows up to kReceiveQueueLimit and keeps its slots for reuse.
    std::vector<ReceivedMessage> m_received;
    std::size_t m_receivedHead = 0;
    std::size_t m_receivedCount = 0;
    // Readers waiting and the smallest count one of them waits for: a frame wakes them only when it
    // completes such a count, not one by one.
    std::size_t m_waitingReaders = 0;
    std::size_t m_readerWants = 0;
    bool m_overflowed = false;
    bool m_closed = false;
    Sim::ClaimState m_claimState = Sim::ClaimState::NotStarted;
};

bool IsRawCanProtocol(std::uint32_t protocolId);
bool IsJ1939Protocol(std::uint32_t protocolId);

} // namespace Jov::Maker::PassThru
