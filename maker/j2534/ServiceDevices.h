// The service back end of the pass-thru library: devices opened through the device service
// (CDaxServiceClient), found by name in the J2534 registration ("Software\PassThruSupport.04.04" under
// HKLM), and the choice between this back end and the simulated one.
//
// Device and channel ids of this back end lie in their own range (kServiceDeviceIdBase and up, channels
// from kServiceChannelIdBase), so an id names a device or channel of exactly one back end.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/J2534.h"
#include "maker/j2534/DaxServiceClient.h"
#include "maker/j2534/ServiceChannel.h"

namespace Jov::Maker::PassThru {

inline constexpr const char* kBackendVariable = "JOV_J2534_BACKEND";
inline constexpr const char* kLocalDeviceName = "JOV_DAX_LOCAL";
inline constexpr const char* kDiscoverDeviceName = "JOV_DAX_DISCOVER";
inline constexpr std::uint32_t kServiceDeviceIdBase = 0x40000000;
inline constexpr std::uint32_t kServiceChannelIdBase = 0x50000000;

enum class Backend { Simulated, Service };

// JOV_J2534_BACKEND (service or sim) when set; else a scenario file means the simulated back end; else
// the service when its block exists. JOV_DAX_LOCAL is always the simulated network. Empty for a
// JOV_J2534_BACKEND value that names no back end.
std::optional<Backend> ChooseBackend(std::string_view deviceName);

// What the registration of a name asks the service for.
struct ResolvedName {
    bool discover = false; // JOV_DAX_DISCOVER: a discovery, no device
    DaxOpenRequest request;
};
// Empty when the name is neither registered nor automatic.
std::optional<ResolvedName> ResolveDeviceName(std::string_view deviceName);

class ServiceDevices {
public:
    static ServiceDevices& Instance();
    static bool Owns(std::uint32_t deviceId) { return deviceId >= kServiceDeviceIdBase; }

    std::int32_t Open(const std::string& name, std::uint32_t* deviceId);
    std::int32_t Close(std::uint32_t deviceId);
    std::int32_t ReadVersion(std::uint32_t deviceId, char* firmware, char* library, char* api);
    // Calls this back end does not offer.
    std::int32_t NotOffered(std::uint32_t deviceId);

    std::int32_t Connect(std::uint32_t deviceId, std::uint32_t protocolId, std::uint32_t flags, std::uint32_t baudRate,
                         std::uint32_t* channelId);
    std::int32_t Disconnect(std::uint32_t channelId);
    std::int32_t ReadMsgs(std::uint32_t channelId, PASSTHRU_MSG* messages, std::uint32_t* count, std::uint32_t timeoutMs);
    std::int32_t WriteMsgs(std::uint32_t channelId, const PASSTHRU_MSG* messages, std::uint32_t* count, std::uint32_t timeoutMs);
    std::int32_t StartPeriodicMsg(std::uint32_t channelId, const PASSTHRU_MSG* message, std::uint32_t* messageId,
                                  std::uint32_t intervalMs);
    std::int32_t StopPeriodicMsg(std::uint32_t channelId, std::uint32_t messageId);
    std::int32_t StartMsgFilter(std::uint32_t channelId, std::uint32_t type, const PASSTHRU_MSG* mask,
                                const PASSTHRU_MSG* pattern, const PASSTHRU_MSG* flowControl, std::uint32_t* filterId);
    std::int32_t StopMsgFilter(std::uint32_t channelId, std::uint32_t filterId);
    // On a device id: the device's ioctls; on a channel id: the channel's.
    std::int32_t Ioctl(std::uint32_t id, std::uint32_t ioctlId, void* input, void* output);

private:
    struct Device {
        std::string firmwareVersion;
        std::shared_ptr<ServiceDeviceLink> link;
    };

    ServiceDevices() = default;
    std::int32_t FindChannel(std::uint32_t channelId, std::shared_ptr<ServiceChannel>& channel);
    std::int32_t DeviceIoctl(ServiceDeviceLink& device, std::uint32_t ioctlId, void* input);
    std::int32_t ChannelIoctl(ServiceChannel& channel, std::uint32_t ioctlId, void* input, void* output);

    std::mutex m_lock; // guards everything below
    std::map<std::uint32_t, Device> m_devices;
    std::map<std::uint32_t, std::shared_ptr<ServiceChannel>> m_channels;
    std::uint32_t m_nextId = kServiceDeviceIdBase;
    std::uint32_t m_nextChannelId = kServiceChannelIdBase;
};

} // namespace Jov::Maker::PassThru
