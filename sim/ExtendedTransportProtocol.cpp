/*
 * Runs both ends of ETP connections on top of TransportSessions. On the sending side, Send checks
 * the size and Start sends the RTS. A CTS is answered with a DPO, after which SendNextPacket paces
 * the window's packets by each frame's end time, and an EOMA or an abort ends the transfer. On the
 * receiving side, an RTS opens a session through AcceptTransfer and SendClearToSend opens each
 * window. The DPO and each data packet are checked against the session's sequence and packet
 * counters, and the last packet triggers the EOMA. Scripted faults from the base can bend this
 * flow.
 */
#include "sim/ExtendedTransportProtocol.h"

#include <algorithm>

namespace Jov::Sim {

namespace {

constexpr std::size_t kFrameLength = 8;
constexpr std::size_t kPgnOffset = 5;

std::uint32_t Get24(const std::uint8_t* bytes)
{
    // Little-endian: bytes 10 27 00 give 10000.
    return bytes[0] | (static_cast<std::uint32_t>(bytes[1]) << 8) | (static_cast<std::uint32_t>(bytes[2]) << 16);
}

std::uint32_t Get32(const std::uint8_t* bytes)
{
    return Get24(bytes) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}

void Put24(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value)
{
    bytes[offset] = static_cast<std::uint8_t>(value);
    bytes[offset + 1] = static_cast<std::uint8_t>(value >> 8);
    bytes[offset + 2] = static_cast<std::uint8_t>(value >> 16);
}

} // namespace

ExtendedTransportProtocol::ExtendedTransportProtocol(ITimerService& timers, FrameSender send, LocalAddressTest isLocal,
                                                     MessageHandler onMessage)
    : TransportSessions(timers, std::move(send), std::move(isLocal), std::move(onMessage),
                        Pgn::ExtendedTransportConnectionManagement, kMaxPacketsPerClearToSend, kEtpMaxSize)
{
}

ExtendedTransportProtocol::~ExtendedTransportProtocol() = default;

bool ExtendedTransportProtocol::Send(const J1939Message& message, TransferDone done)
{
    // Shorter messages belong to the ordinary transport protocol, because kEtpMinSize is one above
    // kTpMaxSize.
    if (message.data.size() < kEtpMinSize || message.data.size() > kEtpMaxSize || message.destination == kGlobalAddress)
        return false;
    // True means only that the message was accepted. The outcome arrives through done, and
    // StartOrQueue may hold the message while the pair is busy.
    StartOrQueue(message, std::move(done));
    return true;
}

void ExtendedTransportProtocol::Start(const J1939Message& message, TransferDone done)
{
    Session& s = NewTransmit(message, std::move(done));
    // key.first is the local sender and key.second the remote receiver, copied so they stay usable
    // after FinishTransmit.
    Key key = s.key;
    s.state = SessionState::WaitForClearToSend;

    auto size = static_cast<std::uint32_t>(message.data.size());
    // RTS layout: control 20, the size as a 32-bit little-endian value in bytes 1-4, and the PGN
    // in bytes 5-7. A size of 2000 gives D0 07 00 00.
    std::vector<std::uint8_t> rts{static_cast<std::uint8_t>(EtpControl::RequestToSend), 0, 0, 0, 0, 0, 0, 0};
    Put24(rts, 1, size);
    rts[4] = static_cast<std::uint8_t>(size >> 24);
    PutPgn(rts, kPgnOffset, message.pgn);
    if (!SendControl(key.first, key.second, std::move(rts))) {
        FinishTransmit(key, {TransferResult::SendFailed, AbortReason::AnyOtherReason});
        return;
    }
    StartTransmitTimeout(s, kT3Ms);
}

void ExtendedTransportProtocol::SendNextPacket(Session& s)
{
    std::uint32_t seq = s.nextSequence;
    // seq counts from 1 within the window, and offset is the number of packets before it. After a
    // CTS naming packet 256, offset is 255, so seq 1 is packet 256.
    std::uint32_t packetNumber = s.offset + seq;
    // A scripted fault may stop this send; the callback lets it resume sending later.
    if (!PlaySenderFaults(s, packetNumber, [this, &s] { SendNextPacket(s); }))
        return;
    std::uint64_t endNs = 0;
    if (!SendDataPacket(s, Pgn::ExtendedTransportDataTransfer, seq, packetNumber, &endNs))
        return;
    s.nextPacket = packetNumber + 1;
    ++s.nextSequence;
    // The last packet of the message waits for the EOMA, and the last packet of a window waits for
    // the next CTS, both under T3.
    if (packetNumber == s.totalPackets || seq == s.windowCount) {
        s.state = packetNumber == s.totalPackets ? SessionState::WaitForEndOfMessageAcknowledge : SessionState::WaitForClearToSend;
        StartTransmitTimeout(s, kT3Ms);
        return;
    }
    // The next packet is timed for the end of this frame on the wire, so packets go back to back.
    s.timer.StartAtNs(endNs, [this, &s] { SendNextPacket(s); });
}

void ExtendedTransportProtocol::SendClearToSend(Session& s)
{
    // Counts the packets still missing, including nextPacket itself: a total of 1000 with
    // nextPacket 256 leaves 745.
    std::uint32_t remaining = s.totalPackets - s.nextPacket + 1;
    std::uint32_t window = std::min<std::uint32_t>(m_receiveWindow, remaining);
    if (PlayClearToSendHold(s, [this, &s] { SendClearToSend(s); }))
        window = 0;
    s.windowCount = window;
    std::vector<std::uint8_t> cts{static_cast<std::uint8_t>(EtpControl::ClearToSend), static_cast<std::uint8_t>(window),
                                  0, 0, 0, 0, 0, 0};
    // CTS layout: count in byte 1, the 1-based next packet number in bytes 2-4, and the PGN in
    // bytes 5-7.
    Put24(cts, 2, s.nextPacket);
    PutPgn(cts, kPgnOffset, s.pgn);
    s.state = SessionState::WaitForDataPacketOffset;
    SendWindow(s, std::move(cts), window);
}

bool ExtendedTransportProtocol::OnFrame(const CanFrame& frame)
{
    if (!frame.extended || frame.length < kFrameLength)
        return false;
    J1939Id id = ParseCanId(frame.id);
    if (id.pgn != Pgn::ExtendedTransportConnectionManagement && id.pgn != Pgn::ExtendedTransportDataTransfer)
        return false;
    // Frames between other nodes return false. A local frame returns true even when no session
    // matches it and it is dropped.
    if (!m_isLocal(id.destination))
        return false;
    if (id.pgn == Pgn::ExtendedTransportConnectionManagement)
        OnConnectionManagement(id, frame);
    else
        OnDataTransfer(id, frame);
    return true;
}

void ExtendedTransportProtocol::OnConnectionManagement(const J1939Id& id, const CanFrame& frame)
{
    auto control = static_cast<EtpControl>(frame.data[0]);
    std::uint32_t pgn = GetPgn(&frame.data[kPgnOffset]);
    // Keys are (sender, receiver): RTS, DPO and data frames are keyed by the remote source, while
    // CTS, EOMA and aborts refer to a transfer from the local destination.
    Key receiveKey{id.source, id.destination};
    Key transmitKey{id.destination, id.source};

    switch (control) {
    case EtpControl::RequestToSend: {
        // The replaced session is dropped before the size check, so even a rejected RTS ends it.
        m_receives.erase(receiveKey); // a new RTS from the same sender replaces its previous connection
        std::uint32_t size = Get32(&frame.data[1]);
        if (size < kTpMinSize || size > kEtpMaxSize) {
            SendAbort(id.destination, id.source, pgn, AbortReason::AnyOtherReason);
            return;
        }
        // AcceptTransfer returns null when it opens no session, and then no CTS follows.
        if (Session* s = AcceptTransfer(id, pgn, size, true))
            SendClearToSend(*s);
        return;
    }
    case EtpControl::ClearToSend: {
        auto it = m_transmits.find(transmitKey);
        if (it == m_transmits.end())
            return;
        Session& s = *it->second;
        if (pgn != s.pgn) {
            AbortTransmit(transmitKey, AbortReason::UnexpectedClearToSendPgn, TransferResult::Refused);
            return;
        }
        if (s.state != SessionState::WaitForClearToSend) {
            AbortTransmit(transmitKey, AbortReason::ClearToSendDuringTransfer, TransferResult::Refused);
            return;
        }
        std::uint32_t count = frame.data[1];
        std::uint32_t next = Get24(&frame.data[2]);
        // With count 0 the session keeps waiting for a later CTS, now under T4.
        if (count == 0) { // the receiver holds the connection open
            StartTransmitTimeout(s, kT4Ms);
            return;
        }
        // next is 1-based. With 10 packets, next 6 allows count 5 (packets 6-10), but count 6
        // would reach packet 11 and aborts.
        if (next == 0 || next > s.totalPackets || next - 1 + count > s.totalPackets) {
            AbortTransmit(transmitKey, AbortReason::ClearToSendExceedsMessage, TransferResult::Refused);
            return;
        }
        s.offset = next - 1;
        s.windowCount = count;
        s.nextSequence = 1;
        s.state = SessionState::SendingData;
        std::vector<std::uint8_t> dpo{static_cast<std::uint8_t>(EtpControl::DataPacketOffset),
                                      static_cast<std::uint8_t>(count), 0, 0, 0, 0, 0, 0};
        // The DPO carries the number of packets sent before this window, so the receiver can check
        // it against its own count.
        Put24(dpo, 2, s.offset);
        PutPgn(dpo, kPgnOffset, s.pgn);
        const TransferFaults* f = FaultsFor(s);
        // windowNumber counts windows from 1 and selects the window a scripted fault hits: either
        // a wrong offset, or packets sent without any DPO.
        ++s.windowNumber;
        if (f != nullptr && s.windowNumber == f->wrongOffsetAtWindow)
            Put24(dpo, 2, s.offset + 1);
        if (f != nullptr && s.windowNumber == f->skipOffsetAtWindow) {
            s.timer.StartMs(0, [this, &s] { SendNextPacket(s); });
            return;
        }
        std::uint64_t endNs = 0;
        if (!SendControl(transmitKey.first, transmitKey.second, std::move(dpo), &endNs)) {
            FinishTransmit(transmitKey, {TransferResult::SendFailed, AbortReason::AnyOtherReason});
            return;
        }
        s.timer.StartAtNs(endNs, [this, &s] { SendNextPacket(s); });
        return;
    }
    case EtpControl::DataPacketOffset: {
        auto it = m_receives.find(receiveKey);
        if (it == m_receives.end())
            return;
        Session& s = *it->second;
        if (s.state != SessionState::WaitForDataPacketOffset) {
            AbortReceive(receiveKey, AbortReason::UnexpectedDataPacketOffset);
            return;
        }
        if (pgn != s.pgn) {
            AbortReceive(receiveKey, AbortReason::UnexpectedDataPacketOffsetPgn);
            return;
        }
        std::uint32_t count = frame.data[1];
        std::uint32_t offset = Get24(&frame.data[2]);
        // The sender may shorten the window the CTS allowed, but not lengthen it.
        if (count > s.windowCount) {
            AbortReceive(receiveKey, AbortReason::DataPacketOffsetExceedsClearToSend);
            return;
        }
        // nextPacket - 1 is the offset the last CTS implied.
        if (offset != s.nextPacket - 1) {
            AbortReceive(receiveKey, AbortReason::BadDataPacketOffset);
            return;
        }
        s.offset = offset;
        s.windowCount = count;
        s.nextSequence = 1;
        s.state = SessionState::WaitForData;
        StartReceiveTimeout(s, kT1Ms);
        return;
    }
    case EtpControl::EndOfMessageAcknowledge:
        OnEndOfMessageAcknowledge(transmitKey, pgn);
        return;
    case EtpControl::ConnectionAbort:
        OnConnectionAbort(transmitKey, receiveKey, pgn, static_cast<AbortReason>(frame.data[1]));
        return;
    }
}

void ExtendedTransportProtocol::OnDataTransfer(const J1939Id& id, const CanFrame& frame)
{
    Key key{id.source, id.destination};
    auto it = m_receives.find(key);
    if (it == m_receives.end())
        return;
    Session& s = *it->second;
    if (s.state != SessionState::WaitForData) {
        AbortReceive(key, AbortReason::UnexpectedDataTransferPacket);
        return;
    }
    std::uint32_t seq = frame.data[0];
    if (seq != s.nextSequence) {
        // Repeating the previous sequence number counts as a duplicate; any other mismatch is a
        // bad sequence number.
        AbortReceive(key, seq + 1 == s.nextSequence ? AbortReason::DuplicateSequenceNumber : AbortReason::BadSequenceNumber);
        return;
    }
    std::uint32_t packetNumber = s.offset + seq;
    // The running byte count is compared with abortAfterBytes below, where 0 means no scripted
    // abort.
    std::uint32_t received = StorePacket(s, packetNumber, frame);
    s.nextPacket = packetNumber + 1;
    ++s.nextSequence;

    if (s.abortAfterBytes != 0 && received >= s.abortAfterBytes) {
        AbortReceive(key, s.abortReason);
        return;
    }
    if (packetNumber == s.totalPackets) {
        auto size = static_cast<std::uint32_t>(s.data.size());
        std::vector<std::uint8_t> ack{static_cast<std::uint8_t>(EtpControl::EndOfMessageAcknowledge), 0, 0, 0, 0, 0, 0, 0};
        Put24(ack, 1, size);
        ack[4] = static_cast<std::uint8_t>(size >> 24);
        PutPgn(ack, kPgnOffset, s.pgn);
        // The EOMA goes from the local address back to the sender and repeats the size and PGN.
        SendControl(key.second, key.first, std::move(ack));
        FinishReceive(key);
        return;
    }
    // The last packet of a window that is not the last of the message opens the next window.
    if (seq == s.windowCount) {
        SendClearToSend(s);
        return;
    }
    StartReceiveTimeout(s, kT1Ms);
}

} // namespace Jov::Sim
