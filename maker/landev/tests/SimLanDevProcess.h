// simlandev as a child process of a test, and a transport client that records what reaches its slots.
// The device is started on a given loopback address and a free port; its announcement file tells the
// port, so tests running side by side never meet (each test process has its own JOV_ROOT).
#pragma once

#include <arpa/inet.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "maker/nettp/Announcement.h"
#include "maker/nettp/TransportProtocol.h"
#include "maker/landev/tests/HexBytes.h"
#include "tests/support/ChildProcess.h"

namespace Jov::Sim::LanDev::Support {

inline constexpr std::chrono::seconds kStartLimit{20};
inline constexpr std::chrono::seconds kEventLimit{10};

class SimLanDevProcess {
public:
    SimLanDevProcess(const std::string& address, std::vector<std::string> options)
        : m_address(*NetworkTP::ParseAddress(address)),
          m_output(NetworkTP::AnnouncementFolder().parent_path() / ("simlandev-" + address + ".out")),
          m_log(NetworkTP::AnnouncementFolder().parent_path() / ("simlandev-" + address + ".log")),
          m_process(Words(address, m_log, options), m_output)
    {
        auto end = std::chrono::steady_clock::now() + kStartLimit;
        while (std::chrono::steady_clock::now() < end) {
            const pid_t pid = m_process.Pid();
            for (const auto& a : NetworkTP::ReadAnnouncements())
                if (a.address == m_address && a.pid == pid)
                    m_port = a.port;
            if (m_port != 0 || m_process.Exited())
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    SimLanDevProcess(const SimLanDevProcess&) = delete;
    SimLanDevProcess& operator=(const SimLanDevProcess&) = delete;

    bool Started() const { return m_port != 0; }
    std::uint32_t Address() const { return m_address; }
    std::uint16_t Port() const { return m_port; }
    std::uint16_t NetworkPort() const { return htons(m_port); }
    pid_t Pid() const { return m_process.Pid(); }
    void Signal(int signal) const { m_process.Signal(signal); }

    // Ends it (SIGTERM, or SIGKILL once the limit has passed) and reaps it; the exit status or -1.
    int Stop(int signal = SIGTERM) { return m_process.Stop(signal); }

    std::string Output() const { return Jov::Test::ChildProcess::ReadText(m_output); }
    std::string Log() const { return Jov::Test::ChildProcess::ReadText(m_log); }

private:
    static std::vector<std::string> Words(const std::string& address, const std::filesystem::path& log,
                                          const std::vector<std::string>& options)
    {
        std::vector<std::string> words{SIMLANDEV_PATH, "--address", address, "--port", "0", "--log", log.string()};
        words.insert(words.end(), options.begin(), options.end());
        return words;
    }

    std::uint32_t m_address;
    std::filesystem::path m_output;
    std::filesystem::path m_log;
    Jov::Test::ChildProcess m_process;
    std::uint16_t m_port = 0;
};

// Records every DataReceived call whole and counts ConnectionLost calls.
class RecordingClient : public NetworkTP::CTransportClient {
public:
    ~RecordingClient() override { Disconnect(0); }

    void DataReceived(const void* data, int length) override
    {
        {
            std::lock_guard lock(m_lock);
            auto bytes = static_cast<const std::uint8_t*>(data);
            m_calls.emplace_back(bytes, bytes + length);
        }
        m_changed.notify_all();
    }
    int ReceiveTP(void* buffer, int capacity, int flags, int timeoutMs) override
    {
        return LANReceiveTP(buffer, capacity, flags, timeoutMs);
    }
    int TransmitTP(const void* data, int length, int flags, int timeoutMs) override
    {
        return LANTransmitTP(data, length, flags, timeoutMs);
    }
    void ConnectionLost() override
    {
        if (disconnectWhenLost)
            Disconnect(1000); // must not wait for its own thread
        {
            std::lock_guard lock(m_lock);
            ++m_lost;
        }
        m_changed.notify_all();
    }

    bool ConnectTo(const SimLanDevProcess& device, std::uint32_t& version)
    {
        return Connect(device.Address(), NetworkTP::kLoopbackLocalAddress, device.NetworkPort(), device.NetworkPort(),
                       NetworkTP::kTransportTcp, 250, version);
    }

    // The calls so far once there are at least n (or when the limit has passed).
    std::vector<std::vector<std::uint8_t>> WaitForCalls(std::size_t n, std::chrono::milliseconds limit = kEventLimit)
    {
        std::unique_lock lock(m_lock);
        m_changed.wait_for(lock, limit, [&] { return m_calls.size() >= n; });
        return m_calls;
    }
    // Waits until the calls hold `total` bytes in all.
    std::vector<std::vector<std::uint8_t>> WaitForBytes(std::size_t total, std::chrono::milliseconds limit = kEventLimit)
    {
        std::unique_lock lock(m_lock);
        m_changed.wait_for(lock, limit, [&] {
            std::size_t sum = 0;
            for (const auto& c : m_calls)
                sum += c.size();
            return sum >= total;
        });
        return m_calls;
    }
    void ClearCalls()
    {
        std::lock_guard lock(m_lock);
        m_calls.clear();
    }
    int WaitForLost(std::chrono::milliseconds limit = kEventLimit)
    {
        std::unique_lock lock(m_lock);
        m_changed.wait_for(lock, limit, [&] { return m_lost > 0; });
        return m_lost;
    }
    int LostCount()
    {
        std::lock_guard lock(m_lock);
        return m_lost;
    }

    std::atomic<bool> disconnectWhenLost{false};

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::vector<std::uint8_t>> m_calls;
    int m_lost = 0;
};

} // namespace Jov::Sim::LanDev::Support
