/*
 * Serves a host's LAN messages against a simulated bus. HandleLan splits a payload into requests,
 * Serve dispatches each by type, and each handler appends one answer, plus echoed frames in echo
 * mode. Channels are kept in m_channels by id and tagged with the session that opened them, so a
 * lookup refuses another session's channel. In echo mode there is no network, interface or
 * gateway, and the handlers skip bus work. Where both locks are needed, m_lock is taken first and
 * the bus dispatch lock inside it.
 */
#include "maker/landev/LanDevice.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "maker/j2534/BusGateway.h"
#include "platform/ByteOrder.h"

namespace Jov::Sim::LanDev {

namespace {

using Maker::PassThru::ChannelKind;
using Maker::PassThru::PassThruChannel;

// A parameter list holds at most 64 entries, each an 8-byte head (id, then value size) followed by
// that many value bytes.
constexpr std::uint32_t kMaxExtParams = 64;
constexpr std::size_t kExtCountSize = 4;
constexpr std::size_t kExtEntryHeadSize = 8; // ParameterId, ValueSize
// Claim record of 16 bytes: the address byte at 0, an 8-byte NAME at 1 and a 4-byte timeout at 12;
// bytes 9 to 11 are not read.
constexpr std::size_t kClaimRecordSize = 16;
constexpr std::size_t kClaimAddressOffset = 0;
constexpr std::size_t kClaimNameOffset = 1;
constexpr std::size_t kClaimTimeoutOffset = 12;
// An ioctl whose effect on the device no one has defined; accepted so that the client can go on.
constexpr std::uint32_t kIoctlWithoutEffect = 0x10003;

struct ExtParam {
    std::uint32_t id;
    std::vector<std::uint8_t> value;
};

// The parameter list of SET_CONFIG_EXT / GET_CONFIG_EXT as it travels: raw little-endian bytes.
std::optional<std::vector<ExtParam>> ReadExtParams(std::span<const std::uint8_t> input)
{
    // Empty input is an empty list. A count over 64, or an entry running past the end (a read
    // reported as std::out_of_range), makes the whole list invalid. For example, count 1 with a
    // 4-byte value takes 4 + 8 + 4 = 16 bytes.
    std::vector<ExtParam> params;
    if (input.empty())
        return params;
    try {
        Platform::LeReader r(input);
        std::uint32_t count = r.U32(0);
        if (count > kMaxExtParams)
            return std::nullopt;
        std::size_t at = kExtCountSize;
        for (std::uint32_t i = 0; i < count; ++i) {
            std::uint32_t id = r.U32(at);
            std::uint32_t size = r.U32(at + 4);
            auto value = r.Bytes(at + kExtEntryHeadSize, size);
            params.push_back(ExtParam{id, std::vector<std::uint8_t>(value.begin(), value.end())});
            at += kExtEntryHeadSize + size;
        }
    } catch (const std::out_of_range&) {
        return std::nullopt;
    }
    return params;
}

// Writes the list in the same layout ReadExtParams reads. An empty list gives no bytes at all
// rather than a zero count.
std::vector<std::uint8_t> WriteExtParams(const std::vector<ExtParam>& params)
{
    std::size_t size = kExtCountSize;
    for (const auto& p : params)
        size += kExtEntryHeadSize + p.value.size();
    if (size <= kExtCountSize)
        return {}; // an empty list has no output
    std::vector<std::uint8_t> out(size);
    Platform::LeWriter w(out);
    w.U32(0, static_cast<std::uint32_t>(params.size()));
    std::size_t at = kExtCountSize;
    for (const auto& p : params) {
        w.U32(at, p.id);
        w.U32(at + 4, static_cast<std::uint32_t>(p.value.size()));
        w.Bytes(at + kExtEntryHeadSize, p.value);
        at += kExtEntryHeadSize + p.value.size();
    }
    return out;
}

// Data longer than PASSTHRU_MSG_DATA_SIZE is cut to that size, and DataSize gives the cut length.
std::unique_ptr<PASSTHRU_MSG> ToMessage(const LanRecord& record)
{
    auto m = std::make_unique<PASSTHRU_MSG>();
    m->ProtocolID = record.protocolId;
    m->RxStatus = record.rxStatus;
    m->TxFlags = record.txFlags;
    m->Timestamp = record.timestamp;
    m->DataSize = static_cast<std::uint32_t>(std::min(record.data.size(), PASSTHRU_MSG_DATA_SIZE));
    m->ExtraDataIndex = record.extraDataIndex;
    std::copy(record.data.begin(), record.data.begin() + m->DataSize, m->Data);
    return m;
}

// Truncated to 32 bits, so it wraps every 2^32 µs, about 71.6 minutes.
std::uint32_t NowUs()
{
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

std::string Hex(std::uint32_t v)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", v);
    return text;
}

} // namespace

namespace {

FlashSettings FlashSettingsOf(const DeviceSettings& s)
{
    FlashSettings f;
    f.applicationVersion = s.applicationVersion;
    f.bootLoaderVersion = s.bootLoaderVersion;
    f.flashLoaderVersion = s.flashLoaderVersion;
    f.bootFlag = s.bootFlag;
    f.busyAnswers = s.busyAnswers;
    f.faults = s.flashFaults;
    f.storeFolder = s.storeFolder;
    return f;
}

} // namespace

// The running version is the loader version when the boot flag is set, else the application
// version. Echo mode returns before a scenario is loaded, leaving network, gateway and interface
// null, which the handlers test. A gatewayPort setting creates a gateway even when the scenario
// has none. The network is stored only once the gateway is up, so a failure throws with the local
// network destroyed. It starts only after the interface is attached.
LanDevice::LanDevice(DeviceSettings settings, DeviceLog& log)
    : m_settings(std::move(settings)), m_log(log), m_flash(FlashSettingsOf(m_settings), log)
{
    m_runningVersion = m_settings.bootFlag != 0 ? m_settings.loaderVersion : m_settings.applicationVersion;
    if (m_settings.echo)
        return;
    Scenario scenario;
    try {
        scenario = m_settings.scenarioFile.empty() ? DefaultScenario() : LoadScenarioFile(m_settings.scenarioFile);
    } catch (const ScenarioError& e) {
        throw std::runtime_error(std::string("scenario: ") + e.what());
    }
    std::optional<GatewaySpec> gateway = scenario.gateway;
    if (m_settings.gatewayPort) {
        if (!gateway)
            gateway.emplace();
        gateway->port = *m_settings.gatewayPort;
    }
    auto network = std::make_unique<SimNetwork>(std::move(scenario));
    if (gateway) {
        std::string error;
        m_gateway = Maker::PassThru::ServeBus(network->Bus(), *gateway, error);
        if (!m_gateway)
            throw std::runtime_error(error);
    }
    m_network = std::move(network);
    m_interface = std::make_unique<Maker::PassThru::SimInterface>(m_network->Bus(), "simlandev");
    m_network->Start(true);
}

LanDevice::~LanDevice()
{
    {
        std::lock_guard lock(m_lock);
        if (m_interface) {
            std::lock_guard dispatch(m_network->Bus().DispatchLock());
            for (auto& [id, c] : m_channels)
                m_interface->RemoveChannel(*c.channel);
        }
        m_channels.clear();
    }
    m_interface.reset();
    if (m_gateway)
        m_gateway->Stop();
    if (m_network)
        m_network->Stop();
}

std::uint32_t LanDevice::RunningVersion() const
{
    std::lock_guard lock(m_lock);
    return m_runningVersion;
}

std::string LanDevice::VersionText() const
{
    // Says "application" when the running version equals the application version, else "flash
    // loader"; for example, 0x1020 is printed as 00001020.
    std::uint32_t version = RunningVersion();
    char text[64];
    std::snprintf(text, sizeof text, "simlandev %s %08X", version == m_flash.ApplicationVersion() ? "application" : "flash loader",
                  version);
    return text;
}

void LanDevice::Restart()
{
    // Restarted runs first, so BootFlag reflects a WriteMemory to address 0 and ApplicationVersion
    // reflects any Install. m_lock is taken only for the store, because FlashTarget has its own
    // lock.
    m_flash.Restarted();
    std::uint32_t version = m_flash.BootFlag() != 0 ? m_settings.loaderVersion : m_flash.ApplicationVersion();
    std::lock_guard lock(m_lock);
    m_runningVersion = version;
}

void LanDevice::BeginSession(std::uint32_t session, std::function<void()> wake)
{
    // Connect attaches this wake function to every channel the session opens later.
    std::lock_guard lock(m_lock);
    m_wakers[session] = std::move(wake);
}

void LanDevice::EndSession(std::uint32_t session)
{
    std::lock_guard lock(m_lock);
    // Removes each of the session's channels, through the interface when there is one and
    // otherwise by closing it, then drops its waker and flash transfer.
    for (auto it = m_channels.begin(); it != m_channels.end();) {
        if (it->second.session != session) {
            ++it;
            continue;
        }
        if (m_interface) {
            std::lock_guard dispatch(m_network->Bus().DispatchLock());
            m_interface->RemoveChannel(*it->second.channel);
        } else {
            it->second.channel->Close();
        }
        it = m_channels.erase(it);
    }
    m_wakers.erase(session);
    m_flash.EndSession(session);
}

void LanDevice::LogOut(std::uint32_t session, const std::string& text)
{
    if (m_log.Enabled())
        m_log.Line("out " + std::to_string(session) + " " + text);
}

void LanDevice::HandleLan(std::uint32_t session, std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out)
{
    // A payload can hold several requests back to back, and each parsed size moves on to the next.
    // Requests before a malformed one are still answered.
    std::size_t at = 0;
    while (at < payload.size()) {
        std::string error;
        auto parsed = ParseRequest(payload.subspan(at), m_settings.bigEndian, error);
        if (!parsed) {
            // Nothing after a message that cannot be read can be trusted to start where it seems to.
            m_log.Error("session " + std::to_string(session) + ": malformed message at byte " + std::to_string(at) + ": " + error +
                        "; " + std::to_string(payload.size() - at) + " bytes dropped");
            return;
        }
        if (m_log.Enabled())
            m_log.Line("in " + std::to_string(session) + " " + MessageName(parsed->id) + " " + Hex(parsed->id) + " length " +
                       std::to_string(parsed->size));
        Serve(session, *parsed, out);
        at += parsed->size;
    }
}

void LanDevice::Serve(std::uint32_t session, const ParsedRequest& parsed, std::vector<std::uint8_t>& out)
{
    // Any other alternative goes to Ioctl, so a new request type needs its own branch here to
    // compile.
    std::visit(
        [&](const auto& r) {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, ConnectRequest>)
                Connect(session, r, out);
            else if constexpr (std::is_same_v<T, DisconnectRequest>)
                Disconnect(session, r, out);
            else if constexpr (std::is_same_v<T, WriteRequest>)
                Write(session, r, out);
            else if constexpr (std::is_same_v<T, PeriodicRequest>)
                StartPeriodic(session, r, out);
            else if constexpr (std::is_same_v<T, StopPeriodicRequest>)
                StopPeriodic(session, r, out);
            else if constexpr (std::is_same_v<T, FilterRequest>)
                StartFilter(session, r, out);
            else if constexpr (std::is_same_v<T, StopFilterRequest>)
                StopFilter(session, r, out);
            else
                Ioctl(session, r, out);
        },
        parsed.request);
}

std::optional<LanDevice::DeviceChannel> LanDevice::Find(std::uint32_t session, std::uint32_t channelId)
{
    // Returns a copy of the entry that shares the channel pointer, so a handler can use the
    // channel after m_lock is released.
    std::lock_guard lock(m_lock);
    auto it = m_channels.find(channelId);
    if (it == m_channels.end() || it->second.session != session)
        return std::nullopt;
    return it->second;
}

void LanDevice::Connect(std::uint32_t session, const ConnectRequest& r, std::vector<std::uint8_t>& out)
{
    // A channel id is assigned only on success; a failed connect answers with channel 0. The baud
    // rate must equal the bus bit rate, which echo mode does not check. Ids come from a rising
    // counter and are not reused.
    std::uint32_t status = STATUS_NOERROR;
    std::uint32_t id = 0;
    // In echo mode the CPH protocols are taken too: their writes come back as they went, which is
    // all the service's duplicate check needs to be seen at work.
    const bool cph = r.protocolId == 0x10008 || (r.protocolId >= 0x80380 && r.protocolId <= 0x803FF);
    if (!Maker::PassThru::IsRawCanProtocol(r.protocolId) && !Maker::PassThru::IsJ1939Protocol(r.protocolId) &&
        !(m_settings.echo && cph))
        status = ERR_INVALID_PROTOCOL_ID;
    else if (m_network && r.baudRate != m_network->Bus().BitRate())
        status = ERR_INVALID_BAUDRATE;
    if (status == STATUS_NOERROR) {
        std::lock_guard lock(m_lock);
        id = m_nextChannelId++;
        auto channel = std::make_shared<PassThruChannel>(id, session, r.protocolId, r.flags);
        if (auto waker = m_wakers.find(session); waker != m_wakers.end())
            channel->SetReceiveNotify(waker->second);
        if (m_interface) {
            std::lock_guard dispatch(m_network->Bus().DispatchLock());
            m_interface->AddChannel(channel);
        }
        m_channels[id] = DeviceChannel{std::move(channel), session};
    }
    AppendConnectAnswer(out, m_settings.bigEndian, status, 0, id);
    LogOut(session, "connect answer status " + Hex(status) + " channel " + std::to_string(id) + " protocol " + Hex(r.protocolId));
}

void LanDevice::Disconnect(std::uint32_t session, const DisconnectRequest& r, std::vector<std::uint8_t>& out)
{
    // The answer carries the requested channel id even when it was unknown.
    std::uint32_t status = ERR_INVALID_CHANNEL_ID;
    {
        std::lock_guard lock(m_lock);
        auto it = m_channels.find(r.channelId);
        if (it != m_channels.end() && it->second.session == session) {
            if (m_interface) {
                std::lock_guard dispatch(m_network->Bus().DispatchLock());
                m_interface->RemoveChannel(*it->second.channel);
            } else {
                it->second.channel->Close();
            }
            m_channels.erase(it);
            status = STATUS_NOERROR;
        }
    }
    AppendChannelAnswer(out, m_settings.bigEndian, MessageId::Disconnect | MessageId::AnswerBit, r.channelId, status, 0);
    LogOut(session, "disconnect answer channel " + std::to_string(r.channelId) + " status " + Hex(status));
}

void LanDevice::Write(std::uint32_t session, const WriteRequest& r, std::vector<std::uint8_t>& out)
{
    // sent counts the records accepted before the first failure, and a failure stops the rest. In
    // echo mode each record must match the channel's protocol and comes back marked CAN_TX_ECHO,
    // with a fresh timestamp and ExtraDataIndex set to its data length. Echoes follow the write
    // answer.
    std::uint32_t status = STATUS_NOERROR;
    std::uint32_t sent = 0;
    std::vector<LanRecord> echoes;
    auto c = Find(session, r.channelId);
    if (!c)
        status = ERR_INVALID_CHANNEL_ID;
    for (const LanRecord& record : r.records) {
        if (!c)
            break;
        if (m_settings.echo) {
            if (record.protocolId != c->channel->ProtocolId()) {
                status = ERR_MSG_PROTOCOL_ID;
                break;
            }
            LanRecord echo = record;
            echo.rxStatus = CAN_TX_ECHO;
            echo.timestamp = NowUs();
            echo.extraDataIndex = static_cast<std::uint32_t>(echo.data.size());
            echoes.push_back(std::move(echo));
        } else {
            auto message = ToMessage(record);
            std::lock_guard dispatch(m_network->Bus().DispatchLock());
            status = static_cast<std::uint32_t>(c->channel->Closed() ? ERR_INVALID_CHANNEL_ID : m_interface->Write(*c->channel, *message));
            if (status != STATUS_NOERROR)
                break;
        }
        ++sent;
    }
    AppendChannelAnswer(out, m_settings.bigEndian, MessageId::WriteMsgs | MessageId::AnswerBit, r.channelId, status, 0, sent);
    LogOut(session, "write answer channel " + std::to_string(r.channelId) + " status " + Hex(status) + " sent " + std::to_string(sent));
    if (!echoes.empty()) {
        AppendReceivedFrames(out, m_settings.bigEndian, r.channelId, echoes);
        LogOut(session, "received frames channel " + std::to_string(r.channelId) + " count " + std::to_string(echoes.size()));
    }
}

void LanDevice::StartPeriodic(std::uint32_t session, const PeriodicRequest& r, std::vector<std::uint8_t>& out)
{
    // Checks run in the order shown. Echo mode only hands out an id and never sends. Otherwise the
    // first copy is written at once, and a bus-clock timer repeats it from one period later; an
    // interval of 100 gives 100 * kNsPerMs ns. The timer's callback holds the channel by
    // reference, so it stays valid only while the timer is owned by channel.periodic, which
    // changes only under the dispatch lock.
    std::uint32_t status = STATUS_NOERROR;
    std::uint32_t id = 0;
    auto c = Find(session, r.channelId);
    if (!c)
        status = ERR_INVALID_CHANNEL_ID;
    else if (r.msgPresent == 0)
        status = ERR_NULL_PARAMETER;
    else if (r.interval < Maker::PassThru::kMinPeriodicIntervalMs || r.interval > Maker::PassThru::kMaxPeriodicIntervalMs)
        status = ERR_INVALID_TIME_INTERVAL;
    else if (m_settings.echo) {
        std::lock_guard lock(m_lock);
        id = m_nextEchoId++;
    } else {
        auto& bus = m_network->Bus();
        std::lock_guard dispatch(bus.DispatchLock());
        PassThruChannel& channel = *c->channel;
        auto copy = std::shared_ptr<PASSTHRU_MSG>(ToMessage(r.message));
        if (channel.Closed())
            status = ERR_INVALID_CHANNEL_ID;
        else if (channel.periodic.size() >= Maker::PassThru::kMaxPeriodicMessagesPerChannel)
            status = ERR_EXCEEDED_LIMIT;
        else if (std::int32_t w = m_interface->Write(channel, *copy))
            status = static_cast<std::uint32_t>(w); // the first one goes at once: one that cannot is refused here
        else {
            auto timer = std::make_unique<PeriodicTimer>(bus);
            auto* interface = m_interface.get();
            std::uint64_t period = static_cast<std::uint64_t>(r.interval) * kNsPerMs;
            timer->Start(bus.NowNs() + period, period, [interface, &channel, copy] { interface->Write(channel, *copy); });
            id = channel.nextPeriodicId++;
            channel.periodic[id] = std::move(timer);
        }
    }
    AppendChannelAnswer(out, m_settings.bigEndian, MessageId::StartPeriodic | MessageId::AnswerBit, r.channelId, status, 0, id);
    LogOut(session, "periodic answer channel " + std::to_string(r.channelId) + " status " + Hex(status) + " id " + std::to_string(id));
}

void LanDevice::StopPeriodic(std::uint32_t session, const StopPeriodicRequest& r, std::vector<std::uint8_t>& out)
{
    // Echo mode keeps no timers, so it accepts any message id.
    std::uint32_t status = STATUS_NOERROR;
    auto c = Find(session, r.channelId);
    if (!c)
        status = ERR_INVALID_CHANNEL_ID;
    else if (!m_settings.echo) {
        std::lock_guard dispatch(m_network->Bus().DispatchLock());
        if (c->channel->periodic.erase(r.messageId) == 0)
            status = ERR_INVALID_MSG_ID;
    }
    AppendChannelAnswer(out, m_settings.bigEndian, MessageId::StopPeriodic | MessageId::AnswerBit, r.channelId, status, 0);
    LogOut(session, "stop periodic answer channel " + std::to_string(r.channelId) + " status " + Hex(status));
}

void LanDevice::StartFilter(std::uint32_t session, const FilterRequest& r, std::vector<std::uint8_t>& out)
{
    // The first two parts must be present, and a third is allowed only with FLOW_CONTROL_FILTER;
    // the channel supplies the status and the filter id.
    std::uint32_t status = STATUS_NOERROR;
    std::uint32_t id = 0;
    auto c = Find(session, r.channelId);
    if (!c)
        status = ERR_INVALID_CHANNEL_ID;
    else if (!r.parts[0] || !r.parts[1])
        status = ERR_NULL_PARAMETER;
    else if (r.parts[2] && r.filterType != FLOW_CONTROL_FILTER)
        status = ERR_INVALID_MSG;
    else
        status = static_cast<std::uint32_t>(c->channel->StartFilter(r.filterType, *ToMessage(*r.parts[0]), *ToMessage(*r.parts[1]), id));
    AppendChannelAnswer(out, m_settings.bigEndian, MessageId::StartFilter | MessageId::AnswerBit, r.channelId, status, 0, id);
    LogOut(session, "filter answer channel " + std::to_string(r.channelId) + " status " + Hex(status) + " id " + std::to_string(id));
}

void LanDevice::StopFilter(std::uint32_t session, const StopFilterRequest& r, std::vector<std::uint8_t>& out)
{
    auto c = Find(session, r.channelId);
    std::uint32_t status = c ? static_cast<std::uint32_t>(c->channel->StopFilter(r.filterId)) : ERR_INVALID_CHANNEL_ID;
    AppendChannelAnswer(out, m_settings.bigEndian, MessageId::StopFilter | MessageId::AnswerBit, r.channelId, status, 0);
    LogOut(session, "stop filter answer channel " + std::to_string(r.channelId) + " status " + Hex(status));
}

void LanDevice::Ioctl(std::uint32_t session, const IoctlRequest& r, std::vector<std::uint8_t>& out)
{
    // An unknown channel still gets an answer that echoes the ioctl id, with empty output.
    std::vector<std::uint8_t> output;
    auto c = Find(session, r.channelId);
    std::uint32_t status = c ? IoctlStatus(*c, r, output) : ERR_INVALID_CHANNEL_ID;
    AppendIoctlAnswer(out, m_settings.bigEndian, r.channelId, status, 0, r.ioctlId, output);
    LogOut(session, "ioctl answer channel " + std::to_string(r.channelId) + " ioctl " + Hex(r.ioctlId) + " status " + Hex(status) +
                        " output " + std::to_string(output.size()));
}

std::uint32_t LanDevice::IoctlStatus(const DeviceChannel& c, const IoctlRequest& r, std::vector<std::uint8_t>& output)
{
    switch (r.ioctlId) {
    case SET_CONFIG_EXT:
        return SetConfig(c, r.input, output);
    case GET_CONFIG_EXT:
        return GetConfig(r.input, output);
    case IOCTL_ID_J1939_ADDRESS_CLAIM:
        return Claim(c, r.input);
    // Each clear acts on the single channel; periodic timers exist only with a network, so echo
    // mode has nothing to clear.
    case CLEAR_TX_BUFFER: // writes leave at once: nothing waits
        return STATUS_NOERROR;
    case CLEAR_RX_BUFFER:
        c.channel->ClearReceived();
        return STATUS_NOERROR;
    case CLEAR_PERIODIC_MSGS:
        if (m_network) {
            std::lock_guard dispatch(m_network->Bus().DispatchLock());
            c.channel->periodic.clear();
        }
        return STATUS_NOERROR;
    case CLEAR_MSG_FILTERS:
        c.channel->ClearFilters();
        return STATUS_NOERROR;
    case kIoctlWithoutEffect:
        return STATUS_NOERROR;
    default:
        return ERR_INVALID_IOCTL_ID;
    }
}

std::uint32_t LanDevice::SetConfig(const DeviceChannel& c, std::span<const std::uint8_t> input, std::vector<std::uint8_t>& output)
{
    // Every entry is checked before any is applied, so one bad entry leaves the channel's
    // configuration unchanged. Without a network only the NAME is stored, and the output repeats
    // the input list.
    auto params = ReadExtParams(input);
    if (!params)
        return ERR_INVALID_IOCTL_VALUE;
    std::optional<std::uint64_t> name;
    std::optional<bool> claiming;
    for (const ExtParam& p : *params) {
        switch (p.id) {
        case EXT_PARAM_J1939_NAME:
            if (c.channel->Kind() != ChannelKind::J1939 || p.value.size() != 8)
                return ERR_INVALID_IOCTL_VALUE;
            name = Platform::LeReader(p.value).U64(0);
            break;
        case EXT_PARAM_J1939_ADDRESS_CLAIMING:
            if (c.channel->Kind() != ChannelKind::J1939 || p.value.size() != 4)
                return ERR_INVALID_IOCTL_VALUE;
            claiming = Platform::LeReader(p.value).U32(0) != 0;
            break;
        default:
            return ERR_NOT_SUPPORTED;
        }
    }
    if (m_network) {
        std::lock_guard dispatch(m_network->Bus().DispatchLock());
        if (name)
            c.channel->configuredName = *name;
        if (claiming)
            c.channel->claimingEnabled = *claiming;
    } else if (name) {
        c.channel->configuredName = *name;
    }
    output = WriteExtParams(*params);
    return STATUS_NOERROR;
}

std::uint32_t LanDevice::GetConfig(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& output)
{
    // Only the serial number can be read. Each value is zeroed and the serial written
    // little-endian into its first 4 bytes, so serial 0x1234 gives 34 12 00 00, plus four zeros
    // for an 8-byte value.
    auto params = ReadExtParams(input);
    if (!params)
        return ERR_INVALID_IOCTL_VALUE;
    for (ExtParam& p : *params) {
        if (p.id != EXT_PARAM_SERIAL_NUMBER)
            return ERR_NOT_SUPPORTED;
        if (p.value.size() != 4 && p.value.size() != 8)
            return ERR_INVALID_IOCTL_VALUE;
        std::fill(p.value.begin(), p.value.end(), 0);
        Platform::LeWriter(p.value).U32(0, m_settings.serial);
    }
    output = WriteExtParams(*params);
    return STATUS_NOERROR;
}

std::uint32_t LanDevice::Claim(const DeviceChannel& c, std::span<const std::uint8_t> input)
{
    // Echo mode checks the record and then succeeds without touching a bus. A NAME of 0 falls back
    // to the configured NAME, and one still 0 is refused. The request thread waits in ClaimAddress
    // for its result.
    if (c.channel->Kind() != ChannelKind::J1939)
        return ERR_INVALID_IOCTL_ID;
    if (input.size() != kClaimRecordSize)
        return ERR_INVALID_IOCTL_VALUE;
    Platform::LeReader record(input);
    std::uint8_t address = record.U8(kClaimAddressOffset);
    std::uint64_t name = record.U64(kClaimNameOffset);
    std::uint32_t timeoutMs = record.U32(kClaimTimeoutOffset);
    if (m_settings.echo)
        return STATUS_NOERROR;
    if (name == 0) { // no NAME in the record: the one the channel was configured with
        std::lock_guard dispatch(m_network->Bus().DispatchLock());
        name = c.channel->configuredName;
    }
    if (name == 0)
        return ERR_INVALID_IOCTL_VALUE;
    return static_cast<std::uint32_t>(m_interface->ClaimAddress(*c.channel, address, name, timeoutMs));
}

void LanDevice::CollectFrames(std::uint32_t session, std::vector<std::uint8_t>& out)
{
    // Takes a snapshot of the session's channels under m_lock, then reads them without it.
    std::vector<DeviceChannel> channels;
    {
        std::lock_guard lock(m_lock);
        for (const auto& [id, c] : m_channels)
            if (c.session == session)
                channels.push_back(c);
    }
    // The buffer is reused per thread. Read is given the buffer size in count and leaves the
    // number read there; a full batch may mean more are waiting, so it reads again, while a short
    // one ends that channel.
    thread_local std::vector<PASSTHRU_MSG> buffer(kMaxRecordsPerMessage);
    for (const DeviceChannel& c : channels) {
        for (;;) {
            std::uint32_t count = static_cast<std::uint32_t>(buffer.size());
            c.channel->Read(buffer.data(), count, 0);
            if (count == 0)
                break;
            std::vector<LanRecord> records(count);
            for (std::uint32_t i = 0; i < count; ++i) {
                const PASSTHRU_MSG& m = buffer[i];
                records[i] = LanRecord{m.ProtocolID, m.RxStatus, m.TxFlags, m.Timestamp, m.ExtraDataIndex,
                                       std::vector<std::uint8_t>(m.Data, m.Data + m.DataSize)};
            }
            AppendReceivedFrames(out, m_settings.bigEndian, c.channel->Id(), records);
            LogOut(session, "received frames channel " + std::to_string(c.channel->Id()) + " count " + std::to_string(count));
            if (count < buffer.size())
                break;
        }
    }
}

std::vector<std::vector<std::uint8_t>> LanDevice::HandleFlash(std::uint32_t session, std::span<const std::uint8_t> record, bool& reset,
                                                              bool* busyForever)
{
    // Passed straight to the FlashTarget, which does its own locking.
    return m_flash.Handle(session, record, reset, busyForever);
}

} // namespace Jov::Sim::LanDev
