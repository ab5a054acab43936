// ISO 11783-3 extended transport protocol (ETP, PGNs 0xC800 and 0xC700): moves a message of more than
// 1785 bytes (up to 117440505) to one control function; there is no broadcast form. The receiver opens
// each window of at most 255 packets with CTS naming the next packet number; the sender answers with a
// data packet offset (DPO) and the packets numbered 1 to n from that offset; the receiver closes with an
// end-of-message acknowledgement, and either side may abort. One connection per sender and receiver
// pair; a message sent to a busy pair waits for the running one.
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

enum class EtpControl : std::uint8_t {
    RequestToSend = 20,
    ClearToSend = 21,
    DataPacketOffset = 22,
    EndOfMessageAcknowledge = 23,
    ConnectionAbort = 255,
};

inline constexpr std::uint32_t kEtpMinSize = kTpMaxSize + 1;

class ExtendedTransportProtocol {
public:
    using LocalAddressTest = std::function<bool(std::uint8_t address)>;
    using MessageHandler = std::function<void(const J1939Message& message)>;

    ExtendedTransportProtocol(ITimerService& timers, FrameSender send, LocalAddressTest isLocal, MessageHandler onMessage);
    ~ExtendedTransportProtocol();
    ExtendedTransportProtocol(const ExtendedTransportProtocol&) = delete;
    ExtendedTransportProtocol& operator=(const ExtendedTransportProtocol&) = delete;

    void SetReceiveWindow(std::uint8_t packets) { m_receiveWindow = packets == 0 ? 1 : packets; }
    void SetMaxReceiveSize(std::uint32_t bytes) { m_maxReceiveSize = bytes; }
    void SetTransferFilter(TransferFilter filter) { m_filter = std::move(filter); }

    // Sends 1786 to 117440505 bytes from message.source to one destination. False when the message does
    // not fit this protocol (too short, too long, or to the global address).
    bool Send(const J1939Message& message, TransferDone done = {});
    // True when the frame belongs to a transfer to or from a local address.
    bool OnFrame(const CanFrame& frame);
    void Reset();
    std::size_t ActiveSessions() const { return m_transmits.size() + m_receives.size(); }

private:
    enum class State {
        WaitForClearToSend,
        SendingData,
        WaitForEndOfMessageAcknowledge,
        WaitForDataPacketOffset,
        WaitForData,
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
    void StartTimeout(Session& session, std::uint64_t ms, bool transmit);
    void FinishTransmit(const Key& key, TransferOutcome outcome);
    void AbortTransmit(const Key& key, AbortReason reason, TransferResult result);
    void FinishReceive(const Key& key);
    void AbortReceive(const Key& key, AbortReason reason);
    void OnConnectionManagement(const J1939Id& id, const CanFrame& frame);
    void OnDataTransfer(const J1939Id& id, const CanFrame& frame);

    ITimerService& m_timers;
    FrameSender m_send;
    LocalAddressTest m_isLocal;
    MessageHandler m_onMessage;
    TransferFilter m_filter;
    std::uint8_t m_receiveWindow = kMaxPacketsPerClearToSend;
    std::uint32_t m_maxReceiveSize = kEtpMaxSize;
    std::map<Key, std::unique_ptr<Session>> m_transmits;
    std::map<Key, std::unique_ptr<Session>> m_receives;
    std::map<Key, std::deque<Pending>> m_waiting;
};

} // namespace Jov::Sim
