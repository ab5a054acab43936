// The simulated back end of the pass-thru library: devices opened by name (every open its own device
// id; all opens of one name are one interface on the bus), their channels, and the simulated network
// they are attached to, started on the first open from the scenario file named by JOV_J2534_SCENARIO or
// from the built-in scenario, and served to other processes when JOV_J2534_GATEWAY or the scenario
// asks for it (BusGateway.h). A process whose settings change (those two and its name prefix JOV_NS,
// as a test program gives each of its tests its own) gets a network of the new settings, with no
// device faults, at the next open once every device of the old one is closed. Every entry point of the library lands here; ids of devices and channels
// come from one counter, so an id names exactly one of them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>

#include "common/J2534.h"
#include "maker/j2534/PassThruChannel.h"
#include "maker/j2534/SimInterface.h"
#include "sim/SimNetwork.h"
#include "sim/SocketcandGateway.h"

namespace Jov::Maker::PassThru {

inline constexpr const char* kScenarioVariable = "JOV_J2534_SCENARIO";
inline constexpr std::size_t kMaxDeviceNameLength = 255;

// Faults a test can put on a device name (JovSimBus_SetDeviceFault).
enum class DeviceFault : std::uint32_t {
    None = 0,
    WriteError = 1, // writes answer ERR_DEVICE_NOT_CONNECTED
    ReadError = 2,  // reads answer ERR_DEVICE_NOT_CONNECTED
    Lost = 3,       // every call on the device answers ERR_DEVICE_NOT_CONNECTED
};

class PassThruLibrary {
public:
    static PassThruLibrary& Instance();
    ~PassThruLibrary();

    std::int32_t Open(const char* name, std::uint32_t* deviceId);
    std::int32_t Close(std::uint32_t deviceId);
    std::int32_t Connect(std::uint32_t deviceId, std::uint32_t protocolId, std::uint32_t flags, std::uint32_t baudRate,
                         std::uint32_t* channelId);
    std::int32_t Disconnect(std::uint32_t channelId);
    std::int32_t ReadMsgs(std::uint32_t channelId, PASSTHRU_MSG* messages, std::uint32_t* count, std::uint32_t timeoutMs);
    std::int32_t WriteMsgs(std::uint32_t channelId, const PASSTHRU_MSG* messages, std::uint32_t* count);
    std::int32_t StartPeriodicMsg(std::uint32_t channelId, const PASSTHRU_MSG* message, std::uint32_t* messageId,
                                  std::uint32_t intervalMs);
    std::int32_t StopPeriodicMsg(std::uint32_t channelId, std::uint32_t messageId);
    std::int32_t StartMsgFilter(std::uint32_t channelId, std::uint32_t type, const PASSTHRU_MSG* mask,
                                const PASSTHRU_MSG* pattern, const PASSTHRU_MSG* flowControl, std::uint32_t* filterId);
    std::int32_t StopMsgFilter(std::uint32_t channelId, std::uint32_t filterId);
    std::int32_t SetProgrammingVoltage(std::uint32_t deviceId);
    std::int32_t ReadVersion(std::uint32_t deviceId, char* firmware, char* library, char* api);
    std::int32_t GetLastError(char* text);
    std::int32_t Ioctl(std::uint32_t id, std::uint32_t ioctlId, void* input, void* output);

    std::int32_t SetDeviceFault(const char* name, std::uint32_t fault);
    std::int32_t SetTimestampStart(std::uint32_t startUs);

    // The text GetLastError hands out, for the calling thread.
    static std::int32_t Fail(std::int32_t code, std::string text);

private:
    struct Device {
        std::string name;
        std::shared_ptr<SimInterface> interface;
        std::set<std::uint32_t> channels;
    };
    struct ChannelRef {
        std::shared_ptr<PassThruChannel> channel;
        std::shared_ptr<SimInterface> interface;
        std::string deviceName;
    };

    // The settings a network is started from.
    struct NetworkSettings {
        std::string scenario;
        std::string gateway;
        std::string nameSpace;
        bool operator==(const NetworkSettings&) const = default;
    };

    PassThruLibrary() = default;
    static NetworkSettings CurrentSettings();
    // Stops and drops the network, and forgets the device faults, when the settings are no longer the
    // ones it was started from and nothing uses it any more.
    void DropOutdatedNetworkLocked();
    std::int32_t StartNetworkLocked();
    std::int32_t FindChannel(std::uint32_t channelId, ChannelRef& ref);
    // 0 when the device is open and not faulted; else the code the call answers.
    std::int32_t FindReachableDevice(std::uint32_t deviceId);
    // FindChannel, then 0 when the channel's device is not faulted; else the code the call answers.
    std::int32_t FindReachableChannel(std::uint32_t channelId, ChannelRef& ref);
    // ERR_DEVICE_NOT_CONNECTED when a fault of the device stops this kind of call, else 0.
    std::int32_t FaultCode(const std::string& deviceName, bool reading, bool writing) const;
    void DisconnectLocked(std::uint32_t channelId);
    std::int32_t ChannelIoctl(const ChannelRef& ref, std::uint32_t ioctlId, void* input, void* output);
    std::int32_t GetConfigExt(const std::string& deviceName, void* input);
    std::int32_t SetConfigExt(const ChannelRef& ref, void* input);
    std::int32_t ClaimAddress(const ChannelRef& ref, void* input);
    std::int32_t CallerChallenge(const ChannelRef& ref, void* input, void* output);
    std::int32_t CallerResponse(const ChannelRef& ref, void* input);
    std::uint64_t SerialNumber(const std::string& name) const;

    // Declared first, so it outlives every interface and channel that is attached to its bus.
    std::unique_ptr<Sim::SimNetwork> m_network;
    // Serves that bus to other processes when asked to (JOV_J2534_GATEWAY or the scenario); stopped
    // and destroyed before the network.
    std::unique_ptr<Sim::SocketcandGateway> m_gateway;
    NetworkSettings m_settings; // those of the network, or of the next one to start

    mutable std::mutex m_lock; // guards everything below; taken before the bus's dispatch lock
    std::map<std::string, std::weak_ptr<SimInterface>> m_interfaces;
    std::map<std::string, DeviceFault> m_faults;
    std::map<std::uint32_t, Device> m_devices;
    std::map<std::uint32_t, ChannelRef> m_channels;
    std::uint32_t m_nextId = 1;
    std::mt19937 m_random{std::random_device{}()};
};

} // namespace Jov::Maker::PassThru
