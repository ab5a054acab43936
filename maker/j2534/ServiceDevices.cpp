/*
 * Turns a pass-thru device name into a device of the external device service and serves the
 * library's calls on it. A name is resolved against the automatic names and the registered devices
 * under the support key into an open request. Open attaches a fresh service client, opens the
 * device and opens its objects. Devices and channels are kept in maps under m_lock, with ids from
 * m_nextId and m_nextChannelId. Channel calls look up the ServiceChannel under the lock and then
 * run without it, holding a shared_ptr so a concurrent Disconnect or Close cannot destroy it
 * mid-call. Every failure sets its text through PassThruLibrary::Fail.
 */
#include "maker/j2534/ServiceDevices.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>

#include "common/J2534.h"
#include "maker/j2534/PassThruLibrary.h"
#include "platform/ByteOrder.h"
#include "platform/Registry.h"
#include "platform/Text.h"

namespace Jov::Maker::PassThru {

namespace {

namespace Reg = Platform::Registry;

// Each subkey of this key describes one registered device and is matched by its "Name" value.
constexpr char16_t kSupportKey[] = u"Software\\PassThruSupport.04.04";
constexpr char kApiVersion[] = "04.04";

// An automatic name gives a device type directly. An entry with type 0 resolves only when a
// registered key with that Name supplies a type.
struct AutomaticName {
    const char* name;
    std::uint32_t type; // 0: only through a registered key's type
};
constexpr AutomaticName kAutomaticNames[] = {
    {"JOV_DAX_AUTO", 1},   {"JOV_QAR2_AUTO", 9},     {"JOV_NYXA_AUTO", 17},
    {"JOV_LCEXT_AUTO", 0}, {"JOV_LCINT_AUTO", 0}, {"JOV_DAX_CDS_AUTO", 0},
};

const AutomaticName* FindAutomatic(std::string_view name)
{
    for (const auto& a : kAutomaticNames)
        if (name == a.name)
            return &a;
    return nullptr;
}

// nullopt when the value is absent or unreadable, so the caller keeps its default.
std::optional<std::uint32_t> Dword(Reg::HKEY key, std::u16string_view name)
{
    std::uint32_t value = 0;
    if (Reg::RegQueryDword(key, name, value) != Reg::ERROR_SUCCESS)
        return std::nullopt;
    return value;
}

// Dotted decimal text as the u32 of its address bytes in network order; 0 when absent or not an address.
std::uint32_t DottedAddress(Reg::HKEY key, std::u16string_view name)
{
    std::u16string text;
    if (Reg::RegQueryString(key, name, text) != Reg::ERROR_SUCCESS)
        return 0;
    in_addr address{};
    if (::inet_pton(AF_INET, Platform::Utf16ToUtf8(text).c_str(), &address) != 1)
        return 0;
    return address.s_addr;
}

// Truncates to J2534_TEXT_SIZE - 1 and always terminates, so the target must hold J2534_TEXT_SIZE
// bytes.
void CopyText(char* target, std::string_view text)
{
    const std::size_t n = std::min(text.size(), J2534_TEXT_SIZE - 1);
    std::memcpy(target, text.data(), n);
    target[n] = '\0';
}

// Answered maps to STATUS_NOERROR without setting any error text.
std::int32_t FailOf(DaxResult r)
{
    switch (r) {
    case DaxResult::NoService:
        return PassThruLibrary::Fail(ERR_DEVICE_NOT_CONNECTED, "the device service does not run");
    case DaxResult::ServiceGone:
        return PassThruLibrary::Fail(ERR_DEVICE_NOT_CONNECTED, "the device service has stopped");
    case DaxResult::Busy:
        return PassThruLibrary::Fail(ERR_FAILED, "the device service is kept busy by another client");
    case DaxResult::NoAnswer:
        return PassThruLibrary::Fail(ERR_FAILED, "the device service did not answer");
    case DaxResult::Answered:
        break;
    }
    return STATUS_NOERROR;
}

} // namespace

// Precedence: the local device name always goes to the simulation. Next comes kBackendVariable,
// where "service" and "sim" choose and any other non-empty value gives nullopt. Next, a non-empty
// scenario variable means the simulation. Last, the service is used if it is running. An empty
// variable counts as unset.
std::optional<Backend> ChooseBackend(std::string_view deviceName)
{
    if (deviceName == kLocalDeviceName)
        return Backend::Simulated;
    if (const char* choice = std::getenv(kBackendVariable); choice && *choice) {
        if (std::strcmp(choice, "service") == 0)
            return Backend::Service;
        if (std::strcmp(choice, "sim") == 0)
            return Backend::Simulated;
        return std::nullopt;
    }
    if (const char* scenario = std::getenv(kScenarioVariable); scenario && *scenario)
        return Backend::Simulated;
    return CDaxServiceClient::ServiceRuns() ? Backend::Service : Backend::Simulated;
}

std::optional<ResolvedName> ResolveDeviceName(std::string_view deviceName)
{
    ResolvedName resolved;
    resolved.discover = deviceName == kDiscoverDeviceName;
    const AutomaticName* automatic = FindAutomatic(deviceName);
    resolved.request.deviceType = automatic ? automatic->type : 0;
    bool registered = false;

    Reg::HKEY root{};
    if (Reg::RegOpenKeyEx(Reg::HKEY_LOCAL_MACHINE, kSupportKey, Reg::KEY_READ, &root) == Reg::ERROR_SUCCESS) {
        const std::u16string wanted = Platform::Utf8ToUtf16(deviceName);
        std::u16string subName;
        // The scan stops at the first subkey whose Name matches; subkeys that cannot be opened are
        // skipped.
        for (std::uint32_t i = 0; !registered && Reg::RegEnumKey(root, i, subName) == Reg::ERROR_SUCCESS; ++i) {
            Reg::HKEY sub{};
            if (Reg::RegOpenKeyEx(root, subName, Reg::KEY_READ, &sub) != Reg::ERROR_SUCCESS)
                continue;
            std::u16string name;
            if (Reg::RegQueryString(sub, u"Name", name) == Reg::ERROR_SUCCESS && name == wanted) {
                registered = true;
                DaxOpenRequest& q = resolved.request;
                // Values that are absent keep the request's defaults: 0 for both addresses.
                q.deviceAddress = DottedAddress(sub, u"Jov Specific Address");
                q.localAddress = DottedAddress(sub, u"Jov Specific Address local");
                if (auto port = Dword(sub, u"Jov Specifc Port"))
                    q.port = htons(static_cast<std::uint16_t>(*port));
                if (auto type = Dword(sub, u"Jov Specific Type"))
                    q.deviceType = *type;
                if (auto serial = Dword(sub, u"Jov Specific Serial"))
                    q.deviceSerial = *serial;
            }
            Reg::RegCloseKey(sub);
        }
        Reg::RegCloseKey(root);
    }
    // An automatic name or discovery clears the address, even when a registered key set one. An
    // automatic name still without a type cannot be resolved.
    if (automatic || resolved.discover) {
        // Whatever device of the type answers first.
        resolved.request.deviceAddress = 0;
        if (automatic && resolved.request.deviceType == 0)
            return std::nullopt;
    } else if (!registered) {
        return std::nullopt;
    }
    // Discovery drops any type an automatic name or a registered key gave.
    if (resolved.discover) {
        resolved.request.state = 2;
        resolved.request.deviceType = 0;
    }
    return resolved;
}

ServiceDevices& ServiceDevices::Instance()
{
    static ServiceDevices devices;
    return devices;
}

std::int32_t ServiceDevices::Open(const std::string& name, std::uint32_t* deviceId)
{
    // Each Open uses its own service client; a refusal text from the service is preferred over the
    // generic one.
    const auto resolved = ResolveDeviceName(name);
    if (!resolved)
        return PassThruLibrary::Fail(ERR_DEVICE_NOT_CONNECTED, "no device is registered as '" + name + "'");
    CDaxServiceClient client;
    if (const DaxResult r = client.Attach(); r != DaxResult::Answered)
        return client.Refusal().empty() ? FailOf(r) : PassThruLibrary::Fail(ERR_DEVICE_NOT_CONNECTED, client.Refusal());
    // Discovery reports through status only: the caller gets device id 0, and nothing is stored in
    // m_devices.
    if (resolved->discover) {
        std::uint32_t status = 0;
        if (const DaxResult r = client.Discover(resolved->request.port, status); r != DaxResult::Answered)
            return FailOf(r);
        *deviceId = 0;
        return status == STATUS_NOERROR ? STATUS_NOERROR
                                        : PassThruLibrary::Fail(static_cast<std::int32_t>(status), "no device found");
    }
    DaxOpenRequest request = resolved->request;
    // The service is told which process owns the device; Close repeats the same process id.
    request.clientProcessId = static_cast<std::uint32_t>(::getpid());
    DaxOpenAnswer answer;
    if (const DaxResult r = client.OpenDevice(request, answer); r != DaxResult::Answered)
        return FailOf(r);
    // On failure, versionText carries the service's reason if it gave one.
    if (answer.status != STATUS_NOERROR) // the service may say why (a device object it could not make)
        return PassThruLibrary::Fail(static_cast<std::int32_t>(answer.status),
                                     answer.versionText.empty() ? "the device service opened no device" : answer.versionText);
    Device device;
    device.firmwareVersion = answer.versionText;
    DaxDeviceObjects objects;
    // If the objects cannot be opened, the device is closed again at the service so it does not
    // stay open there; the close's status is ignored.
    if (!OpenDeviceObjects(answer, objects)) {
        std::uint32_t status = 0;
        client.CloseDevice(answer.deviceId, request.clientProcessId, status);
        return PassThruLibrary::Fail(ERR_DEVICE_NOT_CONNECTED, "the device's objects cannot be opened");
    }
    device.link = std::make_shared<ServiceDeviceLink>(answer.deviceId, std::move(objects));
    // The id is taken only once everything has succeeded, so a failed Open uses none.
    std::lock_guard lock(m_lock);
    const std::uint32_t id = m_nextId++;
    m_devices.emplace(id, std::move(device));
    *deviceId = id;
    return STATUS_NOERROR;
}

std::int32_t ServiceDevices::Close(std::uint32_t deviceId)
{
    std::uint32_t serviceDeviceId = 0;
    {
        std::lock_guard lock(m_lock);
        auto it = m_devices.find(deviceId);
        if (it == m_devices.end())
            return PassThruLibrary::Fail(ERR_INVALID_DEVICE_ID, "no open device with this id");
        serviceDeviceId = it->second.link->ServiceDeviceId();
        // The service closes the device's channels with the device; their objects go here.
        for (auto c = m_channels.begin(); c != m_channels.end();) {
            if (&c->second->Device() == it->second.link.get())
                c = m_channels.erase(c);
            else
                ++c;
        }
        m_devices.erase(it); // released here whatever the service answers
    }
    // The service is contacted without m_lock held.
    CDaxServiceClient client;
    std::uint32_t status = 0;
    DaxResult r = client.Attach();
    if (r == DaxResult::Answered)
        r = client.CloseDevice(serviceDeviceId, static_cast<std::uint32_t>(::getpid()), status);
    if (r != DaxResult::Answered)
        return FailOf(r);
    return status == STATUS_NOERROR ? STATUS_NOERROR
                                    : PassThruLibrary::Fail(static_cast<std::int32_t>(status), "the service refused the close");
}

// Answered locally: the firmware text was kept from the open answer, and only the device block's
// Valid word is checked.
std::int32_t ServiceDevices::ReadVersion(std::uint32_t deviceId, char* firmware, char* library, char* api)
{
    if (!firmware || !library || !api)
        return PassThruLibrary::Fail(ERR_NULL_PARAMETER, "no place for the version texts");
    std::lock_guard lock(m_lock);
    auto it = m_devices.find(deviceId);
    if (it == m_devices.end())
        return PassThruLibrary::Fail(ERR_INVALID_DEVICE_ID, "no open device with this id");
    if (!it->second.link->Valid())
        return PassThruLibrary::Fail(ERR_DEVICE_NOT_CONNECTED, "the device is lost");
    CopyText(firmware, it->second.firmwareVersion);
    CopyText(library, JOV_VERSION_TEXT);
    CopyText(api, kApiVersion);
    return STATUS_NOERROR;
}

// An unknown id gets ERR_INVALID_DEVICE_ID rather than ERR_NOT_SUPPORTED.
std::int32_t ServiceDevices::NotOffered(std::uint32_t deviceId)
{
    {
        std::lock_guard lock(m_lock);
        if (!m_devices.contains(deviceId))
            return PassThruLibrary::Fail(ERR_INVALID_DEVICE_ID, "no open device with this id");
    }
    return PassThruLibrary::Fail(ERR_NOT_SUPPORTED, "not offered by devices of the device service");
}

namespace {

// A lost device always gets the text "the device is lost" in place of `what`; STATUS_NOERROR sets
// no text.
std::int32_t Result(std::int32_t code, const char* what)
{
    if (code == STATUS_NOERROR)
        return code;
    if (code == ERR_DEVICE_NOT_CONNECTED)
        return PassThruLibrary::Fail(code, "the device is lost");
    return PassThruLibrary::Fail(code, what);
}

// The answer is read from block offset 16 up to the end of the connect answer.
constexpr std::size_t kConnectAnswerBytes = ::Jov::Dax::ConnectChannelAnswer::kEnd - 16;
constexpr std::uint32_t kMaxExtParams = 64;

// SET_CONFIG_EXT and GET_CONFIG_EXT carry their parameter list packed: Count, then {id, size, value}.
std::int32_t PackExtParams(const void* input, std::vector<std::uint8_t>& packed)
{
    if (!input)
        return ERR_NULL_PARAMETER;
    const auto* list = static_cast<const EXT_PARAM_LIST*>(input);
    if (list->Count > kMaxExtParams)
        return ERR_INVALID_IOCTL_VALUE;
    if (list->Count > 0 && !list->Params)
        return ERR_NULL_PARAMETER;
    packed.assign(4, 0);
    Platform::LeWriter(packed).U32(0, list->Count);
    for (std::uint32_t i = 0; i < list->Count; ++i) {
        const EXT_PARAM& p = list->Params[i];
        if (!p.Value && p.ValueSize > 0)
            return ERR_NULL_PARAMETER;
        if (p.ValueSize > kServiceCommandAreaSize)
            return ERR_EXCEEDED_LIMIT;
        const std::size_t at = packed.size();
        packed.resize(at + 8 + p.ValueSize);
        Platform::LeWriter w(packed);
        w.U32(at, p.ParameterId);
        w.U32(at + 4, p.ValueSize);
        if (p.ValueSize)
            std::memcpy(packed.data() + at + 8, p.Value, p.ValueSize);
    }
    return STATUS_NOERROR;
}

// The values of an answered list back into the caller's parameters, in order, each cut at its size.
void UnpackExtParams(std::span<const std::uint8_t> packed, void* input)
{
    auto* list = static_cast<EXT_PARAM_LIST*>(input);
    if (packed.size() < 4)
        return;
    const Platform::LeReader r(packed);
    // Never more entries than the caller's list has; PackExtParams has already required Params
    // when Count > 0.
    const std::uint32_t count = std::min(r.U32(0), list->Count);
    std::size_t at = 4;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (packed.size() - at < 8)
            return;
        const std::uint32_t size = r.U32(at + 4);
        if (packed.size() - at - 8 < size)
            return;
        EXT_PARAM& p = list->Params[i];
        if (p.Value)
            std::memcpy(p.Value, packed.data() + at + 8, std::min(size, p.ValueSize));
        at += 8 + std::size_t{size};
    }
}

} // namespace

std::int32_t ServiceDevices::Connect(std::uint32_t deviceId, std::uint32_t protocolId, std::uint32_t flags,
                                     std::uint32_t baudRate, std::uint32_t* channelId)
{
    if (!channelId)
        return PassThruLibrary::Fail(ERR_NULL_PARAMETER, "no place for the channel id");
    std::shared_ptr<ServiceDeviceLink> link;
    std::uint32_t ownerTag = 0;
    {
        std::lock_guard lock(m_lock);
        auto it = m_devices.find(deviceId);
        if (it == m_devices.end())
            return PassThruLibrary::Fail(ERR_INVALID_DEVICE_ID, "no open device with this id");
        link = it->second.link;
        // Taken before the service is asked, so a failed connect still uses up an id.
        ownerTag = m_nextChannelId++; // the channel's id here, and the tag its DISCONNECT repeats
    }
    // Built in a full device-block image; bytes 16 to 52 are sent, and Command writes them back at
    // offset 16, so the offsets line up.
    std::vector<std::uint8_t> record(::Jov::Dax::kDeviceBlockSize);
    ::Jov::Dax::ConnectChannelRequest request{protocolId, flags, baudRate, kServiceCommandAreaSize, kServiceRingAreaSize, ownerTag,
                                       link->ServiceDeviceId()};
    ::Jov::Dax::WriteConnectChannelRequest(record, request);
    std::vector<std::uint8_t> answerBytes;
    if (const std::int32_t r = link->Command(std::span(record).subspan(16, 52 - 16), kConnectAnswerBytes, answerBytes))
        return Result(r, "the device service did not answer the connect");
    // Puts the answer back at offset 16, so ReadConnectChannelAnswer can use block offsets.
    std::vector<std::uint8_t> block(16 + answerBytes.size());
    std::copy(answerBytes.begin(), answerBytes.end(), block.begin() + 16);
    const ::Jov::Dax::ConnectChannelAnswer answer = ::Jov::Dax::ReadConnectChannelAnswer(block);
    if (answer.Status != STATUS_NOERROR)
        return Result(answer.Status, "the channel was not connected");
    auto channel = std::make_shared<ServiceChannel>(link, protocolId, ownerTag);
    // A channel joined by the service but unusable here is disconnected again so the service
    // releases it; that command's result is ignored.
    if (!channel->Join(answer)) {
        std::vector<std::uint8_t> disconnect(32);
        ::Jov::Dax::WriteDisconnectChannelRequest(disconnect, {answer.ChannelId, ownerTag});
        std::vector<std::uint8_t> ignored;
        link->Command(std::span(disconnect).subspan(16), 16, ignored);
        return PassThruLibrary::Fail(ERR_FAILED, "the channel's objects cannot be opened");
    }
    // Published only after Join succeeded, so FindChannel never hands out an unjoined channel.
    std::lock_guard lock(m_lock);
    m_channels.emplace(ownerTag, std::move(channel));
    *channelId = ownerTag;
    return STATUS_NOERROR;
}

// Hands out a shared_ptr copy, so the channel outlives a concurrent erase.
std::int32_t ServiceDevices::FindChannel(std::uint32_t channelId, std::shared_ptr<ServiceChannel>& channel)
{
    std::lock_guard lock(m_lock);
    auto it = m_channels.find(channelId);
    if (it == m_channels.end())
        return PassThruLibrary::Fail(ERR_INVALID_CHANNEL_ID, "no connected channel with this id");
    channel = it->second;
    return STATUS_NOERROR;
}

std::int32_t ServiceDevices::Disconnect(std::uint32_t channelId)
{
    std::shared_ptr<ServiceChannel> channel;
    if (const std::int32_t r = FindChannel(channelId, channel))
        return r;
    std::vector<std::uint8_t> record(32);
    ::Jov::Dax::WriteDisconnectChannelRequest(record, {channel->ServiceChannelId(), channel->OwnerTag()});
    std::vector<std::uint8_t> answer;
    // Sent without m_lock held; the entry is dropped afterwards, whatever the outcome.
    const std::int32_t r = channel->Device().Command(std::span(record).subspan(16), 16, answer);
    {
        std::lock_guard lock(m_lock);
        m_channels.erase(channelId); // released here whatever the service answers
    }
    if (r != STATUS_NOERROR)
        return Result(r, "the device service did not answer the disconnect");
    // The answer's Status is at answer offset 8, which is block offset 24.
    return Result(Platform::LeReader(answer).I32(8), "the disconnect was refused");
}

std::int32_t ServiceDevices::ReadMsgs(std::uint32_t channelId, PASSTHRU_MSG* messages, std::uint32_t* count,
                                      std::uint32_t timeoutMs)
{
    if (!messages || !count)
        return PassThruLibrary::Fail(ERR_NULL_PARAMETER, "no message buffer or count");
    std::shared_ptr<ServiceChannel> channel;
    // An unknown channel leaves *count at 0, as ServiceChannel::ReadMsgs does when it starts.
    if (const std::int32_t r = FindChannel(channelId, channel)) {
        *count = 0;
        return r;
    }
    return Result(channel->ReadMsgs(messages, *count, timeoutMs), "messages not read");
}

std::int32_t ServiceDevices::WriteMsgs(std::uint32_t channelId, const PASSTHRU_MSG* messages, std::uint32_t* count,
                                       std::uint32_t timeoutMs)
{
    if (!messages || !count)
        return PassThruLibrary::Fail(ERR_NULL_PARAMETER, "no messages or count");
    std::shared_ptr<ServiceChannel> channel;
    if (const std::int32_t r = FindChannel(channelId, channel)) {
        *count = 0;
        return r;
    }
    // On failure *count holds the number of messages already sent.
    return Result(channel->WriteMsgs(messages, *count, timeoutMs), "messages not sent");
}

std::int32_t ServiceDevices::StartPeriodicMsg(std::uint32_t channelId, const PASSTHRU_MSG* message, std::uint32_t* messageId,
                                              std::uint32_t intervalMs)
{
    if (!message || !messageId)
        return PassThruLibrary::Fail(ERR_NULL_PARAMETER, "no message or message id");
    std::shared_ptr<ServiceChannel> channel;
    if (const std::int32_t r = FindChannel(channelId, channel))
        return r;
    return Result(channel->StartPeriodicMsg(*message, intervalMs, *messageId), "periodic message not started");
}

std::int32_t ServiceDevices::StopPeriodicMsg(std::uint32_t channelId, std::uint32_t messageId)
{
    std::shared_ptr<ServiceChannel> channel;
    if (const std::int32_t r = FindChannel(channelId, channel))
        return r;
    return Result(channel->StopPeriodicMsg(messageId), "periodic message not stopped");
}

std::int32_t ServiceDevices::StartMsgFilter(std::uint32_t channelId, std::uint32_t type, const PASSTHRU_MSG* mask,
                                            const PASSTHRU_MSG* pattern, const PASSTHRU_MSG* flowControl,
                                            std::uint32_t* filterId)
{
    // flowControl may be null; the mask, the pattern and the filter id may not.
    if (!mask || !pattern || !filterId)
        return PassThruLibrary::Fail(ERR_NULL_PARAMETER, "no mask, pattern or filter id");
    std::shared_ptr<ServiceChannel> channel;
    if (const std::int32_t r = FindChannel(channelId, channel))
        return r;
    return Result(channel->StartMsgFilter(type, *mask, *pattern, flowControl, *filterId), "filter not set");
}

std::int32_t ServiceDevices::StopMsgFilter(std::uint32_t channelId, std::uint32_t filterId)
{
    std::shared_ptr<ServiceChannel> channel;
    if (const std::int32_t r = FindChannel(channelId, channel))
        return r;
    return Result(channel->StopMsgFilter(filterId), "filter not stopped");
}

std::int32_t ServiceDevices::Ioctl(std::uint32_t id, std::uint32_t ioctlId, void* input, void* output)
{
    std::shared_ptr<ServiceDeviceLink> device;
    std::shared_ptr<ServiceChannel> channel;
    {
        // Devices are searched first, then channels. The lock is released before the ioctl, so a
        // long wait such as an address claim does not block other calls.
        std::lock_guard lock(m_lock);
        if (auto d = m_devices.find(id); d != m_devices.end())
            device = d->second.link;
        else if (auto c = m_channels.find(id); c != m_channels.end())
            channel = c->second;
    }
    if (device)
        return DeviceIoctl(*device, ioctlId, input);
    if (channel)
        return ChannelIoctl(*channel, ioctlId, input, output);
    // An id that is neither a device nor a channel gets ERR_INVALID_CHANNEL_ID.
    return PassThruLibrary::Fail(ERR_INVALID_CHANNEL_ID, "no open device or channel with this id");
}

// Only GET_CONFIG_EXT with serial-number parameters is served. Each parameter costs one device
// command, so those before a failing one have already been filled.
std::int32_t ServiceDevices::DeviceIoctl(ServiceDeviceLink& device, std::uint32_t ioctlId, void* input)
{
    if (ioctlId != GET_CONFIG_EXT)
        return PassThruLibrary::Fail(ERR_INVALID_IOCTL_ID, "ioctl not served on a device");
    if (!input)
        return PassThruLibrary::Fail(ERR_NULL_PARAMETER, "no parameter list");
    auto* list = static_cast<EXT_PARAM_LIST*>(input);
    if (list->Count > kMaxExtParams || (list->Count > 0 && !list->Params))
        return PassThruLibrary::Fail(ERR_INVALID_IOCTL_VALUE, "no usable parameter list");
    for (std::uint32_t i = 0; i < list->Count; ++i) {
        EXT_PARAM& p = list->Params[i];
        if (p.ParameterId != EXT_PARAM_SERIAL_NUMBER)
            return PassThruLibrary::Fail(ERR_NOT_SUPPORTED, "parameter not served");
        if (p.ValueSize != 8 || !p.Value)
            return PassThruLibrary::Fail(ERR_INVALID_IOCTL_VALUE, "the serial number takes 8 bytes");
        // The service writes four bytes of the value; the rest stays as the request had it: zero.
        std::vector<std::uint8_t> record(52 - 16 + 8);
        Platform::LeWriter w(record);
        w.U32(0, ::Jov::Dax::kDeviceIoctl);
        w.U16(4, 1);
        w.U32(8, GET_CONFIG_EXT);
        // The list length of 20 bytes covers count, id, size and 8 value bytes, at offsets 16 to
        // 35 of the record.
        w.U32(12, 4 + 8 + 8);
        w.U32(16, 1);
        w.U32(20, EXT_PARAM_SERIAL_NUMBER);
        w.U32(24, 8);
        std::vector<std::uint8_t> answer;
        if (const std::int32_t r = device.Command(record, 52 - 16 + 8, answer))
            return Result(r, "the device service did not answer the ioctl");
        const Platform::LeReader a(answer);
        if (const std::int32_t status = a.I32(8))
            return Result(status, "serial number not read");
        // The 8 value bytes are taken from answer offset 36, which is block offset 52.
        std::memcpy(p.Value, answer.data() + (52 - 16), 8);
    }
    return STATUS_NOERROR;
}

std::int32_t ServiceDevices::ChannelIoctl(ServiceChannel& channel, std::uint32_t ioctlId, void* input, void* output)
{
    switch (ioctlId) {
    // Served in this process without a service request; a lost channel still reports "the device
    // is lost" through Result.
    case CLEAR_RX_BUFFER:
        if (!channel.Valid())
            return Result(ERR_DEVICE_NOT_CONNECTED, "");
        channel.ClearReceived();
        return STATUS_NOERROR;
    case SET_CONFIG_EXT:
    case GET_CONFIG_EXT: {
        std::vector<std::uint8_t> packed;
        if (const std::int32_t r = PackExtParams(input, packed))
            return PassThruLibrary::Fail(r, "no usable parameter list");
        std::vector<std::uint8_t> out;
        const std::int32_t r = channel.Ioctl(ioctlId, packed, &out);
        // The values go back into the caller's list only on success.
        if (r == STATUS_NOERROR && ioctlId == GET_CONFIG_EXT)
            UnpackExtParams(out, input);
        return Result(r, "ioctl refused");
    }
    case IOCTL_ID_J1939_ADDRESS_CLAIM: {
        if (!input)
            return PassThruLibrary::Fail(ERR_NULL_PARAMETER, "no claim record");
        const auto* claim = static_cast<const J1939_ADDRESS_CLAIM*>(input);
        // Claim record: address at 0, the 8 name bytes at 1 to 8, and the timeout at 12.
        std::vector<std::uint8_t> record(16);
        Platform::LeWriter w(record);
        w.U8(0, claim->Address);
        w.Bytes(1, std::span<const std::uint8_t>(claim->Name, 8));
        w.U32(12, claim->Timeout);
        // The device answers once the claim has settled: its own time, plus the way there and back.
        const std::uint32_t waitMs = std::min<std::uint32_t>(claim->Timeout, 60000) + kClaimMarginMs;
        return Result(channel.Ioctl(ioctlId, record, nullptr, waitMs), "address not claimed");
    }
    case IOCTL_CALLER_CHALLENGE: {
        if (!output)
            return PassThruLibrary::Fail(ERR_NULL_PARAMETER, "no place for the challenge");
        // Without input, the kind defaults to CALLER_KIND_ACTIVITY.
        std::uint32_t kind = CALLER_KIND_ACTIVITY;
        if (input)
            kind = static_cast<const CALLER_CHALLENGE*>(input)->CallerKind;
        static std::mutex randomLock;
        static std::mt19937 random{std::random_device{}()};
        auto* out = static_cast<CALLER_CHALLENGE*>(output);
        // m_lock guards channel.challenge; the generator has its own lock because it is shared by
        // all channels. A new challenge replaces the previous one.
        std::lock_guard lock(m_lock);
        {
            std::lock_guard r(randomLock);
            std::uniform_int_distribution<int> byte(0, 255);
            channel.challenge.resize(CALLER_CHALLENGE_SIZE);
            for (auto& b : channel.challenge)
                b = static_cast<std::uint8_t>(byte(random));
        }
        std::memcpy(out->Data, channel.challenge.data(), CALLER_CHALLENGE_SIZE);
        out->CallerKind = kind;
        return STATUS_NOERROR;
    }
    case IOCTL_CALLER_RESPONSE: {
        if (!input)
            return PassThruLibrary::Fail(ERR_NULL_PARAMETER, "no response");
        const auto* response = static_cast<const CALLER_CHALLENGE*>(input);
        // Checked under m_lock against the challenge kept on the channel, which must have the full
        // size.
        std::lock_guard lock(m_lock);
        if (channel.challenge.size() != CALLER_CHALLENGE_SIZE)
            return PassThruLibrary::Fail(ERR_FAILED, "no challenge was handed out on this channel");
        std::uint8_t challenge[CALLER_CHALLENGE_SIZE];
        std::uint8_t expected[CALLER_CHALLENGE_SIZE];
        std::copy(channel.challenge.begin(), channel.challenge.end(), challenge);
        AnswerJ2534CallerChallenge(challenge, expected);
        // Cleared before the comparison, so each challenge answers at most one response, right or
        // wrong.
        channel.challenge.clear();
        if (!std::equal(expected, expected + CALLER_CHALLENGE_SIZE, response->Data))
            return PassThruLibrary::Fail(ERR_FAILED, "the caller's response does not answer the challenge");
        return STATUS_NOERROR;
    }
    case CLEAR_TX_BUFFER:
    case CLEAR_PERIODIC_MSGS:
    case CLEAR_MSG_FILTERS:
        // Forwarded to the service with no input and no output.
        return Result(channel.Ioctl(ioctlId, {}, nullptr), "ioctl refused");
    default:
        // Any other id, including the device-only ones, is refused on a channel.
        return PassThruLibrary::Fail(ERR_INVALID_IOCTL_ID, "ioctl not served on this channel");
    }
}

} // namespace Jov::Maker::PassThru
