// The simulated device's end of the LAN transport: it listens on its address and port, greets each
// connection with a hello (running version, users, version text, byte order), serves it on two
// threads (one for the socket, one for the requests, so a long address claim never stops frames or
// alive messages) and drops a connection whose host closes, says goodbye, breaks the framing or falls
// silent. The fault switches make it drop every connection at once or fall silent itself; a device
// reset (flash record or switch) closes every connection and the device comes back with its new
// running version.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "maker/landev/DeviceLog.h"
#include "maker/landev/LanDevice.h"

namespace Jov::Sim::LanDev {

class LanConnection;

class LanDeviceServer {
public:
    LanDeviceServer(LanDevice& device, DeviceLog& log);
    ~LanDeviceServer();
    LanDeviceServer(const LanDeviceServer&) = delete;
    LanDeviceServer& operator=(const LanDeviceServer&) = delete;

    // address: IPv4 in network order; port 0: any free one (see Port()).
    bool Start(std::uint32_t address, std::uint16_t port, std::string& error);
    void Stop();
    std::uint16_t Port() const { return m_port; }

    // Fault switches and the reset; done on the server's thread.
    void RequestDrop();
    void SetSilent(bool silent) { m_silent = silent; }
    bool Silent() const { return m_silent; }
    void RequestReset();

    std::uint32_t ConnectionCount() const;

private:
    void AcceptMain();
    void DropAll();
    void Wake();

    LanDevice& m_device;
    DeviceLog& m_log;
    int m_listenFd = -1;
    int m_wakeFd = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_dropRequested{false};
    std::atomic<bool> m_resetRequested{false};
    std::atomic<bool> m_acceptHeld{false}; // a reset is under way: connections wait in the backlog
    std::atomic<bool> m_silent{false};
    std::thread m_thread; // owned by Start/Stop

    mutable std::mutex m_lock; // guards m_connections (changed on the server's thread only)
    std::map<std::uint32_t, std::unique_ptr<LanConnection>> m_connections;
    std::uint32_t m_nextSession = 1;
};

} // namespace Jov::Sim::LanDev
