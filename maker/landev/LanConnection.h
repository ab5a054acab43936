// One host connection of the simulated device: the socket thread reads frames, hands LAN messages
// and flash records to the request thread in order, and sends answers, received frames and alive
// messages; the request thread serves one buffer at a time through the device.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "maker/nettp/NetFrame.h"
#include "maker/landev/DeviceLog.h"
#include "maker/landev/LanDevice.h"

namespace Jov::Sim::LanDev {

// The host sends alive frames from its receive thread; a host that is busy for a while is not dropped
// at once.
inline constexpr std::uint32_t kHostSilenceLimitMs = 10000;
// Requests waiting while a long one (an address claim) is served; beyond this the host is dropped.
inline constexpr std::size_t kMaxPendingRequestBytes = 16u * 1024u * 1024u;

struct ConnectionSwitches {
    const std::atomic<bool>* silent = nullptr;
    // A reset: new connections wait from before its answer leaves (so none is taken by the old device)
    // until the device has restarted, which requestReset asks for once the answer is out.
    std::function<void()> holdConnections;
    std::function<void()> requestReset;
    std::function<std::uint32_t()> users;
};

class LanConnection {
public:
    LanConnection(std::uint32_t session, int fd, LanDevice& device, DeviceLog& log, ConnectionSwitches switches);
    ~LanConnection();
    LanConnection(const LanConnection&) = delete;
    LanConnection& operator=(const LanConnection&) = delete;

    void Start();
    // Ends both threads and closes the socket (abruptly: no goodbye, as a device that drops it).
    void Stop();
    bool Finished() const { return m_finished; }
    std::uint32_t Session() const { return m_session; }

private:
    struct Waker; // an eventfd that outlives the connection while channels still hold it

    void SocketMain();
    void RequestMain();
    bool SendAll(const std::vector<std::uint8_t>& bytes);
    void Queue(NetworkTP::FrameReader::Frame frame);

    const std::uint32_t m_session;
    const int m_fd;
    LanDevice& m_device;
    DeviceLog& m_log;
    ConnectionSwitches m_switches;
    std::shared_ptr<Waker> m_waker;

    std::mutex m_lock; // guards everything below
    std::condition_variable m_work;
    std::deque<NetworkTP::FrameReader::Frame> m_requests;
    std::size_t m_requestBytes = 0;
    std::vector<std::uint8_t> m_answers;                 // LAN messages to send
    std::deque<std::vector<std::uint8_t>> m_flashAnswers; // each in a frame of its own
    bool m_resetAfterAnswer = false;

    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_finished{false};
    std::thread m_socketThread;  // owned by Start/Stop
    std::thread m_requestThread; // owned by Start/Stop
};

} // namespace Jov::Sim::LanDev
