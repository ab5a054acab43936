// ISO 11783-3 extended transport protocol (ETP, PGNs 0xC800 and 0xC700): moves a message of more than
// 1785 bytes (up to 117440505) to one control function; there is no broadcast form. The receiver opens
// each window of at most 255 packets with CTS naming the next packet number; the sender answers with a
// data packet offset (DPO) and the packets numbered 1 to n from that offset; the receiver closes with an
// end-of-message acknowledgement, and either side may abort. One connection per sender and receiver
// pair; a message sent to a busy pair waits for the running one.
#pragma once

#include <cstdint>

#include "sim/J1939Message.h"
#include "sim/TransportSessions.h"

namespace Jov::Sim {

enum class EtpControl : std::uint8_t {
    RequestToSend = 20,
    ClearToSend = 21,
    DataPacketOffset = 22,
    EndOfMessageAcknowledge = 23,
    ConnectionAbort = 255,
};

inline constexpr std::uint32_t kEtpMinSize = kTpMaxSize + 1;

class ExtendedTransportProtocol final : public TransportSessions {
public:
    ExtendedTransportProtocol(ITimerService& timers, FrameSender send, LocalAddressTest isLocal, MessageHandler onMessage);
    ~ExtendedTransportProtocol();

    // Sends 1786 to 117440505 bytes from message.source to one destination. False when the message does
    // not fit this protocol (too short, too long, or to the global address).
    bool Send(const J1939Message& message, TransferDone done = {});
    // True when the frame belongs to a transfer to or from a local address.
    bool OnFrame(const CanFrame& frame);

private:
    void Start(const J1939Message& message, TransferDone done) override;
    void SendNextPacket(Session& session);
    void SendClearToSend(Session& session);
    void OnConnectionManagement(const J1939Id& id, const CanFrame& frame);
    void OnDataTransfer(const J1939Id& id, const CanFrame& frame);
};

} // namespace Jov::Sim
