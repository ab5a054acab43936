// ISO 11783-3 transport protocol (TP, PGNs 0xEC00 and 0xEB00): moves a message of 9 to 1785 bytes in
// packets of seven bytes, either as a broadcast announced by BAM (packets 50 ms apart, no answer from
// anyone) or over a connection to one control function: RTS, then windows of packets each opened by the
// receiver's CTS, closed by its end-of-message acknowledgement, or broken off by an abort from either
// side. One connection per sender and receiver pair, one broadcast per sender at a time; a message sent
// to a busy pair waits for the running one. It serves every local address that the owner says is its
// own (one control function, or the claimed addresses of a pass-thru interface).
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

enum class TpControl : std::uint8_t {
    RequestToSend = 16,
    ClearToSend = 17,
    EndOfMessageAcknowledge = 19,
    BroadcastAnnounce = 32,
    ConnectionAbort = 255,
};

class TransportProtocol {
public:
    using LocalAddressTest = std::function<bool(std::uint8_t address)>;
    using MessageHandler = std::function<void(const J1939Message& message)>;

    TransportProtocol(ITimerService& timers, FrameSender send, LocalAddressTest isLocal, MessageHandler onMessage);
    ~TransportProtocol();
    TransportProtocol(const TransportProtocol&) = delete;
    TransportProtocol& operator=(const TransportProtocol&) = delete;

    // Largest CTS window this side grants as a receiver, and the largest message it accepts.
    void SetReceiveWindow(std::uint8_t packets) { m_receiveWindow = packets == 0 ? 1 : packets; }
    void SetMaxReceiveSize(std::uint32_t bytes) { m_maxReceiveSize = bytes; }
    void SetTransferFilter(TransferFilter filter) { m_filter = std::move(filter); }

    // Sends 9 to 1785 bytes from message.source; by BAM when the destination is global. False when the
    // message does not fit this protocol.
    bool Send(const J1939Message& message, TransferDone done = {});
    // True when the frame belongs to a transfer to or from a local address or to a broadcast, so that
    // the owner does not treat it as a frame of other control functions.
    bool OnFrame(const CanFrame& frame);
    // Drops every session without a word on the bus (the control function was switched off).
    void Reset();
    std::size_t ActiveSessions() const { return m_transmits.size() + m_receives.size(); }

private:
    enum class State {
        WaitForClearToSend,
        SendingData,
        WaitForEndOfMessageAcknowledge,
        BroadcastSending,
        WaitForData,
        BroadcastReceiving,
    };
    using Key = std::pair<std::uint8_t, std::uint8_t>; // source, destination of the message
    struct Session;
    struct Pending {
        J1939Message message;
        TransferDone done;
    };

    void Start(const J1939Message& message, TransferDone done);
    void SendNextPacket(Session& session);
    void SendClearToSend(Session& session);
    bool SendControl(std::uint8_t source, std::uint8_t destination, std::vector<std::uint8_t> bytes);
    void SendAbort(std::uint8_t source, std::uint8_t destination, std::uint32_t pgn, AbortReason reason);
    void FinishTransmit(const Key& key, TransferOutcome outcome);
    void FinishReceive(const Key& key);
    void AbortReceive(const Key& key, AbortReason reason);
    void OnConnectionManagement(const J1939Id& id, const CanFrame& frame);
    void OnDataTransfer(const J1939Id& id, const CanFrame& frame);

    ITimerService& m_timers;
    FrameSender m_send;
    LocalAddressTest m_isLocal;
    MessageHandler m_onMessage;
    TransferFilter m_filter;
    std::uint8_t m_receiveWindow = 16;
    std::uint32_t m_maxReceiveSize = kTpMaxSize;
    std::map<Key, std::unique_ptr<Session>> m_transmits;
    std::map<Key, std::unique_ptr<Session>> m_receives;
    std::map<Key, std::deque<Pending>> m_waiting;
};

} // namespace Jov::Sim
