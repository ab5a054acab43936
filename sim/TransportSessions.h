// The session bookkeeping that TP and ETP share: the open sessions by sender and receiver, messages
// waiting for a busy pair, the control messages and aborts, and how a session ends. A session keeps
// the standard's timers in its one timer.
//
// A session that this side runs from a local address ends without another frame once the address is
// no longer ours (the control function lost it to a higher-priority NAME): neither data, nor CTS, nor
// EoMA, nor its time-out abort may come from an address that now belongs to someone else.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "sim/J1939Message.h"
#include "sim/TimerService.h"
#include "sim/TransportCommon.h"

namespace Jov::Sim {

enum class SessionState {
    WaitForClearToSend,
    SendingData,
    WaitForEndOfMessageAcknowledge,
    BroadcastSending,
    WaitForDataPacketOffset, // ETP receiver: CTS sent
    WaitForData,
    BroadcastReceiving,
};

struct TransportSession {
    using Key = std::pair<std::uint8_t, std::uint8_t>; // source, destination of the message

    explicit TransportSession(ITimerService& timers) : timer(timers) {}

    SessionState state = SessionState::WaitForClearToSend;
    Key key;
    std::uint32_t pgn = 0;
    std::uint8_t priority = kTransportPriority;
    std::vector<std::uint8_t> data;
    std::uint32_t totalPackets = 0;
    std::uint32_t nextPacket = 1;              // packet number (1-based, whole message) to send or receive next
    std::uint8_t peerWindow = kNoPacketLimit;  // TP receiver: largest window the sender accepts
    std::uint32_t windowEnd = 0;               // TP: last packet of the current CTS window
    std::uint32_t windowCount = 0;             // ETP: packets of the current window
    std::uint32_t offset = 0;                  // ETP: data packet offset of the current window
    std::uint32_t nextSequence = 1;            // ETP: sequence number within the window
    std::uint32_t abortAfterBytes = 0;
    AbortReason abortReason = AbortReason::SystemResourcesNeeded;
    std::uint32_t lastStampUs = 0;
    bool localSource = false; // sent from an address the owner held when the transfer started
    // Deliberate faults (TransferFaults): which have been played already.
    std::uint32_t windowNumber = 0;
    bool delayPlayed = false;
    bool holdPlayed = false;
    TransferDone done;
    ScopedTimer timer;
};

class TransportSessions {
public:
    using LocalAddressTest = std::function<bool(std::uint8_t address)>;
    using MessageHandler = std::function<void(const J1939Message& message)>;

    TransportSessions(const TransportSessions&) = delete;
    TransportSessions& operator=(const TransportSessions&) = delete;

    // Largest CTS window this side grants as a receiver, and the largest message it accepts.
    void SetReceiveWindow(std::uint8_t packets) { m_receiveWindow = packets == 0 ? 1 : packets; }
    void SetMaxReceiveSize(std::uint32_t bytes) { m_maxReceiveSize = bytes; }
    void SetTransferFilter(TransferFilter filter) { m_filter = std::move(filter); }
    void SetTransferFaults(const TransferFaults& faults) { m_faults = faults; }

    // Drops every session without a word on the bus (the control function was switched off).
    void Reset();
    std::size_t ActiveSessions() const { return m_transmits.size() + m_receives.size(); }
    // Ends, without a frame, every session and waiting message of an address that is no longer local;
    // the owner calls it whenever its address claim changes.
    void DropLostSessions();

protected:
    using Key = TransportSession::Key;
    using Session = TransportSession;

    TransportSessions(ITimerService& timers, FrameSender send, LocalAddressTest isLocal, MessageHandler onMessage,
                      std::uint32_t controlPgn, std::uint8_t receiveWindow, std::uint32_t maxReceiveSize);
    ~TransportSessions();

    // Starts the transfer now, or queues it behind the running one of the same pair.
    void StartOrQueue(const J1939Message& message, TransferDone done);
    virtual void Start(const J1939Message& message, TransferDone done) = 0;
    Session& NewTransmit(const J1939Message& message, TransferDone done);
    Session& NewReceive(const Key& key, std::uint32_t pgn, std::uint8_t priority, std::uint32_t size);

    // A frame from `source`: false when it could not go.
    bool SendFrom(std::uint8_t source, std::uint8_t destination, std::uint32_t pgn, std::vector<std::uint8_t> bytes,
                  std::uint64_t* endNs = nullptr);
    bool SendControl(std::uint8_t source, std::uint8_t destination, std::vector<std::uint8_t> bytes, std::uint64_t* endNs = nullptr)
    {
        return SendFrom(source, destination, m_controlPgn, std::move(bytes), endNs);
    }
    void SendAbort(std::uint8_t source, std::uint8_t destination, std::uint32_t pgn, AbortReason reason);

    void FinishTransmit(const Key& key, TransferOutcome outcome);
    // The transmit session ends with an abort sent to the receiver.
    void AbortTransmit(const Key& key, AbortReason reason, TransferResult result);
    void FinishReceive(const Key& key);
    // The receive session ends; an abort goes to the sender unless the transfer was a broadcast.
    void AbortReceive(const Key& key, AbortReason reason);
    // The session's one timer set to end it as timed out after `ms`: with an abort to the peer, unless
    // it is a broadcast being received.
    void StartTransmitTimeout(Session& s, std::uint64_t ms);
    void StartReceiveTimeout(Session& s, std::uint64_t ms);

    // An RTS (of `id`) whose size the protocol found sound: the owner's filter and the size limit decide.
    // A refused transfer is answered with an abort; an accepted one gets its receive session, which
    // this returns (nullptr when refused).
    Session* AcceptTransfer(const J1939Id& id, std::uint32_t pgn, std::uint32_t size, bool extended);
    // The receiver's CTS (window 0 while the hold fault plays): the session waits for data for T2 from
    // it, or ends without a word when the CTS could not go.
    void SendWindow(Session& s, std::vector<std::uint8_t> cts, std::uint32_t window);
    // The receiver's hold fault before a CTS: true when this CTS holds the connection (window 0), the
    // real one following through `sendLater` from the session's timer.
    bool PlayClearToSendHold(Session& s, const std::function<void()>& sendLater);
    // EoMA and abort as both protocols take them: for the session of the named PGN only.
    void OnEndOfMessageAcknowledge(const Key& transmitKey, std::uint32_t pgn);
    void OnConnectionAbort(const Key& transmitKey, const Key& receiveKey, std::uint32_t pgn, AbortReason reason);

    // Data packet `number` (1-based, of the whole message) under `sequence`, on the protocol's data
    // PGN, with the sender's packet faults spoiling it: false when it could not go (the session has
    // ended then).
    bool SendDataPacket(Session& s, std::uint32_t dataPgn, std::uint32_t sequence, std::uint32_t number,
                        std::uint64_t* endNs);
    // Packet `number` of a received data frame into the message: the bytes of the message received
    // with it, counted from its start.
    std::uint32_t StorePacket(Session& s, std::uint32_t number, const CanFrame& frame);

    ITimerService& m_timers;
    LocalAddressTest m_isLocal;
    TransferFilter m_filter;
    std::uint8_t m_receiveWindow;
    std::uint32_t m_maxReceiveSize;
    TransferFaults m_faults{0};  // the PGN 0 of no transfer: off until set
    const TransferFaults* FaultsFor(const Session& s) const { return m_faults.AppliesTo(s.pgn) ? &m_faults : nullptr; }
    // The sender's packet faults before packet `number` goes out: false when the packet must not go now
    // (the sender aborted, or sends it later through the session's timer).
    bool PlaySenderFaults(Session& s, std::uint32_t number, const std::function<void()>& sendLater);
    // The sequence number and padding the sender's faults give a packet that was built correctly.
    void SpoilPacket(const Session& s, std::uint32_t number, std::vector<std::uint8_t>& packet) const;
    std::map<Key, std::unique_ptr<Session>> m_transmits;
    std::map<Key, std::unique_ptr<Session>> m_receives;

private:
    struct Pending {
        J1939Message message;
        TransferDone done;
        bool localSource = false;
    };

    FrameSender m_send;
    MessageHandler m_onMessage;
    const std::uint32_t m_controlPgn;
    std::map<Key, std::deque<Pending>> m_waiting;
};

} // namespace Jov::Sim
