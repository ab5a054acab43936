#include "protocol/ActivityServerProcess.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/LocalRpc.h"
#include "protocol/ActivityServerRpc.h"

namespace {

constexpr int kIdleLookMs = 1000;    // nothing to wait for: the thread still looks now and then
constexpr int kPollingLookMs = 10;   // a process without pidfd, or a deadline ahead
constexpr std::size_t kExitsKept = 64;

int OpenPidfd(pid_t pid)
{
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    return fd < 0 ? -1 : static_cast<int>(fd);
#else
    (void)pid;
    return -1;
#endif
}

// Through the pidfd where there is one: it names this very process even after the kernel reaped it
// (SIGCHLD ignored) and its pid went to another.
void Signal(pid_t pid, int pidfd, int signal)
{
#ifdef SYS_pidfd_send_signal
    if (pidfd >= 0) {
        ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0);
        return;
    }
#endif
    (void)pidfd;
    Jov::Platform::SignalProcess(pid, signal);
}

} // namespace

std::shared_ptr<ActivityServerProcess> ActivityServerProcess::Start(const std::filesystem::path& folder,
                                                                    std::string* error)
{
    if (folder.empty()) {
        if (error)
            *error = "the folder of the protocol library is unknown";
        return nullptr;
    }
    Jov::Platform::SpawnOptions options;
    options.workingFolder = folder;
    options.ownProcessGroup = true;
    const pid_t pid = Jov::Platform::SpawnProcess(folder / kProgramName, options, error);
    if (pid <= 0)
        return nullptr;
    std::filesystem::path endpoint;
    try {
        endpoint = Jov::Platform::RpcEndpointPath(ActivityServerRpc::EndpointName(static_cast<std::uint32_t>(pid)));
    } catch (const Jov::Platform::RpcError&) {
        // No usable run folder: the server cannot listen either, and leaves nothing behind.
    }
    // Our child stays a zombie until reaped, so the pid cannot name another process yet.
    return std::shared_ptr<ActivityServerProcess>(new ActivityServerProcess(pid, OpenPidfd(pid), std::move(endpoint)));
}

ActivityServerProcess::~ActivityServerProcess()
{
    if (m_pidfd >= 0)
        ::close(m_pidfd);
}

bool ActivityServerProcess::Ended() const
{
    if (m_reaped.load(std::memory_order_acquire))
        return true;
    if (m_pidfd >= 0) {
        pollfd p{m_pidfd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }
    return !Jov::Platform::IsProcessAlive(m_pid);
}

ActivityServerReaper::~ActivityServerReaper()
{
    {
        std::lock_guard lock(m_lock);
        if (!m_thread.joinable())
            return;
        m_stopAt = Clock::now() + std::chrono::milliseconds(kUnloadWaitMs);
    }
    Wake();
    m_thread.join();
    ::close(m_wakeFd);
}

void ActivityServerReaper::Wake()
{
    const std::uint64_t one = 1;
    if (m_wakeFd >= 0)
        (void)!::write(m_wakeFd, &one, sizeof one);
}

void ActivityServerReaper::Watch(std::shared_ptr<ActivityServerProcess> process)
{
    {
        std::lock_guard lock(m_lock);
        if (!m_thread.joinable()) {
            m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            m_thread = std::thread([this] { Run(); });
        }
        m_watched.push_back({std::move(process), std::nullopt});
    }
    Wake();
}

void ActivityServerReaper::Terminate(const std::shared_ptr<ActivityServerProcess>& process)
{
    {
        std::lock_guard lock(m_lock);
        // Signalled under the lock that reaping holds: a reaped pid may already name another process.
        if (process->m_reaped.load(std::memory_order_acquire))
            return;
        Signal(process->m_pid, process->m_pidfd, SIGTERM);
        KillByLocked(process, Clock::now() + std::chrono::milliseconds(kTerminateGraceMs));
    }
    Wake();
}

void ActivityServerReaper::EndBy(const std::shared_ptr<ActivityServerProcess>& process, std::uint32_t limitMs)
{
    {
        std::lock_guard lock(m_lock);
        KillByLocked(process, Clock::now() + std::chrono::milliseconds(limitMs));
    }
    Wake();
}

void ActivityServerReaper::KillByLocked(const std::shared_ptr<ActivityServerProcess>& process, Clock::time_point at)
{
    for (auto& w : m_watched)
        if (w.process == process && (!w.killAt || *w.killAt > at))
            w.killAt = at;
}

std::optional<Jov::Platform::ProcessExit> ActivityServerReaper::ExitOf(pid_t pid) const
{
    std::lock_guard lock(m_lock);
    for (auto it = m_exits.rbegin(); it != m_exits.rend(); ++it)
        if (it->first == pid)
            return it->second;
    return std::nullopt;
}

void ActivityServerReaper::Sweep()
{
    const auto now = Clock::now();
    for (auto it = m_watched.begin(); it != m_watched.end();) {
        ActivityServerProcess& p = *it->process;
        if (!p.Ended()) {
            if (it->killAt && now >= *it->killAt) {
                Signal(p.m_pid, p.m_pidfd, SIGKILL);
                it->killAt.reset();
            }
            ++it;
            continue;
        }
        // The pid is still ours until the wait below, so no other server can have bound this endpoint.
        if (!p.m_endpoint.empty()) {
            std::error_code ec;
            std::filesystem::remove(p.m_endpoint, ec);
        }
        int status = 0;
        pid_t r;
        do
            r = ::waitpid(p.m_pid, &status, WNOHANG);
        while (r < 0 && errno == EINTR);
        if (r == 0) {
            ++it; // ended but not yet waitable: the next look takes it
            continue;
        }
        if (r == p.m_pid) {
            Jov::Platform::ProcessExit exit;
            if (WIFSIGNALED(status)) {
                exit.signaled = true;
                exit.signal = WTERMSIG(status);
            } else {
                exit.code = WEXITSTATUS(status);
            }
            if (m_exits.size() >= kExitsKept)
                m_exits.erase(m_exits.begin());
            m_exits.emplace_back(p.m_pid, exit);
        }
        // Otherwise ECHILD: the kernel reaped it (SIGCHLD ignored) or the host did.
        p.m_reaped.store(true, std::memory_order_release);
        it = m_watched.erase(it);
    }
}

void ActivityServerReaper::Run()
{
    for (;;) {
        std::vector<pollfd> fds;
        int timeout = kIdleLookMs;
        {
            std::lock_guard lock(m_lock);
            Sweep();
            if (m_stopAt) {
                if (m_watched.empty())
                    return;
                if (Clock::now() >= *m_stopAt) {
                    // Still running at the unload: end them rather than leave children nobody reaps.
                    for (auto& w : m_watched) {
                        Signal(w.process->m_pid, w.process->m_pidfd, SIGKILL);
                        Jov::Platform::WaitProcess(w.process->m_pid, kTerminateGraceMs);
                        w.process->m_reaped.store(true, std::memory_order_release);
                    }
                    m_watched.clear();
                    return;
                }
            }
            fds.push_back({m_wakeFd, POLLIN, 0});
            for (const auto& w : m_watched) {
                if (w.process->m_pidfd >= 0)
                    fds.push_back({w.process->m_pidfd, POLLIN, 0});
                else
                    timeout = kPollingLookMs;
                if (w.killAt) {
                    const auto left =
                        std::chrono::duration_cast<std::chrono::milliseconds>(*w.killAt - Clock::now()).count();
                    timeout = std::min(timeout, static_cast<int>(std::clamp<long long>(left, 0, kIdleLookMs)));
                }
            }
            if (m_stopAt)
                timeout = kPollingLookMs;
        }
        ::poll(fds.data(), fds.size(), timeout);
        std::uint64_t drained = 0;
        (void)!::read(m_wakeFd, &drained, sizeof drained);
    }
}
