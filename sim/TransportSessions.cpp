/*
 * Keeps the session maps that TP and ETP share, each keyed by the message's (source, destination)
 * pair. NewTransmit and NewReceive create sessions, and the Finish and Abort functions remove
 * them, then report to the sender's callback or deliver the message. StartOrQueue parks a message
 * in m_waiting while its pair has a running transmit, and FinishTransmit starts the next one, so a
 * pair's messages go one at a time in arrival order. Timer callbacks capture only the key and look
 * the session up again, so firing after the session ended does nothing.
 */
#include "sim/TransportSessions.h"

#include <algorithm>

namespace Jov::Sim {

namespace {
constexpr std::size_t kFrameLength = 8;
// Control messages carry the transfer's PGN in their last three bytes, starting at byte 5.
constexpr std::size_t kPgnOffset = 5;
} // namespace

TransportSessions::TransportSessions(ITimerService& timers, FrameSender send, LocalAddressTest isLocal,
                                     MessageHandler onMessage, std::uint32_t controlPgn, std::uint8_t receiveWindow,
                                     std::uint32_t maxReceiveSize)
    : m_timers(timers), m_isLocal(std::move(isLocal)), m_receiveWindow(receiveWindow), m_maxReceiveSize(maxReceiveSize),
      m_send(std::move(send)), m_onMessage(std::move(onMessage)), m_controlPgn(controlPgn)
{
}

TransportSessions::~TransportSessions() = default;

// Destroying the sessions runs no done callback and sends no abort.
void TransportSessions::Reset()
{
    m_transmits.clear();
    m_receives.clear();
    m_waiting.clear();
}

void TransportSessions::DropLostSessions()
{
    // Callbacks are collected and run only after all three maps are trimmed, so a callback that
    // sends again finds no half-trimmed map.
    std::vector<TransferDone> ended;
    for (auto it = m_waiting.begin(); it != m_waiting.end();) {
        auto& queue = it->second;
        for (auto pending = queue.begin(); pending != queue.end();) {
            // localSource was recorded when the message was queued, so a message from an address
            // that was never local is not dropped here.
            if (pending->localSource && !m_isLocal(it->first.first)) {
                ended.push_back(std::move(pending->done));
                pending = queue.erase(pending);
            } else {
                ++pending;
            }
        }
        // An emptied queue is erased, so no empty deque stays in m_waiting; FinishTransmit relies
        // on this when it calls front().
        it = queue.empty() ? m_waiting.erase(it) : std::next(it);
    }
    for (auto it = m_transmits.begin(); it != m_transmits.end();) {
        // Kept when the source never was local, or still is.
        if (!it->second->localSource || m_isLocal(it->first.first)) {
            ++it;
            continue;
        }
        ended.push_back(std::move(it->second->done));
        it = m_transmits.erase(it);
    }
    // A receive session is kept by its destination, the local side of an incoming transfer.
    for (auto it = m_receives.begin(); it != m_receives.end();) {
        // A broadcast is heard by everyone and needs no local address to go on.
        if (it->second->state == SessionState::BroadcastReceiving || m_isLocal(it->first.second))
            ++it;
        else
            it = m_receives.erase(it);
    }
    // Each dropped transmit reports AddressLost, and no frame goes out for it.
    for (auto& done : ended)
        if (done)
            done(TransferOutcome{TransferResult::AddressLost, AbortReason::AnyOtherReason});
}

void TransportSessions::StartOrQueue(const J1939Message& message, TransferDone done)
{
    Key key{message.source, message.destination};
    if (m_transmits.count(key)) {
        m_waiting[key].push_back(Pending{message, std::move(done), m_isLocal(message.source)});
        return;
    }
    Start(message, std::move(done));
}

TransportSession& TransportSessions::NewTransmit(const J1939Message& message, TransferDone done)
{
    Key key{message.source, message.destination};
    auto owned = std::make_unique<Session>(m_timers);
    Session& s = *owned;
    s.key = key;
    s.pgn = message.pgn;
    s.data = message.data;
    // Rounds up. For example, with 7 bytes per packet, 20 bytes give (20 + 6) / 7 = 3 packets.
    s.totalPackets = (static_cast<std::uint32_t>(message.data.size()) + kBytesPerPacket - 1) / kBytesPerPacket;
    s.done = std::move(done);
    s.localSource = m_isLocal(message.source);
    // Any session already under this key would be destroyed here. FinishTransmit erases the
    // finished session before it calls Start.
    m_transmits[key] = std::move(owned);
    return s;
}

bool TransportSessions::PlaySenderFaults(Session& s, std::uint32_t number, const std::function<void()>& sendLater)
{
    const TransferFaults* f = FaultsFor(s);
    if (f == nullptr)
        return true;
    // With 7 bytes per packet and abortAfterBytes 14, packet 3 gives (3 - 1) * 7 = 14, so the
    // abort goes out before it and exactly 14 bytes were sent.
    if (f->abortAfterBytes != 0 && (number - 1) * kBytesPerPacket >= f->abortAfterBytes) {
        // AbortTransmit destroys the session, so `s` must not be touched after it.
        const Key key = s.key;  // the session goes with the abort
        AbortTransmit(key, f->abortReason, TransferResult::Refused);
        return false;
    }
    // delayPlayed lets the later call through sendLater pass this check and send the packet.
    if (number == f->delayBeforePacket && !s.delayPlayed) {
        s.delayPlayed = true;
        s.timer.StartMs(f->delayMs, sendLater);
        return false;
    }
    return true;
}

void TransportSessions::SpoilPacket(const Session& s, std::uint32_t number, std::vector<std::uint8_t>& packet) const
{
    const TransferFaults* f = FaultsFor(s);
    if (f == nullptr)
        return;
    if (number == f->wrongSequenceAtPacket)
        packet[0] = static_cast<std::uint8_t>(packet[0] + 1);
    // For a 10-byte message, packet 2 covers bytes 7 to 13. Its slots for i of 3 or more lie past
    // the end, so packet[4] to packet[7] get f->padding.
    if (f->padUnusedBytes)
        for (std::size_t i = 0; i < kBytesPerPacket; ++i)
            if ((number - 1) * kBytesPerPacket + i >= s.data.size())
                packet[1 + i] = f->padding;
}

TransportSession& TransportSessions::NewReceive(const Key& key, std::uint32_t pgn, std::uint8_t priority, std::uint32_t size)
{
    auto owned = std::make_unique<Session>(m_timers);
    Session& s = *owned;
    s.key = key;
    s.pgn = pgn;
    s.priority = priority;
    // Prefilled with padding; StorePacket overwrites it packet by packet.
    s.data.assign(size, kPaddingByte);
    s.totalPackets = (size + kBytesPerPacket - 1) / kBytesPerPacket;
    m_receives[key] = std::move(owned);
    return s;
}

bool TransportSessions::SendFrom(std::uint8_t source, std::uint8_t destination, std::uint32_t pgn, std::vector<std::uint8_t> bytes,
                                 std::uint64_t* endNs)
{
    J1939Message message;
    message.pgn = pgn;
    message.priority = kTransportPriority;
    message.source = source;
    message.destination = destination;
    message.data = std::move(bytes);
    return m_send(*SingleFrame(message), endNs);
}

void TransportSessions::SendAbort(std::uint8_t source, std::uint8_t destination, std::uint32_t pgn, AbortReason reason)
{
    // Byte 0 is the ConnectionAbort control code, byte 1 the reason, bytes 2 to 4 padding; PutPgn
    // fills bytes 5 to 7.
    std::vector<std::uint8_t> bytes{0xFF, static_cast<std::uint8_t>(reason), kPaddingByte, kPaddingByte, kPaddingByte, 0, 0, 0};
    PutPgn(bytes, kPgnOffset, pgn);
    SendControl(source, destination, std::move(bytes));
}

void TransportSessions::FinishTransmit(const Key& key, TransferOutcome outcome)
{
    auto it = m_transmits.find(key);
    if (it == m_transmits.end())
        return;
    // The callback is moved out and the session erased first, because `it` is gone after the erase
    // and Start may create a session under the same key.
    TransferDone done = std::move(it->second->done);
    m_transmits.erase(it);
    auto waiting = m_waiting.find(key);
    if (waiting != m_waiting.end()) {
        Pending next = std::move(waiting->second.front());
        waiting->second.pop_front();
        if (waiting->second.empty())
            m_waiting.erase(waiting);
        // The next message starts before the finished one's callback runs, so a send from that
        // callback to the same pair finds it busy and queues.
        Start(next.message, std::move(next.done));
    }
    if (done)
        done(outcome);
}

void TransportSessions::AbortTransmit(const Key& key, AbortReason reason, TransferResult result)
{
    auto it = m_transmits.find(key);
    if (it == m_transmits.end())
        return;
    // The abort goes from the transmitting side (key.first) to the receiver.
    SendAbort(key.first, key.second, it->second->pgn, reason);
    FinishTransmit(key, {result, reason});
}

void TransportSessions::FinishReceive(const Key& key)
{
    auto it = m_receives.find(key);
    if (it == m_receives.end())
        return;
    J1939Message message;
    message.pgn = it->second->pgn;
    message.priority = it->second->priority;
    message.source = key.first;
    message.destination = key.second;
    message.data = std::move(it->second->data);
    message.timestampUs = it->second->lastStampUs;
    // Erased before the handler runs, so the handler finds the pair free.
    m_receives.erase(it);
    if (m_onMessage)
        m_onMessage(message);
}

void TransportSessions::AbortReceive(const Key& key, AbortReason reason)
{
    auto it = m_receives.find(key);
    if (it == m_receives.end())
        return;
    std::uint32_t pgn = it->second->pgn;
    bool broadcast = it->second->state == SessionState::BroadcastReceiving;
    m_receives.erase(it);
    // Sent from the local receiver (key.second) back to the sender (key.first).
    if (!broadcast)
        SendAbort(key.second, key.first, pgn, reason);
}

void TransportSessions::StartTransmitTimeout(Session& s, std::uint64_t ms)
{
    Key key = s.key;
    // Only the key is captured; if the session has already ended, AbortTransmit finds nothing and
    // returns.
    s.timer.StartMs(ms, [this, key] { AbortTransmit(key, AbortReason::Timeout, TransferResult::TimedOut); });
}

void TransportSessions::StartReceiveTimeout(Session& s, std::uint64_t ms)
{
    Key key = s.key;
    s.timer.StartMs(ms, [this, key] { AbortReceive(key, AbortReason::Timeout); });
}

TransportSession* TransportSessions::AcceptTransfer(const J1939Id& id, std::uint32_t pgn, std::uint32_t size, bool extended)
{
    TransferDecision decision;
    if (m_filter)
        decision = m_filter(TransferOffer{pgn, size, id.source, id.destination, extended});
    // The size limit overrides even a filter that accepted.
    if (size > m_maxReceiveSize)
        decision = TransferDecision{false, AbortReason::SystemResourcesNeeded, 0};
    if (!decision.accept) {
        SendAbort(id.destination, id.source, pgn, decision.reason);
        return nullptr;
    }
    Session& s = NewReceive(Key{id.source, id.destination}, pgn, id.priority, size);
    // The filter's abort-after setting goes onto the receive session, to be acted on later in the
    // transfer.
    s.abortAfterBytes = decision.abortAfterBytes;
    s.abortReason = decision.reason;
    return &s;
}

void TransportSessions::SendWindow(Session& s, std::vector<std::uint8_t> cts, std::uint32_t window)
{
    Key key = s.key;
    // The CTS goes from the receiver (key.second) to the sender (key.first).
    if (!SendControl(key.second, key.first, std::move(cts))) {
        // `s` dangles after this erase, hence the immediate return.
        m_receives.erase(key);
        return;
    }
    if (window == 0)
        return;  // held: the real CTS follows from the timer
    StartReceiveTimeout(s, kT2Ms);
}

bool TransportSessions::PlayClearToSendHold(Session& s, const std::function<void()>& sendLater)
{
    const TransferFaults* f = FaultsFor(s);
    if (f == nullptr || f->clearToSendHoldMs == 0 || s.holdPlayed)
        return false;
    s.holdPlayed = true;
    s.timer.StartMs(f->clearToSendHoldMs, sendLater);
    return true;
}

void TransportSessions::OnEndOfMessageAcknowledge(const Key& transmitKey, std::uint32_t pgn)
{
    auto it = m_transmits.find(transmitKey);
    // The PGN must match, so an acknowledgement for another message leaves the running session
    // alone.
    if (it != m_transmits.end() && it->second->pgn == pgn)
        FinishTransmit(transmitKey, {TransferResult::Completed, AbortReason::AnyOtherReason});
}

void TransportSessions::OnConnectionAbort(const Key& transmitKey, const Key& receiveKey, std::uint32_t pgn, AbortReason reason)
{
    auto it = m_transmits.find(transmitKey);
    if (it != m_transmits.end() && it->second->pgn == pgn)
        FinishTransmit(transmitKey, {TransferResult::AbortedByPeer, reason});
    // A peer's abort may concern a transfer in either direction. The receive side is dropped
    // without any frame in reply.
    auto receive = m_receives.find(receiveKey);
    if (receive != m_receives.end() && receive->second->pgn == pgn)
        m_receives.erase(receive);
}

bool TransportSessions::SendDataPacket(Session& s, std::uint32_t dataPgn, std::uint32_t sequence, std::uint32_t number,
                                       std::uint64_t* endNs)
{
    std::vector<std::uint8_t> packet(kFrameLength, kPaddingByte);
    packet[0] = static_cast<std::uint8_t>(sequence);
    // Packet 3 starts at byte (3 - 1) * 7 = 14 of the message.
    std::size_t offset = static_cast<std::size_t>(number - 1) * kBytesPerPacket;
    // The last packet's unused slots keep kPaddingByte.
    for (std::size_t i = 0; i < kBytesPerPacket && offset + i < s.data.size(); ++i)
        packet[1 + i] = s.data[offset + i];
    SpoilPacket(s, number, packet);
    Key key = s.key;
    if (!SendFrom(key.first, key.second, dataPgn, std::move(packet), endNs)) {
        // A frame that could not go ends the session as SendFailed, and no abort is sent.
        FinishTransmit(key, {TransferResult::SendFailed, AbortReason::AnyOtherReason});
        return false;
    }
    return true;
}

std::uint32_t TransportSessions::StorePacket(Session& s, std::uint32_t number, const CanFrame& frame)
{
    std::size_t offset = static_cast<std::size_t>(number - 1) * kBytesPerPacket;
    for (std::size_t i = 0; i < kBytesPerPacket && offset + i < s.data.size(); ++i)
        s.data[offset + i] = frame.data[1 + i];
    s.lastStampUs = frame.timestampUs;
    // Bytes received so far. For example, packet 3 of a 20-byte message gives min(21, 20) = 20.
    return static_cast<std::uint32_t>(std::min<std::size_t>(offset + kBytesPerPacket, s.data.size()));
}

} // namespace Jov::Sim
