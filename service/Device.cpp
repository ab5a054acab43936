#include "service/Device.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <cstdlib>
#include <array>
#include <cstdio>
#include <cstring>
#include <set>

#include "common/ChannelBlock.h"
#include "common/TptMarker.h"
#include "platform/ByteOrder.h"
#include "service/Channel.h"
#include "service/InternalProtocolsChannel.h"
#include "service/ServiceBlocks.h"
#include "service/ServiceLog.h"
#include "service/TimingHooks.h"
#include "service/channel/ChannelClassChoice.h"

namespace Jov::Dax::ServiceExecutable {

namespace {

using Platform::NamedEvent;
using Platform::NamedMutex;
using Platform::SharedMemory;

// Device numbers come from a counter, never from addresses: unique and nonzero among the live devices
// of the process, whatever the width of a pointer.
std::mutex g_numberLock;
std::set<std::uint32_t> g_liveNumbers; // guarded by g_numberLock
std::uint32_t g_lastNumber = 0;        // guarded by g_numberLock

std::uint32_t DrawDeviceNumber()
{
    std::lock_guard lock(g_numberLock);
    do
        ++g_lastNumber;
    while (g_lastNumber == 0 || g_liveNumbers.contains(g_lastNumber));
    g_liveNumbers.insert(g_lastNumber);
    return g_lastNumber;
}

void ReturnDeviceNumber(std::uint32_t number)
{
    std::lock_guard lock(g_numberLock);
    g_liveNumbers.erase(number);
}

// A failed OPEN's text reaches the client as its pass-thru error text: 79 characters and a terminator.
constexpr std::size_t kPassThruErrorTextChars = 79;

std::string DeviceObjectName(const char* kind, std::uint32_t number)
{
    char name[64];
    std::snprintf(name, sizeof name, "Global\\JovDaxSE_%s_%08X_0x0001", kind, number);
    return name;
}

} // namespace

DeviceObjectNames MakeDeviceObjectNames(std::uint32_t deviceNumber)
{
    return {DeviceObjectName("MU_DEVICE", deviceNumber), DeviceObjectName("EW_DEVICE_CMD", deviceNumber),
            DeviceObjectName("EW_DEVICE_CLT", deviceNumber), DeviceObjectName("ED_DEVICE", deviceNumber),
            DeviceObjectName("SM_DEVICE", deviceNumber)};
}

CDevice::CDevice(std::uint32_t deviceType)
    : m_deviceType(deviceType), m_deviceNumber(DrawDeviceNumber()), m_names(MakeDeviceObjectNames(m_deviceNumber))
{
    m_key.deviceType = deviceType;
}

CDevice::~CDevice()
{
    TeardownDevice();
    ReturnDeviceNumber(m_deviceNumber);
}

void CDevice::DataReceived(const void* data, int length)
{
    if (!data || length <= 0)
        return;
    // The decoder stops at the first message that does not lie whole in the buffer or whose lengths
    // disagree: nothing after it can be trusted to start where it seems to.
    DecodeLanMessages({static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(length)}, IsMotorola(), *this);
}

int CDevice::ReceiveTP(void* buffer, int capacity, int flags, int timeoutMs)
{
    return LANReceiveTP(buffer, capacity, flags, timeoutMs);
}

int CDevice::TransmitTP(const void* data, int length, int flags, int timeoutMs)
{
    return LANTransmitTP(data, length, flags, timeoutMs);
}

void CDevice::ConnectionLost()
{
    // An opening that waits for the device's flash answers breaks off at once.
    DeviceLost();
    AnswerInBlock([this](std::span<std::uint8_t> block) {
        m_valid = false;
        m_block->Word(Service::kHeaderValidOffset).exchange(0);
        Platform::LeWriter(block).U32(Service::kAnswerStatusOffset, Service::kStatusDeviceNotConnected);
    });
    // Nothing is closed: the clients close the device and its channels themselves.
    ChannelListGate::Writer writer(m_gate);
    for (auto& channel : m_channels)
        channel->MarkLost();
}

bool CDevice::IsValid() const
{
    std::lock_guard lock(m_objectLock);
    return m_block && m_valid;
}

bool CDevice::LoadImages(FlashConfig& config)
{
    return LoadImageSet(config, 102, 103, 104);
}

bool CDeviceQarII::LoadImages(FlashConfig& config)
{
    return LoadImageSet(config, 105, 106, 107);
}

bool CDeviceNYXA::LoadImages(FlashConfig& config)
{
    return LoadImageSet(config, 110, 112, 111);
}

bool CDevice::OpenLanSession(std::uint32_t address, std::uint32_t localAddress, std::uint16_t port, FlashConfig& config)
{
    std::uint32_t version = 0;
    return ConnectDevice(LanEndpoint{address, localAddress, port}, config, ExpectedApplicationVersion(),
                         FirmwareUpdateAllowed() == 1, version);
}

std::unique_ptr<CChannel> CDevice::MakeInternalChannel(const ConnectChannelRequest& request)
{
    return std::make_unique<CInternalProtocolsChannel>(*this, request);
}

bool CDevice::OpenSession(std::uint32_t address, std::uint32_t serial, std::uint32_t localAddress, std::uint16_t port)
{
    // Abandoned before it began (the service stops): it takes no order.
    if (OpeningAbandoned())
        return false;
    // Read on every opening, the local device's included: the file is one order for the next opening
    // and is gone afterwards whatever the device, unless the opening breaks off before the order's work
    // has ended.
    FlashConfig config;
    config.Read(FlashConfigFolder());
    m_deviceSerial = serial;
    const bool opened = OpenDeviceSession(address, localAddress, port, config);
    if (config.HasOrder()) {
        EndOrder(config);
    } else {
        // Without an order too, an update that failed says which image and why, and one that went says
        // which images went.
        for (const std::string& job : JobReport())
            Service::WriteServiceLog("device opening: " + job);
    }
    config.Release();
    return opened;
}

void CDevice::EndOrder(FlashConfig& config)
{
    for (const std::string& job : JobReport())
        Service::WriteServiceLog("flash order: " + job);
    if (LastWorkEnd() != WorkEnd::BrokenOff) {
        config.FinishOrder(); // carried out, or failed: the order is used up
        return;
    }
    switch (config.PutOrderBack()) {
    case FlashConfig::OrderReturn::PutBack:
        Service::WriteServiceLog("flash order put back beside the program: the next opening carries it out");
        return;
    case FlashConfig::OrderReturn::NewerOrder:
        Service::WriteServiceLog("flash order dropped: a newer order has been placed meanwhile");
        return;
    case FlashConfig::OrderReturn::Failed:
        Service::WriteServiceLog("flash order not put back now: it stays taken aside, and the next opening takes it up");
        return;
    }
}

bool CDevice::OpenDeviceSession(std::uint32_t address, std::uint32_t localAddress, std::uint16_t port, FlashConfig& config)
{
    if (!IsLocal()) {
        const bool connected = OpenLanSession(address, localAddress, port, config);
        // The order's jobs are over (done, or failed) unless they broke off: from here on, whatever
        // becomes of this process, it is not carried out again.
        if (config.HasOrder() && LastWorkEnd() != WorkEnd::BrokenOff)
            config.MarkOrderDone();
        if (!connected) {
            Disconnect(0);
            return false;
        }
    }
    if (!MakeObjects()) {
        Disconnect(0);
        return false;
    }
    try {
        m_channelThread = std::thread([this] { ChannelThreadMain(); });
        m_commandThread = std::thread([this] { CommandThreadMain(); });
    } catch (const std::system_error&) {
        if (m_channelThread.joinable()) {
            m_channelStop.Set();
            m_channelThread.join();
        }
        m_deviceMutex->Unlock();
        CloseObjects();
        Disconnect(0);
        return false;
    }
    m_deviceMutex->Unlock();
    return true;
}

bool CDevice::MakeObjects()
{
    m_objectRefusal.clear();
    Platform::SharedMemoryError error = Platform::SharedMemoryError::None;
    std::unique_ptr<NamedMutex> mutex;
    const auto refused = [&](const std::string& name) {
        // The log has the whole line; the client's error text holds 79 characters, within which the
        // reason stays whole.
        const std::string whole = Platform::DescribeSharedMemoryError(name, error);
        m_objectRefusal = Platform::DescribeSharedMemoryError(name, error, kPassThruErrorTextChars);
        Service::WriteServiceLog("device not opened: " + whole);
        if (mutex)
            mutex->Unlock();
        return false;
    };
    // Made before m_objectLock is taken: DeviceMutex is taken before m_objectLock everywhere.
    mutex = NamedMutex::Create(m_names.deviceMutex, true, &error);
    if (!mutex)
        return refused(m_names.deviceMutex);
    auto command = NamedEvent::Create(m_names.deviceCommandEvent, NamedEvent::Reset::Auto, false, &error);
    if (!command)
        return refused(m_names.deviceCommandEvent);
    auto channel = NamedEvent::Create(m_names.deviceChannelEvent, NamedEvent::Reset::Auto, false, &error);
    if (!channel)
        return refused(m_names.deviceChannelEvent);
    auto done = NamedEvent::Create(m_names.deviceDoneEvent, NamedEvent::Reset::Auto, false, &error);
    if (!done)
        return refused(m_names.deviceDoneEvent);
    auto block = SharedMemory::Create(m_names.deviceCommandBlock, Service::kCommandBlockSize, &error);
    if (!block)
        return refused(m_names.deviceCommandBlock);
    // A fresh block is zero-filled; PendingChannelRequests (the Counter) starts at 0.
    Service::WriteBlockHeader(block->Bytes(), Service::kCommandBlockSize);
    std::lock_guard lock(m_objectLock);
    m_deviceMutex = std::move(mutex);
    m_commandEvent = std::move(command);
    m_channelEvent = std::move(channel);
    m_doneEvent = std::move(done);
    m_block = std::move(block);
    m_valid = true;
    return true;
}

void CDevice::CommandThreadMain()
{
    for (;;) {
        if (Platform::WaitAny(*m_commandEvent, m_commandStop, Platform::kInfinite) != Platform::WaitAnyResult::Event)
            return;
        ServeDeviceCommand();
        if (!IsLocal())
            dataSendFlush();
    }
}

void CDevice::ServeDeviceCommand()
{
    // The request as the client left it; answers go into the block itself, under the same lock, since
    // the receive thread answers too.
    // The header's words are the atomics of other threads: only the record is taken.
    std::array<std::uint8_t, Service::kCommandBlockSize> request{};
    {
        std::lock_guard lock(m_blockLock);
        std::memcpy(request.data() + Service::kRecordOffset, m_block->Data() + Service::kRecordOffset,
                    request.size() - Service::kRecordOffset);
    }
    const std::span<std::uint8_t> block(request);
    if (ReadDeviceCommandState(block) != Service::kStateReady)
        return;
    switch (ReadDeviceCommandCode(block)) {
    case kDeviceConnectChannel:
        ConnectChannel(block);
        return;
    case kDeviceDisconnectChannel:
        DisconnectChannel(block);
        return;
    case kDeviceIoctl:
        DeviceIoctl(block);
        return;
    default:
        return; // unknown codes get no answer
    }
}

template <typename Write>
void CDevice::AnswerInBlock(Write write)
{
    // The device sends as soon as it is connected: its answers may come while the opening still
    // updates its firmware, before the objects are made, and no client waits for one then.
    std::lock_guard objects(m_objectLock);
    if (!m_block || !m_doneEvent)
        return;
    {
        std::lock_guard lock(m_blockLock);
        write(m_block->Bytes());
    }
    m_doneEvent->Set();
}

void CDevice::AnswerConnect(const ConnectChannelAnswer& answer)
{
    AnswerInBlock([&](std::span<std::uint8_t> block) { WriteConnectChannelAnswer(block, answer); });
}

void CDevice::ConnectChannel(std::span<std::uint8_t> block)
{
    const ConnectChannelRequest request = ReadConnectChannelRequest(block);
    ConnectChannelAnswer answer;
    // Sizes the block could not be made of, or a ring without a slot, are refused before anything
    // is made or sent.
    if (const std::int32_t status = CheckChannelAreaSizes(request.CommandAreaSize, request.RingAreaSize)) {
        answer.Status = status;
        AnswerConnect(answer);
        return;
    }
    std::unique_ptr<CChannel> channel;
    switch (ChooseChannelClass(m_deviceType, request.ProtocolID)) {
    case ChannelClass::InternalProtocols:
        channel = MakeInternalChannel(request);
        break;
    case ChannelClass::LanCph:
        channel = std::make_unique<CLANCPHChannel>(*this, request, m_cphTable);
        break;
    case ChannelClass::Lan:
        channel = std::make_unique<CLANChannel>(*this, request);
        break;
    case ChannelClass::None:
        break;
    }
    std::lock_guard lock(m_pendingLock);
    // A CONNECT that was never answered leaves its channel pending; the newer one takes its place.
    m_pending.reset();
    if (!channel) {
        answer.Status = ERR_INVALID_PROTOCOL_ID;
        AnswerConnect(answer);
        return;
    }
    m_pending = std::move(channel);
    m_pending->Connect();
    // A channel without a channel on the device has answered already: listed or failed, it never
    // stays pending.
    if (m_pending && !m_pending->IsLanChannel())
        m_pending.reset();
}

void CDevice::ListPendingChannelLocked()
{
    if (m_pending)
        AddChannel(std::move(m_pending));
}

void CDevice::DisconnectChannel(std::span<std::uint8_t> block)
{
    const DisconnectChannelRequest request = ReadDisconnectChannelRequest(block);
    // Internal channels count their ids on their own, so an id alone may name two channels: the
    // owner's tag tells them apart.
    const CChannel* internal = nullptr;
    {
        ChannelListGate::Reader reader(m_gate);
        for (auto& channel : m_channels) {
            if (channel->ChannelId() != request.ChannelId || channel->OwnerTag() != request.OwnerTag)
                continue;
            if (channel->IsLanChannel()) {
                channel->Disconnect(request);
                return;
            }
            internal = channel.get();
            break;
        }
    }
    bool removed = false;
    if (internal) {
        // Found again by address only: the command loop may have closed it in between. Deleting it
        // hands its nested connection to the channel's own thread, which ends it after this answer.
        ChannelListGate::Writer writer(m_gate);
        const auto it = std::find_if(m_channels.begin(), m_channels.end(),
                                     [internal](const std::unique_ptr<CChannel>& c) { return c.get() == internal; });
        if (it != m_channels.end()) {
            (*it)->CloseChannelObjects();
            m_channels.erase(it);
            removed = true;
        }
    }
    AnswerDisconnect(removed ? STATUS_NOERROR : ERR_INVALID_CHANNEL_ID, 0);
}

void CDevice::AnswerDisconnect(std::int32_t status, std::uint32_t deviceWord)
{
    AnswerInBlock([&](std::span<std::uint8_t> block) { WriteDisconnectChannelAnswer(block, status, deviceWord); });
}

bool CDevice::MakeReceiveNotifyEvent()
{
    if (m_receiveNotifyEvent)
        return true;
    uuid_t uuid;
    uuid_generate(uuid);
    char text[37];
    uuid_unparse_upper(uuid, text);
    const std::string name = DeviceReceiveNotifyEventName(text);
    auto event = Platform::NamedEvent::CreateOrOpen(name, Platform::NamedEvent::Reset::Auto);
    if (!event)
        return false;
    m_receiveNotifyEvent = std::move(event);
    m_receiveNotifyName = name;
    return true;
}

void CDevice::DeviceIoctl(std::span<std::uint8_t> block)
{
    const DeviceIoctlRequest request = ReadDeviceIoctlRequest(block);
    std::int32_t status = STATUS_NOERROR;
    std::vector<std::uint8_t> value;
    switch (ClassifyDeviceIoctl(request)) {
    case DeviceIoctlKind::NotifyEventCreate:
        if (MakeReceiveNotifyEvent()) {
            value.assign(m_receiveNotifyName.begin(), m_receiveNotifyName.end());
            value.push_back(0);
        } else
            status = ERR_NOT_SUPPORTED;
        break;
    case DeviceIoctlKind::ChannelCount:
        value.resize(4);
        Platform::LeWriter(value).U32(0, static_cast<std::uint32_t>(ChannelCount()));
        break;
    case DeviceIoctlKind::SerialNumber:
        value.resize(4);
        Platform::LeWriter(value).U32(0, m_deviceSerial);
        break;
    case DeviceIoctlKind::NotSupported:
        status = ERR_NOT_SUPPORTED;
        break;
    }
    AnswerInBlock([&](std::span<std::uint8_t> block) { WriteDeviceIoctlAnswer(block, request, status, value); });
}

std::size_t CDevice::ChannelCount()
{
    ChannelListGate::Reader reader(m_gate);
    return m_channels.size();
}

CChannel* CDevice::FindChannelLocked(std::uint32_t channelId) const
{
    const auto it = m_channelTable.find(channelId);
    return it == m_channelTable.end() ? nullptr : it->second;
}

void CDevice::SendLan(const std::vector<std::uint8_t>& message)
{
    if (IsLocal() || message.empty())
        return;
    dataSend(message.data(), static_cast<int>(message.size()));
}

void CDevice::AddChannel(std::unique_ptr<CChannel> channel)
{
    ChannelListGate::Writer writer(m_gate);
    // The table routes the device's messages: a channel without a channel on the device stays out of
    // it, so its ids (counted on their own) never take the device's frames or answers.
    if (channel->IsLanChannel())
        m_channelTable[channel->ChannelId()] = channel.get();
    m_channels.push_back(std::move(channel));
}

void CDevice::RemoveChannel(CChannel& channel)
{
    ChannelListGate::Writer writer(m_gate);
    const auto it = m_channelTable.find(channel.ChannelId());
    if (it != m_channelTable.end() && it->second == &channel)
        m_channelTable.erase(it);
    channel.CloseChannelObjects();
    m_channels.remove_if([&channel](const std::unique_ptr<CChannel>& c) { return c.get() == &channel; });
}

void CDevice::RemoveChannel(std::uint32_t channelId)
{
    ChannelListGate::Writer writer(m_gate);
    const auto it = m_channelTable.find(channelId);
    if (it == m_channelTable.end())
        return;
    CChannel* channel = it->second;
    m_channelTable.erase(it);
    channel->CloseChannelObjects();
    m_channels.remove_if([channel](const std::unique_ptr<CChannel>& c) { return c.get() == channel; });
}

void CDevice::CloseClientChannels(const ClientRegistration& registration)
{
    {
        ChannelListGate::Writer writer(m_gate);
        for (auto it = m_channels.begin(); it != m_channels.end();) {
            CChannel& channel = **it;
            if (channel.DeviceId() != registration.deviceId) {
                ++it;
                continue;
            }
            const std::uint32_t channelId = channel.ChannelId();
            const bool lan = channel.IsLanChannel();
            channel.CloseChannelObjects();
            if (lan)
                m_channelTable.erase(channelId);
            it = m_channels.erase(it);
            // Internal channels have no channel on the device: a 0x0004 with their id could close
            // another client's channel there.
            if (lan && !IsLocal()) {
                std::vector<std::uint8_t> message;
                EncodeLanDisconnect(IsMotorola(), channelId, message);
                SendLan(message);
            }
        }
    }
    if (!IsLocal())
        dataSendFlush();
}

void CDevice::CloseAllChannels()
{
    ChannelListGate::Writer writer(m_gate);
    for (auto& channel : m_channels)
        channel->CloseChannelObjects();
    m_channelTable.clear();
    m_channels.clear();
}

// ---- Channel I/O thread ----

void CDevice::ChannelThreadMain()
{
    for (;;) {
        ServeChannelRequests();
        if (!IsLocal())
            dataSendFlush();
        if (Platform::WaitAny(*m_channelEvent, m_channelStop, kChannelPassIntervalMs) == Platform::WaitAnyResult::Stop)
            return;
    }
}

void CDevice::ServeChannelRequests()
{
    // PendingChannelRequests is the clients' to raise and any client's to overwrite: it is taken and
    // cleared at once and trusted for nothing. A channel's own RequestPosted tells whether it has a
    // request, and every channel is looked at on every pass: a pass serves at most one request per
    // channel whatever the count says, and a count that someone set back to 0 delays nobody.
    m_block->Word(Service::kHeaderCounterOffset).exchange(0);
    ChannelListGate::Reader reader(m_gate);
    for (auto& channel : m_channels) {
        if (!channel->ClaimRequest())
            continue;
        channel->ServeRequest();
        // Out as soon as it is served: the requests of the channels after it do not hold it back.
        if (!IsLocal())
            dataSendFlush();
    }
}

// ---- Receive dispatch ----

bool CDevice::OnConnectAnswer(const LanConnectAnswerMsg& message)
{
    ConnectChannelAnswer answer;
    {
        std::lock_guard lock(m_pendingLock);
        // An answer nobody waits for (its CONNECT was replaced or never sent) has no channel to make.
        if (!m_pending)
            return true;
        TakeConnectAnswer(message, answer);
    }
    AnswerConnect(answer);
    return true;
}

void CDevice::TakeConnectAnswer(const LanConnectAnswerMsg& message, ConnectChannelAnswer& answer)
{
    answer.Status = static_cast<std::int32_t>(message.Status);
    answer.DeviceWord = message.DeviceWord;
    if (message.Status == STATUS_NOERROR) {
        bool taken = false;
        {
            ChannelListGate::Reader reader(m_gate);
            taken = FindChannelLocked(message.ChannelId) != nullptr;
        }
        if (taken || !m_pending->MakeChannelObjects(message.ChannelId)) {
            m_pending.reset();
            answer.Status = ERR_EXCEEDED_LIMIT;
        } else {
            CChannel& channel = *m_pending;
            answer.ChannelId = channel.ChannelId();
            answer.CommandAreaSize = channel.CommandAreaSize();
            answer.DoneEventName = channel.Names().DoneEvent;
            answer.ReceiveEventName = channel.Names().ReceiveEvent;
            answer.BlockSize = channel.BlockSize();
            answer.BlockName = channel.Names().Block;
            AddChannel(std::move(m_pending));
        }
    }
}

bool CDevice::OnDisconnectAnswer(const LanDisconnectAnswerMsg& message)
{
    if (message.Status == STATUS_NOERROR)
        RemoveChannel(message.ChannelId);
    AnswerDisconnect(static_cast<std::int32_t>(message.Status), message.DeviceWord);
    return true;
}

bool CDevice::OnReceivedFrames(LanReceivedFramesMsg& frames)
{
    ChannelListGate::Reader reader(m_gate);
    CChannel* channel = FindChannelLocked(frames.ChannelId());
    while (frames.Next(m_received)) {
        if (!channel)
            continue; // frames of a channel that is gone are skipped
        if (IsCanProtocol(m_received.ProtocolID)) {
            const std::uint32_t marker = ReceivedFrameMarker().Next();
            InsertTptMarker(m_received, marker);
            RecordReceivedMarker(marker);
        }
        channel->OnFrameReceived(m_received);
        channel->Deliver(m_received);
    }
    return true;
}

template <typename Write>
bool CDevice::AnswerChannel(std::uint32_t channelId, Write write)
{
    ChannelListGate::Reader reader(m_gate);
    CChannel* channel = FindChannelLocked(channelId);
    return !channel || channel->WriteAnswerUnderAreaLock(write);
}

bool CDevice::OnChannelAnswer(const LanChannelAnswerMsg& message)
{
    const auto status = static_cast<std::int32_t>(message.Status);
    AnswerChannel(message.ChannelId, [&](const ChannelCommandArea& area) {
        if (message.MessageId == kLanStopPeriodicMsgAnswer || message.MessageId == kLanStopMsgFilterAnswer)
            area.WriteAnswer(message.MessageId, status, message.DeviceWord);
        else
            area.WriteAnswer(message.MessageId, status, message.DeviceWord, message.Value);
        return true;
    });
    return true;
}

bool CDevice::OnIoctlAnswer(const LanIoctlAnswerMsg& message)
{
    // An output beyond the channel's command area cannot be answered: the rest of the buffer goes.
    return AnswerChannel(message.ChannelId, [&](const ChannelCommandArea& area) {
        return area.WriteIoctlAnswer(static_cast<std::int32_t>(message.Status), message.DeviceWord, message.IoctlID,
                                     message.Output);
    });
}

void CDevice::OnFlashAnswer(std::span<const std::uint8_t> rest)
{
    // The flash procedure on the opening thread waits for it.
    StoreFlashAnswer(rest.data(), static_cast<int>(rest.size()));
}

const ClientRegistration& CDevice::RegisterClient(std::uint32_t processId, std::uint32_t deviceId)
{
    m_registrations.push_back(ClientRegistration{deviceId, processId});
    return m_registrations.back();
}

const ClientRegistration* CDevice::FindRegistration(std::uint32_t deviceId) const
{
    for (const auto& r : m_registrations)
        if (r.deviceId == deviceId)
            return &r;
    return nullptr;
}

void CDevice::UnregisterClient(std::uint32_t deviceId)
{
    m_registrations.remove_if([&](const ClientRegistration& r) { return r.deviceId == deviceId; });
}

bool CDevice::TeardownDevice()
{
    if (m_tornDown.exchange(true))
        return true;
    if (m_commandThread.joinable()) {
        m_commandStop.Set();
        m_commandThread.join();
    }
    if (m_channelThread.joinable()) {
        m_channelStop.Set();
        m_channelThread.join();
    }
    CloseAllChannels();
    Disconnect(kTeardownDisconnectMs);
    {
        std::lock_guard lock(m_pendingLock);
        m_pending.reset();
    }
    CloseObjects();
    return true;
}

void CDevice::CloseObjects()
{
    // The command thread has ended: a command that a client posted now gets no answer but the
    // invalid block, which the client is woken to see while DeviceMutex is waited for. The clients
    // include the nested connections of this service's own internal channels, whose threads are
    // joined at shutdown. A client that never lets go of DeviceMutex must not hold up the service:
    // after the bound the objects go all the same.
    m_valid = false;
    bool held = false;
    if (m_deviceMutex && m_block && m_doneEvent)
        held = Service::InvalidateAndTakeBlockMutex(*m_block, *m_deviceMutex, *m_doneEvent, kDeviceMutexWaitMs);
    std::lock_guard lock(m_objectLock);
    if (m_block)
        m_block->Word(Service::kHeaderValidOffset).store(0);
    m_commandEvent.reset();
    m_channelEvent.reset();
    if (m_doneEvent)
        m_doneEvent->Set();
    m_doneEvent.reset();
    m_block.reset();
    if (held)
        m_deviceMutex->Unlock();
    m_deviceMutex.reset();
}

} // namespace Jov::Dax::ServiceExecutable
