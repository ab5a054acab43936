// The program JovDaxSE from outside: its command line, and a whole service life in a private JOV_ROOT
// with the lifecycle manager stand-in beside it, controlled with jovsc.
#include "platform/Environment.h"
#include "platform/Process.h"
#include "platform/ServiceControl.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

using namespace Jov::Platform;
namespace fs = std::filesystem;

namespace {

// One limit shared by every process wait and by the heartbeat polling.
constexpr std::uint32_t kGuardMs = 60000;
const fs::path kProgram = JOVDAXSE_PROGRAM;
const fs::path kFolder = kProgram.parent_path();

// code stays -1 when the program did not end within the limit or was ended by a signal.
struct ProgramRun {
    int code = -1;
    std::string out;
};

// Runs a program with standard output into a file; env adds "NAME=value" entries.
ProgramRun RunProgram(const fs::path& program, const std::vector<std::string>& arguments,
               const std::vector<std::string>& env = {}, const fs::path& folder = {})
{
    // The counter gives each run in this process its own output file.
    static int serial = 0;
    const fs::path out = StateRoot() / ("out" + std::to_string(serial++) + ".txt");
    SpawnOptions options;
    // In the shell script, $0 is the output file and "$@" is the program with its arguments; exec
    // makes the exit code the program's own.
    options.arguments = {"-c", "exec \"$@\" > \"$0\"", out.string(), program.string()};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    options.environment = env;
    options.workingFolder = folder;
    ProgramRun run;
    const pid_t pid = SpawnProcess("/bin/sh", options);
    // On a timeout, the process is left running and the run reports code -1.
    const auto exit = WaitProcess(pid, kGuardMs);
    if (exit && !exit->signaled)
        run.code = exit->code;
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    run.out = text.str();
    return run;
}

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Splits on newlines; a final newline does not add an empty last line.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string PathValue()
{
    // jovreg get prints the value with a trailing newline, which the expected strings include.
    return RunProgram(JOVREG_PROGRAM,
                      {"get", "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment", "PATH"})
        .out;
}

// Waits until the lifecycle log holds `count` heartbeats.
bool WaitForHeartbeats(std::size_t count)
{
    // Polls every 20 ms for up to kGuardMs, rereading the whole log each time.
    for (std::uint32_t waited = 0; waited < kGuardMs; waited += 20) {
        std::size_t beats = 0;
        for (const auto& line : Lines(ReadFile(StateRoot() / "lifecycle.log")))
            beats += line.rfind("heartbeat ", 0) == 0;
        if (beats >= count)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void SeedPath(const std::string& value)
{
    // A failed ASSERT here returns from this helper only; the calling test then goes on.
    ASSERT_EQ(RunProgram(JOVREG_PROGRAM, {"set", "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment",
                                          "PATH", "REG_SZ", value})
                  .code,
              0);
}

} // namespace

TEST(JovDaxSE, CommandLine)
{
    struct Case {
        std::vector<std::string> arguments;
        int code;
        std::string out;
    };
    const std::string usage =
        "\n\nUnknown Switch Usage\n\nFor Install use JovDaxSE -i\n\nFor UnInstall use JovDaxSE -d\n";
    // Each row gives the arguments, the exit code and the standard output; -I, -install and i are
    // all treated as unknown switches with code 2.
    const Case cases[] = {
        {{}, 0, ""}, // outside the manager: no dispatcher, not checked
        {{"-I"}, 2, usage},
        {{"-install"}, 2, usage},
        {{"i"}, 2, usage},
        {{"-d"}, 1, "\n\nError UnInstalling Service\n"}, // nothing installed
    };
    for (const auto& c : cases) {
        const ProgramRun run = RunProgram(kProgram, c.arguments);
        EXPECT_EQ(run.code, c.code) << testing::PrintToString(c.arguments);
        EXPECT_EQ(run.out, c.out) << testing::PrintToString(c.arguments);
    }
}

TEST(JovDaxSE, InstalledServiceRunsBesideTheLifecycleManagerUntilUninstalled)
{
    // The trailing "; " is seeded so the install shows it trimmed into "/usr/bin;<folder>;".
    SeedPath("/usr/bin; ");
    // A relative folder becomes the absolute program path.
    const ProgramRun installed = RunProgram(kProgram, {"-i", kFolder.filename().string()}, {}, kFolder.parent_path());
    ASSERT_EQ(installed.code, 0) << installed.out;
    EXPECT_EQ(installed.out, "\n\nService Installed Sucessfully\n");
    EXPECT_EQ(PathValue(), "/usr/bin;" + kFolder.string() + ";\n");
    ServiceControl::ServiceConfig config;
    ASSERT_EQ(ServiceControl::QueryServiceConfig("JovJ2534Svr", config), 0u);
    EXPECT_EQ(config.program, kFolder / "JovDaxSE");
    EXPECT_EQ(config.serviceType, 0x10u);
    EXPECT_EQ(config.startType, 2u);
    EXPECT_EQ(config.errorControl, 1u);
    EXPECT_EQ(config.loadOrderGroup, "PNP_TDI");
    ServiceControl::SERVICE_STATUS_PROCESS status;
    ASSERT_EQ(ServiceControl::QueryServiceStatusEx("JovJ2534Svr", status), 0u);
    EXPECT_EQ(status.status.currentState, 4u);
    EXPECT_EQ(status.status.serviceType, 0x30u);
    EXPECT_EQ(status.status.controlsAccepted, 0xC1u);

    // Installed twice: refused, PATH as it was.
    const ProgramRun again = RunProgram(kProgram, {"-i", kFolder.string()});
    EXPECT_EQ(again.code, 1);
    EXPECT_EQ(again.out, "\n\nError Installing Service\n");
    EXPECT_EQ(PathValue(), "/usr/bin;" + kFolder.string() + ";\n");

    // Waiting for three beats ensures the log holds heartbeats before the controls are sent.
    ASSERT_TRUE(WaitForHeartbeats(3));
    // Controls 13 and 14 are sent with the extra values 18 and 3, and each must reappear as a
    // SystemStateChangeNotification line in the log.
    EXPECT_EQ(RunProgram(JOVSC_PROGRAM, {"control", "JovJ2534Svr", "13", "18"}).code, 0);
    EXPECT_EQ(RunProgram(JOVSC_PROGRAM, {"control", "JovJ2534Svr", "14", "3"}).code, 0);
    // Pause is not among the accepted controls: the manager refuses it.
    EXPECT_EQ(RunProgram(JOVSC_PROGRAM, {"control", "JovJ2534Svr", "2"}).code, 3);

    const ProgramRun removed = RunProgram(kProgram, {"-d"});
    EXPECT_EQ(removed.code, 0);
    EXPECT_EQ(removed.out, "\n\nService UnInstalled Sucessfully\n");
    EXPECT_EQ(ServiceControl::QueryServiceStatusEx("JovJ2534Svr", status), 1060u);
    // Waits for the service process to end so the log is complete before it is read.
    WaitProcess(static_cast<pid_t>(status.processId), kGuardMs);

    const auto log = Lines(ReadFile(StateRoot() / "lifecycle.log"));
    ASSERT_GE(log.size(), 8u);
    EXPECT_EQ(log[0], "DLL_Start");
    EXPECT_EQ(log[1], "ReceiveLCMMessage 1 -> 0");
    int counter = 0;
    bool sawPower = false, sawSession = false;
    // Every line between the two opening lines and the last two must be either a heartbeat or one
    // of the two notifications.
    for (std::size_t i = 2; i + 2 < log.size(); ++i) {
        if (log[i].rfind("heartbeat ", 0) == 0) {
            // The service process is fresh, so its counter starts at 0 and wraps at 256.
            EXPECT_EQ(log[i], "heartbeat 7 16 " + std::to_string(counter % 256) + " 3");
            ++counter;
        } else if (log[i] == "SystemStateChangeNotification 13 18 null") {
            sawPower = true;
        } else if (log[i] == "SystemStateChangeNotification 14 3 null") {
            sawSession = true;
        } else {
            ADD_FAILURE() << "unexpected line " << log[i];
        }
    }
    EXPECT_GE(counter, 3);
    EXPECT_TRUE(sawPower && sawSession);
    // The stop is logged as notification 1 0 just before DLL_Stop.
    EXPECT_EQ(log[log.size() - 2], "SystemStateChangeNotification 1 0 null");
    EXPECT_EQ(log.back(), "DLL_Stop");
    // The diagnostic core is started once and stopped once.
    EXPECT_EQ(ReadFile(StateRoot() / "diagcore.log"), "DLL_Start\nDLL_Stop\n");
}

TEST(JovDaxSE, ManagerIdZeroGetsNoHeartbeat)
{
    ASSERT_EQ(RunProgram(kProgram, {"-i", kFolder.string()}, {"JOV_LCM_MANAGER_ID=0"}).code, 0);
    // The stop control comes after at least a few loop turns: the log then shows there was none.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    ASSERT_EQ(RunProgram(kProgram, {"-d"}).code, 0);
    // The full log holds no heartbeat line, only the start, the stop and their messages.
    EXPECT_EQ(ReadFile(StateRoot() / "lifecycle.log"),
              "DLL_Start\nReceiveLCMMessage 1 -> 0\nSystemStateChangeNotification 1 0 null\nDLL_Stop\n");
}

TEST(JovDaxSE, ExportsTheSixNames)
{
    // nm -D --defined-only lists the dynamic symbols the program defines; " T " marks a symbol in
    // the code section.
    const ProgramRun nm = RunProgram("/usr/bin/nm", {"-D", "--defined-only", kProgram.string()});
    ASSERT_EQ(nm.code, 0);
    for (const char* name :
         {"SetLCMCallback", "ReceiveLCMMessage", "fnDEPStartUp", "fnDEPShutDown", "fnDEPReadData", "fnDEPWriteData"})
        EXPECT_NE(nm.out.find(std::string(" T ") + name + "\n"), std::string::npos) << name;
}

// A caller that reads the installer's output to its end is not held by the service it started: the
// service takes none of the caller's streams and has a session of its own; it writes its log file.
TEST(JovDaxSE, InstallUnderCommandSubstitutionReturnsWhileTheServiceRuns)
{
    const fs::path out = StateRoot() / "substituted.txt";
    SpawnOptions options;
    // $0 is the output file, $1 the program and $2 the folder; $(...) returns only once every
    // holder of the pipe has closed it, and it strips trailing newlines, so the expected text
    // below has no final newline.
    options.arguments = {"-c", "out=$(\"$1\" -i \"$2\" 2>&1); printf '%s' \"$out\" > \"$0\"", out.string(),
                         kProgram.string(), kFolder.string()};
    const pid_t shell = SpawnProcess("/bin/sh", options);
    const auto exit = WaitProcess(shell, kGuardMs);
    // On a timeout, the shell is killed and reaped and the service is uninstalled so later tests
    // start clean, then the test fails.
    if (!exit) {
        SignalProcess(shell, SIGKILL);
        WaitProcess(shell, kGuardMs);
        RunProgram(kProgram, {"-d"});
        FAIL() << "the command substitution did not return";
    }
    EXPECT_TRUE(exit->Succeeded());
    EXPECT_EQ(ReadFile(out), "\n\nService Installed Sucessfully");

    ServiceControl::SERVICE_STATUS_PROCESS status;
    ASSERT_EQ(ServiceControl::QueryServiceStatusEx("JovJ2534Svr", status), 0u);
    EXPECT_EQ(status.status.currentState, 4u);
    const auto pid = static_cast<pid_t>(status.processId);
    // The session id equals the process id only when the service leads a session of its own.
    EXPECT_EQ(::getsid(pid), pid);
    const fs::path log = ServiceControl::ServiceLogFile("JovJ2534Svr");
    EXPECT_NE(ReadFile(log).find("JovJ2534Svr: running\n"), std::string::npos);
    // Only the owner may read or write the log: mode 0600 exactly.
    EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    ASSERT_EQ(RunProgram(kProgram, {"-d"}).code, 0);
    // Polls until the process is gone or the limit passes; the check after it reports which
    // happened.
    Jov::Test::Eventually([&] { return !IsProcessAlive(pid); }, std::chrono::milliseconds(kGuardMs));
    EXPECT_FALSE(IsProcessAlive(pid));
}
