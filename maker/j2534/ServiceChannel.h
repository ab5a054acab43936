// The device and channel levels of the pass-thru library's service back end: device commands through
// the device block (CONNECT, DISCONNECT, device ioctl) and channel requests through the channel block,
// in the order the service relies on. Every wait is bounded; a block that the service invalidated
// (Valid 0) or a Status 8 ends a call with ERR_DEVICE_NOT_CONNECTED at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/ChannelBlock.h"
#include "common/DeviceChannelCommands.h"
#include "common/J2534.h"
#include "maker/j2534/DaxServiceClient.h"
#include "platform/NamedEvent.h"
#include "platform/SharedMemory.h"

namespace Jov::Maker::PassThru {

// The channel block this library asks for: room for 16 messages per write (and a filter request),
// and 1023 received messages waiting.
inline constexpr std::uint32_t kServiceCommandAreaSize = 16 + 16 * 4152;
inline constexpr std::uint32_t kServiceRingAreaSize = 12 + 1024 * 4152;
// A claim waits for the claim's own time plus this.
inline constexpr std::uint32_t kClaimMarginMs = 2000;

// One device opened through the service: its five objects.
class ServiceDeviceLink {
public:
    ServiceDeviceLink(std::uint32_t serviceDeviceId, DaxDeviceObjects objects)
        : m_serviceDeviceId(serviceDeviceId), m_objects(std::move(objects))
    {
    }

    std::uint32_t ServiceDeviceId() const { return m_serviceDeviceId; }
    bool Valid() const;
    // One device command: `record` is written from offset 16; `answerBytes` from offset 16 are read
    // back. Returns STATUS_NOERROR when answered (the answer's Status is the caller's to read), else
    // the J2534 code of the failure.
    std::int32_t Command(std::span<const std::uint8_t> record, std::size_t answerBytes, std::vector<std::uint8_t>& answer,
                         std::uint32_t waitMs = kDaxWaitMs);
    // Posts one channel request (the client order: RequestPosted, then the count, then the event).
    void PostChannelRequest(std::span<std::uint8_t> channelBlock);

private:
    const std::uint32_t m_serviceDeviceId;
    DaxDeviceObjects m_objects;
};

// One channel connected through the service.
class ServiceChannel {
public:
    ServiceChannel(std::shared_ptr<ServiceDeviceLink> device, std::uint32_t protocolId, std::uint32_t ownerTag);

    // Opens the channel's objects from the connect answer; false when any is missing.
    bool Join(const ::Jov::Dax::ConnectChannelAnswer& answer);

    std::uint32_t ServiceChannelId() const { return m_serviceChannelId; }
    std::uint32_t OwnerTag() const { return m_ownerTag; }
    std::uint32_t ProtocolId() const { return m_protocolId; }
    ServiceDeviceLink& Device() { return *m_device; }
    bool Valid() const;

    std::int32_t WriteMsgs(const PASSTHRU_MSG* messages, std::uint32_t& count, std::uint32_t timeoutMs);
    std::int32_t ReadMsgs(PASSTHRU_MSG* messages, std::uint32_t& count, std::uint32_t timeoutMs);
    std::int32_t StartPeriodicMsg(const PASSTHRU_MSG& message, std::uint32_t intervalMs, std::uint32_t& messageId);
    std::int32_t StopPeriodicMsg(std::uint32_t messageId);
    std::int32_t StartMsgFilter(std::uint32_t type, const PASSTHRU_MSG& mask, const PASSTHRU_MSG& pattern,
                                const PASSTHRU_MSG* flowControl, std::uint32_t& filterId);
    std::int32_t StopMsgFilter(std::uint32_t filterId);
    // A channel ioctl with its input as the service carries it; the output bytes of the answer.
    std::int32_t Ioctl(std::uint32_t ioctlId, std::span<const std::uint8_t> input, std::vector<std::uint8_t>* output,
                       std::uint32_t waitMs = kDaxWaitMs);
    // The client side of CLEAR_RX_BUFFER: every waiting message is dropped.
    void ClearReceived();

    // The caller challenge handed out last on this channel (guarded by the library).
    std::vector<std::uint8_t> challenge;

private:
    // Writes the request (from offset 24) after code and state, posts it and waits for the answer.
    std::int32_t Exchange(std::uint32_t code, std::uint32_t waitMs);
    std::span<std::uint8_t> Block() const { return m_block->Bytes(); }
    std::uint32_t Status() const;

    std::shared_ptr<ServiceDeviceLink> m_device;
    const std::uint32_t m_protocolId;
    const std::uint32_t m_ownerTag;
    std::uint32_t m_serviceChannelId = 0;
    std::uint32_t m_commandAreaSize = 0;
    std::unique_ptr<Platform::SharedMemory> m_block;
    std::unique_ptr<Platform::NamedEvent> m_doneEvent;
    std::unique_ptr<Platform::NamedEvent> m_receiveEvent;
    std::unique_ptr<::Jov::Dax::ChannelRing> m_ring;
    std::mutex m_requestLock; // one request at a time in the command area
    std::mutex m_readLock;    // one reader of the ring at a time
};

// A marker for the next written CAN message: below 0x80000000, so never one of the recorder's
// control values.
std::uint32_t NextWriteMarker();

} // namespace Jov::Maker::PassThru
