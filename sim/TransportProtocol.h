// ISO 11783-3 transport protocol (TP, PGNs 0xEC00 and 0xEB00): moves a message of 9 to 1785 bytes in
// packets of seven bytes, either as a broadcast announced by BAM (packets 50 ms apart, no answer from
// anyone) or over a connection to one control function: RTS, then windows of packets each opened by the
// receiver's CTS, closed by its end-of-message acknowledgement, or broken off by an abort from either
// side. One connection per sender and receiver pair, one broadcast per sender at a time; a message sent
// to a busy pair waits for the running one. It serves every local address that the owner says is its
// own (one control function, or the claimed addresses of a pass-thru interface).
#pragma once

#include <cstdint>

#include "sim/J1939Message.h"
#include "sim/TransportSessions.h"

namespace Jov::Sim {

enum class TpControl : std::uint8_t {
    RequestToSend = 16,
    ClearToSend = 17,
    EndOfMessageAcknowledge = 19,
    BroadcastAnnounce = 32,
    ConnectionAbort = 255,
};

class TransportProtocol final : public TransportSessions {
public:
    TransportProtocol(ITimerService& timers, FrameSender send, LocalAddressTest isLocal, MessageHandler onMessage);
    ~TransportProtocol();

    // Sends 9 to 1785 bytes from message.source; by BAM when the destination is global. False when the
    // message does not fit this protocol.
    bool Send(const J1939Message& message, TransferDone done = {});
    // True when the frame belongs to a transfer to or from a local address or to a broadcast, so that
    // the owner does not treat it as a frame of other control functions.
    bool OnFrame(const CanFrame& frame);

private:
    void Start(const J1939Message& message, TransferDone done) override;
    void SendNextPacket(Session& session);
    void SendClearToSend(Session& session);
    // The next BAM packet goes out at least the BAM interval after the previous frame left the wire.
    void ScheduleBroadcastPacket(Session& session, std::uint64_t previousEndNs);
    void OnConnectionManagement(const J1939Id& id, const CanFrame& frame);
    void OnDataTransfer(const J1939Id& id, const CanFrame& frame);
};

} // namespace Jov::Sim
