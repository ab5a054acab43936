// The service back end of the pass-thru library: devices opened through the device service
// (CDaxServiceClient), found by name in the J2534 registration ("Software\PassThruSupport.04.04" under
// HKLM), and the choice between this back end and the simulated one.
//
// Device ids of this back end lie in their own range (kServiceDeviceIdBase and up), so an id names a
// device of exactly one back end. Channels on these devices are not offered yet: their calls answer
// ERR_NOT_SUPPORTED.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "maker/j2534/DaxServiceClient.h"

namespace Jov::Maker::PassThru {

inline constexpr const char* kBackendVariable = "JOV_J2534_BACKEND";
inline constexpr const char* kLocalDeviceName = "JOV_DAX_LOCAL";
inline constexpr const char* kDiscoverDeviceName = "JOV_DAX_DISCOVER";
inline constexpr std::uint32_t kServiceDeviceIdBase = 0x40000000;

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
    // Calls that need the device level, not offered yet.
    std::int32_t NotOffered(std::uint32_t deviceId);

private:
    struct Device {
        std::uint32_t serviceDeviceId = 0;
        std::string firmwareVersion;
        DaxDeviceObjects objects;
    };

    ServiceDevices() = default;

    std::mutex m_lock; // guards everything below
    std::map<std::uint32_t, Device> m_devices;
    std::uint32_t m_nextId = kServiceDeviceIdBase;
};

} // namespace Jov::Maker::PassThru
