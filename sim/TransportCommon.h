// What the ISO 11783-3 transport protocol (TP) and extended transport protocol (ETP) share: the abort
// reasons, the timers by their names in the standard, and the hooks through which a control function
// decides on a transfer offered to it and learns how its own transfers ended.
#pragma once

#include <cstdint>
#include <functional>

namespace Jov::Sim {

inline constexpr std::uint32_t kBytesPerPacket = 7;
inline constexpr std::uint32_t kTpMinSize = 9;
inline constexpr std::uint32_t kTpMaxSize = 1785;            // 255 packets of 7 bytes
inline constexpr std::uint32_t kEtpMaxSize = 117440505;      // 16777215 packets of 7 bytes
inline constexpr std::uint8_t kMaxPacketsPerClearToSend = 255;
inline constexpr std::uint8_t kNoPacketLimit = 0xFF;         // RTS: the sender accepts any CTS window

// Time-outs and intervals of the transport protocols (milliseconds).
inline constexpr std::uint64_t kTrMs = 200;   // response time
inline constexpr std::uint64_t kThMs = 500;   // a receiver holding the connection repeats CTS(0) within this
inline constexpr std::uint64_t kT1Ms = 750;   // receiver: longest gap between data packets
inline constexpr std::uint64_t kT2Ms = 1250;  // receiver: from CTS to the first data packet (or DPO)
inline constexpr std::uint64_t kT3Ms = 1250;  // sender: from the last packet of a window (or RTS) to CTS or EoMA
inline constexpr std::uint64_t kT4Ms = 1050;  // sender: from CTS(0) to the next CTS
inline constexpr std::uint64_t kBamPacketIntervalMs = 50; // 50 to 200 ms between BAM packets

enum class AbortReason : std::uint8_t {
    AlreadyInSession = 1,
    SystemResourcesNeeded = 2,
    Timeout = 3,
    ClearToSendDuringTransfer = 4,
    MaxRetransmitRequestsReached = 5,
    UnexpectedDataTransferPacket = 6,
    BadSequenceNumber = 7,
    DuplicateSequenceNumber = 8,
    UnexpectedDataPacketOffset = 9,          // ETP: DPO when none was expected
    UnexpectedDataPacketOffsetPgn = 10,      // ETP: DPO names another PGN
    DataPacketOffsetExceedsClearToSend = 11, // ETP: DPO announces more packets than CTS allowed
    BadDataPacketOffset = 12,                // ETP: DPO offset is not the one CTS asked for
    UnexpectedClearToSendPgn = 14,           // ETP: CTS names another PGN
    ClearToSendExceedsMessage = 15,          // ETP: CTS asks for packets beyond the message
    AnyOtherReason = 250,
};

enum class TransferResult {
    Completed,
    AbortedByPeer,
    TimedOut,   // we aborted: the peer went quiet
    Refused,    // we aborted: the peer broke the protocol
    SendFailed, // a frame could not be sent
    AddressLost, // our address went to another control function: the transfer ended without a word
};

struct TransferOutcome {
    TransferResult result = TransferResult::Completed;
    AbortReason reason = AbortReason::AnyOtherReason;
};

// A transfer offered to a local control function (RTS of TP or ETP).
struct TransferOffer {
    std::uint32_t pgn = 0;
    std::uint32_t size = 0;
    std::uint8_t source = 0;
    std::uint8_t destination = 0;
    bool extended = false;
};

struct TransferDecision {
    bool accept = true;
    AbortReason reason = AbortReason::SystemResourcesNeeded;
    std::uint32_t abortAfterBytes = 0; // accept, then abort once this many bytes have arrived (0: never)
};

// Deliberate protocol faults of one control function's transfers of one parameter group (by default
// the object pool upload, ECU to VT), so that checks of a peer's transfers have something to find. The
// sender's faults apply where it sends, the receiver's where it receives. Packets and windows count
// from 1; 0 switches a fault off.
struct TransferFaults {
    std::uint32_t pgn = 0xE700;
    // Sender.
    std::uint32_t wrongSequenceAtPacket = 0;    // that packet carries the next sequence number instead of its own
    std::uint32_t delayBeforePacket = 0;        // that packet goes out `delayMs` late
    std::uint32_t delayMs = 0;
    bool padUnusedBytes = false;                // the bytes after the message's end are `padding`, not 0xFF
    std::uint8_t padding = 0xFF;
    std::uint32_t abortAfterBytes = 0;          // the sender aborts before the packet that starts past this byte
    AbortReason abortReason = AbortReason::AnyOtherReason;
    std::uint8_t maxPacketsPerClearToSend = 0;  // TP RTS byte 4 (0: the usual no limit)
    std::uint32_t wrongOffsetAtWindow = 0;      // ETP: that window's DPO names the offset one too high
    std::uint32_t skipOffsetAtWindow = 0;       // ETP: that window's packets go without their DPO
    // Receiver.
    std::uint32_t clearToSendHoldMs = 0;        // the first CTS holds (0 packets); the real one follows later

    bool AppliesTo(std::uint32_t transferPgn) const { return transferPgn == pgn; }
};

using TransferFilter = std::function<TransferDecision(const TransferOffer& offer)>;
using TransferDone = std::function<void(const TransferOutcome& outcome)>;

} // namespace Jov::Sim
