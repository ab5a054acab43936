/*
 * Runs ISO 11783-3 transport protocol sessions on top of TransportSessions: connection mode (RTS,
 * CTS windows, end-of-message acknowledge) and broadcast announce (BAM). Send checks the size and
 * hands the message to StartOrQueue. Start then sends BAM or RTS, and SendNextPacket paces the
 * data packets. OnFrame passes incoming TP.CM and TP.DT frames to OnConnectionManagement and
 * OnDataTransfer. Transmit sessions are keyed (local, peer) and receive sessions (peer, local), so
 * one incoming frame from a peer is looked up under the reversed pair.
 */
#include "sim/TransportProtocol.h"

#include <algorithm>

namespace Jov::Sim {

namespace {

constexpr std::size_t kFrameLength = 8;
constexpr std::size_t kPgnOffset = 5;

// Ceiling division: 9 bytes need 2 packets, and 1785 bytes need 255.
std::uint32_t PacketCount(std::uint32_t size)
{
    return (size + kBytesPerPacket - 1) / kBytesPerPacket;
}

} // namespace

TransportProtocol::TransportProtocol(ITimerService& timers, FrameSender send, LocalAddressTest isLocal,
                                     MessageHandler onMessage)
    : TransportSessions(timers, std::move(send), std::move(isLocal), std::move(onMessage), Pgn::TransportConnectionManagement,
                        16, kTpMaxSize)
{
}

TransportProtocol::~TransportProtocol() = default;

bool TransportProtocol::Send(const J1939Message& message, TransferDone done)
{
    // A message outside 9..1785 bytes is refused with false, before done is stored.
    if (message.data.size() < kTpMinSize || message.data.size() > kTpMaxSize)
        return false;
    StartOrQueue(message, std::move(done));
    return true;
}

// BAM packets are spaced 50 ms after the end time on the wire of the previous frame, not after the
// time it was scheduled.
void TransportProtocol::ScheduleBroadcastPacket(Session& s, std::uint64_t previousEndNs)
{
    s.timer.StartAtNs(previousEndNs + kBamPacketIntervalMs * kNsPerMs, [this, &s] { SendNextPacket(s); });
}

void TransportProtocol::Start(const J1939Message& message, TransferDone done)
{
    Session& s = NewTransmit(message, std::move(done));
    // The key is copied because FinishTransmit can end the session that s refers to.
    Key key = s.key;

    auto size = static_cast<std::uint32_t>(message.data.size());
    // Byte 0 is the control byte, bytes 1-2 the size (low byte first), byte 3 the packet count,
    // byte 4 the packet limit per CTS, and bytes 5-7 the PGN. For 100 bytes: 100, 0, 15.
    std::vector<std::uint8_t> announce{0, static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8),
                                       static_cast<std::uint8_t>(s.totalPackets), kNoPacketLimit, 0, 0, 0};
    PutPgn(announce, kPgnOffset, message.pgn);
    if (const TransferFaults* f = FaultsFor(s); f != nullptr && f->maxPacketsPerClearToSend != 0)
        announce[4] = f->maxPacketsPerClearToSend;
    if (message.destination == kGlobalAddress) {
        announce[0] = static_cast<std::uint8_t>(TpControl::BroadcastAnnounce);
        s.state = SessionState::BroadcastSending;
        std::uint64_t endNs = 0;
        // endNs receives the BAM frame's end time, which sets the pacing of the first data packet.
        if (!SendControl(key.first, key.second, std::move(announce), &endNs)) {
            FinishTransmit(key, {TransferResult::SendFailed, AbortReason::AnyOtherReason});
            return;
        }
        ScheduleBroadcastPacket(s, endNs);
        return;
    }
    announce[0] = static_cast<std::uint8_t>(TpControl::RequestToSend);
    s.state = SessionState::WaitForClearToSend;
    if (!SendControl(key.first, key.second, std::move(announce))) {
        FinishTransmit(key, {TransferResult::SendFailed, AbortReason::AnyOtherReason});
        return;
    }
    // T3 limits the wait for the receiver's first CTS.
    StartTransmitTimeout(s, kT3Ms);
}

void TransportProtocol::SendNextPacket(Session& s)
{
    std::uint32_t seq = s.nextPacket;
    // When PlaySenderFaults returns false, the packet is not sent now. The callback lets the fault
    // player send it later.
    if (!PlaySenderFaults(s, seq, [this, &s] { SendNextPacket(s); }))
        return;
    std::uint64_t endNs = 0;
    if (!SendDataPacket(s, Pgn::TransportDataTransfer, seq, seq, &endNs))
        return;
    if (s.state == SessionState::BroadcastSending) {
        // A broadcast ends after its last packet; no acknowledge follows.
        if (seq == s.totalPackets) {
            const Key key = s.key;  // the session ends with the transfer
            FinishTransmit(key, {TransferResult::Completed, AbortReason::AnyOtherReason});
            return;
        }
        ++s.nextPacket;
        ScheduleBroadcastPacket(s, endNs);
        return;
    }
    ++s.nextPacket;
    // After the last packet of the message or of the window, the sender waits up to T3 for an
    // end-of-message acknowledge or for the next CTS.
    if (seq == s.totalPackets || seq == s.windowEnd) {
        s.state = seq == s.totalPackets ? SessionState::WaitForEndOfMessageAcknowledge : SessionState::WaitForClearToSend;
        StartTransmitTimeout(s, kT3Ms);
        return;
    }
    // Packets inside a window follow one another back to back, each due when the previous one
    // ends.
    s.timer.StartAtNs(endNs, [this, &s] { SendNextPacket(s); });
}

void TransportProtocol::SendClearToSend(Session& s)
{
    // The count includes nextPacket itself: with 20 packets and nextPacket 17, 4 remain. The
    // window is the smallest of the local limit, the sender's RTS limit and that remainder.
    std::uint32_t remaining = s.totalPackets - s.nextPacket + 1;
    std::uint32_t window = std::min<std::uint32_t>({m_receiveWindow, s.peerWindow, remaining});
    // A hold fault sends CTS(0) now; the callback sends the real CTS later. With window 0,
    // windowEnd falls to nextPacket - 1.
    if (PlayClearToSendHold(s, [this, &s] { SendClearToSend(s); }))
        window = 0;
    s.windowEnd = s.nextPacket + window - 1;
    // The CTS carries the packet count, the next packet number, two padding bytes and the PGN.
    std::vector<std::uint8_t> cts{static_cast<std::uint8_t>(TpControl::ClearToSend), static_cast<std::uint8_t>(window),
                                  static_cast<std::uint8_t>(s.nextPacket), kPaddingByte, kPaddingByte, 0, 0, 0};
    PutPgn(cts, kPgnOffset, s.pgn);
    s.state = SessionState::WaitForData;
    SendWindow(s, std::move(cts), window);
}

bool TransportProtocol::OnFrame(const CanFrame& frame)
{
    // TP frames always use 29-bit identifiers and 8 data bytes; anything else is left for other
    // handlers.
    if (!frame.extended || frame.length < kFrameLength)
        return false;
    J1939Id id = ParseCanId(frame.id);
    if (id.pgn == Pgn::TransportConnectionManagement) {
        OnConnectionManagement(id, frame);
        // The frame is handled either way, but it counts as consumed only for a BAM to the global
        // address or for a frame to a local address.
        return id.destination == kGlobalAddress ? frame.data[0] == static_cast<std::uint8_t>(TpControl::BroadcastAnnounce)
                                                : m_isLocal(id.destination);
    }
    if (id.pgn == Pgn::TransportDataTransfer) {
        // A data packet to another node is ignored; global packets belong to broadcasts.
        if (id.destination != kGlobalAddress && !m_isLocal(id.destination))
            return false;
        OnDataTransfer(id, frame);
        return true;
    }
    return false;
}

void TransportProtocol::OnConnectionManagement(const J1939Id& id, const CanFrame& frame)
{
    auto control = static_cast<TpControl>(frame.data[0]);
    std::uint32_t pgn = GetPgn(&frame.data[kPgnOffset]);
    std::uint32_t size = frame.data[1] | (static_cast<std::uint32_t>(frame.data[2]) << 8);

    if (id.destination == kGlobalAddress) {
        if (control != TpControl::BroadcastAnnounce)
            return;
        Key key{id.source, kGlobalAddress};
        // The old broadcast is erased before validation, so even an invalid announcement drops the
        // sender's previous broadcast.
        m_receives.erase(key); // a new announcement replaces the sender's previous broadcast
        // The announced packet count must match the size: 20 bytes need exactly 3.
        if (size < kTpMinSize || size > kTpMaxSize || frame.data[3] != PacketCount(size))
            return;
        Session& s = NewReceive(key, pgn, id.priority, size);
        s.state = SessionState::BroadcastReceiving;
        StartReceiveTimeout(s, kT1Ms);
        return;
    }
    if (!m_isLocal(id.destination))
        return;

    Key receiveKey{id.source, id.destination};
    Key transmitKey{id.destination, id.source};
    switch (control) {
    case TpControl::RequestToSend: {
        m_receives.erase(receiveKey); // a new RTS from the same sender replaces its previous connection
        std::uint8_t packets = frame.data[3];
        if (size < kTpMinSize || size > kTpMaxSize || packets != PacketCount(size)) {
            // The abort goes from the addressed local function back to the sender.
            SendAbort(id.destination, id.source, pgn, AbortReason::AnyOtherReason);
            return;
        }
        Session* s = AcceptTransfer(id, pgn, size, false);
        if (s == nullptr)
            return;
        // An RTS limit of 0 is treated as no limit.
        s->peerWindow = frame.data[4] == 0 ? kNoPacketLimit : frame.data[4];
        SendClearToSend(*s);
        return;
    }
    case TpControl::ClearToSend: {
        auto it = m_transmits.find(transmitKey);
        // A CTS for an unknown session or another PGN is ignored without an answer.
        if (it == m_transmits.end() || it->second->pgn != pgn)
            return;
        Session& s = *it->second;
        // A CTS that arrives while packets are being sent, or while waiting for the acknowledge,
        // ends the transfer.
        if (s.state != SessionState::WaitForClearToSend) {
            AbortTransmit(transmitKey, AbortReason::ClearToSendDuringTransfer, TransferResult::Refused);
            return;
        }
        std::uint32_t count = frame.data[1];
        std::uint32_t next = frame.data[2];
        // CTS(0) means the receiver holds the connection open; the sender then waits up to T4 for
        // the next CTS.
        if (count == 0) { // the receiver holds the connection open
            StartTransmitTimeout(s, kT4Ms);
            return;
        }
        // The requested packet must lie in 1..totalPackets.
        if (next == 0 || next > s.totalPackets) {
            AbortTransmit(transmitKey, AbortReason::AnyOtherReason, TransferResult::Refused);
            return;
        }
        s.nextPacket = next;
        // The window is clipped to the message: with next 10, count 16 and 15 packets, windowEnd
        // is 15.
        s.windowEnd = std::min(s.totalPackets, next + count - 1);
        s.state = SessionState::SendingData;
        // The pending T3 timeout is cancelled before sending resumes.
        s.timer.Cancel();
        SendNextPacket(s);
        return;
    }
    case TpControl::EndOfMessageAcknowledge:
        OnEndOfMessageAcknowledge(transmitKey, pgn);
        return;
    case TpControl::ConnectionAbort:
        // The reason is in byte 1. Both keys are passed because the abort may end either a local
        // transmit or a local receive.
        OnConnectionAbort(transmitKey, receiveKey, pgn, static_cast<AbortReason>(frame.data[1]));
        return;
    // BAM to a specific address is not a valid broadcast and is ignored.
    case TpControl::BroadcastAnnounce:
        return;
    }
}

void TransportProtocol::OnDataTransfer(const J1939Id& id, const CanFrame& frame)
{
    Key key{id.source, id.destination};
    auto it = m_receives.find(key);
    if (it == m_receives.end())
        return;
    Session& s = *it->second;
    std::uint32_t seq = frame.data[0];
    bool broadcast = s.state == SessionState::BroadcastReceiving;
    if (!broadcast && s.state != SessionState::WaitForData) {
        AbortReceive(key, AbortReason::UnexpectedDataTransferPacket);
        return;
    }
    // A packet one below the expected number is a duplicate: with nextPacket 5, 4 is a duplicate
    // and 7 a bad sequence.
    if (seq != s.nextPacket) {
        if (broadcast)
            m_receives.erase(it); // a broadcast cannot be repaired: drop it
        else
            AbortReceive(key, seq + 1 == s.nextPacket ? AbortReason::DuplicateSequenceNumber : AbortReason::BadSequenceNumber);
        return;
    }
    // The count StorePacket returns is what the abortAfterBytes test below compares.
    std::uint32_t received = StorePacket(s, seq, frame);
    ++s.nextPacket;

    if (broadcast) {
        if (seq == s.totalPackets)
            FinishReceive(key);
        else
            StartReceiveTimeout(s, kT1Ms);
        return;
    }
    // The receiver's accept-then-abort decision applies only to connection-mode transfers, since
    // broadcasts returned above.
    if (s.abortAfterBytes != 0 && received >= s.abortAfterBytes) {
        AbortReceive(key, s.abortReason);
        return;
    }
    if (seq == s.totalPackets) {
        auto size = static_cast<std::uint32_t>(s.data.size());
        // The acknowledge repeats the size, the packet count and the PGN, and goes from the
        // receiver (key.second) to the sender (key.first).
        std::vector<std::uint8_t> ack{static_cast<std::uint8_t>(TpControl::EndOfMessageAcknowledge),
                                      static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8),
                                      static_cast<std::uint8_t>(s.totalPackets), kPaddingByte, 0, 0, 0};
        PutPgn(ack, kPgnOffset, s.pgn);
        SendControl(key.second, key.first, std::move(ack));
        FinishReceive(key);
        return;
    }
    // A finished window is answered with the next CTS, which also sets the new windowEnd.
    if (seq == s.windowEnd) {
        SendClearToSend(s);
        return;
    }
    // T1 limits the gap until the next packet of the window.
    StartReceiveTimeout(s, kT1Ms);
}

} // namespace Jov::Sim
