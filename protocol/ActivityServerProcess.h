// The activity server processes this library starts, and the one thread that reaps them. A server is a
// child of the host program; it must never stay behind as a zombie, nor hold a socket after its end,
// whether it ended on Shutdown, was terminated or died. Reaping never blocks the host's threads and
// copes with a host that ignores SIGCHLD (the kernel then reaps, and waitpid only finds it gone).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Process.h"

class ActivityServerProcess {
public:
    // The program beside this library, started by its absolute path with that folder as working
    // folder, the host's environment, no descriptor of the host but stdout and stderr, and a process
    // group of its own (a Ctrl-C meant for the host must not cut a running check short).
    static constexpr const char* kProgramName = "JOVActi1Sv";

    // Empty with a one-line reason when the program cannot be started.
    static std::shared_ptr<ActivityServerProcess> Start(const std::filesystem::path& folder, std::string* error);
    ~ActivityServerProcess();
    ActivityServerProcess(const ActivityServerProcess&) = delete;
    ActivityServerProcess& operator=(const ActivityServerProcess&) = delete;

    pid_t Pid() const { return m_pid; }
    // Whether the process has ended (reaped or not): it cannot serve any more.
    bool Ended() const;

private:
    friend class ActivityServerReaper;
    ActivityServerProcess(pid_t pid, int pidfd, std::filesystem::path endpoint)
        : m_pid(pid), m_pidfd(pidfd), m_endpoint(std::move(endpoint)) {}

    const pid_t m_pid;
    const int m_pidfd; // -1 where the kernel has none: the reaper then looks every few ms
    const std::filesystem::path m_endpoint; // removed after the end if the server left it behind
    std::atomic<bool> m_reaped{false};
};

// Owns the end of every server started: waits for it without blocking anyone, reaps it and removes
// what it left in the run folder. Servers told to shut down get the time their clean-up needs; a
// terminated one that does not end within a grace period is killed.
class ActivityServerReaper {
public:
    static constexpr std::uint32_t kTerminateGraceMs = 2000;
    // How long a server told to shut down may take to end (the server bounds its own clean-up well
    // below this) before it is killed: one that is stopped or hung would otherwise stay for ever.
    static constexpr std::uint32_t kShutdownLimitMs = 15000;
    // How long the library's unload waits for servers still ending (their clean-up is bounded by the
    // server program itself) before it kills them.
    static constexpr std::uint32_t kUnloadWaitMs = 15000;

    ActivityServerReaper() = default;
    ~ActivityServerReaper();
    ActivityServerReaper(const ActivityServerReaper&) = delete;
    ActivityServerReaper& operator=(const ActivityServerReaper&) = delete;

    // From now on the process is reaped as soon as it ends.
    void Watch(std::shared_ptr<ActivityServerProcess> process);
    // SIGTERM now (unless it has already been reaped), SIGKILL when it still runs after the grace.
    void Terminate(const std::shared_ptr<ActivityServerProcess>& process);
    // SIGKILL when it still runs after limitMs (or earlier, when that is already due).
    void EndBy(const std::shared_ptr<ActivityServerProcess>& process, std::uint32_t limitMs);
    // How a reaped server ended, for the most recent servers; empty while it runs or when unknown
    // (reaped by someone else).
    std::optional<Jov::Platform::ProcessExit> ExitOf(pid_t pid) const;

private:
    using Clock = std::chrono::steady_clock;
    struct Watched {
        std::shared_ptr<ActivityServerProcess> process;
        std::optional<Clock::time_point> killAt;
    };
    void Run();
    // Reaps the ended ones and kills those past their grace; hold m_lock.
    void Sweep();
    // The watched process is killed at `at` at the latest (an earlier kill time stays); m_lock held.
    void KillByLocked(const std::shared_ptr<ActivityServerProcess>& process, Clock::time_point at);
    void Wake();

    mutable std::mutex m_lock;
    std::vector<Watched> m_watched;                                  // guarded by m_lock
    std::vector<std::pair<pid_t, Jov::Platform::ProcessExit>> m_exits; // guarded by m_lock; the latest few
    std::optional<Clock::time_point> m_stopAt;                       // guarded by m_lock; set by the destructor
    int m_wakeFd = -1;                                               // eventfd; set with the thread
    std::thread m_thread;                                            // started by the first Watch
};
