#include "platform/ServiceControl.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/Environment.h"
#include "platform/DynamicLibrary.h"
#include "platform/Event.h"
#include "platform/FileDescriptor.h"
#include "platform/LocalRpc.h"
#include "platform/OwnPath.h"
#include "platform/Process.h"

namespace Jov::Platform::ServiceControl {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kServiceEnvironment = "JOV_SCM_SERVICE";
constexpr const char* kConfigFile = "config";
constexpr const char* kStatusFile = "status";
constexpr const char* kSocketFile = "control.sock";
constexpr const char* kLogFile = "log";
constexpr const char* kPreviousLogFile = "log.1";
constexpr const char* kDispatcherLock = "dispatcher.lock";
constexpr const char* kStartLock = "start.lock";
constexpr std::size_t kMaxNameLength = 200;

// Both Windows limits: a service has 30 s to connect its dispatcher and 30 s to handle a control.
constexpr std::uint32_t kStartLimitMs = 30000;
constexpr std::uint32_t kControlLimitMs = 30000;
constexpr std::uint32_t kStartLookMs = 10;
// A start that comes while another is under way waits this long for that one's answer, then says that
// another start is under way: a start's answer never waits long on another's.
constexpr std::uint32_t kStartLockLimitMs = 10000;
// The dispatcher's end: its main function has just reported stopped and needs only to return.
constexpr std::uint32_t kMainReturnLimitMs = 30000;
constexpr std::uint32_t kServerStopLimitMs = 5000;

// The control socket's calls: a probe answered by the dispatcher itself, and a control for the handler.
constexpr std::uint16_t kProcProbe = 0;
constexpr std::uint16_t kProcControl = 1;
const RpcInterfaceId kControlInterface{*ParseRpcUuid("6a0b7c52-3e1d-4f0a-9b8e-5c2d7f3a1e90"), 1, 0};

fs::path ServiceFolder(std::string_view name)
{
    return ManagerFolder() / std::string(name);
}

using Fields = std::map<std::string, std::string>;

std::optional<Fields> ReadFields(const fs::path& path)
{
    std::ifstream in(path);
    if (!in)
        return std::nullopt;
    Fields fields;
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq != std::string::npos)
            fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return fields;
}

std::uint32_t Number(const Fields& fields, const std::string& key)
{
    const auto it = fields.find(key);
    if (it == fields.end())
        return 0;
    return static_cast<std::uint32_t>(std::strtoul(it->second.c_str(), nullptr, 10));
}

std::string Text(const Fields& fields, const std::string& key)
{
    const auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
}

// Written aside and renamed over, so a reader sees the old file or the new one, never a part.
bool WriteWhole(const fs::path& path, const std::string& text)
{
    static std::atomic<unsigned> serial{0};
    const fs::path aside = path.string() + "." + std::to_string(::getpid()) + "." + std::to_string(serial++) + ".new";
    {
        std::ofstream out(aside, std::ios::trunc);
        out << text;
        out.flush();
        if (!out) {
            std::error_code ec;
            fs::remove(aside, ec);
            return false;
        }
    }
    if (::rename(aside.c_str(), path.c_str()) != 0) {
        std::error_code ec;
        fs::remove(aside, ec);
        return false;
    }
    return true;
}

std::string ConfigText(const ServiceConfig& c)
{
    std::ostringstream out;
    out << "type=" << c.serviceType << "\nstart=" << c.startType << "\nerror_control=" << c.errorControl
        << "\nprogram=" << c.program.string() << "\ngroup=" << c.loadOrderGroup << "\ndisplay_name=" << c.displayName
        << "\ndelete_pending=" << (c.markedForDeletion ? 1 : 0) << "\n";
    return out.str();
}

bool ReadConfig(std::string_view name, ServiceConfig& config)
{
    const auto fields = ReadFields(ServiceFolder(name) / kConfigFile);
    if (!fields)
        return false;
    config.serviceType = Number(*fields, "type");
    config.startType = Number(*fields, "start");
    config.errorControl = Number(*fields, "error_control");
    config.program = Text(*fields, "program");
    config.loadOrderGroup = Text(*fields, "group");
    config.displayName = Text(*fields, "display_name");
    config.markedForDeletion = Number(*fields, "delete_pending") != 0;
    return true;
}

std::string StatusText(const SERVICE_STATUS& s, pid_t pid)
{
    std::ostringstream out;
    out << "type=" << s.serviceType << "\nstate=" << s.currentState << "\ncontrols=" << s.controlsAccepted
        << "\nexit=" << s.win32ExitCode << "\nspecific=" << s.serviceSpecificExitCode << "\ncheckpoint=" << s.checkPoint
        << "\nwaithint=" << s.waitHint << "\npid=" << pid << "\n";
    return out.str();
}

// The process that last reported the service's status; 0 when none has.
pid_t ReportedPid(std::string_view name)
{
    const auto fields = ReadFields(ServiceFolder(name) / kStatusFile);
    return fields ? static_cast<pid_t>(Number(*fields, "pid")) : 0;
}

// One try at the whole-file open-file-description lock that a running dispatcher, or a start under way,
// holds on its file: one descriptor at a time has it, threads of one process included.
bool TryLockWhole(int fd)
{
    struct flock whole{};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_SETLK, &whole) == 0;
}

// Whether a dispatcher of the service runs: its lock is held. A process id alone proves nothing, since
// another process, of any user, may have been given the id of a service process that ended. The lock is
// an open-file-description lock, so the look neither takes it (a starting dispatcher never finds it
// taken by a look) nor misses it when the dispatcher runs in the looking process.
bool DispatcherRuns(std::string_view name)
{
    const int fd = ::open((ServiceFolder(name) / kDispatcherLock).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false; // never started
    struct flock look{};
    look.l_type = F_WRLCK;
    look.l_whence = SEEK_SET;
    const bool held = ::fcntl(fd, F_OFD_GETLK, &look) == 0 && look.l_type != F_UNLCK;
    ::close(fd);
    return held;
}

// Starts of one service are taken one at a time, under an open-file-description lock (so threads of one
// process, too, wait for each other): a start that comes while another is under way waits until that
// one's process answers, or failed, and then finds the service started; after 10 s it answers that
// another start is under way. So a start that lost spawns no
// process of its own, which would find the service taken and end, and never touches the running
// service's log.
class StartLock {
public:
    explicit StartLock(std::string_view name)
    {
        m_fd.Reset(::open((ServiceFolder(name) / kStartLock).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!m_fd) {
            m_result = errno == ENOENT ? ERROR_SERVICE_DOES_NOT_EXIST : ERROR_ACCESS_DENIED;
            return;
        }
        const auto until = Clock::now() + std::chrono::milliseconds(kStartLockLimitMs);
        while (!TryLockWhole(m_fd.get())) {
            if (errno != EAGAIN && errno != EACCES && errno != EINTR) {
                m_result = ERROR_ACCESS_DENIED;
                return;
            }
            if (Clock::now() >= until)
                return; // another start still under way
            std::this_thread::sleep_for(std::chrono::milliseconds(kStartLookMs));
        }
        m_result = ERROR_SUCCESS;
    }

    // ERROR_SUCCESS once held; ERROR_SERVICE_DATABASE_LOCKED while another start still holds it.
    std::uint32_t Result() const { return m_result; }

private:
    FileDescriptor m_fd; // the lock goes with it
    std::uint32_t m_result = ERROR_SERVICE_DATABASE_LOCKED;
};

// The status as the service left it; a service whose dispatcher is gone is stopped.
SERVICE_STATUS_PROCESS ReadStatus(std::string_view name, std::uint32_t serviceType)
{
    SERVICE_STATUS_PROCESS result;
    result.status.serviceType = serviceType;
    result.status.currentState = SERVICE_STOPPED;
    // Looked at before the file is read: a dispatcher writes its last status before it lets go of its
    // lock, so a file read after the lock was found free holds that last status, never an earlier one.
    const bool runs = DispatcherRuns(name);
    const auto fields = ReadFields(ServiceFolder(name) / kStatusFile);
    if (!fields)
        return result;
    const auto pid = static_cast<pid_t>(Number(*fields, "pid"));
    result.status.win32ExitCode = Number(*fields, "exit");
    result.status.serviceSpecificExitCode = Number(*fields, "specific");
    if (pid <= 0 || !runs) {
        WaitProcess(pid, 0); // a child of ours that ended is reaped here
        return result;
    }
    result.status.currentState = Number(*fields, "state");
    if (const std::uint32_t reported = Number(*fields, "type"))
        result.status.serviceType = reported;
    result.status.controlsAccepted = Number(*fields, "controls");
    result.status.checkPoint = Number(*fields, "checkpoint");
    result.status.waitHint = Number(*fields, "waithint");
    result.processId = static_cast<std::uint32_t>(pid);
    if (result.status.currentState == SERVICE_STOPPED)
        result.processId = 0;
    return result;
}

// Moved aside first, so of several processes that remove it at once exactly one does, and nobody
// sees a half-removed service.
void RemoveServiceFolder(std::string_view name)
{
    static std::atomic<unsigned> serial{0};
    const fs::path aside =
        ManagerFolder() / (".gone." + std::to_string(::getpid()) + "." + std::to_string(serial++));
    if (::rename(ServiceFolder(name).c_str(), aside.c_str()) != 0)
        return;
    std::error_code ec;
    fs::remove_all(aside, ec);
}

// A service marked for deletion goes once it has stopped.
void RemoveIfDeletedAndStopped(std::string_view name)
{
    ServiceConfig config;
    if (!ReadConfig(name, config) || !config.markedForDeletion)
        return;
    if (ReadStatus(name, config.serviceType).status.currentState != SERVICE_STOPPED)
        return;
    RemoveServiceFolder(name);
}

bool Accepts(std::uint32_t controls, std::uint32_t control)
{
    switch (control) {
    case SERVICE_CONTROL_STOP: return controls & SERVICE_ACCEPT_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE: return controls & SERVICE_ACCEPT_PAUSE_CONTINUE;
    case SERVICE_CONTROL_SHUTDOWN: return controls & SERVICE_ACCEPT_SHUTDOWN;
    case SERVICE_CONTROL_POWEREVENT: return controls & SERVICE_ACCEPT_POWEREVENT;
    case SERVICE_CONTROL_SESSIONCHANGE: return controls & SERVICE_ACCEPT_SESSIONCHANGE;
    default: return true; // interrogate and the codes 128-255 of the service's own
    }
}

bool IsKnownControl(std::uint32_t control)
{
    return (control >= SERVICE_CONTROL_STOP && control <= SERVICE_CONTROL_SHUTDOWN) ||
           control == SERVICE_CONTROL_POWEREVENT || control == SERVICE_CONTROL_SESSIONCHANGE ||
           (control >= 128 && control <= 255);
}

std::vector<std::uint8_t> U32s(std::initializer_list<std::uint32_t> values)
{
    std::vector<std::uint8_t> out;
    for (std::uint32_t v : values)
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return out;
}

std::uint32_t U32At(std::span<const std::uint8_t> bytes, std::size_t offset)
{
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | bytes[offset + static_cast<std::size_t>(i)];
    return v;
}

// ---- the dispatcher of this process ----

struct PendingControl {
    std::uint32_t control = 0;
    std::uint32_t eventType = 0;
    bool done = false;
    std::uint32_t result = 0;
};

class Dispatcher {
public:
    Dispatcher(std::string name, std::uint32_t serviceType) : m_name(std::move(name)), m_serviceType(serviceType) {}

    const std::string& Name() const { return m_name; }

    void Register(HandlerFunction handler, void* context)
    {
        std::lock_guard lock(m_lock);
        m_handler = handler;
        m_context = context;
    }

    bool Report(const SERVICE_STATUS& status)
    {
        std::lock_guard lock(m_lock);
        if (m_stopped)
            return false;
        SERVICE_STATUS s = status;
        s.serviceType = s.serviceType ? s.serviceType : m_serviceType;
        if (!WriteWhole(ServiceFolder(m_name) / kStatusFile, StatusText(s, ::getpid())))
            return false;
        if (s.currentState == SERVICE_STOPPED) {
            m_stopped = true;
            m_changed.notify_all();
        }
        return true;
    }

    // From a connection thread of the control socket: waits until the dispatcher thread ran the handler.
    std::uint32_t Control(std::uint32_t control, std::uint32_t eventType)
    {
        auto pending = std::make_shared<PendingControl>();
        pending->control = control;
        pending->eventType = eventType;
        std::unique_lock lock(m_lock);
        if (m_stopped)
            return ERROR_SERVICE_NOT_ACTIVE;
        m_queue.push_back(pending);
        m_changed.notify_all();
        if (!m_changed.wait_for(lock, std::chrono::milliseconds(kControlLimitMs), [&] { return pending->done; }))
            return ERROR_SERVICE_REQUEST_TIMEOUT;
        return pending->result;
    }

    void MainReturned()
    {
        std::lock_guard lock(m_lock);
        m_mainReturned = true;
        m_changed.notify_all();
    }

    // The dispatcher thread: runs the handler for each control until the service has stopped.
    void Run()
    {
        std::unique_lock lock(m_lock);
        for (;;) {
            m_changed.wait(lock, [&] { return !m_queue.empty() || m_stopped || m_mainReturned; });
            while (!m_queue.empty()) {
                auto pending = m_queue.front();
                m_queue.pop_front();
                const HandlerFunction handler = m_handler;
                void* const context = m_context;
                lock.unlock();
                const std::uint32_t result = handler ? handler(pending->control, pending->eventType, nullptr, context)
                                                     : ERROR_INVALID_SERVICE_CONTROL;
                lock.lock();
                pending->result = result;
                pending->done = true;
                m_changed.notify_all();
            }
            if (m_stopped || m_mainReturned)
                break;
        }
        // Controls that come too late are refused.
        m_stopped = true;
        for (auto& pending : m_queue) {
            pending->result = ERROR_SERVICE_NOT_ACTIVE;
            pending->done = true;
        }
        m_queue.clear();
        m_changed.notify_all();
    }

private:
    const std::string m_name;
    const std::uint32_t m_serviceType;
    std::mutex m_lock;
    std::condition_variable m_changed;
    HandlerFunction m_handler = nullptr; // guarded by m_lock
    void* m_context = nullptr;           // guarded by m_lock
    std::deque<std::shared_ptr<PendingControl>> m_queue; // guarded by m_lock
    bool m_stopped = false;      // guarded by m_lock
    bool m_mainReturned = false; // guarded by m_lock
};

std::mutex g_dispatcherLock;
std::shared_ptr<Dispatcher> g_dispatcher; // guarded by g_dispatcherLock

std::shared_ptr<Dispatcher> CurrentDispatcher()
{
    std::lock_guard lock(g_dispatcherLock);
    return g_dispatcher;
}

} // namespace

fs::path ServiceLogFile(std::string_view name)
{
    return ServiceFolder(name) / kLogFile;
}

std::string LastLogLine(std::string_view name)
{
    constexpr off_t kTail = 4096;
    const int fd = ::open(ServiceLogFile(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return {};
    struct stat st {};
    std::string tail;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const off_t from = st.st_size > kTail ? st.st_size - kTail : 0;
        tail.resize(static_cast<std::size_t>(st.st_size - from));
        const ssize_t n = ::pread(fd, tail.data(), tail.size(), from);
        tail.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    ::close(fd);
    while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r'))
        tail.pop_back();
    const auto start = tail.find_last_of('\n');
    return start == std::string::npos ? tail : tail.substr(start + 1);
}

fs::path ManagerFolder()
{
    return StateFolder("scm");
}

bool IsValidServiceName(std::string_view name)
{
    if (name.empty() || name.size() > kMaxNameLength || name.front() == '.')
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '.';
    });
}

std::uint32_t CheckServiceCode(const fs::path& program, std::string* why)
{
    bool missing = false;
    std::string lines = CodeRefusal(program, "the program", &missing);
    if (lines.empty()) {
        // Every library the program's RUNPATH ($ORIGIN) and its own loads may find, in its folder and below.
        for (std::string& line : LoaderFolderRefusals(program))
            lines += (lines.empty() ? "" : "; ") + line;
    }
    if (lines.empty())
        return ERROR_SUCCESS;
    if (why)
        *why = std::move(lines);
    return missing ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
}

std::uint32_t CreateService(std::string_view name, const ServiceConfig& config, std::string* why)
{
    if (!IsValidServiceName(name))
        return ERROR_INVALID_NAME;
    if (!config.program.is_absolute())
        return ERROR_INVALID_PARAMETER;
    RemoveIfDeletedAndStopped(name);
    ServiceConfig existing;
    if (ReadConfig(name, existing))
        return existing.markedForDeletion ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS;
    if (const std::uint32_t code = CheckServiceCode(config.program, why); code != ERROR_SUCCESS)
        return code;
    // Made aside and renamed into place: of two creators only one succeeds, and nobody sees a service
    // without its configuration.
    std::string aside = (ManagerFolder() / ".new.XXXXXX").string();
    if (::mkdtemp(aside.data()) == nullptr)
        return ERROR_ACCESS_DENIED;
    ServiceConfig stored = config;
    stored.markedForDeletion = false;
    if (stored.displayName.empty())
        stored.displayName = std::string(name);
    std::error_code ec;
    if (!WriteWhole(fs::path(aside) / kConfigFile, ConfigText(stored))) {
        fs::remove_all(aside, ec);
        return ERROR_ACCESS_DENIED;
    }
    if (::rename(aside.c_str(), ServiceFolder(name).c_str()) != 0) {
        fs::remove_all(aside, ec);
        return ERROR_SERVICE_EXISTS;
    }
    return ERROR_SUCCESS;
}

std::uint32_t QueryServiceConfig(std::string_view name, ServiceConfig& config)
{
    if (!IsValidServiceName(name))
        return ERROR_INVALID_NAME;
    return ReadConfig(name, config) ? ERROR_SUCCESS : ERROR_SERVICE_DOES_NOT_EXIST;
}

std::uint32_t QueryServiceStatusEx(std::string_view name, SERVICE_STATUS_PROCESS& status)
{
    ServiceConfig config;
    if (const auto rc = QueryServiceConfig(name, config); rc != ERROR_SUCCESS)
        return rc;
    status = ReadStatus(name, config.serviceType);
    RemoveIfDeletedAndStopped(name);
    return ERROR_SUCCESS;
}

std::uint32_t StartService(std::string_view name, std::string* why)
{
    ServiceConfig config;
    if (const auto rc = QueryServiceConfig(name, config); rc != ERROR_SUCCESS)
        return rc;
    if (config.markedForDeletion)
        return ERROR_SERVICE_MARKED_FOR_DELETE;
    // Looked at again at every start: what was sound when it was installed may not be now.
    if (const std::uint32_t code = CheckServiceCode(config.program, why); code != ERROR_SUCCESS)
        return code == ERROR_ACCESS_DENIED ? ERROR_CANNOT_START : code;
    const StartLock lock(name);
    if (lock.Result() != ERROR_SUCCESS)
        return lock.Result();
    // A process that has reported stopped may still be on its way out, its dispatcher's lock held: a
    // process started now would find the service taken and end at once. It is waited for only while
    // the service reads stopped: any other state is a service that runs.
    const auto until = Clock::now() + std::chrono::milliseconds(kStartLimitMs);
    for (;;) {
        if (ReadStatus(name, config.serviceType).status.currentState != SERVICE_STOPPED)
            return ERROR_SERVICE_ALREADY_RUNNING;
        if (!DispatcherRuns(name))
            break;
        if (Clock::now() >= until)
            return ERROR_SERVICE_ALREADY_RUNNING;
        std::this_thread::sleep_for(std::chrono::milliseconds(kStartLookMs));
    }
    if (const pid_t last = ReportedPid(name); last > 0)
        WaitProcess(last, 0); // a child of ours that ended is reaped here
    // The run before keeps its log beside the new one, so what a run wrote before it crashed outlives
    // the restart; a process of it still on its way out goes on writing there. Only that one is kept.
    // A first start has none to move. A log that cannot be moved aside is named in the answer.
    const fs::path log = ServiceLogFile(name);
    const fs::path previous = ServiceFolder(name) / kPreviousLogFile;
    if (::rename(log.c_str(), previous.c_str()) != 0 && errno != ENOENT) {
        if (why)
            *why = "its log " + log.string() + " cannot be moved aside to " + previous.string() + ": " + std::strerror(errno);
        return ERROR_CANNOT_START;
    }
    SpawnOptions options;
    options.environment = {std::string(kServiceEnvironment) + "=" + std::string(name)};
    // A service outlives the terminal and the streams of whoever started it: a caller that reads the
    // starter's output to its end (out=$(JovDaxSE -i DIR)) is not kept waiting by the service.
    options.newSession = true;
    options.outputFile = ServiceLogFile(name);
    options.appendOutput = true; // never emptied under a writer; it was moved aside instead
    // The log is opened here, without waiting and only as a regular file: a start never waits on it.
    const pid_t pid = SpawnProcess(config.program, options, why);
    if (pid < 0)
        return ERROR_CANNOT_START;
    // Started when its dispatcher answers on the control socket; only that process may answer.
    RpcBinding::Options bindingOptions;
    bindingOptions.serverPid = pid;
    bindingOptions.replyTimeLimitMs = kStartLimitMs;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kStartLimitMs);
    try {
        RpcBinding probe(ServiceFolder(name) / kSocketFile, kControlInterface, bindingOptions);
        while (Clock::now() < deadline) {
            if (!IsProcessAlive(pid))
                break;
            try {
                probe.Call(kProcProbe, {});
                return ERROR_SUCCESS;
            } catch (const RpcError&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(kStartLookMs));
            }
        }
    } catch (const RpcError&) {
        // the socket path does not fit: no dispatcher can listen there
    }
    // A service that stopped again at once may be gone before it was probed: its dispatcher did
    // connect when it reported a state, and that state (stopped, with its codes) is what it started to.
    if (ReportedPid(name) == pid && !IsProcessAlive(pid)) {
        WaitProcess(pid, 0);
        return ERROR_SUCCESS;
    }
    // Never became a service: it does not stay half-started.
    SignalProcess(pid, SIGKILL);
    WaitProcess(pid, kStartLimitMs);
    return ERROR_SERVICE_REQUEST_TIMEOUT;
}

std::uint32_t ControlService(std::string_view name, std::uint32_t control, std::uint32_t eventType,
                             SERVICE_STATUS& status)
{
    ServiceConfig config;
    if (const auto rc = QueryServiceConfig(name, config); rc != ERROR_SUCCESS)
        return rc;
    if (!IsKnownControl(control))
        return ERROR_INVALID_PARAMETER;
    SERVICE_STATUS_PROCESS now = ReadStatus(name, config.serviceType);
    status = now.status;
    const std::uint32_t state = now.status.currentState;
    if (state == SERVICE_STOPPED)
        return ERROR_SERVICE_NOT_ACTIVE;
    if (control != SERVICE_CONTROL_INTERROGATE &&
        (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING))
        return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    if (!Accepts(now.status.controlsAccepted, control))
        return ERROR_INVALID_SERVICE_CONTROL;
    std::uint32_t result = ERROR_SUCCESS;
    try {
        RpcBinding::Options options;
        options.serverPid = static_cast<pid_t>(now.processId);
        options.replyTimeLimitMs = kControlLimitMs;
        RpcBinding binding(ServiceFolder(name) / kSocketFile, kControlInterface, options);
        const auto body = U32s({control, eventType});
        const auto reply = binding.Call(kProcControl, body);
        if (reply.size() < 4)
            return ERROR_SERVICE_REQUEST_TIMEOUT;
        result = U32At(reply, 0);
    } catch (const RpcError& e) {
        if (std::string(e.what()).find("no reply in time") != std::string::npos)
            return ERROR_SERVICE_REQUEST_TIMEOUT;
        // A service that stops on this control may end its process before the reply is out: the stop
        // was delivered when the service now reads stopped.
        if (control == SERVICE_CONTROL_STOP) {
            status = ReadStatus(name, config.serviceType).status;
            if (status.currentState == SERVICE_STOPPED)
                return ERROR_SUCCESS;
        }
        return ERROR_SERVICE_NOT_ACTIVE;
    }
    status = ReadStatus(name, config.serviceType).status;
    return result;
}

std::uint32_t DeleteService(std::string_view name)
{
    ServiceConfig config;
    if (const auto rc = QueryServiceConfig(name, config); rc != ERROR_SUCCESS)
        return rc;
    if (config.markedForDeletion)
        return ERROR_SERVICE_MARKED_FOR_DELETE;
    config.markedForDeletion = true;
    if (!WriteWhole(ServiceFolder(name) / kConfigFile, ConfigText(config)))
        return ERROR_ACCESS_DENIED;
    RemoveIfDeletedAndStopped(name);
    return ERROR_SUCCESS;
}

std::uint32_t StartServiceCtrlDispatcher(const std::vector<SERVICE_TABLE_ENTRY>& table)
{
    const char* started = std::getenv(kServiceEnvironment);
    if (!started || !*started)
        return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
    const auto entry = std::find_if(table.begin(), table.end(), [&](const SERVICE_TABLE_ENTRY& e) {
        return e.serviceName && e.serviceMain && std::string_view(e.serviceName) == started;
    });
    if (entry == table.end())
        return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
    const std::string name = started;
    ServiceConfig config;
    if (QueryServiceConfig(name, config) != ERROR_SUCCESS)
        return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
    const fs::path folder = ServiceFolder(name);
    // One dispatcher per service: a second process started meanwhile leaves the first alone.
    const int lockFd = ::open((folder / kDispatcherLock).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lockFd < 0)
        return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
    if (!TryLockWhole(lockFd)) {
        ::close(lockFd);
        return ERROR_SERVICE_ALREADY_RUNNING;
    }
    auto dispatcher = std::make_shared<Dispatcher>(name, config.serviceType);
    {
        std::lock_guard lock(g_dispatcherLock);
        g_dispatcher = dispatcher;
    }
    SERVICE_STATUS pending;
    pending.currentState = SERVICE_START_PENDING;
    dispatcher->Report(pending);

    std::uint32_t result = ERROR_SUCCESS;
    RpcServer server(folder / kSocketFile, kControlInterface,
                     [dispatcher](std::uint16_t proc, std::span<const std::uint8_t> body) -> RpcServer::Reply {
                         if (proc == kProcProbe)
                             return {};
                         if (proc != kProcControl)
                             return {kRpcProcOutOfRange, {}};
                         if (body.size() != 8)
                             return {kRpcBadStubData, {}};
                         return {kRpcOk, U32s({dispatcher->Control(U32At(body, 0), U32At(body, 4))})};
                     });
    try {
        server.Start();
    } catch (const RpcError&) {
        result = ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
    }
    if (result == ERROR_SUCCESS) {
        // Shared with the thread, which may outlive this call when its main function hangs.
        auto mainReturned = std::make_shared<Event>(Event::Reset::Manual);
        ServiceMainFunction serviceMain = entry->serviceMain;
        std::thread mainThread([name, serviceMain, mainReturned, dispatcher] {
            std::string argument = name;
            char* argv[] = {argument.data(), nullptr};
            serviceMain(1, argv);
            mainReturned->Set();
            dispatcher->MainReturned();
        });
        dispatcher->Run();
        // A main function that returned without a last report has stopped all the same.
        SERVICE_STATUS stopped;
        stopped.currentState = SERVICE_STOPPED;
        dispatcher->Report(stopped);
        if (mainReturned->Wait(kMainReturnLimitMs))
            mainThread.join();
        else
            mainThread.detach(); // the process ends right after us; nothing of ours is left for it
        server.Stop(kServerStopLimitMs);
    } else {
        SERVICE_STATUS stopped;
        stopped.currentState = SERVICE_STOPPED;
        stopped.win32ExitCode = result;
        dispatcher->Report(stopped);
    }
    {
        std::lock_guard lock(g_dispatcherLock);
        g_dispatcher.reset();
    }
    ::close(lockFd);
    ServiceConfig now;
    if (ReadConfig(name, now) && now.markedForDeletion)
        RemoveServiceFolder(name);
    return result;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerEx(std::string_view name, HandlerFunction handler, void* context,
                                                   std::uint32_t* error)
{
    auto dispatcher = CurrentDispatcher();
    if (!dispatcher || dispatcher->Name() != name || !handler) {
        if (error)
            *error = handler ? ERROR_SERVICE_NOT_IN_EXE : ERROR_INVALID_PARAMETER;
        return 0;
    }
    dispatcher->Register(handler, context);
    if (error)
        *error = ERROR_SUCCESS;
    return reinterpret_cast<SERVICE_STATUS_HANDLE>(dispatcher.get());
}

bool SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS& status)
{
    auto dispatcher = CurrentDispatcher();
    if (!dispatcher || handle != reinterpret_cast<SERVICE_STATUS_HANDLE>(dispatcher.get()))
        return false;
    return dispatcher->Report(status);
}

} // namespace Jov::Platform::ServiceControl
