// A small service for the manager's tests: records each control it is handed in $JOV_ROOT/toy.log,
// accepts what JOV_TOY_CONTROLS says (default stop, power and session events) and stops on stop. With
// JOV_TOY_FAIL_START it says why on its standard error and stops at once (exit 1066, specific 7). Its
// service log gets "toy <pid>: running" before it reports running and "toy <pid>: stopped" before it
// reports stopped, so a test can tell its runs apart there.
#include "platform/Event.h"
#include "platform/ServiceControl.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include "platform/Environment.h"

using namespace Jov::Platform;
using namespace Jov::Platform::ServiceControl;

namespace {

SERVICE_STATUS_HANDLE g_handle = 0;
Event g_stop(Event::Reset::Manual);
std::uint32_t g_controls = 0xC1;

void Log(const std::string& line)
{
    std::ofstream(StateRoot() / "toy.log", std::ios::app) << line << "\n";
}

void Say(const char* what)
{
    std::printf("toy %d: %s\n", static_cast<int>(::getpid()), what);
    std::fflush(stdout);
}

std::uint32_t Handler(std::uint32_t control, std::uint32_t eventType, void*, void*)
{
    Log("control " + std::to_string(control) + " " + std::to_string(eventType));
    if (control == SERVICE_CONTROL_STOP && std::getenv("JOV_TOY_EXIT_ON_STOP")) {
        // A service whose process ends before the manager could answer the stop.
        SetServiceStatus(g_handle, SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0});
        std::_Exit(0);
    }
    if (control == SERVICE_CONTROL_STOP) {
        SERVICE_STATUS s{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOP_PENDING, 0, 0, 0, 0, 0};
        SetServiceStatus(g_handle, s);
        g_stop.Set();
    }
    return 0;
}

void ToyMain(std::uint32_t, char** argv)
{
    g_handle = RegisterServiceCtrlHandlerEx(argv[0], &Handler, nullptr);
    if (!g_handle)
        return;
    if (std::getenv("JOV_TOY_FAIL_START")) {
        std::fprintf(stderr, "toy: cannot start: no network\n");
        std::fflush(stderr);
        SetServiceStatus(g_handle, SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0,
                                                  ERROR_SERVICE_SPECIFIC_ERROR, 7, 0, 0});
        return;
    }
    Say("running");
    SetServiceStatus(g_handle, SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, g_controls, 0, 0, 0, 0});
    Log("running");
    g_stop.Wait(60000); // a guard: the test stops it long before
    Say("stopped");
    SetServiceStatus(g_handle, SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0});
}

} // namespace

int main()
{
    if (const char* c = std::getenv("JOV_TOY_CONTROLS"))
        g_controls = static_cast<std::uint32_t>(std::strtoul(c, nullptr, 0));
    const std::uint32_t rc = StartServiceCtrlDispatcher({{"ToySvc", &ToyMain}});
    Log("dispatcher " + std::to_string(rc));
    return rc == 0 ? 0 : 5;
}
