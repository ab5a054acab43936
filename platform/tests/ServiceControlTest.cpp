// The service control manager with a small service program: create, start, controls in and out of what
// the service accepts, stop, delete at stop, and jovsc's exit codes.
#include "platform/Environment.h"
#include "platform/Process.h"
#include "platform/ServiceControl.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Jov::Platform;
using namespace Jov::Platform::ServiceControl;
using Jov::Test::ChildProcess;
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kGuardMs = 30000;

std::string ToyLog()
{
    std::ifstream in(StateRoot() / "toy.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::uint32_t StateOf(const char* name)
{
    SERVICE_STATUS_PROCESS s;
    return QueryServiceStatusEx(name, s) == ERROR_SUCCESS ? s.status.currentState : 0;
}

bool WaitForState(const char* name, std::uint32_t state)
{
    for (std::uint32_t waited = 0; waited < kGuardMs; waited += 10) {
        if (StateOf(name) == state)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

int Jovsc(const std::vector<std::string>& arguments)
{
    SpawnOptions options;
    options.arguments = arguments;
    const pid_t pid = SpawnProcess(JOVSC_PROGRAM, options);
    const auto exit = WaitProcess(pid, kGuardMs);
    return exit && !exit->signaled ? exit->code : -1;
}

pid_t RunningPid(const char* name)
{
    SERVICE_STATUS_PROCESS s;
    return QueryServiceStatusEx(name, s) == ERROR_SUCCESS ? static_cast<pid_t>(s.processId) : 0;
}

// What the toy writes to its service log in a run of process `pid`.
std::string ToyLine(pid_t pid, const char* what)
{
    return "toy " + std::to_string(pid) + ": " + what + "\n";
}

ServiceConfig ToyConfig()
{
    ServiceConfig config;
    config.startType = SERVICE_AUTO_START;
    config.program = SCM_TOY_SERVICE;
    config.loadOrderGroup = "PNP_TDI";
    return config;
}

} // namespace

TEST(ServiceControl, LifecycleOfAServiceAndItsControls)
{
    ASSERT_EQ(CreateService("ToySvc", ToyConfig()), ERROR_SUCCESS);
    EXPECT_EQ(CreateService("ToySvc", ToyConfig()), ERROR_SERVICE_EXISTS);
    ServiceConfig stored;
    ASSERT_EQ(QueryServiceConfig("ToySvc", stored), ERROR_SUCCESS);
    EXPECT_EQ(stored.serviceType, 0x10u);
    EXPECT_EQ(stored.startType, 2u);
    EXPECT_EQ(stored.errorControl, 1u);
    EXPECT_EQ(stored.program, fs::path(SCM_TOY_SERVICE));
    EXPECT_EQ(stored.loadOrderGroup, "PNP_TDI");
    EXPECT_EQ(StateOf("ToySvc"), SERVICE_STOPPED);
    SERVICE_STATUS status;
    EXPECT_EQ(ControlService("ToySvc", SERVICE_CONTROL_STOP, 0, status), ERROR_SERVICE_NOT_ACTIVE);

    ASSERT_EQ(StartService("ToySvc"), ERROR_SUCCESS);
    ASSERT_TRUE(WaitForState("ToySvc", SERVICE_RUNNING));
    EXPECT_EQ(StartService("ToySvc"), ERROR_SERVICE_ALREADY_RUNNING);
    SERVICE_STATUS_PROCESS running;
    ASSERT_EQ(QueryServiceStatusEx("ToySvc", running), ERROR_SUCCESS);
    EXPECT_GT(running.processId, 0u);
    EXPECT_EQ(running.status.controlsAccepted, 0xC1u);

    struct Case {
        std::uint32_t control, eventType, result;
    };
    const Case cases[] = {
        {SERVICE_CONTROL_POWEREVENT, PBT_APMRESUMEAUTOMATIC, ERROR_SUCCESS},
        {SERVICE_CONTROL_SESSIONCHANGE, 5, ERROR_SUCCESS},
        {SERVICE_CONTROL_INTERROGATE, 0, ERROR_SUCCESS},
        {SERVICE_CONTROL_PAUSE, 0, ERROR_INVALID_SERVICE_CONTROL}, // not accepted: never reaches the handler
        {SERVICE_CONTROL_SHUTDOWN, 0, ERROR_INVALID_SERVICE_CONTROL},
        {99, 0, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ControlService("ToySvc", c.control, c.eventType, status), c.result) << c.control;
    // jovsc's way, with its exit codes.
    EXPECT_EQ(Jovsc({"control", "ToySvc", "13", "18"}), 0);
    EXPECT_EQ(Jovsc({"control", "ToySvc", "2"}), 3);
    EXPECT_EQ(Jovsc({"control", "ToySvc", "x"}), 2);
    EXPECT_EQ(Jovsc({"query", "NoSuchSvc"}), 1);

    // Deleted while it runs: it stays until it stops, and a new one cannot be made meanwhile.
    EXPECT_EQ(DeleteService("ToySvc"), ERROR_SUCCESS);
    EXPECT_EQ(DeleteService("ToySvc"), ERROR_SERVICE_MARKED_FOR_DELETE);
    EXPECT_EQ(CreateService("ToySvc", ToyConfig()), ERROR_SERVICE_MARKED_FOR_DELETE);
    EXPECT_EQ(Jovsc({"stop", "ToySvc"}), 0);
    SERVICE_STATUS_PROCESS gone;
    EXPECT_EQ(QueryServiceStatusEx("ToySvc", gone), ERROR_SERVICE_DOES_NOT_EXIST);
    EXPECT_FALSE(fs::exists(ManagerFolder() / "ToySvc"));
    WaitProcess(static_cast<pid_t>(running.processId), kGuardMs);

    EXPECT_EQ(ToyLog(), "running\ncontrol 13 18\ncontrol 14 5\ncontrol 4 0\ncontrol 13 18\ncontrol 1 0\ndispatcher 0\n");
}

TEST(ServiceControl, AStopIsDeliveredEvenWhenTheServiceEndsBeforeItsAnswer)
{
    ::setenv("JOV_TOY_EXIT_ON_STOP", "1", 1);
    ASSERT_EQ(CreateService("ToySvc", ToyConfig()), ERROR_SUCCESS);
    ASSERT_EQ(StartService("ToySvc"), ERROR_SUCCESS);
    ::unsetenv("JOV_TOY_EXIT_ON_STOP");
    ASSERT_TRUE(WaitForState("ToySvc", SERVICE_RUNNING));
    SERVICE_STATUS_PROCESS running;
    ASSERT_EQ(QueryServiceStatusEx("ToySvc", running), ERROR_SUCCESS);
    SERVICE_STATUS status;
    EXPECT_EQ(ControlService("ToySvc", SERVICE_CONTROL_STOP, 0, status), ERROR_SUCCESS);
    EXPECT_EQ(status.currentState, SERVICE_STOPPED);
    WaitProcess(static_cast<pid_t>(running.processId), kGuardMs);
    EXPECT_EQ(StateOf("ToySvc"), SERVICE_STOPPED);
}

TEST(ServiceControl, AKilledServiceReadsStoppedAndAProgramOutsideTheManagerFindsNone)
{
    ASSERT_EQ(CreateService("ToySvc", ToyConfig()), ERROR_SUCCESS);
    ASSERT_EQ(StartService("ToySvc"), ERROR_SUCCESS);
    ASSERT_TRUE(WaitForState("ToySvc", SERVICE_RUNNING));
    SERVICE_STATUS_PROCESS running;
    ASSERT_EQ(QueryServiceStatusEx("ToySvc", running), ERROR_SUCCESS);
    ASSERT_TRUE(SignalProcess(static_cast<pid_t>(running.processId), SIGKILL));
    EXPECT_TRUE(WaitForState("ToySvc", SERVICE_STOPPED));
    // It starts again; then delete with stop removes it.
    ASSERT_EQ(StartService("ToySvc"), ERROR_SUCCESS);
    ASSERT_TRUE(WaitForState("ToySvc", SERVICE_RUNNING));
    EXPECT_EQ(Jovsc({"delete", "ToySvc"}), 0);
    EXPECT_EQ(Jovsc({"stop", "ToySvc"}), 0);
    EXPECT_EQ(Jovsc({"query", "ToySvc"}), 1);

    // Started directly: no dispatcher connection, and its handler registration is refused.
    SpawnOptions options;
    options.environment = {"JOV_SCM_SERVICE="};
    const pid_t direct = SpawnProcess(SCM_TOY_SERVICE, options);
    const auto exit = WaitProcess(direct, kGuardMs);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 5);
    EXPECT_NE(ToyLog().find("dispatcher 1063\n"), std::string::npos);
    std::uint32_t error = 0;
    EXPECT_EQ(RegisterServiceCtrlHandlerEx("ToySvc", [](std::uint32_t, std::uint32_t, void*, void*) -> std::uint32_t { return 0; },
                                           nullptr, &error),
              0u);
    EXPECT_EQ(error, ERROR_SERVICE_NOT_IN_EXE);

    EXPECT_EQ(CreateService("bad/name", ToyConfig()), ERROR_INVALID_NAME);
    ServiceConfig relative = ToyConfig();
    relative.program = "bin/toy";
    EXPECT_EQ(CreateService("Other", relative), ERROR_INVALID_PARAMETER);
}

// A service that stops again as it starts did start (its dispatcher connected), however soon its process
// is gone; jovsc start waits for it to leave the start and says why it stopped: its log's last line.
TEST(ServiceControl, AServiceThatStopsWhileItStartsSaysWhy)
{
    ::setenv("JOV_TOY_FAIL_START", "1", 1);
    ASSERT_EQ(CreateService("ToySvc", ToyConfig()), ERROR_SUCCESS);
    const fs::path output = StateRoot() / "jovsc.out";
    constexpr int kRounds = 10;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        SpawnOptions options;
        options.arguments = {"start", "ToySvc"};
        options.outputFile = output;
        const auto exit = WaitProcess(SpawnProcess(JOVSC_PROGRAM, options), kGuardMs);
        ASSERT_TRUE(exit && !exit->signaled);
        EXPECT_EQ(exit->code, 3);
        std::ifstream in(output);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_EQ(text.str(), "jovsc: start ToySvc: stopped while starting (exit 1066, specific 7); its log ends: "
                              "toy: cannot start: no network\n");
    }
    EXPECT_EQ(StartService("ToySvc"), ERROR_SUCCESS);
    // The state read may still be the last round's: each run has ended once its dispatcher's line is in,
    // and none may still write into the state folder when the test removes it.
    const auto dispatchersEnded = [] {
        const std::string log = ToyLog();
        int ended = 0;
        for (auto at = log.find("dispatcher 0\n"); at != std::string::npos; at = log.find("dispatcher 0\n", at + 1))
            ++ended;
        return ended == kRounds + 1;
    };
    EXPECT_TRUE(Jov::Test::Eventually(dispatchersEnded, std::chrono::milliseconds(kGuardMs))) << ToyLog();
    EXPECT_TRUE(WaitForState("ToySvc", SERVICE_STOPPED));
    ::unsetenv("JOV_TOY_FAIL_START");
    EXPECT_EQ(LastLogLine("ToySvc"), "toy: cannot start: no network");
}

namespace {

// A process of another user (uid 65534 when we are root) that holds `pid` until it is killed; -1 when
// the id could not be had. Root steers the next id through ns_last_pid, as a user who forks until the
// id comes round would get it; other processes may take the id first, so it tries a few times.
pid_t HoldProcessId(pid_t pid)
{
    if (::geteuid() != 0)
        return -1;
    for (int attempt = 0; attempt < 50; ++attempt) {
        {
            std::ofstream last("/proc/sys/kernel/ns_last_pid");
            last << pid - 1;
            last.flush();
            if (!last)
                return -1;
        }
        const pid_t child = ::fork();
        if (child == 0) {
            if (::getpid() == pid && ::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0)
                ::pause();
            ::_exit(0);
        }
        if (child == pid)
            return child;
        if (child > 0)
            ::waitpid(child, nullptr, 0);
    }
    return -1;
}

} // namespace

// A service process that ended leaves its id in the status file; another process that is given that id
// later is no service: query and start both find the service stopped, and start starts it at once.
TEST(ServiceControl, AnotherProcessWithTheIdOfAnEndedServiceIsNoService)
{
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed" : "stopped");
        ASSERT_EQ(CreateService("ToySvc", ToyConfig()), ERROR_SUCCESS);
        ASSERT_EQ(StartService("ToySvc"), ERROR_SUCCESS);
        ASSERT_TRUE(WaitForState("ToySvc", SERVICE_RUNNING));
        SERVICE_STATUS_PROCESS running;
        ASSERT_EQ(QueryServiceStatusEx("ToySvc", running), ERROR_SUCCESS);
        const auto old = static_cast<pid_t>(running.processId);
        if (killed)
            ASSERT_TRUE(SignalProcess(old, SIGKILL));
        else
            ASSERT_EQ(Jovsc({"stop", "ToySvc"}), 0);
        WaitProcess(old, kGuardMs); // reaped, so the id is free for another process

        pid_t holder = HoldProcessId(old);
        if (holder < 0) {
            // Not root, or the id would not come round: the status file is made to name another live
            // process, which is what the id's reuse leaves behind.
            SpawnOptions sleeper;
            sleeper.arguments = {"30"};
            holder = SpawnProcess("/bin/sleep", sleeper);
            ASSERT_GT(holder, 0);
            const fs::path status = ManagerFolder() / "ToySvc" / "status";
            std::ifstream in(status);
            std::stringstream text;
            text << in.rdbuf();
            std::string fields = text.str();
            const auto at = fields.find("pid=");
            ASSERT_NE(at, std::string::npos);
            fields = fields.substr(0, at) + "pid=" + std::to_string(holder) + "\n";
            std::ofstream(status, std::ios::trunc) << fields;
        }
        SERVICE_STATUS_PROCESS now;
        ASSERT_EQ(QueryServiceStatusEx("ToySvc", now), ERROR_SUCCESS);
        EXPECT_EQ(now.status.currentState, SERVICE_STOPPED);
        EXPECT_EQ(now.processId, 0u);
        SERVICE_STATUS status;
        EXPECT_EQ(ControlService("ToySvc", SERVICE_CONTROL_INTERROGATE, 0, status), ERROR_SERVICE_NOT_ACTIVE);
        EXPECT_EQ(Jovsc({"start", "ToySvc"}), 0);
        EXPECT_TRUE(WaitForState("ToySvc", SERVICE_RUNNING));
        EXPECT_TRUE(IsProcessAlive(holder)); // nobody stopped the other process
        EXPECT_EQ(Jovsc({"delete", "ToySvc"}), 0);
        EXPECT_EQ(Jovsc({"stop", "ToySvc"}), 0);
        SignalProcess(holder, SIGKILL);
        WaitProcess(holder, kGuardMs);
    }
}

// Each start begins a new log and keeps the one before beside it: the lines of a run that was killed are
// still there after the restart. Only the one run before is kept, so the logs stay two files.
TEST(ServiceControl, AStartKeepsTheLogOfTheRunBeforeIt)
{
    ASSERT_EQ(CreateService("ToySvc", ToyConfig()), ERROR_SUCCESS);
    const fs::path log = ServiceLogFile("ToySvc");
    const fs::path previous = log.string() + ".1";
    std::string before;
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        ASSERT_EQ(StartService("ToySvc"), ERROR_SUCCESS);
        ASSERT_TRUE(WaitForState("ToySvc", SERVICE_RUNNING));
        const pid_t pid = RunningPid("ToySvc");
        EXPECT_EQ(ChildProcess::ReadText(log), ToyLine(pid, "running"));
        EXPECT_EQ(fs::symlink_status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        if (run > 0) {
            EXPECT_EQ(ChildProcess::ReadText(previous), before);
            EXPECT_EQ(fs::symlink_status(previous).permissions(), fs::symlink_status(log).permissions());
        }
        ASSERT_TRUE(SignalProcess(pid, SIGKILL));
        WaitProcess(pid, kGuardMs);
        before = ToyLine(pid, "running");
    }
}

// Twelve jovsc start at once of one stopped service: one starts it, and each of the others answers that
// it runs as soon as it has started, long before the 30 s a start may wait for a process. None starts a
// process of its own, so the service's log holds the lines of the one that runs, whole.
TEST(ServiceControl, ConcurrentStartsLeaveOneServiceAndItsLogWhole)
{
    constexpr int kStarts = 12;
    constexpr auto kAnswerLimit = std::chrono::seconds(10);
    ASSERT_EQ(CreateService("ToySvc", ToyConfig()), ERROR_SUCCESS);
    const auto output = [](int i) { return StateRoot() / ("start." + std::to_string(i)); };
    std::vector<pid_t> starts;
    for (int i = 0; i < kStarts; ++i) {
        SpawnOptions options;
        options.arguments = {"start", "ToySvc"};
        options.outputFile = output(i);
        starts.push_back(SpawnProcess(JOVSC_PROGRAM, options));
        ASSERT_GT(starts.back(), 0);
    }
    const auto deadline = std::chrono::steady_clock::now() + kAnswerLimit;
    int started = 0;
    for (int i = 0; i < kStarts; ++i) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()).count();
        auto exit = WaitProcess(starts[i], static_cast<std::uint32_t>(std::max<long long>(left, 0)));
        EXPECT_TRUE(exit) << "start " << i << " has not answered within 10 s";
        if (!exit)
            exit = WaitProcess(starts[i], kGuardMs);
        ASSERT_TRUE(exit && !exit->signaled);
        const std::string said = ChildProcess::ReadText(output(i));
        if (exit->code == 0 && said.empty()) {
            ++started;
            continue;
        }
        EXPECT_EQ(exit->code, 3) << said;
        EXPECT_EQ(said, "jovsc: start ToySvc: already running (1056)\n");
    }
    EXPECT_EQ(started, 1);
    ASSERT_TRUE(WaitForState("ToySvc", SERVICE_RUNNING));
    const pid_t pid = RunningPid("ToySvc");
    EXPECT_EQ(Jovsc({"stop", "ToySvc"}), 0);
    // Not our child (its starter has ended): waited for until it is gone.
    EXPECT_TRUE(Jov::Test::Eventually([&] { return !IsProcessAlive(pid); }, std::chrono::milliseconds(kGuardMs)));
    EXPECT_EQ(ToyLog(), "running\ncontrol 1 0\ndispatcher 0\n");
    EXPECT_EQ(ChildProcess::ReadText(ServiceLogFile("ToySvc")), ToyLine(pid, "running") + ToyLine(pid, "stopped"));
}

// ---- Starts that must not wait ----

namespace {

// jovsc with its standard error in `output`: its exit status, or -1 when it has not answered within
// `limitMs` (it is then left running for the caller to let go).
int JovscWithin(const std::vector<std::string>& arguments, const fs::path& output, std::uint32_t limitMs, pid_t& pid)
{
    SpawnOptions options;
    options.arguments = arguments;
    options.outputFile = output;
    pid = SpawnProcess(JOVSC_PROGRAM, options);
    const auto exit = WaitProcess(pid, limitMs);
    return exit && !exit->signaled ? exit->code : -1;
}

} // namespace

// The service's log is a FIFO and the log before it cannot be moved aside (log.1 is a folder that holds
// a file): the start answers at once, naming the log, and starts no process that would wait on it.
TEST(ServiceControl, AStartWhoseLogCannotBeMovedAsideOrOpenedNamesItAndNeverWaits)
{
    constexpr std::uint32_t kAnswerLimitMs = 10000;
    ASSERT_EQ(CreateService("ToyLogSvc", ToyConfig()), ERROR_SUCCESS);
    const fs::path log = ServiceLogFile("ToyLogSvc");
    const fs::path previous = log.string() + ".1";
    ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    fs::create_directory(previous);
    std::ofstream(previous / "kept").put('x');
    const fs::path output = StateRoot() / "jovsc.out";
    pid_t pid = -1;
    const int code = JovscWithin({"start", "ToyLogSvc"}, output, kAnswerLimitMs, pid);
    if (code == -1) {
        // A start that waits on the FIFO: a reader lets it go, so that the test ends.
        const int reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        WaitProcess(pid, kGuardMs);
        if (reader >= 0)
            ::close(reader);
    }
    EXPECT_EQ(code, 3) << "no answer within 10 s";
    EXPECT_EQ(ChildProcess::ReadText(output), "jovsc: start ToyLogSvc: the program cannot be started (1069): its log " +
                                                  log.string() + " cannot be moved aside to " + previous.string() +
                                                  ": Is a directory\n");
    EXPECT_EQ(StateOf("ToyLogSvc"), SERVICE_STOPPED);
    Jovsc({"stop", "ToyLogSvc"});
    EXPECT_EQ(Jovsc({"delete", "ToyLogSvc"}), 0);
}

// Another process holds the start lock of the service (a start under way, or one that hangs): a start
// answers within its wait that another start of this service is under way, and does not blame the
// service.
TEST(ServiceControl, AStartWhileAnotherHoldsTheStartLockSaysSo)
{
    ASSERT_EQ(CreateService("ToyLockSvc", ToyConfig()), ERROR_SUCCESS);
    const int held = ::open((ManagerFolder() / "ToyLockSvc" / "start.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    struct flock whole{};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(held, F_OFD_SETLK, &whole), 0);
    const fs::path output = StateRoot() / "jovsc.out";
    pid_t pid = -1;
    const int code = JovscWithin({"start", "ToyLockSvc"}, output, kGuardMs, pid);
    ::close(held);
    if (code == -1)
        WaitProcess(pid, 3 * kGuardMs);
    EXPECT_EQ(code, 3);
    EXPECT_EQ(ChildProcess::ReadText(output), "jovsc: start ToyLockSvc: another start of this service is under way (1055)\n");
    EXPECT_EQ(StateOf("ToyLockSvc"), SERVICE_STOPPED);
    EXPECT_EQ(Jovsc({"delete", "ToyLockSvc"}), 0);
}

// ---- The program a service runs ----

// A service runs with the rights of whoever starts it (root here): root neither installs nor starts a
// program that another user could change, or put another program in the place of, and says which path
// is whose. One that is root's all the way, a sticky folder such as /tmp on the way, is installed; but
// not one in a sticky folder itself, where others could make the libraries the loader looks for beside it.
TEST(ServiceControl, OnlyAProgramNoOtherUserCanChangeOrRedirectIsInstalledOrStarted)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "another user's files need root to give them away";
    constexpr uid_t kOther = 12345;
    const fs::path base = StateRoot() / "programs";
    // A copy of the toy in a folder of its own under `base`; `prepare` then changes what lies on its way.
    // Its folders and file with their modes given, whatever the umask: others may write none of them.
    const auto place = [&](const std::string& folder) {
        fs::create_directories(base / folder);
        for (fs::path made = base / folder; made != base.parent_path(); made = made.parent_path())
            fs::permissions(made, fs::perms(0755));
        fs::copy_file(SCM_TOY_SERVICE, base / folder / "toy");
        fs::permissions(base / folder / "toy", fs::perms(0755));
        return base / folder / "toy";
    };
    struct Case {
        const char* name;
        fs::path program;
        std::function<void()> prepare;
        std::string why;    // after "the program <path> "; empty: installed, unless
        std::string answer; // the whole line is another
    };
    const Case cases[] = {
        {"through another user's link", base / "link" / "toy",
         [&] {
             place("real");
             fs::create_directory_symlink(base / "real", base / "link");
             ASSERT_EQ(::lchown((base / "link").c_str(), kOther, kOther), 0);
         },
         "is reached through " + (base / "link").string() + ", a symbolic link of uid 12345"},
        {"another user's program", base / "theirs" / "toy",
         [&] { ASSERT_EQ(::chown(place("theirs").c_str(), kOther, kOther), 0); }, "is owned by uid 12345, not by uid 0"},
        {"a program others may write", base / "open" / "toy",
         [&] { ASSERT_EQ(::chmod(place("open").c_str(), 0757), 0); }, "is writable by group or others (mode 0757)"},
        {"in a folder others may write", base / "shared" / "toy",
         [&] {
             place("shared");
             ASSERT_EQ(::chmod((base / "shared").c_str(), 0777), 0);
         },
         "is inside " + (base / "shared").string() + ", which group or others may write without the sticky bit (mode 0777)"},
        {"in another user's folder", base / "their-folder" / "toy",
         [&] {
             place("their-folder");
             ASSERT_EQ(::chown((base / "their-folder").c_str(), kOther, kOther), 0);
         },
         "is inside " + (base / "their-folder").string() + ", which is owned by uid 12345, who could put another file in its place"},
        {"root's, in a sticky folder", base / "sticky" / "toy",
         [&] {
             place("sticky");
             ASSERT_EQ(::chmod((base / "sticky").c_str(), 01777), 0);
         },
         "", "the folder " + (base / "sticky").string() +
                 ", where the loader looks for the program's libraries, is writable by group or others (mode 1777)"},
        {"root's, in a folder of its own in a sticky folder", base / "sticky-above" / "own" / "toy",
         [&] {
             place("sticky-above/own");
             ASSERT_EQ(::chmod((base / "sticky-above").c_str(), 01777), 0);
         },
         ""},
    };
    const fs::path output = StateRoot() / "jovsc.out";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(c.prepare());
        pid_t pid = -1;
        const int code = JovscWithin({"install", "ToyProgramSvc", c.program.string()}, output, kGuardMs, pid);
        if (c.why.empty() && c.answer.empty()) {
            EXPECT_EQ(code, 0) << ChildProcess::ReadText(output);
            EXPECT_EQ(Jovsc({"delete", "ToyProgramSvc"}), 0);
            continue;
        }
        EXPECT_EQ(code, 3);
        EXPECT_EQ(ChildProcess::ReadText(output),
                  "jovsc: install ToyProgramSvc: access denied (5): " +
                      (c.answer.empty() ? "the program " + c.program.string() + " " + c.why : c.answer) + "\n");
        ServiceConfig config;
        EXPECT_EQ(QueryServiceConfig("ToyProgramSvc", config), ERROR_SERVICE_DOES_NOT_EXIST);
    }

    // Sound when installed, its folder opened to others since: every start looks again.
    ServiceConfig config = ToyConfig();
    config.program = place("later");
    ASSERT_EQ(CreateService("ToyProgramSvc", config), ERROR_SUCCESS);
    ASSERT_EQ(::chmod((base / "later").c_str(), 0777), 0);
    pid_t pid = -1;
    EXPECT_EQ(JovscWithin({"start", "ToyProgramSvc"}, output, kGuardMs, pid), 3);
    EXPECT_EQ(ChildProcess::ReadText(output), "jovsc: start ToyProgramSvc: the program cannot be started (1069): the program " +
                                                  config.program.string() + " is inside " + (base / "later").string() +
                                                  ", which group or others may write without the sticky bit (mode 0777)\n");
    EXPECT_EQ(StateOf("ToyProgramSvc"), SERVICE_STOPPED);
    EXPECT_EQ(Jovsc({"delete", "ToyProgramSvc"}), 0);
}
