#include "platform/Process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/Event.h"
#include "platform/FileDescriptor.h"
#include "platform/OwnPath.h"

extern char** environ;

namespace Jov::Platform {
namespace {

constexpr std::uint32_t kWaitLookMaxMs = 20; // a bounded wait looks this often at most

void SetError(std::string* error, const std::string& text)
{
    if (error)
        *error = text;
}

std::string NameOf(const std::string& entry)
{
    return entry.substr(0, entry.find('='));
}

// The caller's environment with the options' entries replacing those of the same name.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra)
{
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry(*e);
        bool replaced = false;
        for (const auto& x : extra)
            replaced = replaced || NameOf(x) == NameOf(entry);
        if (!replaced)
            env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

ProcessExit FromStatus(int status)
{
    ProcessExit exit;
    if (WIFSIGNALED(status)) {
        exit.signaled = true;
        exit.signal = WTERMSIG(status);
    } else {
        exit.code = WEXITSTATUS(status);
    }
    return exit;
}

// waitpid with WNOHANG: the exit when it ended; empty when it runs or is none of ours (*gone then).
std::optional<ProcessExit> Reap(pid_t pid, int flags, bool* gone)
{
    int status = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, flags);
        if (r == pid)
            return FromStatus(status);
        if (r < 0 && errno == EINTR)
            continue;
        *gone = r < 0;
        return std::nullopt;
    }
}

// The output file, opened here rather than in the child, so that nothing at its name can keep the start
// waiting: never through a symbolic link, without waiting (a FIFO with no reader is no wait), and only
// a regular file, checked on what was opened. Emptied only once it is known to be one.
FileDescriptor OpenOutputFile(const SpawnOptions& options, std::string* error)
{
    const std::string path = options.outputFile.string();
    FileDescriptor fd(::open(path.c_str(),
                             O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC |
                                 (options.appendOutput ? O_APPEND : 0),
                             0600));
    struct stat st {};
    if (!fd) {
        const int opened = errno;
        if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            SetError(error, "the output file " + path + " is " + FileKind(st.st_mode) + ", not a regular file");
        else
            SetError(error, "the output file " + path + " cannot be opened: " + std::strerror(opened));
        return {};
    }
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        SetError(error, "the output file " + path + " is " + FileKind(st.st_mode) + ", not a regular file");
        return {};
    }
    if (!options.appendOutput && ::ftruncate(fd.get(), 0) != 0) {
        SetError(error, "the output file " + path + " cannot be emptied: " + std::strerror(errno));
        return {};
    }
    // The child writes as to any file; a regular file never waits anyway.
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    // Above the three standard descriptors (a caller may have none), which the child's are made from.
    if (fd.get() <= STDERR_FILENO)
        fd.Reset(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!fd)
        SetError(error, "the output file " + path + " cannot be opened: " + std::strerror(errno));
    return fd;
}

} // namespace

pid_t SpawnProcess(const std::filesystem::path& program, const SpawnOptions& options, std::string* error)
{
    if (!program.is_absolute()) {
        SetError(error, "program path is not absolute: " + program.string());
        return -1;
    }
    std::vector<std::string> argStrings{program.string()};
    argStrings.insert(argStrings.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    for (auto& a : argStrings)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings = ChildEnvironment(options.environment);
    std::vector<char*> envp;
    for (auto& e : envStrings)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    FileDescriptor output;
    if (!options.outputFile.empty() && !(output = OpenOutputFile(options, error)))
        return -1;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    if (output) {
        // Given to the child before anything else, so no descriptor it gets can be this one's number.
        posix_spawn_file_actions_adddup2(&actions, output.get(), STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Our descriptors are opened close-on-exec; this also keeps out those a library opened without it.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    if (!options.workingFolder.empty())
        posix_spawn_file_actions_addchdir_np(&actions, options.workingFolder.c_str());

    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t none, defaults;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    // A caller that ignores SIGPIPE or blocks SIGTERM does not pass that on.
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD})
        sigaddset(&defaults, s);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    if (options.newSession) {
        flags |= POSIX_SPAWN_SETSID;
    } else if (options.ownProcessGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        SetError(error, "cannot start " + program.string() + ": " + std::strerror(rc));
        return -1;
    }
    return pid;
}

std::optional<ProcessExit> WaitProcess(pid_t pid, std::uint32_t timeoutMs)
{
    if (pid <= 0)
        return std::nullopt;
    bool gone = false;
    if (timeoutMs == kInfinite)
        return Reap(pid, 0, &gone);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::uint32_t look = 1;
    for (;;) {
        if (auto exit = Reap(pid, WNOHANG, &gone); exit || gone)
            return exit;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(look, left)));
        look = std::min(look * 2, kWaitLookMaxMs);
    }
}

bool IsProcessAlive(pid_t pid)
{
    if (pid <= 0)
        return false;
    if (::kill(pid, 0) != 0 && errno != EPERM)
        return false;
    // /proc/<pid>/stat: "pid (comm) S ...": the state follows the last ')' (comm may hold one).
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return true; // no /proc: trust kill
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size())
        return true;
    const char state = line[close + 2];
    return state != 'Z' && state != 'X';
}

bool SignalProcess(pid_t pid, int signal)
{
    return pid > 0 && ::kill(pid, signal) == 0;
}

} // namespace Jov::Platform
