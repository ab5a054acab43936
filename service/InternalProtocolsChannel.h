// The channel a client gets for ProtocolID 0x180080: not served over the LAN, but carried out by the
// service itself as J2534 calls on a nested connection of its own (ProtocolID 0x80080) through the
// maker's pass-thru library, on the device of the automatic name for the owning device's type. Towards
// its client it is an ordinary channel: the same block, events, ring, requests and answers.
//
// The nested connection is a client of this same service (except on the local device, whose name
// opens the library's own simulated network), so it is never made or ended on a thread the service
// needs to serve it:
// - each channel has its own thread, which makes the nested calls, answers the requests and pushes
//   received messages into the ring;
// - on a network device the CONNECT is answered as soon as the channel's objects exist (the client
//   holds DeviceMutex until then, and the nested connect needs the same device); the thread connects
//   next, and when that fails every request is answered ERR_DEVICE_NOT_CONNECTED;
// - deleting the channel (by its DISCONNECT, the client's CLOSE, a lost client or a teardown) only
//   detaches it from its thread, which then ends the nested connection on its own. The command loop
//   joins ended threads on a later turn and the shutdown joins them all.
//
// Requests are copied when they are queued, so the thread never reads memory the client can rewrite.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "service/Channel.h"

namespace Jov::Dax::ServiceExecutable {

inline constexpr std::uint32_t kNestedProtocolId = J1939_PS_INTERNAL;
// Passed on to the nested connection without input or output; what it means is the library's and the
// device's business.
inline constexpr std::uint32_t kNestedIoctlWithoutData = 0x10003;
// Between requests the channel thread waits only this long for a received message.
inline constexpr std::uint32_t kNestedReadTimeoutMs = 10;

// Requests kept for the channel thread at most; more are answered ERR_EXCEEDED_LIMIT at once.
inline constexpr std::size_t kMaxQueuedRequests = 16;

// Channel thread states.
inline constexpr std::uint32_t kThreadMade = 0;
inline constexpr std::uint32_t kThreadRunning = 1;
inline constexpr std::uint32_t kThreadStopAsked = 2;
inline constexpr std::uint32_t kThreadStopped = 3;

// The device name the nested connection opens for an owning device of this type.
std::string_view AutomaticDeviceName(std::uint32_t deviceType);

class CInternalProtocolsChannel : public CChannel {
public:
    // Takes the next internal ChannelId (0, 1, ... for the whole service) and loads the library.
    CInternalProtocolsChannel(CDevice& device, const ConnectChannelRequest& request);
    ~CInternalProtocolsChannel() override;

    void OnFrameReceived(PASSTHRU_MSG&) override {}
    void WriteMsgs(const ChannelCommandArea& area, const WriteMsgsRequest& request) override;
    void StartPeriodicMsg(const ChannelCommandArea& area) override;
    void StopPeriodicMsg(const ChannelCommandArea& area) override;
    void StartMsgFilter(const ChannelCommandArea& area) override;
    void StopMsgFilter(const ChannelCommandArea& area) override;
    void Ioctl(const ChannelCommandArea& area, const IoctlRequest& request) override;
    // Command thread, as the device's pending channel: answers the CONNECT itself.
    void Connect() override;
    // The device removes internal channels itself (by ChannelId and OwnerTag); nothing reaches here.
    void Disconnect(const DisconnectChannelRequest& request) override;
    bool IsLanChannel() const override { return false; }
    void CloseChannelObjects() override;

    // The nested connection, the request queue and the thread's state, shared with the thread.
    struct Link;

private:
    void Queue(const ChannelCommandArea& area);

    const std::uint32_t m_internalId;
    std::shared_ptr<Link> m_link;
};

// Command loop: joins the threads of deleted internal channels that have ended.
void JoinEndedInternalChannelThreads();
// Shutdown, after every device is torn down: joins every internal channel thread.
void JoinAllInternalChannelThreads();

} // namespace Jov::Dax::ServiceExecutable
