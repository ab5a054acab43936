// One J2534 connection of a client on a device: its shared-memory channel block (command area and
// ring of received messages) and two events, and the channel requests it serves. CLANChannel sends
// each request to the device as a LAN message; the answer comes with the device's answer message.
// CLANCPHChannel keeps a CPH request from going out again while the device is still busy with it.
//
// Threads: the device's channel I/O thread serves requests (ServeRequest), the transport's receive
// thread writes answers and frames in; both hold the device's ChannelListGate as readers, and the
// client waits for ChannelDoneEvent in between, so one thread at a time writes the command area.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/ChannelBlock.h"
#include "common/ChannelRequests.h"
#include "common/DeviceChannelCommands.h"
#include "common/J2534.h"
#include "platform/NamedEvent.h"
#include "platform/SharedMemory.h"
#include "service/channel/ChannelNumbers.h"
#include "service/channel/CphDuplicateTable.h"

namespace Jov::Dax::ServiceExecutable {

class CDevice;

class CChannel {
public:
    CChannel(CDevice& device, const ConnectChannelRequest& request);
    virtual ~CChannel();
    CChannel(const CChannel&) = delete;
    CChannel& operator=(const CChannel&) = delete;

    virtual void OnFrameReceived(PASSTHRU_MSG&) {}
    virtual void WriteMsgs(const ChannelCommandArea& area, const WriteMsgsRequest& request) = 0;
    virtual void StartPeriodicMsg(const ChannelCommandArea& area) = 0;
    virtual void StopPeriodicMsg(const ChannelCommandArea& area) = 0;
    virtual void StartMsgFilter(const ChannelCommandArea& area) = 0;
    virtual void StopMsgFilter(const ChannelCommandArea& area) = 0;
    virtual void Ioctl(const ChannelCommandArea& area, const IoctlRequest& request) = 0;
    // Device command thread; the answer goes into the device block, now or when the device answers.
    virtual void Connect() = 0;
    virtual void Disconnect(const DisconnectChannelRequest& request) = 0;
    // Whether the channel speaks to the device over the LAN (its id belongs to the LAN dispatch).
    virtual bool IsLanChannel() const { return true; }

    // Makes the block and both events; false (nothing kept) on any failure or an existing name.
    bool MakeChannelObjects(std::uint32_t channelId);
    virtual void CloseChannelObjects();
    bool HasObjects() const { return m_block != nullptr; }

    // Channel I/O thread: takes the posted request (RequestPosted 1 -> 0), then serves it.
    bool ClaimRequest();
    void ServeRequest();
    // Receive thread: one received message into the ring, then the events.
    void Deliver(const PASSTHRU_MSG& msg);
    // A lost device: Valid 0 and Status 8 in the block, the waiting client woken.
    void MarkLost();
    // The block for an answer from the device; empty without a valid block.
    std::optional<ChannelCommandArea> AnswerArea() const;
    // Held while the command area is read or written in the service: the I/O thread serves and
    // answers, the receive thread writes the device's answers, an internal channel's thread its own,
    // and a loss is marked. Taken after the device's ChannelListGate and an internal channel's sink
    // lock, never before them.
    std::mutex& AreaLock() { return m_areaLock; }
    void SetDone();
    // Writes into the block's command area under the area lock, then sets ChannelDoneEvent; nothing
    // without a block. `write` returns false for an answer it could not write, and the event is not
    // set then; so is the result.
    template <typename Write>
    bool WriteAnswerUnderAreaLock(Write write)
    {
        const auto area = AnswerArea();
        if (!area)
            return true;
        {
            std::lock_guard lock(m_areaLock);
            if (!write(*area))
                return false;
        }
        SetDone();
        return true;
    }

    std::uint32_t ChannelId() const { return m_channelId; }
    std::uint32_t OwnerTag() const { return m_request.OwnerTag; }
    std::uint32_t DeviceId() const { return m_request.DeviceId; }
    std::uint32_t ProtocolId() const { return m_request.ProtocolID; }
    std::uint32_t CommandAreaSize() const { return m_request.CommandAreaSize; }
    std::uint32_t BlockSize() const;
    const ChannelObjectNames& Names() const { return m_names; }

protected:
    // Sends one LAN message to the device (nothing on the local device).
    void Send(const std::vector<std::uint8_t>& message);
    bool Motorola() const;
    void ServeNotifyEventOpen(const ChannelCommandArea& area, const IoctlRequest& request);
    // Answers at once in the command area.
    void Answer(const ChannelCommandArea& area, std::uint32_t code, std::int32_t status, std::uint32_t value = 0);

    CDevice& m_device;
    const ConnectChannelRequest m_request;
    std::uint32_t m_channelId = 0;
    const ChannelObjectNames m_names;
    std::unique_ptr<Platform::SharedMemory> m_block;
    // Whether the channel is open for its client, as the service decides it; the block's Valid word
    // is only written from it.
    std::atomic<bool> m_valid{false};
    std::unique_ptr<Platform::NamedEvent> m_doneEvent;
    std::unique_ptr<Platform::NamedEvent> m_receiveEvent;
    std::unique_ptr<ChannelRing> m_ring;
    std::unique_ptr<Platform::NamedEvent> m_notifyEvent; // opened on the client's request
    std::vector<std::uint8_t> m_out;                      // the message being built (I/O thread)
    std::mutex m_areaLock;
};

class CLANChannel : public CChannel {
public:
    using CChannel::CChannel;

    void WriteMsgs(const ChannelCommandArea& area, const WriteMsgsRequest& request) override;
    void StartPeriodicMsg(const ChannelCommandArea& area) override;
    void StopPeriodicMsg(const ChannelCommandArea& area) override;
    void StartMsgFilter(const ChannelCommandArea& area) override;
    void StopMsgFilter(const ChannelCommandArea& area) override;
    void Ioctl(const ChannelCommandArea& area, const IoctlRequest& request) override;
    void Connect() override;
    void Disconnect(const DisconnectChannelRequest& request) override;
};

class CLANCPHChannel : public CLANChannel {
public:
    CLANCPHChannel(CDevice& device, const ConnectChannelRequest& request, CphDuplicateTable& table);

    void OnFrameReceived(PASSTHRU_MSG& msg) override;
    void WriteMsgs(const ChannelCommandArea& area, const WriteMsgsRequest& request) override;

private:
    CphDuplicateTable& m_table;
};

// The service-wide counter whose values received CAN frames carry to their clients.
RunningMarker& ReceivedFrameMarker();

} // namespace Jov::Dax::ServiceExecutable
