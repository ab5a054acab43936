/*
 * Implements the TP and ETP checkers. Each Feed first runs BeginFrame, which flags aborts and late
 * frames and restarts on a repeated request; then a switch on the state judges the frame that
 * state waits for. The shared steps read fields through little-endian helpers that give 0 past the
 * data, set flag bits and move the deadline on. The protocols differ in their Protocol table and
 * in how a block is counted: TP against the clear to send's window and the total, ETP against the
 * data packet offset.
 */
#include "activity/checking/TransferSession.h"

#include <array>
#include <climits>

namespace CheckingSequences {

namespace {

using TransportControl::kConnectionAbort;

// Both protocols begin in the same state.
constexpr std::uint32_t kWaitForRequestToSend = TpState::kWaitForRequestToSend;
// BeginFrame resets both protocols to this one value, so it must name the same state in each.
static_assert(EtpState::kWaitForRequestToSend == kWaitForRequestToSend);

// A short frame yields 0 for missing bytes instead of failing; the wider readers are built on
// this.
std::uint8_t Byte(const J1939Message& frame, std::size_t index)
{
    const std::span<const std::uint8_t> data = frame.Data();
    return index < data.size() ? data[index] : 0;
}

std::uint32_t U16At(const J1939Message& frame, std::size_t index)
{
    // Little-endian: d1 = 0x10 and d2 = 0x02 give 0x0210, a size of 528 bytes.
    return Byte(frame, index) | std::uint32_t{Byte(frame, index + 1)} << 8;
}

std::uint32_t U24At(const J1939Message& frame, std::size_t index)
{
    return U16At(frame, index) | std::uint32_t{Byte(frame, index + 2)} << 16;
}

std::uint32_t U32At(const J1939Message& frame, std::size_t index)
{
    return U24At(frame, index) | std::uint32_t{Byte(frame, index + 3)} << 24;
}

bool IsKey(const J1939Message& frame, std::uint32_t key) { return frame.Key() == key; }

// The texts the client shows for the flags, in bit order. The spellings are the client's own.
constexpr std::array<const char16_t*, 13> kTpTexts = {
    u"TP: Abort message was sent",
    u"TP: Request-To-Send message was skipped",
    u"TP: Clear-To-Send message was skipped",
    u"TP: Wrong sequence number detected",
    u"TP: To many total bytes were transfered",
    u"TP: End-Of-Message-Acknowledgement was skipped",
    u"TP: Contents of Request-To-Send message invalid",
    u"TP: Contents of Clear-To-Send message invalid",
    u"TP: Not enough packages after Clear-To-Send message transfered",
    u"TP: To many packages transfered",
    u"TP: Unused last bytes not transmitted as 0xFF",
    u"TP: Contents of End-Of-Message-Acknowledgement message invalid",
    u"TP: Message timeout occured",
};

// Indexed by ETP flag bit: the timeout text sits at bit 11 and the two data packet offset texts at
// bits 12 and 13, as in EtpFlag.
constexpr std::array<const char16_t*, 14> kEtpTexts = {
    u"ETP: Abort message was sent",
    u"ETP: Request-To-Send message was skipped",
    u"ETP: Clear-To-Send message was skipped",
    u"ETP: Wrong sequence number detected",
    u"ETP: End-Of-Message-Acknowledgement was skipped",
    u"ETP: Contents of Request-To-Send message invalid",
    u"ETP: Contents of Clear-To-Send message invalid",
    u"ETP: Not enough packages after Clear-To-Send message transfered",
    u"ETP: To many packages transfered",
    u"ETP: Unused last bytes not transmitted as 0xFF",
    u"ETP: Contents of End-Of-Message-Acknowledgement message invalid",
    u"ETP: Message timeout occured",
    u"ETP: Data-Packet-Offset message was skipped",
    u"ETP: Contents of Data-Packet-Offset message invalid",
};

// The table index is the bit position, so bits N and above are ignored; TP flags 0x1001 append the
// abort text, then the timeout text.
template <std::size_t N>
void AppendTexts(const std::array<const char16_t*, N>& table, std::uint32_t flags, std::vector<std::u16string>& texts)
{
    for (std::size_t bit = 0; bit < N; ++bit)
        if (flags & (1u << bit))
            texts.emplace_back(table[bit]);
}

} // namespace

// Read little-endian from d5 to d7, the same place in both protocols' connection-management
// frames.
std::uint32_t TransportPgn(const J1939Message& frame) { return U24At(frame, 5); }

bool IsTransportFrame(const J1939Message& frame, std::uint32_t key, std::uint8_t control)
{
    return IsKey(frame, key) && Byte(frame, 0) == control;
}

void CTransferSession::BeginFrame(const J1939Message& frame)
{
    if (IsTransportFrame(frame, m_protocol.controlKey, kConnectionAbort)) {
        flags |= m_protocol.abortBit;
        abortMessages.push_back(frame);
    }
    CheckDeadline(frame);
    // Every count of the abandoned session is set again by the request, clear to send and offset that
    // follow before it is used; flags already set stay.
    if (RequestsAgain(frame))
        state = kWaitForRequestToSend;
}

bool CTransferSession::RequestsAgain(const J1939Message& frame) const
{
    // Counts only mid-session: in the waiting state a request is the ordinary first frame, and
    // after completion nothing restarts. Sender and receiver are those StartMessage recorded.
    return state != kWaitForRequestToSend && !Complete() &&
           IsTransportFrame(frame, m_protocol.controlKey, m_protocol.requestToSend) && TransportPgn(frame) == pgn &&
           frame.Source() == m_sender && frame.Destination() == m_receiver;
}

bool CTransferSession::Awaited(const J1939Message& frame, std::uint8_t control, std::uint32_t skippedBit)
{
    // Any other frame, a data packet included, sets the skipped bit and leaves state and deadline
    // untouched.
    if (IsTransportFrame(frame, m_protocol.controlKey, control))
        return true;
    flags |= skippedBit;
    return false;
}

void CTransferSession::StartMessage(const J1939Message& frame, std::uint32_t size, std::uint32_t clearToSendState)
{
    // bytesLeft starts at the announced size even when the request was flagged invalid; each
    // packet counts it down.
    messageSize = size;
    pgn = TransportPgn(frame);
    m_sender = frame.Source();
    m_receiver = frame.Destination();
    bytesLeft = size;
    Enter(frame, clearToSendState);
}

bool CTransferSession::HoldsSession(const J1939Message& frame)
{
    if (Byte(frame, 1) != 0)
        return false;
    // The state stays, so the next clear to send is awaited under the shorter hold deadline.
    SetDeadline(frame, TransportDeadline::kHoldUs);
    return true;
}

void CTransferSession::Enter(const J1939Message& frame, std::uint32_t next)
{
    state = next;
    SetDeadline(frame, TransportDeadline::kControlUs);
}

CTransferSession::Packet CTransferSession::ReceivePacket(const J1939Message& frame, std::uint8_t& packetsLeftInBlock)
{
    // Any other frame leaves the block short: flagged, with state, counters and deadline
    // unchanged, so the next frame is judged the same way.
    if (!IsKey(frame, m_protocol.dataKey)) {
        flags |= m_protocol.notEnoughPacketsBit;
        return Packet::kNone;
    }
    // Example: with the counter at 4 the packet must carry 5; the cast makes a counter of 255
    // expect 0.
    if (Byte(frame, 0) != static_cast<std::uint8_t>(sequenceCounter + 1))
        flags |= m_protocol.wrongSequenceNumberBit;
    if (packetsLeftInBlock == 0)
        flags |= m_protocol.tooManyPacketsBit;
    --packetsLeftInBlock;
    // The counter moves on by one per packet, not to the number the packet carried.
    ++sequenceCounter;
    TakePacketBytes(frame);
    // Packets within a block get the short packet deadline; after the block's last one the next
    // control frame gets the control deadline.
    if (packetsLeftInBlock != 0) {
        SetDeadline(frame, TransportDeadline::kPacketUs);
        return Packet::kBlockGoesOn;
    }
    SetDeadline(frame, TransportDeadline::kControlUs);
    return Packet::kBlockDone;
}

void CTransferSession::CheckDeadline(const J1939Message& frame)
{
    if (!deadline)
        return;
    // Modular: deadline 0xFFFFFF00 and stamp 0x10 give 0x110, late; a stamp 0x10 before the
    // deadline gives 0xFFFFFFF0, above INT32_MAX, on time. A stamp equal to the deadline is on
    // time.
    const std::uint32_t pastDeadline = frame.TimeStamp() - *deadline;
    if (pastDeadline != 0 && pastDeadline <= static_cast<std::uint32_t>(INT32_MAX))
        flags |= m_protocol.timeoutBit;
}

void CTransferSession::TakePacketBytes(const J1939Message& frame)
{
    // Data bytes are d1 to d7; once bytesLeft is 0 the rest must be 0xFF. Example: 9 bytes take 7
    // from the first packet, then 2 plus five padding bytes.
    for (std::size_t i = 1; i <= kBytesPerPacket; ++i) {
        if (bytesLeft > 0)
            --bytesLeft;
        else if (Byte(frame, i) != 0xFF)
            flags |= m_protocol.paddingNotFFBit;
    }
}

CTransportProtocolSession::CTransportProtocolSession()
    : CTransferSession({.controlKey = TransportKey::kTpConnectionManagement,
                        .dataKey = TransportKey::kTpDataTransfer,
                        .requestToSend = TransportControl::kTpRequestToSend,
                        .abortBit = TpFlag::kAbort,
                        .timeoutBit = TpFlag::kTimeout,
                        .notEnoughPacketsBit = TpFlag::kNotEnoughPackets,
                        .wrongSequenceNumberBit = TpFlag::kWrongSequenceNumber,
                        .tooManyPacketsBit = TpFlag::kTooManyPackets,
                        .paddingNotFFBit = TpFlag::kPaddingNotFF})
{
}

void CTransportProtocolSession::Feed(const J1939Message& frame)
{
    using namespace TpFlag;
    // BeginFrame may have reset the state to waiting for the request; the switch then takes this
    // same frame as the new request.
    BeginFrame(frame);

    switch (state) {
    case TpState::kWaitForRequestToSend: {
        if (!Awaited(frame, TransportControl::kTpRequestToSend, kRequestToSendSkipped))
            return;
        const std::uint32_t size = U16At(frame, 1);
        totalPackets = Byte(frame, 3);
        maximumPacketsPerClearToSend = Byte(frame, 4);
        // Valid means size 9 to 1785, at least one packet and a per-window maximum of at least 2;
        // a flagged request is still taken.
        if (size < kTpMinMessageSize || size > kTpMaxMessageSize || totalPackets == 0 || maximumPacketsPerClearToSend < 2)
            flags |= kRequestToSendInvalid;
        packetsLeftOfTotal = totalPackets;
        StartMessage(frame, size, TpState::kWaitForClearToSend);
        return;
    }
    case TpState::kWaitForClearToSend: {
        // A hold returns before d1 and d2 are read, leaving the state waiting for the next clear
        // to send.
        if (!Awaited(frame, TransportControl::kTpClearToSend, kClearToSendSkipped) || HoldsSession(frame))
            return;
        const std::uint8_t packets = Byte(frame, 1);
        const std::uint8_t nextPacket = Byte(frame, 2);
        if (packets > maximumPacketsPerClearToSend || nextPacket == 0 || TransportPgn(frame) != pgn)
            flags |= kClearToSendInvalid;
        packetsLeftInClearToSend = packets;
        // A clear to send naming packet 3 sets the counter to 2, so ReceivePacket expects 3 first.
        sequenceCounter = static_cast<std::uint8_t>(nextPacket - 1);
        Enter(frame, TpState::kReceivingPackets);
        return;
    }
    case TpState::kReceivingPackets: {
        // TP's block is the clear to send's window; the packets are also counted against the total.
        const Packet packet = ReceivePacket(frame, packetsLeftInClearToSend);
        if (packet == Packet::kNone)
            return;
        // Example: with a total of 2, a third packet sets the flag and the count wraps to 255.
        if (packetsLeftOfTotal == 0)
            flags |= kTooManyTotalBytes;
        --packetsLeftOfTotal;  // 8 bits, like the block's count
        if (packet == Packet::kBlockDone)
            state = packetsLeftOfTotal == 0 ? TpState::kWaitForEndOfMessageAcknowledge : TpState::kWaitForClearToSend;
        return;
    }
    case TpState::kWaitForEndOfMessageAcknowledge:
        if (!Awaited(frame, TransportControl::kTpEndOfMessageAcknowledge, kEndOfMessageAcknowledgeSkipped))
            return;
        // The acknowledgement must repeat the request's size in d1 and d2, its packet count in d3
        // and its PGN.
        if (U16At(frame, 1) != messageSize || Byte(frame, 3) != totalPackets || TransportPgn(frame) != pgn)
            flags |= kEndOfMessageAcknowledgeInvalid;
        state = TpState::kComplete;
        return;
    default:
        return;
    }
}

CExtendedTransportProtocolSession::CExtendedTransportProtocolSession()
    : CTransferSession({.controlKey = TransportKey::kEtpConnectionManagement,
                        .dataKey = TransportKey::kEtpDataTransfer,
                        .requestToSend = TransportControl::kEtpRequestToSend,
                        .abortBit = EtpFlag::kAbort,
                        .timeoutBit = EtpFlag::kTimeout,
                        .notEnoughPacketsBit = EtpFlag::kNotEnoughPackets,
                        .wrongSequenceNumberBit = EtpFlag::kWrongSequenceNumber,
                        .tooManyPacketsBit = EtpFlag::kTooManyPackets,
                        .paddingNotFFBit = EtpFlag::kPaddingNotFF})
{
}

void CExtendedTransportProtocolSession::Feed(const J1939Message& frame)
{
    using namespace EtpFlag;
    BeginFrame(frame);

    switch (state) {
    case EtpState::kWaitForRequestToSend: {
        if (!Awaited(frame, TransportControl::kEtpRequestToSend, kRequestToSendSkipped))
            return;
        const std::uint32_t size = U32At(frame, 1);
        if (size < kEtpMinMessageSize || size > kEtpMaxMessageSize)
            flags |= kRequestToSendInvalid;
        StartMessage(frame, size, EtpState::kWaitForClearToSend);
        return;
    }
    case EtpState::kWaitForClearToSend: {
        if (!Awaited(frame, TransportControl::kEtpClearToSend, kClearToSendSkipped) || HoldsSession(frame))
            return;
        const std::uint8_t packets = Byte(frame, 1);
        const std::uint32_t nextPacket = U24At(frame, 2);
        // ETP numbers packets with 24 bits from d2 to d4; 255 packets from 0xFFFF02 end at
        // 0x1000000, which is still allowed.
        if (nextPacket == 0 || packets + nextPacket - 1 > kEtpMaxPacketNumber || TransportPgn(frame) != pgn)
            flags |= kClearToSendInvalid;
        nextPacketNumber = nextPacket;
        packetsLeftInClearToSend = packets;
        // ETP waits for a data packet offset after each clear to send, before any packet.
        Enter(frame, EtpState::kWaitForDataPacketOffset);
        return;
    }
    case EtpState::kWaitForDataPacketOffset: {
        if (!Awaited(frame, TransportControl::kEtpDataPacketOffset, kDataPacketOffsetSkipped))
            return;
        const std::uint8_t packets = Byte(frame, 1);
        const std::uint32_t offset = U24At(frame, 2);
        // The offset must be one less than the clear to send's next packet, so next packet 8 needs
        // offset 7, and the block must fit the window.
        if (packets > packetsLeftInClearToSend || offset != nextPacketNumber - 1 ||
            packets + offset > kEtpMaxPacketNumber || TransportPgn(frame) != pgn)
            flags |= kDataPacketOffsetInvalid;
        packetOffset = offset;
        packetsLeftInDataPacketOffset = packets;
        // Each block's packets are numbered from 1, so the counter goes back to 0.
        sequenceCounter = 0;
        Enter(frame, EtpState::kReceivingPackets);
        return;
    }
    case EtpState::kReceivingPackets: {
        // ETP's block is the data packet offset's; the clear to send's window is counted down alongside.
        const Packet packet = ReceivePacket(frame, packetsLeftInDataPacketOffset);
        if (packet == Packet::kNone)
            return;
        // The window is counted down alongside, but it does not decide the next state.
        --packetsLeftInClearToSend;
        if (packet == Packet::kBlockDone)
            state = bytesLeft == 0 ? EtpState::kWaitForEndOfMessageAcknowledge : EtpState::kWaitForClearToSend;
        return;
    }
    case EtpState::kWaitForEndOfMessageAcknowledge:
        if (!Awaited(frame, TransportControl::kEtpEndOfMessageAcknowledge, kEndOfMessageAcknowledgeSkipped))
            return;
        // Only the four-byte size and the PGN are compared here.
        if (U32At(frame, 1) != messageSize || TransportPgn(frame) != pgn)
            flags |= kEndOfMessageAcknowledgeInvalid;
        state = EtpState::kComplete;
        return;
    default:
        return;
    }
}

// Example: flags 0x41 append the abort text, then the invalid request-to-send text.
void AppendTpErrorTexts(std::uint32_t flags, std::vector<std::u16string>& texts) { AppendTexts(kTpTexts, flags, texts); }

void AppendEtpErrorTexts(std::uint32_t flags, std::vector<std::u16string>& texts) { AppendTexts(kEtpTexts, flags, texts); }

} // namespace CheckingSequences
