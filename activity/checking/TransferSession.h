// Checkers of one ISO 11783-3 transport session as it appears on the raw bus: connection-mode TP
// (request to send, clear to send, data packets, end-of-message acknowledgement; 9 to 1785 bytes) and
// ETP (the same with a data packet offset before every block; 1786 bytes and more). A checker is fed the
// session's frames in arrival order and records every deviation from the protocol as a flag bit that
// stays set; it never rejects a frame. A wrong frame only sets its bit, so the checker keeps waiting for
// the frame it expects.
//
// Time-outs are judged from the frames' own time stamps (µs, wrapping at 2^32): a session that simply
// stops sends no frame and so sets no time-out bit.
//
// A sender may send its request to send again before the session ends (ISO 11783-3 after SAE J1939-21):
// the receiver acts on the newest request and abandons the earlier one without an abort. So the same
// sender's request for the same parameter group, to the same receiver, begins the session again from
// that request, with no flag; a request from another sender or for another parameter group is no part
// of the session and counts as the wrong frame.
//
// The payload is not kept: only positions and byte counts decide the flags, and a peer's request to send
// may announce up to 112 MiB.
#pragma once

#include "activity/bus/J1939Message.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace CheckingSequences {

// Keys of the transport frames (PGN 0xEC00, 0xEB00, 0xC800, 0xC700 to any destination).
namespace TransportKey {
inline constexpr std::uint32_t kTpConnectionManagement = 0x00EC00;
inline constexpr std::uint32_t kTpDataTransfer = 0x00EB00;
inline constexpr std::uint32_t kEtpConnectionManagement = 0x00C800;
inline constexpr std::uint32_t kEtpDataTransfer = 0x00C700;
} // namespace TransportKey

// Control bytes (d0) of the connection-management frames.
namespace TransportControl {
inline constexpr std::uint8_t kTpRequestToSend = 16;
inline constexpr std::uint8_t kTpClearToSend = 17;
inline constexpr std::uint8_t kTpEndOfMessageAcknowledge = 19;
inline constexpr std::uint8_t kEtpRequestToSend = 20;
inline constexpr std::uint8_t kEtpClearToSend = 21;
inline constexpr std::uint8_t kEtpDataPacketOffset = 22;
inline constexpr std::uint8_t kEtpEndOfMessageAcknowledge = 23;
inline constexpr std::uint8_t kConnectionAbort = 255;
} // namespace TransportControl

// Deadlines for the next frame of a session, µs after the frame that set them.
namespace TransportDeadline {
inline constexpr std::uint32_t kControlUs = 1250000;  // after RTS, CTS, DPO and the last packet of a block
inline constexpr std::uint32_t kHoldUs = 1050000;     // after a CTS of 0 packets
inline constexpr std::uint32_t kPacketUs = 250000;    // between the packets of one block
} // namespace TransportDeadline

inline constexpr std::uint32_t kTpMinMessageSize = 9;
inline constexpr std::uint32_t kTpMaxMessageSize = 1785;
inline constexpr std::uint32_t kEtpMinMessageSize = 1786;
inline constexpr std::uint32_t kEtpMaxMessageSize = 0x7000000;
inline constexpr std::uint32_t kEtpMaxPacketNumber = 0x1000000;
inline constexpr std::uint32_t kBytesPerPacket = 7;

namespace TpState {
inline constexpr std::uint32_t kWaitForRequestToSend = 0;
inline constexpr std::uint32_t kWaitForClearToSend = 1;
inline constexpr std::uint32_t kReceivingPackets = 2;
inline constexpr std::uint32_t kWaitForEndOfMessageAcknowledge = 3;
inline constexpr std::uint32_t kComplete = 4;
} // namespace TpState

namespace EtpState {
inline constexpr std::uint32_t kWaitForRequestToSend = 0;
inline constexpr std::uint32_t kWaitForClearToSend = 1;
inline constexpr std::uint32_t kWaitForDataPacketOffset = 2;
inline constexpr std::uint32_t kReceivingPackets = 3;
inline constexpr std::uint32_t kWaitForEndOfMessageAcknowledge = 4;
inline constexpr std::uint32_t kComplete = 5;
} // namespace EtpState

namespace TpFlag {
inline constexpr std::uint32_t kAbort = 0x1;
inline constexpr std::uint32_t kRequestToSendSkipped = 0x2;
inline constexpr std::uint32_t kClearToSendSkipped = 0x4;
inline constexpr std::uint32_t kWrongSequenceNumber = 0x8;
inline constexpr std::uint32_t kTooManyTotalBytes = 0x10;
inline constexpr std::uint32_t kEndOfMessageAcknowledgeSkipped = 0x20;
inline constexpr std::uint32_t kRequestToSendInvalid = 0x40;
inline constexpr std::uint32_t kClearToSendInvalid = 0x80;
inline constexpr std::uint32_t kNotEnoughPackets = 0x100;
inline constexpr std::uint32_t kTooManyPackets = 0x200;
inline constexpr std::uint32_t kPaddingNotFF = 0x400;
inline constexpr std::uint32_t kEndOfMessageAcknowledgeInvalid = 0x800;
inline constexpr std::uint32_t kTimeout = 0x1000;
} // namespace TpFlag

namespace EtpFlag {
inline constexpr std::uint32_t kAbort = 0x1;
inline constexpr std::uint32_t kRequestToSendSkipped = 0x2;
inline constexpr std::uint32_t kClearToSendSkipped = 0x4;
inline constexpr std::uint32_t kWrongSequenceNumber = 0x8;
inline constexpr std::uint32_t kEndOfMessageAcknowledgeSkipped = 0x10;
inline constexpr std::uint32_t kRequestToSendInvalid = 0x20;
inline constexpr std::uint32_t kClearToSendInvalid = 0x40;
inline constexpr std::uint32_t kNotEnoughPackets = 0x80;
inline constexpr std::uint32_t kTooManyPackets = 0x100;
inline constexpr std::uint32_t kPaddingNotFF = 0x200;
inline constexpr std::uint32_t kEndOfMessageAcknowledgeInvalid = 0x400;
inline constexpr std::uint32_t kTimeout = 0x800;
inline constexpr std::uint32_t kDataPacketOffsetSkipped = 0x1000;
inline constexpr std::uint32_t kDataPacketOffsetInvalid = 0x2000;
} // namespace EtpFlag

// The PGN a connection-management frame names (d5 to d7).
std::uint32_t TransportPgn(const J1939Message& frame);
bool IsTransportFrame(const J1939Message& frame, std::uint32_t key, std::uint8_t control);

class CTransferSession {
public:
    virtual ~CTransferSession() = default;
    CTransferSession(const CTransferSession&) = delete;
    CTransferSession& operator=(const CTransferSession&) = delete;

    virtual void Feed(const J1939Message& frame) = 0;
    // The state in which the session is complete (TP 4, ETP 5).
    virtual std::uint32_t CompleteState() const = 0;
    bool Complete() const { return state == CompleteState(); }

    std::uint32_t messageSize = 0;
    std::uint32_t pgn = 0;
    std::uint32_t state = 0;
    std::uint32_t flags = 0;
    // The stamp by which the next frame is due; none before the first frame that sets one. Any stamp
    // can be a deadline, 0xFFFFFFFF too.
    std::optional<std::uint32_t> deadline;
    std::uint8_t sequenceCounter = 0;
    std::uint8_t packetsLeftInClearToSend = 0;
    std::uint32_t bytesLeft = 0;
    std::vector<J1939Message> abortMessages;

protected:
    // What tells the protocols apart in the steps they take alike: the keys of their frames and the bits
    // they give the same deviations.
    struct Protocol {
        std::uint32_t controlKey;  // connection management
        std::uint32_t dataKey;     // data transfer
        std::uint8_t requestToSend;
        std::uint32_t abortBit;
        std::uint32_t timeoutBit;
        std::uint32_t notEnoughPacketsBit;
        std::uint32_t wrongSequenceNumberBit;
        std::uint32_t tooManyPacketsBit;
        std::uint32_t paddingNotFFBit;
    };

    // What a frame in the receiving state turned out to be.
    enum class Packet {
        kNone,          // no data packet: the block is short of packets
        kBlockGoesOn,   // a packet, and the block wants more
        kBlockDone,     // the block's last packet
    };

    explicit CTransferSession(const Protocol& protocol) : m_protocol(protocol) {}

    // The first step of every frame, whatever the state: an abort is flagged and kept, the frame is judged
    // against the deadline the frame before it set, and the sender's request sent again takes the session
    // back to waiting for the request, which the state's own step, following, takes as the first.
    void BeginFrame(const J1939Message& frame);
    // Whether the frame is the connection-management frame with control byte `control` that the state
    // waits for; any other frame sets `skippedBit` and leaves the state waiting.
    bool Awaited(const J1939Message& frame, std::uint8_t control, std::uint32_t skippedBit);
    // The part of a request to send that both protocols take alike: the message's size and PGN, and on to
    // `clearToSendState` with the clear to send due.
    void StartMessage(const J1939Message& frame, std::uint32_t size, std::uint32_t clearToSendState);
    // A clear to send of 0 packets holds the session: it stays in its state, the next one due within
    // kHoldUs. Whether the frame held it.
    bool HoldsSession(const J1939Message& frame);
    // On to `next`, with the next control frame due within kControlUs.
    void Enter(const J1939Message& frame, std::uint32_t next);
    // A frame in the receiving state: a data packet is checked against the sequence counter and the
    // packets left in the block (an 8-bit count: one packet too many leaves 255 to go, as the client's
    // checker does), its bytes are counted off the message and the next frame's deadline set.
    Packet ReceivePacket(const J1939Message& frame, std::uint8_t& packetsLeftInBlock);

    // Sets the timeout bit when the frame is later than the deadline. The stamps wrap every 71.6 minutes,
    // so the comparison is modular: a frame up to half the range after the deadline is late.
    void CheckDeadline(const J1939Message& frame);
    void SetDeadline(const J1939Message& frame, std::uint32_t afterUs) { deadline = frame.TimeStamp() + afterUs; }
    // Counts the seven data bytes of a packet off the message; bytes beyond its end must be 0xFF.
    void TakePacketBytes(const J1939Message& frame);

private:
    // Whether the frame is the session's request sent again before the session ended.
    bool RequestsAgain(const J1939Message& frame) const;

    const Protocol m_protocol;
    // The connection the request opened.
    std::uint8_t m_sender = 0;
    std::uint8_t m_receiver = 0;
};

class CTransportProtocolSession final : public CTransferSession {
public:
    CTransportProtocolSession();

    void Feed(const J1939Message& frame) override;
    std::uint32_t CompleteState() const override { return TpState::kComplete; }

    std::uint8_t maximumPacketsPerClearToSend = 0;
    std::uint8_t totalPackets = 0;
    std::uint8_t packetsLeftOfTotal = 0;
};

class CExtendedTransportProtocolSession final : public CTransferSession {
public:
    CExtendedTransportProtocolSession();

    void Feed(const J1939Message& frame) override;
    std::uint32_t CompleteState() const override { return EtpState::kComplete; }

    std::uint32_t nextPacketNumber = 0;
    std::uint32_t packetOffset = 0;
    std::uint8_t packetsLeftInDataPacketOffset = 0;
};

// Append the text of every set bit, lowest first; bits without a text are skipped.
void AppendTpErrorTexts(std::uint32_t flags, std::vector<std::u16string>& texts);
void AppendEtpErrorTexts(std::uint32_t flags, std::vector<std::u16string>& texts);

} // namespace CheckingSequences
