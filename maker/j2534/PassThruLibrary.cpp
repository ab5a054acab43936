/*
 * Implements the simulated back end behind the exported J2534 calls as one process-wide object. It
 * maps device ids and channel ids, both drawn from one counter, to simulated interfaces on a
 * shared simulated bus, which is built on the first open from environment settings and rebuilt
 * once those change and nothing is open. m_lock guards the device, channel, interface and fault
 * maps. The bus's dispatch lock is taken, after m_lock where both are held, around the channel
 * state the bus thread also uses: added or removed channels, periodic timers and J1939 settings.
 * Lookups copy a ChannelRef under m_lock and drop the lock before blocking work such as reads and
 * claims. Failures go through Fail, which leaves their text in a per-thread last-error string and
 * returns the code.
 */
#include "maker/j2534/PassThruLibrary.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <span>

#include "maker/j2534/BusGateway.h"
#include "platform/ByteOrder.h"

namespace Jov::Maker::PassThru {

namespace {

// Upper bound on the entries of a SET_CONFIG_EXT or GET_CONFIG_EXT list, checked by
// CheckParamList.
constexpr std::uint32_t kMaxExtParams = 64;
constexpr char kApiVersion[] = "04.04";
// The claim record is read as sizeof(J1939_ADDRESS_CLAIM) bytes: the address byte at 0, the NAME
// as 8 little-endian bytes from 1, and a 32-bit little-endian timeout in milliseconds at 12.
constexpr std::size_t kClaimRecordSize = sizeof(J1939_ADDRESS_CLAIM);
constexpr std::size_t kClaimAddressOffset = 0;
constexpr std::size_t kClaimNameOffset = 1;
constexpr std::size_t kClaimTimeoutOffset = 12;
// The challenge record holds the CALLER_CHALLENGE_SIZE challenge bytes first and the 32-bit kind
// word right after them.
constexpr std::size_t kChallengeRecordSize = sizeof(CALLER_CHALLENGE);
constexpr std::size_t kChallengeKindOffset = CALLER_CHALLENGE_SIZE;

// Per thread, so GetLastError on one thread never shows the failure of a call made on another.
thread_local std::string t_lastError;

// The target must hold J2534_TEXT_SIZE bytes: longer text is cut to J2534_TEXT_SIZE - 1
// characters, and a terminating zero always follows.
void CopyText(char* target, const std::string& text)
{
    std::size_t n = std::min(text.size(), J2534_TEXT_SIZE - 1);
    std::memcpy(target, text.data(), n);
    target[n] = '\0';
}

// None, and any value outside the four enumerators, gives a port without a fault.
Sim::PortFault PortFaultOf(DeviceFault fault)
{
    switch (fault) {
    case DeviceFault::WriteError:
        return Sim::PortFault::WriteError;
    case DeviceFault::ReadError:
        return Sim::PortFault::ReadError;
    case DeviceFault::Lost:
        return Sim::PortFault::Lost;
    case DeviceFault::None:
        break;
    }
    return Sim::PortFault::None;
}

// A parameter list as a whole, before its entries are looked at: there is one, it is not longer than the
// library serves, and it has entries where it says it has some.
std::int32_t CheckParamList(const EXT_PARAM_LIST* list)
{
    if (!list)
        return PassThruLibrary::Fail(ERR_NULL_PARAMETER, "no parameter list");
    if (list->Count > kMaxExtParams)
        return PassThruLibrary::Fail(ERR_INVALID_IOCTL_VALUE, "too many parameters");
    // A count of zero with no entry array passes, and the callers' loops then do nothing.
    if (list->Count > 0 && !list->Params)
        return PassThruLibrary::Fail(ERR_NULL_PARAMETER, "no parameters");
    return STATUS_NOERROR;
}

} // namespace

// A function-local static, so it is built on the first call, even when several threads make that
// call at once, and destroyed at process exit.
PassThruLibrary& PassThruLibrary::Instance()
{
    static PassThruLibrary library;
    return library;
}

PassThruLibrary::~PassThruLibrary()
{
    {
        // The channel and device maps are emptied under m_lock first, so no call still running can
        // find an entry while the gateway and network stop below.
        std::lock_guard lock(m_lock);
        m_channels.clear();
        m_devices.clear();
    }
    // The gateway's clients are ports of the bus: they leave before it stops.
    if (m_gateway)
        m_gateway->Stop();
    if (m_network)
        m_network->Stop();
}

// Returns the code unchanged, so callers can write return Fail(...); the text is visible only to
// the calling thread.
std::int32_t PassThruLibrary::Fail(std::int32_t code, std::string text)
{
    t_lastError = std::move(text);
    return code;
}

// An unset variable reads as an empty string, so unset and empty give equal settings.
PassThruLibrary::NetworkSettings PassThruLibrary::CurrentSettings()
{
    auto value = [](const char* name) {
        const char* text = std::getenv(name);
        return std::string(text ? text : "");
    };
    return NetworkSettings{value(kScenarioVariable), value(kGatewayVariable), value("JOV_NS")};
}

// Caller holds m_lock. Nothing happens while the settings are unchanged, while a device is open,
// or while any interface is still referenced; in those cases the old network keeps running with
// the old settings.
void PassThruLibrary::DropOutdatedNetworkLocked()
{
    NetworkSettings now = CurrentSettings();
    if (now == m_settings || !m_devices.empty())
        return;
    // A channel another thread still reads from keeps its interface, and the interface the bus.
    for (const auto& [name, interface] : m_interfaces)
        if (!interface.expired())
            return;
    if (m_gateway)
        m_gateway->Stop();
    if (m_network)
        m_network->Stop();
    m_gateway.reset();
    m_network.reset();
    // The faults are kept by device name for one network only; m_settings takes the new values so
    // the next call compares against them.
    m_interfaces.clear();
    m_faults.clear();
    m_settings = std::move(now);
}

// Caller holds m_lock. Returns at once while a network exists; otherwise it builds one from the
// scenario file, or the default scenario when the variable is unset or empty.
std::int32_t PassThruLibrary::StartNetworkLocked()
{
    DropOutdatedNetworkLocked();
    if (m_network)
        return STATUS_NOERROR;
    Sim::Scenario scenario;
    const char* file = std::getenv(kScenarioVariable);
    try {
        scenario = (file && *file) ? Sim::LoadScenarioFile(file) : Sim::DefaultScenario();
    } catch (const Sim::ScenarioError& e) {
        return Fail(ERR_FAILED, std::string("scenario: ") + e.what());
    }
    // Both the gateway variable and the scenario's gateway setting go to ChooseGateway, and a
    // non-empty error text from it fails the open.
    GatewayChoice gateway = ChooseGateway(std::getenv(kGatewayVariable), scenario.gateway);
    if (!gateway.error.empty())
        return Fail(ERR_FAILED, gateway.error);
    auto network = std::make_unique<Sim::SimNetwork>(std::move(scenario));
    if (gateway.spec) {
        // A port asked for and not served fails the open: the peers waiting on it would never join.
        std::string error;
        m_gateway = ServeBus(network->Bus(), *gateway.spec, error);
        if (!m_gateway)
            return Fail(ERR_FAILED, error);
    }
    // m_network is set only after the gateway was served, so a failed gateway leaves no network
    // and the next open tries again.
    m_network = std::move(network);
    m_network->Start(true);
    return STATUS_NOERROR;
}

// Takes m_lock itself, so every caller here releases it first. Lost fails every call, ReadError
// only reads and WriteError only writes. For example, with WriteError set, ReadMsgs passes here
// (reading) while WriteMsgs gets ERR_DEVICE_NOT_CONNECTED.
std::int32_t PassThruLibrary::FaultCode(const std::string& deviceName, bool reading, bool writing) const
{
    std::lock_guard lock(m_lock);
    auto it = m_faults.find(deviceName);
    DeviceFault fault = it == m_faults.end() ? DeviceFault::None : it->second;
    if (fault == DeviceFault::Lost || (reading && fault == DeviceFault::ReadError) || (writing && fault == DeviceFault::WriteError))
        return Fail(ERR_DEVICE_NOT_CONNECTED, "device '" + deviceName + "' is not connected");
    return STATUS_NOERROR;
}

// Called with m_lock held. A serial number from the scenario wins; otherwise the name is hashed,
// so the same name always gives the same number.
std::uint64_t PassThruLibrary::SerialNumber(const std::string& name) const
{
    if (m_network && m_network->GetScenario().interface.serialNumber)
        return *m_network->GetScenario().interface.serialNumber;
    std::uint64_t hash = 0xCBF29CE484222325u; // FNV-1a: a stable serial number per device name
    for (unsigned char c : name) {
        hash ^= c;
        hash *= 0x100000001B3u;
    }
    // Keeps the low 48 bits of the hash.
    return hash & 0x0000FFFFFFFFFFFFu;
}

std::int32_t PassThruLibrary::Open(const char* name, std::uint32_t* deviceId)
{
    if (!deviceId)
        return Fail(ERR_NULL_PARAMETER, "no place for the device id");
    // strnlen stops one past the limit, so a name longer than kMaxDeviceNameLength is measured as
    // kMaxDeviceNameLength + 1 and refused, without reading further.
    std::size_t length = name ? strnlen(name, kMaxDeviceNameLength + 1) : 0;
    if (length > kMaxDeviceNameLength)
        return Fail(ERR_DEVICE_NOT_CONNECTED, "device name too long");
    std::string deviceName(name ? name : "", length);
    {
        std::lock_guard lock(m_lock);
        DropOutdatedNetworkLocked(); // with it go the faults of the old settings
    }
    // With reading and writing both false, only a Lost fault fails, so a device marked Lost cannot
    // be opened, while a device with a read or write fault can.
    if (FaultCode(deviceName, false, false) != STATUS_NOERROR)
        return ERR_DEVICE_NOT_CONNECTED;

    std::lock_guard lock(m_lock);
    if (std::int32_t r = StartNetworkLocked())
        return r;
    // m_interfaces holds weak references: devices opened under the same name share one interface
    // while any of them holds it, and operator[] adds an empty entry for a new name.
    std::shared_ptr<SimInterface> interface = m_interfaces[deviceName].lock();
    if (!interface) {
        interface = std::make_shared<SimInterface>(m_network->Bus(), deviceName);
        m_interfaces[deviceName] = interface;
        auto fault = m_faults.find(deviceName);
        // A fault set before any interface of this name existed is put on its port here.
        if (fault != m_faults.end())
            m_network->Bus().SetFault(interface->Port(), PortFaultOf(fault->second));
    }
    // Devices and channels take ids from the same counter, so a device id and a channel id differ;
    // Ioctl relies on this when it tries the device map first.
    std::uint32_t id = m_nextId++;
    m_devices[id] = Device{deviceName, std::move(interface), {}};
    *deviceId = id;
    return STATUS_NOERROR;
}

// Caller holds m_lock; an unknown id does nothing. The channel leaves its interface under the
// dispatch lock so the bus thread never delivers to it halfway through the removal.
void PassThruLibrary::DisconnectLocked(std::uint32_t channelId)
{
    auto it = m_channels.find(channelId);
    if (it == m_channels.end())
        return;
    {
        std::lock_guard dispatch(it->second.interface->Bus().DispatchLock());
        it->second.interface->RemoveChannel(*it->second.channel);
    }
    auto device = m_devices.find(it->second.channel->DeviceId());
    if (device != m_devices.end())
        device->second.channels.erase(channelId);
    m_channels.erase(it);
}

std::int32_t PassThruLibrary::Close(std::uint32_t deviceId)
{
    std::string name;
    {
        std::lock_guard lock(m_lock);
        auto it = m_devices.find(deviceId);
        if (it == m_devices.end())
            return Fail(ERR_INVALID_DEVICE_ID, "no open device with this id");
        name = it->second.name;
        // Iterates over a copy, because DisconnectLocked erases each id from the device's own set.
        for (std::uint32_t channel : std::set<std::uint32_t>(it->second.channels))
            DisconnectLocked(channel);
        m_devices.erase(deviceId);
    }
    // A lost device is released all the same, but says so.
    return FaultCode(name, false, false);
}

std::int32_t PassThruLibrary::Connect(std::uint32_t deviceId, std::uint32_t protocolId, std::uint32_t flags,
                                      std::uint32_t baudRate, std::uint32_t* channelId)
{
    if (!channelId)
        return Fail(ERR_NULL_PARAMETER, "no place for the channel id");
    // This runs before m_lock is taken, so the device is looked up again below in case another
    // thread closed it in between.
    if (std::int32_t r = FindReachableDevice(deviceId))
        return r;
    if (!IsRawCanProtocol(protocolId) && !IsJ1939Protocol(protocolId))
        return Fail(ERR_INVALID_PROTOCOL_ID, "protocol not served by this interface");

    std::lock_guard lock(m_lock);
    auto it = m_devices.find(deviceId);
    if (it == m_devices.end())
        return Fail(ERR_INVALID_DEVICE_ID, "no open device with this id");
    // The baud rate must equal the bus's bit rate exactly; any other value fails with the rate in
    // the error text.
    if (baudRate != m_network->Bus().BitRate())
        return Fail(ERR_INVALID_BAUDRATE, "the bus runs at " + std::to_string(m_network->Bus().BitRate()) + " bit/s");
    std::uint32_t id = m_nextId++;
    auto channel = std::make_shared<PassThruChannel>(id, deviceId, protocolId, flags);
    {
        std::lock_guard dispatch(m_network->Bus().DispatchLock());
        it->second.interface->AddChannel(channel);
    }
    it->second.channels.insert(id);
    // The ref keeps the channel and its interface alive for any caller that copied it, even after
    // a disconnect.
    m_channels[id] = ChannelRef{channel, it->second.interface, it->second.name};
    *channelId = id;
    return STATUS_NOERROR;
}

std::int32_t PassThruLibrary::Disconnect(std::uint32_t channelId)
{
    std::string name;
    {
        std::lock_guard lock(m_lock);
        auto it = m_channels.find(channelId);
        if (it == m_channels.end())
            return Fail(ERR_INVALID_CHANNEL_ID, "no connected channel with this id");
        name = it->second.deviceName;
        DisconnectLocked(channelId);
    }
    return FaultCode(name, false, false);
}

std::int32_t PassThruLibrary::FindReachableDevice(std::uint32_t deviceId)
{
    std::string name;
    {
        std::lock_guard lock(m_lock);
        auto it = m_devices.find(deviceId);
        if (it == m_devices.end())
            return Fail(ERR_INVALID_DEVICE_ID, "no open device with this id");
        name = it->second.name;
    }
    return FaultCode(name, false, false);
}

std::int32_t PassThruLibrary::FindReachableChannel(std::uint32_t channelId, ChannelRef& ref)
{
    if (std::int32_t r = FindChannel(channelId, ref))
        return r;
    return FaultCode(ref.deviceName, false, false);
}

std::int32_t PassThruLibrary::FindChannel(std::uint32_t channelId, ChannelRef& ref)
{
    std::lock_guard lock(m_lock);
    auto it = m_channels.find(channelId);
    if (it == m_channels.end())
        return Fail(ERR_INVALID_CHANNEL_ID, "no connected channel with this id");
    ref = it->second;
    return STATUS_NOERROR;
}

// *count is set to 0 on a lookup or fault failure. Otherwise it is handed to the channel's Read,
// which uses it as the number wanted and updates it, and which blocks with m_lock released.
std::int32_t PassThruLibrary::ReadMsgs(std::uint32_t channelId, PASSTHRU_MSG* messages, std::uint32_t* count,
                                       std::uint32_t timeoutMs)
{
    if (!messages || !count)
        return Fail(ERR_NULL_PARAMETER, "no message buffer or count");
    ChannelRef ref;
    if (std::int32_t r = FindChannel(channelId, ref)) {
        *count = 0;
        return r;
    }
    if (std::int32_t r = FaultCode(ref.deviceName, true, false)) {
        *count = 0;
        return r;
    }
    return ref.channel->Read(messages, *count, timeoutMs);
}

std::int32_t PassThruLibrary::WriteMsgs(std::uint32_t channelId, const PASSTHRU_MSG* messages, std::uint32_t* count)
{
    if (!messages || !count)
        return Fail(ERR_NULL_PARAMETER, "no messages or count");
    ChannelRef ref;
    // The wanted count is saved and *count zeroed so that on a failure it reports how many went.
    // For example, if the third of five messages fails, *count is 2 and the error text reads
    // "message 2 not sent".
    std::uint32_t wanted = *count;
    *count = 0;
    if (std::int32_t r = FindChannel(channelId, ref))
        return r;
    if (std::int32_t r = FaultCode(ref.deviceName, false, true))
        return r;
    // One turn of the dispatch lock for the whole batch.
    std::lock_guard dispatch(ref.interface->Bus().DispatchLock());
    for (std::uint32_t i = 0; i < wanted; ++i) {
        // The Closed check runs under the dispatch lock, so a disconnect that came after
        // FindChannel stops the batch with ERR_INVALID_CHANNEL_ID.
        std::int32_t r = ref.channel->Closed() ? ERR_INVALID_CHANNEL_ID : ref.interface->Write(*ref.channel, messages[i]);
        if (r != STATUS_NOERROR)
            return Fail(r, "message " + std::to_string(i) + " not sent");
        *count = i + 1;
    }
    return STATUS_NOERROR;
}

std::int32_t PassThruLibrary::StartPeriodicMsg(std::uint32_t channelId, const PASSTHRU_MSG* message, std::uint32_t* messageId,
                                               std::uint32_t intervalMs)
{
    if (!message || !messageId)
        return Fail(ERR_NULL_PARAMETER, "no message or message id");
    // Both ends are allowed: 5 and 65535 ms are accepted, 4 and 65536 are refused.
    if (intervalMs < kMinPeriodicIntervalMs || intervalMs > kMaxPeriodicIntervalMs)
        return Fail(ERR_INVALID_TIME_INTERVAL, "interval outside 5 to 65535 ms");
    ChannelRef ref;
    if (std::int32_t r = FindChannel(channelId, ref))
        return r;
    if (std::int32_t r = FaultCode(ref.deviceName, false, true))
        return r;
    auto& bus = ref.interface->Bus();
    std::lock_guard dispatch(bus.DispatchLock());
    PassThruChannel& channel = *ref.channel;
    if (channel.Closed())
        return Fail(ERR_INVALID_CHANNEL_ID, "channel disconnected");
    if (channel.periodic.size() >= kMaxPeriodicMessagesPerChannel)
        return Fail(ERR_EXCEEDED_LIMIT, "ten periodic messages run on this channel");
    // The first one goes at once; a message that cannot be sent is refused here.
    if (std::int32_t r = ref.interface->Write(channel, *message))
        return Fail(r, "periodic message not sent");
    auto timer = std::make_unique<Sim::PeriodicTimer>(bus);
    SimInterface* interface = ref.interface.get();
    // The timer keeps its own copy of the message, so the caller's buffer may change or go away
    // after the call.
    auto copy = std::make_shared<PASSTHRU_MSG>(*message);
    std::uint64_t period = static_cast<std::uint64_t>(intervalMs) * Sim::kNsPerMs;
    // The first copy was written above, so the timer's first send is one period after now and
    // later sends follow every period.
    timer->Start(bus.NowNs() + period, period, [interface, &channel, copy] { interface->Write(channel, *copy); });
    // Ids count up from 1 per channel and are not handed out again, even after a stop.
    std::uint32_t id = channel.nextPeriodicId++;
    channel.periodic[id] = std::move(timer);
    *messageId = id;
    return STATUS_NOERROR;
}

std::int32_t PassThruLibrary::StopPeriodicMsg(std::uint32_t channelId, std::uint32_t messageId)
{
    ChannelRef ref;
    if (std::int32_t r = FindReachableChannel(channelId, ref))
        return r;
    std::lock_guard dispatch(ref.interface->Bus().DispatchLock());
    // An id never issued, or already stopped, erases nothing and gives ERR_INVALID_MSG_ID.
    if (ref.channel->periodic.erase(messageId) == 0)
        return Fail(ERR_INVALID_MSG_ID, "no periodic message with this id");
    return STATUS_NOERROR;
}

std::int32_t PassThruLibrary::StartMsgFilter(std::uint32_t channelId, std::uint32_t type, const PASSTHRU_MSG* mask,
                                             const PASSTHRU_MSG* pattern, const PASSTHRU_MSG* flowControl,
                                             std::uint32_t* filterId)
{
    if (!mask || !pattern || !filterId)
        return Fail(ERR_NULL_PARAMETER, "no mask, pattern or filter id");
    // A flow-control message is accepted only with FLOW_CONTROL_FILTER, while a null one is
    // accepted with any filter type.
    if (flowControl && type != FLOW_CONTROL_FILTER)
        return Fail(ERR_INVALID_MSG, "a flow-control message belongs to flow-control filters only");
    ChannelRef ref;
    if (std::int32_t r = FindReachableChannel(channelId, ref))
        return r;
    // The channel checks the filter type, the sizes and the limit; whatever its code, the last
    // error text is "filter not set".
    if (std::int32_t r = ref.channel->StartFilter(type, *mask, *pattern, *filterId))
        return Fail(r, "filter not set");
    return STATUS_NOERROR;
}

std::int32_t PassThruLibrary::StopMsgFilter(std::uint32_t channelId, std::uint32_t filterId)
{
    ChannelRef ref;
    if (std::int32_t r = FindReachableChannel(channelId, ref))
        return r;
    if (std::int32_t r = ref.channel->StopFilter(filterId))
        return Fail(r, "no filter with this id");
    return STATUS_NOERROR;
}

std::int32_t PassThruLibrary::SetProgrammingVoltage(std::uint32_t deviceId)
{
    // Reachability is checked first, so an unknown or lost device gets that error instead of
    // ERR_NOT_SUPPORTED.
    if (std::int32_t r = FindReachableDevice(deviceId))
        return r;
    return Fail(ERR_NOT_SUPPORTED, "a CAN interface has no programming voltage");
}

std::int32_t PassThruLibrary::ReadVersion(std::uint32_t deviceId, char* firmware, char* library, char* api)
{
    if (!firmware || !library || !api)
        return Fail(ERR_NULL_PARAMETER, "no place for the version texts");
    if (std::int32_t r = FindReachableDevice(deviceId))
        return r;
    std::string firmwareText;
    {
        std::lock_guard lock(m_lock);
        // The firmware text comes from the scenario and is copied under m_lock, then written out
        // after the lock is released.
        firmwareText = m_network->GetScenario().interface.firmwareVersion;
    }
    CopyText(firmware, firmwareText);
    CopyText(library, JOV_VERSION_TEXT);
    CopyText(api, kApiVersion);
    return STATUS_NOERROR;
}

std::int32_t PassThruLibrary::GetLastError(char* text)
{
    // A null buffer returns without going through Fail, so the stored text of the previous failure
    // is kept.
    if (!text)
        return ERR_NULL_PARAMETER;
    CopyText(text, t_lastError);
    return STATUS_NOERROR;
}

std::int32_t PassThruLibrary::Ioctl(std::uint32_t id, std::uint32_t ioctlId, void* input, void* output)
{
    std::string deviceName;
    bool isDevice = false;
    {
        std::lock_guard lock(m_lock);
        auto device = m_devices.find(id);
        // Ids are tried as devices first; any id not found there is treated as a channel id.
        if (device != m_devices.end()) {
            isDevice = true;
            deviceName = device->second.name;
        }
    }
    if (isDevice) {
        if (std::int32_t r = FaultCode(deviceName, false, false))
            return r;
        // On a device only GET_CONFIG_EXT is served, which reads the serial number.
        if (ioctlId != GET_CONFIG_EXT)
            return Fail(ERR_INVALID_IOCTL_ID, "ioctl not served on a device");
        return GetConfigExt(deviceName, input);
    }
    ChannelRef ref;
    if (std::int32_t r = FindReachableChannel(id, ref))
        return r;
    return ChannelIoctl(ref, ioctlId, input, output);
}

std::int32_t PassThruLibrary::ChannelIoctl(const ChannelRef& ref, std::uint32_t ioctlId, void* input, void* output)
{
    switch (ioctlId) {
    case CLEAR_TX_BUFFER: // writes leave at once: nothing waits
        return STATUS_NOERROR;
    case CLEAR_RX_BUFFER:
        ref.channel->ClearReceived();
        return STATUS_NOERROR;
    case CLEAR_PERIODIC_MSGS: {
        // The periodic timers are bus-locked state, so they are cleared under the dispatch lock.
        std::lock_guard dispatch(ref.interface->Bus().DispatchLock());
        ref.channel->periodic.clear();
        return STATUS_NOERROR;
    }
    case CLEAR_MSG_FILTERS:
        ref.channel->ClearFilters();
        return STATUS_NOERROR;
    case SET_CONFIG_EXT:
        return SetConfigExt(ref, input);
    case GET_CONFIG_EXT:
        return GetConfigExt(ref.deviceName, input);
    case IOCTL_ID_J1939_ADDRESS_CLAIM:
        return ClaimAddress(ref, input);
    case IOCTL_CALLER_CHALLENGE:
        return CallerChallenge(ref, input, output);
    case IOCTL_CALLER_RESPONSE:
        return CallerResponse(ref, input);
    default:
        return Fail(ERR_INVALID_IOCTL_ID, "ioctl not served on this channel");
    }
}

// Every entry is checked before any value is applied, so one bad entry leaves the channel
// unchanged; when an entry repeats, the last one wins.
std::int32_t PassThruLibrary::SetConfigExt(const ChannelRef& ref, void* input)
{
    const auto* list = static_cast<const EXT_PARAM_LIST*>(input);
    if (std::int32_t r = CheckParamList(list))
        return r;
    std::optional<std::uint64_t> name;
    std::optional<bool> claiming;
    for (std::uint32_t i = 0; i < list->Count; ++i) {
        const EXT_PARAM& p = list->Params[i];
        if (!p.Value)
            return Fail(ERR_NULL_PARAMETER, "parameter without a value");
        std::span<const std::uint8_t> value(static_cast<const std::uint8_t*>(p.Value), p.ValueSize);
        switch (p.ParameterId) {
        case EXT_PARAM_J1939_NAME:
            if (ref.channel->Kind() != ChannelKind::J1939 || p.ValueSize != 8)
                return Fail(ERR_INVALID_IOCTL_VALUE, "a NAME is 8 bytes, for J1939 channels");
            name = Platform::LeReader(value).U64(0);
            break;
        case EXT_PARAM_J1939_ADDRESS_CLAIMING:
            if (ref.channel->Kind() != ChannelKind::J1939 || p.ValueSize != 4)
                return Fail(ERR_INVALID_IOCTL_VALUE, "address claiming is a 4-byte switch of J1939 channels");
            // Any nonzero 4-byte value turns claiming on. For example, bytes 01 00 00 00 read as
            // 1, which enables it.
            claiming = Platform::LeReader(value).U32(0) != 0;
            break;
        default:
            return Fail(ERR_NOT_SUPPORTED, "parameter not served");
        }
    }
    std::lock_guard dispatch(ref.interface->Bus().DispatchLock());
    if (name)
        ref.channel->configuredName = *name;
    if (claiming)
        ref.channel->claimingEnabled = *claiming;
    return STATUS_NOERROR;
}

// The serial number is written back into each entry's 8-byte value through the input list, only
// after all entries were checked; output is not used.
std::int32_t PassThruLibrary::GetConfigExt(const std::string& deviceName, void* input)
{
    auto* list = static_cast<EXT_PARAM_LIST*>(input);
    if (std::int32_t r = CheckParamList(list))
        return r;
    for (std::uint32_t i = 0; i < list->Count; ++i) {
        const EXT_PARAM& p = list->Params[i];
        if (!p.Value)
            return Fail(ERR_NULL_PARAMETER, "parameter without a value");
        if (p.ParameterId != EXT_PARAM_SERIAL_NUMBER)
            return Fail(ERR_NOT_SUPPORTED, "parameter not served");
        if (p.ValueSize != 8)
            return Fail(ERR_INVALID_IOCTL_VALUE, "the serial number takes 8 bytes");
    }
    std::uint64_t serial;
    {
        std::lock_guard lock(m_lock);
        serial = SerialNumber(deviceName);
    }
    for (std::uint32_t i = 0; i < list->Count; ++i)
        Platform::LeWriter(std::span<std::uint8_t>(static_cast<std::uint8_t*>(list->Params[i].Value), 8)).U64(0, serial);
    return STATUS_NOERROR;
}

std::int32_t PassThruLibrary::ClaimAddress(const ChannelRef& ref, void* input)
{
    if (ref.channel->Kind() != ChannelKind::J1939)
        return Fail(ERR_INVALID_IOCTL_ID, "address claims are made on J1939 channels");
    if (!input)
        return Fail(ERR_NULL_PARAMETER, "no claim record");
    // The record is read at a fixed size, so the caller must supply at least
    // sizeof(J1939_ADDRESS_CLAIM) bytes.
    Platform::LeReader record(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(input), kClaimRecordSize));
    std::uint8_t address = record.U8(kClaimAddressOffset);
    std::uint64_t name = record.U64(kClaimNameOffset);
    std::uint32_t timeoutMs = record.U32(kClaimTimeoutOffset);
    if (name == 0) { // no NAME in the record: the one the channel was configured with
        std::lock_guard dispatch(ref.interface->Bus().DispatchLock());
        name = ref.channel->configuredName;
    }
    if (name == 0)
        return Fail(ERR_INVALID_IOCTL_VALUE, "no NAME to claim with");
    // The interface makes the claim and may wait up to the record's timeout; neither m_lock nor
    // the dispatch lock is held here.
    std::int32_t r = ref.interface->ClaimAddress(*ref.channel, address, name, timeoutMs);
    if (r != STATUS_NOERROR)
        return Fail(r, "address " + std::to_string(address) + " not claimed");
    return STATUS_NOERROR;
}

std::int32_t PassThruLibrary::CallerChallenge(const ChannelRef& ref, void* input, void* output)
{
    if (!output)
        return Fail(ERR_NULL_PARAMETER, "no place for the challenge");
    // Without an input record the kind is CALLER_KIND_ACTIVITY; either way the kind is echoed
    // after the challenge bytes.
    std::uint32_t kind = CALLER_KIND_ACTIVITY;
    if (input)
        kind = Platform::LeReader(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(input), kChallengeRecordSize))
                   .U32(kChallengeKindOffset);
    Platform::LeWriter out(std::span<std::uint8_t>(static_cast<std::uint8_t*>(output), kChallengeRecordSize));
    // m_lock guards the random generator and the channel's challenge fields. Each call draws a
    // fresh challenge over the previous one, so only the latest can be answered.
    std::lock_guard lock(m_lock);
    std::uniform_int_distribution<int> byte(0, 255);
    for (auto& b : ref.channel->challenge)
        b = static_cast<std::uint8_t>(byte(m_random));
    ref.channel->challengeIssued = true;
    out.Bytes(0, ref.channel->challenge);
    out.U32(kChallengeKindOffset, kind);
    return STATUS_NOERROR;
}

std::int32_t PassThruLibrary::CallerResponse(const ChannelRef& ref, void* input)
{
    if (!input)
        return Fail(ERR_NULL_PARAMETER, "no response");
    Platform::LeReader record(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(input), kChallengeRecordSize));
    std::lock_guard lock(m_lock);
    if (!ref.channel->challengeIssued)
        return Fail(ERR_FAILED, "no challenge was handed out on this channel");
    std::uint8_t challenge[CALLER_CHALLENGE_SIZE];
    std::uint8_t expected[CALLER_CHALLENGE_SIZE];
    std::copy(ref.channel->challenge.begin(), ref.channel->challenge.end(), challenge);
    AnswerJ2534CallerChallenge(challenge, expected);
    // The challenge is marked used before the comparison, so each challenge answers at most one
    // response, right or wrong.
    ref.channel->challengeIssued = false;
    // Only the first CALLER_CHALLENGE_SIZE bytes of the record are compared against the expected
    // answer.
    auto answer = record.Bytes(0, CALLER_CHALLENGE_SIZE);
    if (!std::equal(answer.begin(), answer.end(), expected))
        return Fail(ERR_FAILED, "the caller's response does not answer the challenge");
    return STATUS_NOERROR;
}

std::int32_t PassThruLibrary::SetDeviceFault(const char* name, std::uint32_t fault)
{
    if (!name)
        return Fail(ERR_NULL_PARAMETER, "no device name");
    // Fault values run from 0 (none) to the value of Lost; anything above that gives
    // ERR_NOT_SUPPORTED.
    if (fault > static_cast<std::uint32_t>(DeviceFault::Lost))
        return Fail(ERR_NOT_SUPPORTED, "unknown fault");
    std::string deviceName(name, strnlen(name, kMaxDeviceNameLength + 1));
    std::lock_guard lock(m_lock);
    DropOutdatedNetworkLocked(); // the fault belongs to the next network
    m_faults[deviceName] = static_cast<DeviceFault>(fault);
    // operator[] may add an empty entry. With no live interface of that name, the stored fault is
    // put on the port at the next Open.
    if (auto interface = m_interfaces[deviceName].lock())
        m_network->Bus().SetFault(interface->Port(), PortFaultOf(static_cast<DeviceFault>(fault)));
    return STATUS_NOERROR;
}

std::int32_t PassThruLibrary::SetTimestampStart(std::uint32_t startUs)
{
    std::lock_guard lock(m_lock);
    // The network is started if needed, so this can be called before any device is opened.
    if (std::int32_t r = StartNetworkLocked())
        return r;
    m_network->Bus().SetTimestampStart(startUs);
    return STATUS_NOERROR;
}

} // namespace Jov::Maker::PassThru
