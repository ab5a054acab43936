// simlandev as a child process of a test, and a transport client that records what reaches its slots.
// The device is started on a given loopback address and a free port; its announcement file tells the
// port, so tests running side by side never meet (each test process has its own JOV_ROOT).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "maker/nettp/Announcement.h"
#include "maker/nettp/TransportProtocol.h"
#include "sim/landev/tests/HexBytes.h"

// posix_spawn takes the environment explicitly, so the child gets the test's own environment,
// JOV_ROOT included.
extern char** environ;

namespace Jov::Sim::LanDev::Support {

// These limit the wait for the device's announcement, for its exit after a signal, and for each
// client event.
inline constexpr std::chrono::seconds kStartLimit{20};
inline constexpr std::chrono::seconds kExitLimit{10};
inline constexpr std::chrono::seconds kEventLimit{10};

class SimLanDevProcess {
public:
    // The address must be one ParseAddress accepts, because its result is dereferenced directly.
    SimLanDevProcess(const std::string& address, std::vector<std::string> options)
        : m_address(*NetworkTP::ParseAddress(address))
    {
        // The output and log files sit beside the announcement folder and are named after the
        // address, so devices on different addresses keep separate files.
        m_output = NetworkTP::AnnouncementFolder().parent_path() / ("simlandev-" + address + ".out");
        m_log = NetworkTP::AnnouncementFolder().parent_path() / ("simlandev-" + address + ".log");
        // Port 0 leaves the choice to the device; the port it gets is learned from its
        // announcement below.
        std::vector<std::string> words{SIMLANDEV_PATH, "--address", address, "--port", "0", "--log", m_log.string()};
        words.insert(words.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (auto& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's stdout goes to the output file, truncated on each start, and stderr is
        // duplicated onto it, so Output holds both.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, m_output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        // If spawning fails, m_pid is -1, the wait loop is skipped and Started stays false.
        if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        auto end = std::chrono::steady_clock::now() + kStartLimit;
        // Polls every 20 ms for an announcement that matches both this address and this pid, so
        // one left by an earlier device at the same address is not taken. The loop stops early
        // once the child has exited, and after kStartLimit the port stays 0.
        while (m_pid > 0 && std::chrono::steady_clock::now() < end) {
            for (const auto& a : NetworkTP::ReadAnnouncements())
                if (a.address == m_address && a.pid == m_pid)
                    m_port = a.port;
            if (m_port != 0 || ::waitpid(m_pid, nullptr, WNOHANG) == m_pid)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~SimLanDevProcess() { Stop(); }
    SimLanDevProcess(const SimLanDevProcess&) = delete;
    SimLanDevProcess& operator=(const SimLanDevProcess&) = delete;

    bool Started() const { return m_port != 0; }
    std::uint32_t Address() const { return m_address; }
    std::uint16_t Port() const { return m_port; }
    // Returns the port in network byte order, as Connect takes it.
    std::uint16_t NetworkPort() const { return htons(m_port); }
    pid_t Pid() const { return m_pid; }
    void Signal(int signal) const
    {
        if (m_pid > 0)
            ::kill(m_pid, signal);
    }

    // Ends it (SIGTERM, or SIGKILL once the limit has passed) and reaps it; the exit status or -1.
    int Stop(int signal = SIGTERM)
    {
        // Returns -1 at once if the process never started or has already been stopped.
        if (m_pid <= 0)
            return -1;
        ::kill(m_pid, signal);
        auto end = std::chrono::steady_clock::now() + kExitLimit;
        int status = 0;
        pid_t done = 0;
        // Polls every 10 ms without blocking until the child is reaped or kExitLimit passes.
        while ((done = ::waitpid(m_pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // If it is still running at the limit, it is killed and reaped, and -1 marks that no exit
        // status counts.
        if (done == 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
            status = -1;
        }
        m_pid = -1;
        // A process ended by a signal gives -1, as does one killed here; only a normal exit gives
        // its code.
        return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string Output() const { return Read(m_output); }
    std::string Log() const { return Read(m_log); }

private:
    static std::string Read(const std::filesystem::path& path)
    {
        // A missing file gives an empty string.
        std::ifstream in(path);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::uint32_t m_address;
    std::filesystem::path m_output;
    std::filesystem::path m_log;
    pid_t m_pid = -1;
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
            // Each call is stored as its own byte vector, so tests can see how the data was split
            // across calls.
            m_calls.emplace_back(bytes, bytes + length);
        }
        // The lock is released before notifying, so a woken waiter can take it at once.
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
        // Uses the device's port for both port arguments over TCP; Connect fills in version.
        return Connect(device.Address(), NetworkTP::kLoopbackLocalAddress, device.NetworkPort(), device.NetworkPort(),
                       NetworkTP::kTransportTcp, 250, version);
    }

    // The calls so far once there are at least n (or when the limit has passed).
    std::vector<std::vector<std::uint8_t>> WaitForCalls(std::size_t n, std::chrono::milliseconds limit = kEventLimit)
    {
        std::unique_lock lock(m_lock);
        // The predicate guards against spurious wakeups. On timeout the calls so far are returned,
        // possibly fewer than n, so callers check the size.
        m_changed.wait_for(lock, limit, [&] { return m_calls.size() >= n; });
        return m_calls;
    }
    // Waits until the calls hold `total` bytes in all.
    std::vector<std::vector<std::uint8_t>> WaitForBytes(std::size_t total, std::chrono::milliseconds limit = kEventLimit)
    {
        std::unique_lock lock(m_lock);
        // Recomputes the total on each wakeup: calls of 8 and 4 bytes satisfy a total of 12.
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
        // Returns the count, which is 0 if no loss came before the limit.
        m_changed.wait_for(lock, limit, [&] { return m_lost > 0; });
        return m_lost;
    }
    int LostCount()
    {
        std::lock_guard lock(m_lock);
        return m_lost;
    }

    // Atomic because ConnectionLost reads it on the transport's thread while a test may set it.
    std::atomic<bool> disconnectWhenLost{false};

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::vector<std::uint8_t>> m_calls;
    int m_lost = 0;
};

} // namespace Jov::Sim::LanDev::Support
