// jovsc: the service control manager of this machine ($JOV_ROOT/scm) from the command line and from
// scripts. Errors go to standard error as one line with the manager's code; the exit status tells
// scripts what happened (see --help).
#include "platform/ServiceControl.h"
#include "tools/ToolCommandLine.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Jov::Platform::ServiceControl;

using Jov::Tools::kExitOk;
// Exit statuses of main. 0 and 2 come from the shared tool header. 1 is returned only when the
// manager answers ERROR_SERVICE_DOES_NOT_EXIST.
constexpr int kExitNotFound = 1;
using Jov::Tools::kExitUsage;
// Any other failing manager code, and a service that stops again while starting.
constexpr int kExitRefused = 3;
// A manager request timeout, or stop or start still waiting when their limits run out.
constexpr int kExitTimeout = 4;

// How long stop waits for the stopped state (start: while it is still starting), and how often it looks.
constexpr int kStopWaitMs = 30000;
// The limit for start, which waits while the state is still START_PENDING.
constexpr int kStartWaitMs = 30000;
// The poll interval for both waits, so a full 30 s wait takes at most 30000 / 50 = 600 looks.
constexpr int kStopLookMs = 50;

// Printed to standard output for --help. The times and statuses it names must stay in step with
// the constants above.
const char* const kUsage =
    "Usage: jovsc COMMAND NAME ...\n"
    "Controls the services of $JOV_ROOT/scm.\n"
    "\n"
    "  install NAME PROGRAM [--auto] [--group GROUP]\n"
    "                           create the service (own process, normal error control); PROGRAM is\n"
    "                           made absolute; --auto: automatic start (default: on demand)\n"
    "  start NAME               start it; returns once it has started (at most 30 s), or says why\n"
    "                           it stopped again (the last line of its log); a start while another\n"
    "                           is under way waits for that one, then says \"already running\"\n"
    "                           (after 10 s: \"another start of this service is under way\")\n"
    "  stop NAME                send the stop control and wait (at most 30 s) until it has stopped\n"
    "  control NAME CODE [EVENTTYPE]\n"
    "                           send a control: 1 stop, 2 pause, 3 continue, 4 interrogate,\n"
    "                           13 power event, 14 session change, 128-255 the service's own;\n"
    "                           \"control NAME 13 18\" is the automatic resume after sleep\n"
    "  query NAME               print state, process, accepted controls and exit codes\n"
    "  delete NAME              mark it for deletion; it goes when it has stopped\n"
    "  --help                   this text\n"
    "\n"
    "Exit status: 0 done, 1 no such service, 2 wrong command line, 3 the manager or the service\n"
    "refused (its code is printed), 4 no answer or no stop in time.\n";

// Names a state for query output. An unlisted value prints UNKNOWN instead of failing, and the
// number is printed beside it.
const char* StateName(std::uint32_t state)
{
    switch (state) {
    case SERVICE_STOPPED: return "STOPPED";
    case SERVICE_START_PENDING: return "START_PENDING";
    case SERVICE_STOP_PENDING: return "STOP_PENDING";
    case SERVICE_RUNNING: return "RUNNING";
    case SERVICE_CONTINUE_PENDING: return "CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING: return "PAUSE_PENDING";
    case SERVICE_PAUSED: return "PAUSED";
    default: return "UNKNOWN";
    }
}

// A short text for manager codes. Any unlisted code reads "failed", and Report still prints its
// number.
const char* Meaning(std::uint32_t code)
{
    switch (code) {
    case ERROR_FILE_NOT_FOUND: return "not found";
    case ERROR_ACCESS_DENIED: return "access denied";
    case ERROR_INVALID_PARAMETER: return "invalid parameter";
    case ERROR_INVALID_NAME: return "invalid service name";
    case ERROR_INVALID_SERVICE_CONTROL: return "the service does not accept this control";
    case ERROR_SERVICE_REQUEST_TIMEOUT: return "the service did not answer in time";
    case ERROR_SERVICE_DATABASE_LOCKED: return "another start of this service is under way";
    case ERROR_SERVICE_ALREADY_RUNNING: return "already running";
    case ERROR_SERVICE_DOES_NOT_EXIST: return "no such service";
    case ERROR_SERVICE_CANNOT_ACCEPT_CTRL: return "the service cannot take controls now";
    case ERROR_SERVICE_NOT_ACTIVE: return "not running";
    case ERROR_SERVICE_MARKED_FOR_DELETE: return "marked for deletion";
    case ERROR_SERVICE_EXISTS: return "already exists";
    case ERROR_CANNOT_START: return "the program cannot be started";
    default: return "failed";
    }
}

// Turns a manager result into an exit status. Success prints nothing. Otherwise it prints one
// line, such as "jovsc: stop S: not running (code)", with ": why" added when why is not empty.
// Then no such service gives 1, a timeout gives 4, and every other code gives 3.
int Report(const std::string& what, std::uint32_t code, const std::string& why = {})
{
    if (code == ERROR_SUCCESS)
        return kExitOk;
    std::cerr << "jovsc: " << what << ": " << Meaning(code) << " (" << code << ")" << (why.empty() ? "" : ": " + why) << "\n";
    if (code == ERROR_SERVICE_DOES_NOT_EXIST)
        return kExitNotFound;
    if (code == ERROR_SERVICE_REQUEST_TIMEOUT)
        return kExitTimeout;
    return kExitRefused;
}

// Passes the message to the shared helper, whose return value becomes the exit status for a wrong
// command line.
int Usage(const std::string& message)
{
    return Jov::Tools::UsageError("jovsc", message, "jovsc --help");
}

// Base 0 lets strtoul take decimal, 0x hex and leading-0 octal: "0x80" gives 128, and "12a" fails
// because end does not reach the terminator. strtoul would wrap "-1" to a large value, so a
// leading '-' is refused here. Values above 32 bits and range errors are refused too.
bool ParseNumber(const std::string& text, std::uint32_t& value)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    // strtoul sets errno only on failure, so a leftover value must be cleared first.
    errno = 0;
    const unsigned long v = std::strtoul(text.c_str(), &end, 0);
    if (*end != '\0' || errno != 0 || v > 0xFFFFFFFFul || text[0] == '-')
        return false;
    value = static_cast<std::uint32_t>(v);
    return true;
}

// One line per service; accepted controls are shown as at least two hex digits.
void PrintStatus(const std::string& name, const SERVICE_STATUS& s, std::uint32_t pid)
{
    std::printf("%s state %u %s pid %u controls 0x%02X exit %u specific %u\n", name.c_str(), s.currentState,
                StateName(s.currentState), pid, s.controlsAccepted, s.win32ExitCode, s.serviceSpecificExitCode);
}

// args starts at NAME, then PROGRAM, then options. PROGRAM is made absolute against the current
// directory. --group takes the next word; as the last word it falls through to "unknown option
// --group". Without options, the start type and group are whatever ServiceConfig holds by default.
int Install(const std::vector<std::string>& args)
{
    if (args.size() < 2)
        return Usage("install needs NAME PROGRAM");
    ServiceConfig config;
    std::error_code ec;
    config.program = std::filesystem::absolute(args[1], ec);
    for (Jov::Tools::Arguments options(std::vector<std::string>(args.begin() + 2, args.end())); !options.Done();) {
        const std::string option = options.Next();
        if (option == "--auto")
            config.startType = SERVICE_AUTO_START;
        else if (option == "--group" && !options.Done())
            config.loadOrderGroup = options.Next();
        else
            return Usage("unknown option " + option);
    }
    std::string why;
    // CreateService may fill why with detail, and Report adds it to the error line.
    const std::uint32_t created = CreateService(args[0], config, &why);
    return Report("install " + args[0], created, why);
}

// A failed stop control, such as "not running", is reported at once with exit 3. After that the
// state is polled every 50 ms for up to 30 s.
int Stop(const std::string& name)
{
    SERVICE_STATUS status;
    if (const int rc = Report("stop " + name, ControlService(name, SERVICE_CONTROL_STOP, 0, status)); rc != kExitOk)
        return rc;
    for (int waited = 0; waited < kStopWaitMs; waited += kStopLookMs) {
        SERVICE_STATUS_PROCESS now;
        // A failing query counts as stopped, because the service may have stopped and then been
        // deleted.
        if (QueryServiceStatusEx(name, now) != ERROR_SUCCESS || now.status.currentState == SERVICE_STOPPED)
            return kExitOk; // stopped, or stopped and deleted
        std::this_thread::sleep_for(std::chrono::milliseconds(kStopLookMs));
    }
    std::cerr << "jovsc: stop " << name << ": not stopped within " << kStopWaitMs / 1000 << " s\n";
    return kExitTimeout;
}

// Started once its dispatcher takes controls; then it is waited for while it still starts, so that a
// service that stops again at once says so, with the last line of its log, which tells why.
int Start(const std::string& name)
{
    // StartService may fill why, which Report adds to its error line.
    std::string why;
    const std::uint32_t started = StartService(name, &why);
    if (const int rc = Report("start " + name, started, why); rc != kExitOk)
        return rc;
    // The loop has no bound in its head; the time check below ends it. The first look happens at
    // once after the start returns.
    for (int waited = 0;; waited += kStopLookMs) {
        SERVICE_STATUS_PROCESS now;
        if (QueryServiceStatusEx(name, now) != ERROR_SUCCESS)
            return kExitOk; // deleted meanwhile: it did start
        if (now.status.currentState == SERVICE_STOPPED) {
            // The log line may be empty; then the "its log ends" part is left out.
            const std::string line = LastLogLine(name);
            std::cerr << "jovsc: start " << name << ": stopped while starting (exit " << now.status.win32ExitCode
                      << ", specific " << now.status.serviceSpecificExitCode << ")"
                      << (line.empty() ? std::string() : "; its log ends: " + line) << "\n";
            return kExitRefused;
        }
        // Running, paused or any state other than STOPPED and START_PENDING counts as started.
        if (now.status.currentState != SERVICE_START_PENDING)
            return kExitOk;
        // This check comes after the state checks, so the look made at the 30 s mark can still
        // succeed.
        if (waited >= kStartWaitMs) {
            std::cerr << "jovsc: start " << name << ": still starting after " << kStartWaitMs / 1000 << " s\n";
            return kExitTimeout;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kStopLookMs));
    }
}

// argv holds the words after the program name. --help is handled before the name check so it works
// alone. install is dispatched before the word count check because it takes more words, and every
// other command except control takes only the name.
int Run(const std::vector<std::string>& argv)
{
    if (argv.empty())
        return Usage("no command");
    const std::string& command = argv[0];
    if (Jov::Tools::IsHelp(command)) {
        std::cout << kUsage;
        return kExitOk;
    }
    if (argv.size() < 2)
        return Usage(command + " needs a service name");
    const std::string& name = argv[1];
    // rest starts at the name, so Install sees NAME as args[0] and PROGRAM as args[1].
    const std::vector<std::string> rest(argv.begin() + 1, argv.end());
    if (command == "install")
        return Install(rest);
    if (argv.size() > 2 && command != "control")
        return Usage("too many arguments for " + command);
    if (command == "start")
        return Start(name);
    if (command == "stop")
        return Stop(name);
    if (command == "delete")
        return Report("delete " + name, DeleteService(name));
    if (command == "query") {
        SERVICE_STATUS_PROCESS status;
        if (const int rc = Report("query " + name, QueryServiceStatusEx(name, status)); rc != kExitOk)
            return rc;
        PrintStatus(name, status.status, status.processId);
        return kExitOk;
    }
    if (command == "control") {
        std::uint32_t code = 0, eventType = 0;
        // control takes 3 or 4 words; without EVENTTYPE the event type stays 0.
        if (argv.size() < 3 || argv.size() > 4 || !ParseNumber(argv[2], code) ||
            (argv.size() == 4 && !ParseNumber(argv[3], eventType)))
            return Usage("control needs NAME CODE [EVENTTYPE] as numbers");
        SERVICE_STATUS status;
        // The returned status is filled in but not printed; only the code decides the exit status.
        return Report("control " + name + " " + argv[2], ControlService(name, code, eventType, status));
    }
    return Usage("unknown command " + command);
}

} // namespace

// The exit status of the command is the process's exit status.
int main(int argc, char** argv)
{
    return Run(std::vector<std::string>(argv + 1, argv + argc));
}
