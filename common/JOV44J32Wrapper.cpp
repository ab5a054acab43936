/*
 * Loads the J2534 pass-thru library on demand, binds its entry points and forwards calls to it for
 * one channel at a time. A per-process table, guarded by one mutex, shares a single PassThruOpen
 * among all wrappers that connect to the same device name and counts them. The device is closed
 * when the last of them disconnects. Connect opens or reuses the device, connects a channel and
 * then runs the caller challenge handshake, all under that mutex. Every channel call first checks
 * that the library is loaded and the wrapper connected. A test hook can redirect which library
 * file later loads use.
 */
#include "common/JOV44J32Wrapper.h"

#include "platform/ByteOrder.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

namespace {

// Caller-challenge record: 128 data bytes, then the caller kind.
constexpr std::size_t kChallengeDataOffset = 0;
constexpr std::size_t kChallengeKindOffset = 128;
// This equals sizeof(CALLER_CHALLENGE): 128 data bytes plus the 4-byte kind at 128.
constexpr std::size_t kChallengeRecordSize = 132;
static_assert(kChallengeRecordSize == sizeof(CALLER_CHALLENGE));

// The deviceId comes from PassThruOpen, and openCount is the number of wrappers connected through
// it.
struct DeviceEntry {
    std::uint32_t deviceId = 0;
    std::uint32_t openCount = 0;
};

// One per process. An entry exists exactly while at least one wrapper is connected to its device.
struct DeviceTable {
    std::mutex lock;
    std::map<std::string, DeviceEntry> devices; // guarded by lock; keyed by the first 80 characters
};

DeviceTable& Devices()
{
    // Being a function-local static, the table is built once, on first use, with thread-safe
    // initialisation.
    static DeviceTable table;
    return table;
}

struct LibraryOverride {
    std::mutex lock;
    // An empty path means the default library lookup is used.
    std::filesystem::path path; // guarded by lock
};

LibraryOverride& Override()
{
    static LibraryOverride value;
    return value;
}

// A device name as the J2534 library reads it: up to its first zero character.
std::string_view CName(std::string_view name)
{
    // find returns npos when there is no zero, and min then keeps the whole view. For example,
    // "DEV\0x" gives "DEV".
    return name.substr(0, std::min(name.find('\0'), name.size()));
}

std::string DeviceKey(std::string_view name)
{
    // Names that agree in their first kDeviceNameLength characters map to one table entry and so
    // share one device.
    return std::string(CName(name).substr(0, CJOV44J32Wrapper::kDeviceNameLength));
}

// Anything of this module's own, to find the module's folder by.
void ModuleAnchor() {}

} // namespace

CJOV44J32Wrapper::CJOV44J32Wrapper()
{
    // Builds the device table and its mutex now, once per process, so they also outlive a wrapper that
    // is itself a static object.
    Devices();
}

CJOV44J32Wrapper::~CJOV44J32Wrapper()
{
    // Disconnecting here releases this wrapper's share of the device, so its count cannot stay
    // raised after the wrapper is gone.
    if (IsConnected())
        Disconnect();
}

std::int32_t CJOV44J32Wrapper::LoadFunctions()
{
    // The library is loaded only once. A later call only binds entry points that are still null.
    if (!m_hLibrary) {
        std::filesystem::path overridePath;
        {
            std::lock_guard guard(Override().lock);
            overridePath = Override().path;
        }
        // Without an override, kLibraryName is looked up in the folder of the module that holds
        // ModuleAnchor.
        m_hLibrary = overridePath.empty()
            ? Jov::Platform::DynamicLibrary::Load(kLibraryName, Jov::Platform::ModuleFolderOf(reinterpret_cast<const void*>(&ModuleAnchor)))
            : Jov::Platform::DynamicLibrary::LoadPath(overridePath);
        if (!m_hLibrary)
            return IsLoaded() ? 1 : 0;
    }
    // Only null pointers are bound, so a retry after a partial failure keeps earlier bindings. The
    // pointer type comes from the member itself.
    const auto bind = [this](auto& entry, const char* name) {
        if (entry == nullptr)
            entry = m_hLibrary->Function<std::remove_reference_t<decltype(entry)>>(name);
        return entry != nullptr;
    };
    bool all = true;
    all &= bind(m_pOpen, "PassThruOpen");
    all &= bind(m_pClose, "PassThruClose");
    all &= bind(m_pConnect, "PassThruConnect");
    all &= bind(m_pDisconnect, "PassThruDisconnect");
    all &= bind(m_pReadMsgs, "PassThruReadMsgs");
    all &= bind(m_pWriteMsgs, "PassThruWriteMsgs");
    all &= bind(m_pStartPeriodicMsg, "PassThruStartPeriodicMsg");
    all &= bind(m_pStopPeriodicMsg, "PassThruStopPeriodicMsg");
    all &= bind(m_pStartMsgFilter, "PassThruStartMsgFilter");
    all &= bind(m_pStopMsgFilter, "PassThruStopMsgFilter");
    all &= bind(m_pSetProgrammingVoltage, "PassThruSetProgrammingVoltage");
    all &= bind(m_pReadVersion, "PassThruReadVersion");
    all &= bind(m_pGetLastError, "PassThruGetLastError");
    all &= bind(m_pIoctl, "PassThruIoctl");
    bind(m_pReadMsgsCanEx4, "PassThruReadMsgsCanEx4"); // optional
    // m_bLoaded is set only once all fourteen required entry points are bound.
    // PassThruReadMsgsCanEx4 is left out of that check.
    if (all)
        m_bLoaded = 1;
    return IsLoaded() ? 1 : 0;
}

std::int32_t CJOV44J32Wrapper::Connect(std::string_view deviceName, std::uint32_t protocolId, std::uint32_t flags,
                                       std::uint32_t bitRate)
{
    if (LoadFunctions() == 0)
        return kNotLoaded;
    if (IsConnected())
        return kAlreadyConnected;

    DeviceTable& table = Devices();
    // The lock is held across open, connect and the challenge, so other wrappers never see a
    // half-made entry or count.
    std::lock_guard guard(table.lock);
    const std::string key = DeviceKey(deviceName);
    auto entry = table.devices.find(key);
    if (entry == table.devices.end()) {
        const std::string openName(CName(deviceName));
        std::uint32_t deviceId = 0;
        // The device is opened with the full C name, while the table uses the shortened key.
        const std::int32_t opened = m_pOpen(openName.c_str(), &deviceId);
        if (opened != STATUS_NOERROR)
            return opened;
        // The entry is added with count 0 and raised just below, so both paths share the same
        // rollback.
        entry = table.devices.emplace(key, DeviceEntry{deviceId, 0}).first;
    }
    ++entry->second.openCount;

    std::uint32_t channelId = 0;
    const std::int32_t connected = m_pConnect(entry->second.deviceId, protocolId, flags, bitRate, &channelId);
    if (connected != STATUS_NOERROR) {
        // If this wrapper had just opened the device, its count drops back to 0 here and the
        // device is closed again.
        if (--entry->second.openCount == 0) {
            m_pClose(entry->second.deviceId);
            table.devices.erase(entry);
        }
        return connected;
    }

    m_channelId = channelId;
    m_deviceId = entry->second.deviceId;
    m_deviceName.fill('\0');
    // DisconnectChannel later finds the table entry again by this text.
    std::copy(key.begin(), key.end(), m_deviceName.begin()); // key holds at most kDeviceNameLength characters
    m_bConnected = 1;

    // The locked variant is used because ProveCaller would lock the non-recursive mutex a second
    // time.
    const std::int32_t proved = ProveCallerLocked();
    if (proved != STATUS_NOERROR)
        DisconnectChannel(); // still under the mutex, so no one sees the table with this connection in it
    // The handshake's status is returned, so STATUS_NOERROR means both connected and proven.
    return proved;
}

std::int32_t CJOV44J32Wrapper::Disconnect()
{
    // The load check needs no lock. The connected state is checked under it, so it agrees with the
    // table.
    if (!IsLoaded())
        return kNotLoaded;
    std::lock_guard guard(Devices().lock);
    if (!IsConnected())
        return kNotConnected;
    return DisconnectChannel();
}

// With the device-table mutex held and the wrapper connected.
std::int32_t CJOV44J32Wrapper::DisconnectChannel()
{
    // The result is returned, but the table and the member state are released even when
    // PassThruDisconnect fails.
    const std::int32_t result = m_pDisconnect(m_channelId);
    DeviceTable& table = Devices();
    auto entry = table.devices.find(m_deviceName.data());
    if (entry != table.devices.end()) {
        // The check stops the count from wrapping below zero.
        if (entry->second.openCount > 0)
            --entry->second.openCount;
        if (entry->second.openCount == 0) {
            m_pClose(m_deviceId);
            table.devices.erase(entry);
        }
    }
    m_channelId = 0;
    m_deviceId = 0;
    m_deviceName.fill('\0');
    m_bConnected = 0;
    return result;
}

std::int32_t CJOV44J32Wrapper::ProveCaller()
{
    if (!IsLoaded())
        return kNotLoaded;
    std::lock_guard guard(Devices().lock);
    return ProveCallerLocked();
}

// The library issues 128 bytes through IOCTL_CALLER_CHALLENGE. They are transformed by
// AnswerJ2534CallerChallenge and sent back with IOCTL_CALLER_RESPONSE. Both records carry
// CALLER_KIND_ACTIVITY at 128.
std::int32_t CJOV44J32Wrapper::ProveCallerLocked()
{
    if (!IsLoaded())
        return kNotLoaded;
    if (!IsConnected())
        return kNotConnected;

    // The zero-initialised 132-byte buffers are what the library reads and writes through its void
    // pointers.
    alignas(8) std::array<std::uint8_t, kChallengeRecordSize> request{};
    alignas(8) std::array<std::uint8_t, kChallengeRecordSize> challenge{};
    Jov::Platform::LeWriter(request).U32(kChallengeKindOffset, CALLER_KIND_ACTIVITY);
    const std::int32_t issued = m_pIoctl(m_channelId, IOCTL_CALLER_CHALLENGE, request.data(), challenge.data());
    if (issued != STATUS_NOERROR)
        return issued;

    std::uint8_t received[CALLER_CHALLENGE_SIZE];
    std::uint8_t answer[CALLER_CHALLENGE_SIZE];
    // The bytes are copied into a plain array because AnswerJ2534CallerChallenge takes fixed-size
    // array references.
    const auto data = Jov::Platform::LeReader(challenge).Bytes(kChallengeDataOffset, CALLER_CHALLENGE_SIZE);
    std::copy(data.begin(), data.end(), received);
    AnswerJ2534CallerChallenge(received, answer);

    alignas(8) std::array<std::uint8_t, kChallengeRecordSize> response{};
    Jov::Platform::LeWriter writer(response);
    writer.Bytes(kChallengeDataOffset, answer);
    writer.U32(kChallengeKindOffset, CALLER_KIND_ACTIVITY);
    return m_pIoctl(m_channelId, IOCTL_CALLER_RESPONSE, response.data(), nullptr);
}

std::int32_t CJOV44J32Wrapper::ReadMsgs(PASSTHRU_MSG* messages, std::uint32_t* count)
{
    // Timeout 0 is passed on to PassThruReadMsgs.
    return ReadMsgs(messages, count, 0);
}

std::int32_t CJOV44J32Wrapper::WriteMsgs(const PASSTHRU_MSG* messages, std::uint32_t* count)
{
    return WriteMsgs(messages, count, 0);
}

std::int32_t CJOV44J32Wrapper::ReadMsgs(PASSTHRU_MSG* messages, std::uint32_t* count, std::uint32_t timeoutMs)
{
    if (!IsLoaded())
        return kNotLoaded;
    if (!IsConnected())
        return kNotConnected;
    return m_pReadMsgs(m_channelId, messages, count, timeoutMs);
}

std::int32_t CJOV44J32Wrapper::WriteMsgs(const PASSTHRU_MSG* messages, std::uint32_t* count, std::uint32_t timeoutMs)
{
    if (!IsLoaded())
        return kNotLoaded;
    if (!IsConnected())
        return kNotConnected;
    return m_pWriteMsgs(m_channelId, messages, count, timeoutMs);
}

std::int32_t CJOV44J32Wrapper::StartPeriodicMsg(const PASSTHRU_MSG* message, std::uint32_t* messageId, std::uint32_t intervalMs)
{
    if (!IsLoaded())
        return kNotLoaded;
    if (!IsConnected())
        return kNotConnected;
    return m_pStartPeriodicMsg(m_channelId, message, messageId, intervalMs);
}

std::int32_t CJOV44J32Wrapper::StopPeriodicMsg(std::uint32_t messageId)
{
    if (!IsLoaded())
        return kNotLoaded;
    if (!IsConnected())
        return kNotConnected;
    return m_pStopPeriodicMsg(m_channelId, messageId);
}

std::int32_t CJOV44J32Wrapper::StartMsgFilter(const PASSTHRU_MSG* mask, const PASSTHRU_MSG* pattern, std::uint32_t* filterId)
{
    // A pass filter takes no flow-control message.
    return StartMsgFilter(PASS_FILTER, mask, pattern, nullptr, filterId);
}

std::int32_t CJOV44J32Wrapper::StartMsgFilter(std::uint32_t filterType, const PASSTHRU_MSG* mask, const PASSTHRU_MSG* pattern,
                                              const PASSTHRU_MSG* flowControl, std::uint32_t* filterId)
{
    if (!IsLoaded())
        return kNotLoaded;
    if (!IsConnected())
        return kNotConnected;
    return m_pStartMsgFilter(m_channelId, filterType, mask, pattern, flowControl, filterId);
}

std::int32_t CJOV44J32Wrapper::StopMsgFilter(std::uint32_t filterId)
{
    if (!IsLoaded())
        return kNotLoaded;
    if (!IsConnected())
        return kNotConnected;
    return m_pStopMsgFilter(m_channelId, filterId);
}

std::int32_t CJOV44J32Wrapper::Ioctl(std::uint32_t ioctlId, void* input, void* output)
{
    if (!IsLoaded())
        return kNotLoaded;
    if (!IsConnected())
        return kNotConnected;
    return m_pIoctl(m_channelId, ioctlId, input, output);
}

std::int32_t CJOV44J32Wrapper::SetProgrammingVoltage(std::uint32_t pin, std::uint32_t voltage)
{
    if (!IsLoaded())
        return kNotLoaded;
    if (!IsConnected())
        return kNotConnected;
    // This call takes the device id rather than the channel id.
    return m_pSetProgrammingVoltage(m_deviceId, pin, voltage);
}

std::int32_t CJOV44J32Wrapper::ReadVersion(char* firmwareVersion, char* libraryVersion, char* apiVersion)
{
    if (!IsLoaded())
        return kNotLoaded;
    // When not connected, a J2534 code is returned rather than kNotConnected, since no device id
    // is held.
    if (!IsConnected())
        return ERR_INVALID_DEVICE_ID;
    return m_pReadVersion(m_deviceId, firmwareVersion, libraryVersion, apiVersion);
}

std::int32_t CJOV44J32Wrapper::GetConfigExt(void* input)
{
    if (!IsLoaded())
        return kNotLoaded;
    if (!IsConnected())
        return ERR_INVALID_DEVICE_ID;
    // The device id is passed as PassThruIoctl's channel argument. Values are written back into
    // the input list, and no output is given.
    return m_pIoctl(m_deviceId, GET_CONFIG_EXT, input, nullptr);
}

std::int32_t CJOV44J32Wrapper::GetLastError(char* text)
{
    if (!IsLoaded())
        return kNotLoaded;
    // No connection is needed, only a loaded library.
    return m_pGetLastError(text);
}

std::int32_t CJOV44J32Wrapper::ReadMsgsCanEx4(PASSTHRU_MSG* messages, std::uint32_t* count, std::uint32_t timeoutMs)
{
    // A loaded library without the optional entry point also reports kNotLoaded.
    if (!IsLoaded() || m_pReadMsgsCanEx4 == nullptr)
        return kNotLoaded;
    if (!IsConnected())
        return kNotConnected;
    return m_pReadMsgsCanEx4(m_channelId, messages, count, timeoutMs);
}

std::uint32_t CJOV44J32Wrapper::DeviceOpenCount(std::string_view deviceName)
{
    DeviceTable& table = Devices();
    std::lock_guard guard(table.lock);
    const auto entry = table.devices.find(DeviceKey(deviceName));
    // This returns 0 when no wrapper is connected to that device.
    return entry == table.devices.end() ? 0 : entry->second.openCount;
}

void CJOV44J32Wrapper::SetLibraryPathForTesting(const std::filesystem::path& path)
{
    std::lock_guard guard(Override().lock);
    // Only later loads read the path. A wrapper whose library is already loaded keeps it.
    Override().path = path;
}
