#include "service/InternalProtocolsChannel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/JOV44J32Wrapper.h"
#include "platform/ByteOrder.h"
#include "service/Device.h"

namespace Jov::Dax::ServiceExecutable {

using Off = ChannelRecordOffset;

struct CInternalProtocolsChannel::Link {
    std::string deviceName;
    std::uint32_t flags = 0;
    std::uint32_t baudRate = 0;
    std::uint32_t commandAreaSize = 0;
    // Used by the command thread until the channel thread starts, then by that thread alone.
    CJOV44J32Wrapper wrapper;
    bool connectFailed = false; // channel thread

    std::atomic<std::uint32_t> state{kThreadMade};

    std::mutex queueLock;
    std::condition_variable queued;
    std::deque<std::vector<std::uint8_t>> queue; // guarded by queueLock; copies of block bytes 0 to 16 + C

    // The channel while it has its objects; the thread writes into its block only under this lock.
    std::mutex sinkLock;
    CInternalProtocolsChannel* sink = nullptr; // guarded by sinkLock

    void Detach()
    {
        {
            std::lock_guard lock(sinkLock);
            sink = nullptr;
        }
        std::uint32_t running = kThreadRunning;
        state.compare_exchange_strong(running, kThreadStopAsked);
        std::lock_guard lock(queueLock);
        queued.notify_all();
    }

    bool StopAsked()
    {
        std::lock_guard lock(sinkLock);
        return sink == nullptr;
    }
};

namespace {

using Link = CInternalProtocolsChannel::Link;

std::atomic<std::uint32_t> g_nextInternalId{0};

// Loaded with the first internal channel and kept to the end of the process: the library's own state
// is not made and unmade with every channel, nor unloaded under a channel thread that is loading it.
void KeepLibraryLoaded()
{
    static CJOV44J32Wrapper keeper;
    static std::once_flag loaded;
    std::call_once(loaded, [] { keeper.LoadFunctions(); });
}

// Every internal channel thread, joined once it has ended.
struct ThreadEntry {
    std::thread thread;
    std::shared_ptr<Link> link;
};
std::mutex g_threadsLock;
std::list<ThreadEntry> g_threads; // guarded by g_threadsLock

// Writes an answer into the channel's command area, if the channel still has one.
template <typename Write>
void AnswerInBlock(Link& link, Write write)
{
    std::lock_guard sink(link.sinkLock);
    if (link.sink) {
        link.sink->WriteAnswerUnderAreaLock([&](const ChannelCommandArea& area) {
            write(area);
            return true;
        });
    }
}

// A copy of the message at `offset`, of which only the part inside `bytes` is taken (the rest stays
// zero); nothing when its DataSize is beyond the message or its data bytes beyond `bytes`: the library
// reads DataSize bytes of whatever it gets.
std::optional<PASSTHRU_MSG> MessageAt(std::span<const std::uint8_t> bytes, std::size_t offset)
{
    PASSTHRU_MSG msg{};
    if (offset >= bytes.size())
        return std::nullopt;
    std::memcpy(&msg, bytes.data() + offset, std::min(sizeof msg, bytes.size() - offset));
    if (msg.DataSize > PASSTHRU_MSG_DATA_SIZE || Off::kMessageData + msg.DataSize > bytes.size() - offset)
        return std::nullopt;
    return msg;
}

// The ExtParameterList of a checked ioctl input in the library's form, with copies of the values that
// the library may write.
struct ExtParameters {
    std::vector<std::vector<std::uint8_t>> values;
    std::vector<EXT_PARAM> params;
    EXT_PARAM_LIST list{};

    explicit ExtParameters(std::span<const std::uint8_t> input)
    {
        if (input.size() >= 4) {
            const Platform::LeReader r(input);
            const std::uint32_t count = r.U32(0);
            std::size_t at = 4;
            values.reserve(count);
            for (std::uint32_t i = 0; i < count; ++i) {
                const std::uint32_t id = r.U32(at);
                const std::uint32_t size = r.U32(at + 4);
                const auto value = r.Bytes(at + 8, size);
                values.emplace_back(value.begin(), value.end());
                params.push_back(EXT_PARAM{id, size, nullptr});
                at += 8 + std::size_t{size};
            }
        }
        for (std::size_t i = 0; i < params.size(); ++i)
            params[i].Value = values[i].empty() ? nullptr : values[i].data();
        list.Count = static_cast<std::uint32_t>(params.size());
        list.Params = params.empty() ? nullptr : params.data();
    }

    // Count, then each ParameterId, ValueSize and value; nothing for a list without entries.
    std::vector<std::uint8_t> Output() const
    {
        std::size_t size = 4;
        for (const auto& v : values)
            size += 8 + v.size();
        if (size < 5)
            return {};
        std::vector<std::uint8_t> out(size);
        Platform::LeWriter w(out);
        w.U32(0, static_cast<std::uint32_t>(params.size()));
        std::size_t at = 4;
        for (std::size_t i = 0; i < params.size(); ++i) {
            w.U32(at, params[i].ParameterId);
            w.U32(at + 4, static_cast<std::uint32_t>(values[i].size()));
            w.Bytes(at + 8, values[i]);
            at += 8 + values[i].size();
        }
        return out;
    }
};

void ServeIoctl(Link& link, const ChannelCommandArea& request, bool connected)
{
    IoctlRequest ioctl;
    std::int32_t status = request.ReadIoctl(ioctl);
    std::vector<std::uint8_t> output;
    if (status == STATUS_NOERROR) {
        if (ioctl.IoctlID == SET_CONFIG_EXT || ioctl.IoctlID == GET_CONFIG_EXT) {
            if (!connected) {
                status = ERR_DEVICE_NOT_CONNECTED;
            } else {
                ExtParameters parameters(ioctl.InputLength == 0 ? std::span<const std::uint8_t>() : ioctl.Input);
                status = link.wrapper.Ioctl(ioctl.IoctlID, &parameters.list, nullptr);
                output = parameters.Output();
            }
        } else if (ioctl.IoctlID == kNestedIoctlWithoutData) {
            status = connected ? link.wrapper.Ioctl(ioctl.IoctlID, nullptr, nullptr) : ERR_DEVICE_NOT_CONNECTED;
        } else {
            status = ERR_NOT_SUPPORTED; // passed on by no one: not a call of the nested connection
        }
    }
    const std::uint32_t ioctlId = ioctl.IoctlID;
    AnswerInBlock(link, [&](const ChannelCommandArea& area) {
        // An output longer than the area can take is not answered in part.
        if (!area.WriteIoctlAnswer(status, 0, ioctlId, output))
            area.WriteIoctlAnswer(ERR_EXCEEDED_LIMIT, 0, ioctlId, {});
    });
}

void ServeRecord(Link& link, std::vector<std::uint8_t>& record)
{
    const ChannelCommandArea request(record, link.commandAreaSize);
    const std::uint32_t code = request.Code();
    const bool connected = link.wrapper.IsConnected();
    // A nested connection that could not be made answers every request as a lost device would.
    const std::int32_t notConnected = link.connectFailed ? ERR_DEVICE_NOT_CONNECTED : CJOV44J32Wrapper::kNotConnected;
    std::int32_t status = notConnected;
    switch (code) {
    case kChannelWriteMsgs: {
        WriteMsgsRequest write;
        std::uint32_t sent = 0;
        status = request.ReadWriteMsgs(write);
        if (status == STATUS_NOERROR && connected) {
            std::vector<PASSTHRU_MSG> messages(write.NumMsgs);
            for (std::uint32_t i = 0; i < write.NumMsgs && status == STATUS_NOERROR; ++i) {
                const auto msg = MessageAt(record, Off::kWriteMessages + std::size_t{i} * Off::kMessageSize);
                if (msg)
                    messages[i] = *msg;
                else
                    status = ERR_INVALID_MSG;
            }
            if (status == STATUS_NOERROR) {
                sent = write.NumMsgs;
                status = link.wrapper.WriteMsgs(messages.data(), &sent, write.Timeout);
            }
        } else if (status == STATUS_NOERROR) {
            status = notConnected;
        }
        AnswerInBlock(link, [&](const ChannelCommandArea& area) { area.WriteAnswer(code | kChannelAnswerBit, status, 0, sent); });
        return;
    }
    case kChannelStartPeriodicMsg: {
        std::uint32_t msgId = 0;
        PeriodicMsgRequest periodic;
        status = request.ReadStartPeriodicMsg(periodic);
        if (status == STATUS_NOERROR && connected) {
            // MsgPresent is not looked at: the message is passed as it stands.
            const auto msg = MessageAt(record, Off::kPeriodicMessage);
            status = msg ? link.wrapper.StartPeriodicMsg(&*msg, &msgId, periodic.TimeInterval) : ERR_INVALID_MSG;
        } else if (status == STATUS_NOERROR) {
            status = notConnected;
        }
        AnswerInBlock(link, [&](const ChannelCommandArea& area) { area.WriteAnswer(code | kChannelAnswerBit, status, 0, msgId); });
        return;
    }
    case kChannelStopPeriodicMsg:
    case kChannelStopMsgFilter: {
        if (connected) {
            const std::uint32_t id = request.ReadStopId();
            status = code == kChannelStopPeriodicMsg ? link.wrapper.StopPeriodicMsg(id) : link.wrapper.StopMsgFilter(id);
        }
        AnswerInBlock(link, [&](const ChannelCommandArea& area) { area.WriteAnswer(code | kChannelAnswerBit, status, 0); });
        return;
    }
    case kChannelStartMsgFilter: {
        MsgFilterRequest filter;
        std::uint32_t filterId = 0;
        status = request.ReadStartMsgFilter(filter);
        if (status == STATUS_NOERROR && connected) {
            std::array<PASSTHRU_MSG, 3> parts{};
            std::array<const PASSTHRU_MSG*, 3> passed{};
            for (std::size_t i = 0; i < parts.size() && status == STATUS_NOERROR; ++i) {
                if (filter.MsgPresent[i] == 0)
                    continue;
                const auto msg = MessageAt(record, Off::kFilterParts[i] + 4);
                if (!msg)
                    status = ERR_INVALID_MSG;
                else {
                    parts[i] = *msg;
                    passed[i] = &parts[i];
                }
            }
            if (status == STATUS_NOERROR)
                status = link.wrapper.StartMsgFilter(filter.FilterType, passed[0], passed[1], passed[2], &filterId);
        } else if (status == STATUS_NOERROR) {
            status = notConnected;
        }
        AnswerInBlock(link, [&](const ChannelCommandArea& area) { area.WriteAnswer(code | kChannelAnswerBit, status, 0, filterId); });
        return;
    }
    case kChannelIoctl:
        ServeIoctl(link, request, connected);
        return;
    default:
        return;
    }
}

void ChannelThreadMain(const std::shared_ptr<Link>& link)
{
    std::uint32_t made = kThreadMade;
    link->state.compare_exchange_strong(made, kThreadRunning);
    if (!link->wrapper.IsConnected() && !link->StopAsked())
        link->connectFailed = link->wrapper.Connect(link->deviceName, kNestedProtocolId, link->flags, link->baudRate) != STATUS_NOERROR;
    for (;;) {
        std::vector<std::uint8_t> record;
        {
            std::unique_lock lock(link->queueLock);
            if (link->queue.empty() && !link->wrapper.IsConnected())
                link->queued.wait_for(lock, std::chrono::milliseconds(kNestedReadTimeoutMs));
            if (!link->queue.empty()) {
                record = std::move(link->queue.front());
                link->queue.pop_front();
            }
        }
        if (link->StopAsked())
            break;
        if (!record.empty()) {
            ServeRecord(*link, record);
            continue;
        }
        if (!link->wrapper.IsConnected())
            continue;
        PASSTHRU_MSG msg{};
        std::uint32_t count = 1;
        if (link->wrapper.ReadMsgs(&msg, &count, kNestedReadTimeoutMs) == STATUS_NOERROR && count == 1) {
            std::lock_guard sink(link->sinkLock);
            if (link->sink) {
                // The I/O thread opens the notify event under the area lock.
                std::lock_guard area(link->sink->AreaLock());
                link->sink->Deliver(msg); // as received: no marker word goes into these
            }
        }
    }
    // Here, never on a thread of the service: ending the nested connection goes through the service.
    link->wrapper.Disconnect();
    link->state.store(kThreadStopped);
}

} // namespace

std::string_view AutomaticDeviceName(std::uint32_t deviceType)
{
    switch (deviceType) {
    case kDeviceTypeLocal:
        return "JOV_DAX_LOCAL";
    case kDeviceTypeQar2:
        return "JOV_QAR2_AUTO";
    case kDeviceTypeNyxa:
        return "JOV_NYXA_AUTO";
    default:
        return "JOV_DAX_AUTO";
    }
}

CInternalProtocolsChannel::CInternalProtocolsChannel(CDevice& device, const ConnectChannelRequest& request)
    : CChannel(device, request), m_internalId(g_nextInternalId.fetch_add(1)), m_link(std::make_shared<Link>())
{
    m_link->deviceName = std::string(AutomaticDeviceName(device.DeviceType()));
    m_link->flags = request.Flags;
    m_link->baudRate = request.BaudRate;
    m_link->commandAreaSize = request.CommandAreaSize;
    KeepLibraryLoaded();
    m_link->wrapper.LoadFunctions();
}

CInternalProtocolsChannel::~CInternalProtocolsChannel()
{
    // The thread ends the nested connection itself; nothing here waits for it.
    m_link->Detach();
}

void CInternalProtocolsChannel::CloseChannelObjects()
{
    m_link->Detach();
    CChannel::CloseChannelObjects();
}

void CInternalProtocolsChannel::Connect()
{
    ConnectChannelAnswer answer;
    // The local device's name opens the library's own network, not this service: connected here, as
    // the client expects a failed nested connect to fail its CONNECT.
    if (m_device.IsLocal() &&
        m_link->wrapper.Connect(m_link->deviceName, kNestedProtocolId, m_link->flags, m_link->baudRate) != STATUS_NOERROR) {
        answer.Status = ERR_DEVICE_NOT_CONNECTED;
        m_device.AnswerConnect(answer);
        return;
    }
    if (!MakeChannelObjects(m_internalId)) {
        answer.Status = ERR_EXCEEDED_LIMIT;
        m_device.AnswerConnect(answer);
        return;
    }
    {
        std::lock_guard lock(m_link->sinkLock);
        m_link->sink = this;
    }
    try {
        std::lock_guard threads(g_threadsLock);
        auto& entry = g_threads.emplace_back();
        entry.link = m_link;
        entry.thread = std::thread([link = m_link] { ChannelThreadMain(link); });
    } catch (const std::system_error&) {
        std::lock_guard threads(g_threadsLock);
        g_threads.pop_back();
        m_link->Detach();
        CChannel::CloseChannelObjects();
        answer.Status = ERR_EXCEEDED_LIMIT;
        m_device.AnswerConnect(answer);
        return;
    }
    answer.Status = STATUS_NOERROR;
    answer.ChannelId = ChannelId();
    answer.CommandAreaSize = CommandAreaSize();
    answer.DoneEventName = Names().DoneEvent;
    answer.ReceiveEventName = Names().ReceiveEvent;
    answer.BlockSize = BlockSize();
    answer.BlockName = Names().Block;
    CDevice& device = m_device;
    // Listed before the answer, so the client's first request finds it; from here on the channel may
    // be closed by another thread at any time and is not touched again.
    device.ListPendingChannelLocked();
    device.AnswerConnect(answer);
}

void CInternalProtocolsChannel::Disconnect(const DisconnectChannelRequest&)
{
    m_device.AnswerDisconnect(ERR_INVALID_CHANNEL_ID, 0);
}

void CInternalProtocolsChannel::Queue(const ChannelCommandArea& area)
{
    // Called by the I/O thread with the area lock held. A client that waits for its answers has one
    // request queued at a time; one that posts without waiting gets no more than a few kept.
    const auto bytes = m_block->Bytes();
    {
        std::lock_guard lock(m_link->queueLock);
        if (m_link->queue.size() < kMaxQueuedRequests) {
            m_link->queue.emplace_back(bytes.begin(), bytes.begin() + ChannelBlockLayout::kCommandAreaOffset + CommandAreaSize());
            m_link->queued.notify_one();
            return;
        }
    }
    const std::uint32_t code = area.Code();
    if (code == kChannelIoctl) {
        area.WriteIoctlAnswer(ERR_EXCEEDED_LIMIT, 0, Platform::LeReader(bytes).U32(Off::kStatus), {});
        SetDone();
    } else {
        Answer(area, code, ERR_EXCEEDED_LIMIT);
    }
}

void CInternalProtocolsChannel::WriteMsgs(const ChannelCommandArea& area, const WriteMsgsRequest&)
{
    Queue(area);
}

void CInternalProtocolsChannel::StartPeriodicMsg(const ChannelCommandArea& area)
{
    Queue(area);
}

void CInternalProtocolsChannel::StopPeriodicMsg(const ChannelCommandArea& area)
{
    Queue(area);
}

void CInternalProtocolsChannel::StartMsgFilter(const ChannelCommandArea& area)
{
    Queue(area);
}

void CInternalProtocolsChannel::StopMsgFilter(const ChannelCommandArea& area)
{
    Queue(area);
}

void CInternalProtocolsChannel::Ioctl(const ChannelCommandArea& area, const IoctlRequest&)
{
    Queue(area);
}

void JoinEndedInternalChannelThreads()
{
    std::list<ThreadEntry> ended;
    {
        std::lock_guard lock(g_threadsLock);
        for (auto it = g_threads.begin(); it != g_threads.end();) {
            auto next = std::next(it);
            if (it->link->state.load() == kThreadStopped)
                ended.splice(ended.end(), g_threads, it);
            it = next;
        }
    }
    for (auto& entry : ended)
        entry.thread.join();
}

void JoinAllInternalChannelThreads()
{
    std::list<ThreadEntry> all;
    {
        std::lock_guard lock(g_threadsLock);
        all.swap(g_threads);
    }
    for (auto& entry : all) {
        entry.link->Detach();
        entry.thread.join();
    }
}

} // namespace Jov::Dax::ServiceExecutable
