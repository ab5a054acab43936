// A simulated LAN interface device: the device's side of the LAN messages and of a few flash records,
// over its own CAN interface on a simulated network (the scripted control functions of a scenario), or
// in echo mode without a bus, where every write is answered and handed back at once (for measuring the
// transport). Channels, filters, periodic messages, J1939 claims and transfers behave as those of the
// simulated pass-thru interface, which they are. Channels belong to the connection (session) that
// opened them; frames received on them go back to that session as received-frames messages.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "maker/j2534/PassThruChannel.h"
#include "maker/j2534/SimInterface.h"
#include "sim/SimNetwork.h"
#include "sim/SocketcandGateway.h"
#include "maker/landev/DeviceLog.h"
#include "maker/landev/FlashTarget.h"
#include "maker/landev/LanMessages.h"

namespace Jov::Sim::LanDev {

inline constexpr std::uint32_t kDefaultApplicationVersion = 0x00010706;
inline constexpr std::uint32_t kDefaultLoaderVersion = 0xBF010001; // what a device in its flash loader reports
inline constexpr std::uint32_t kFirstChannelId = 1;
inline constexpr std::size_t kMaxRecordsPerMessage = 64;

struct DeviceSettings {
    std::uint32_t type = 1;
    std::uint32_t serial = 1;
    bool bigEndian = false;
    std::uint32_t applicationVersion = kDefaultApplicationVersion;
    std::uint32_t loaderVersion = kDefaultLoaderVersion;
    std::uint32_t bootLoaderVersion = 0x00010000;  // memory word 74
    std::uint32_t flashLoaderVersion = 0x00010000; // memory word 78
    std::uint32_t bootFlag = 0;                    // memory word 0; nonzero: the flash loader runs from the start
    unsigned busyAnswers = 0;                      // busy answers before each Commit and CheckImage answer
    bool muteAfterReset = false;                   // after a reset, connections are taken but never greeted
    std::map<std::string, FlashFault> flashFaults; // by record name
    std::string storeFolder;                       // installed images are written here
    std::string scenarioFile; // empty: the built-in network
    bool echo = false;
    std::optional<std::uint16_t> gatewayPort; // serve the bus through the socketcand gateway
};

class LanDevice {
public:
    // Throws std::runtime_error when the scenario or the gateway cannot be set up.
    LanDevice(DeviceSettings settings, DeviceLog& log);
    ~LanDevice();
    LanDevice(const LanDevice&) = delete;
    LanDevice& operator=(const LanDevice&) = delete;

    const DeviceSettings& Settings() const { return m_settings; }
    std::uint32_t RunningVersion() const;
    std::string VersionText() const;
    std::uint16_t GatewayPort() const { return m_gateway ? m_gateway->Port() : 0; }

    // A session's frames wake it through `wake`, called on the bus thread.
    void BeginSession(std::uint32_t session, std::function<void()> wake);
    // Closes the session's channels.
    void EndSession(std::uint32_t session);

    // LAN messages of one received buffer; answers (and echoes) appended to `out`.
    void HandleLan(std::uint32_t session, std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out);
    // One flash record; its answers in order (busy answers first), none for a record that cannot be read
    // or a silent fault. `reset`: the device restarts once they are out. `busyForever`: the one answer
    // is "busy", to be sent again and again while the connection lasts.
    std::vector<std::vector<std::uint8_t>> HandleFlash(std::uint32_t session, std::span<const std::uint8_t> record, bool& reset,
                                                       bool* busyForever = nullptr);
    // Frames received on the session's channels since the last call, as received-frames messages.
    void CollectFrames(std::uint32_t session, std::vector<std::uint8_t>& out);
    // Restarts: the flash loader when the boot-loader flag is set, else the application.
    void Restart();

private:
    struct DeviceChannel {
        std::shared_ptr<Maker::PassThru::PassThruChannel> channel;
        std::uint32_t session = 0;
    };

    void Serve(std::uint32_t session, const ParsedRequest& parsed, std::vector<std::uint8_t>& out);
    void Connect(std::uint32_t session, const ConnectRequest& r, std::vector<std::uint8_t>& out);
    void Disconnect(std::uint32_t session, const DisconnectRequest& r, std::vector<std::uint8_t>& out);
    void Write(std::uint32_t session, const WriteRequest& r, std::vector<std::uint8_t>& out);
    void StartPeriodic(std::uint32_t session, const PeriodicRequest& r, std::vector<std::uint8_t>& out);
    void StopPeriodic(std::uint32_t session, const StopPeriodicRequest& r, std::vector<std::uint8_t>& out);
    void StartFilter(std::uint32_t session, const FilterRequest& r, std::vector<std::uint8_t>& out);
    void StopFilter(std::uint32_t session, const StopFilterRequest& r, std::vector<std::uint8_t>& out);
    void Ioctl(std::uint32_t session, const IoctlRequest& r, std::vector<std::uint8_t>& out);
    std::uint32_t IoctlStatus(const DeviceChannel& c, const IoctlRequest& r, std::vector<std::uint8_t>& output);
    std::uint32_t SetConfig(const DeviceChannel& c, std::span<const std::uint8_t> input, std::vector<std::uint8_t>& output);
    std::uint32_t GetConfig(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& output);
    std::uint32_t Claim(const DeviceChannel& c, std::span<const std::uint8_t> input);
    // The session's channel, or nothing (an unknown id, or another session's channel).
    std::optional<DeviceChannel> Find(std::uint32_t session, std::uint32_t channelId);
    void LogOut(std::uint32_t session, const std::string& text);

    const DeviceSettings m_settings;
    DeviceLog& m_log;
    std::unique_ptr<SimNetwork> m_network;          // none in echo mode
    std::unique_ptr<SocketcandGateway> m_gateway;   // stopped before the network
    std::unique_ptr<Maker::PassThru::SimInterface> m_interface;
    FlashTarget m_flash; // locks on its own

    mutable std::mutex m_lock; // guards everything below; taken before the bus's dispatch lock
    std::map<std::uint32_t, DeviceChannel> m_channels;
    std::map<std::uint32_t, std::function<void()>> m_wakers; // by session
    std::uint32_t m_nextChannelId = kFirstChannelId;
    std::uint32_t m_nextEchoId = 1;
    std::uint32_t m_runningVersion = 0;
};

} // namespace Jov::Sim::LanDev
