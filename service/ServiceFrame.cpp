/*
 * Runs the program as a service, or installs or removes it, and keeps the status record the
 * service manager is told about. ServiceMain registers ServiceControlHandler, initialises, reports
 * running and blocks in the command loop. The handler's stop control sets ServiceStopEvent, which
 * ends that loop so ServiceMain shuts down and reports stopped. ServiceMain and the handler share
 * the record under g_statusLock; pause and continue change it without a report.
 */
#include "service/ServiceFrame.h"

#include <cstdio>
#include <mutex>

#include "platform/ServiceControl.h"
#include "service/LifecycleBinding.h"
#include "service/ServiceCore.h"
#include "service/ServiceInstall.h"
#include "service/ServiceLog.h"

namespace Jov::Service {
namespace {

namespace Scm = Platform::ServiceControl;

std::mutex g_statusLock;
Scm::SERVICE_STATUS g_status;            // guarded by g_statusLock
Scm::SERVICE_STATUS_HANDLE g_statusHandle = 0; // set by the service main before any control comes

void Report(std::uint32_t state)
{
    std::lock_guard lock(g_statusLock);
    g_status.currentState = state;
    // Every report clears the progress hints, so a pending state such as STOP_PENDING goes out
    // with check point and wait hint 0.
    g_status.checkPoint = 0;
    g_status.waitHint = 0;
    Scm::SetServiceStatus(g_statusHandle, g_status);
}

void SetStateOnly(std::uint32_t state)
{
    std::lock_guard lock(g_statusLock);
    g_status.currentState = state;
}

void Print(const char* text)
{
    std::fputs(text, stdout);
    // Flushed at once so the text is out before the program returns its exit code.
    std::fflush(stdout);
}

} // namespace

Platform::Event& ServiceStopEvent()
{
    // Manual reset: once set, it stays set for every waiter until ServiceMain resets it.
    static Platform::Event stop(Platform::Event::Reset::Manual);
    return stop;
}

std::uint32_t CurrentServiceState()
{
    std::lock_guard lock(g_statusLock);
    return g_status.currentState;
}

void ServiceMain(std::uint32_t, char**)
{
    {
        std::lock_guard lock(g_statusLock);
        g_status = Scm::SERVICE_STATUS{kServiceType, Scm::SERVICE_START_PENDING, kControlsAccepted, 0, 0, 0, 0};
    }
    g_statusHandle = Scm::RegisterServiceCtrlHandlerEx(kServiceName, &ServiceControlHandler, nullptr);
    // Without a handle no status can be reported, so nothing more is done.
    if (!g_statusHandle)
        return;
    // Clears a stop left set from an earlier run in this process, which would otherwise end the
    // new command loop at once.
    ServiceStopEvent().ResetEvent();
    std::string reason;
    if (!InitializeService(reason)) {
        // One line, the last of the log: the manager's tools show it to whoever started the service.
        WriteServiceLog("initialisation failed, stopped: " + reason);
        {
            std::lock_guard lock(g_statusLock);
            g_status.win32ExitCode = Scm::ERROR_SERVICE_SPECIFIC_ERROR;
            // The manager sees a service-specific error with code 1.
            g_status.serviceSpecificExitCode = kExitFailed;
        }
        Report(Scm::SERVICE_STOPPED);
        return;
    }
    WriteServiceLog("running");
    Report(Scm::SERVICE_RUNNING);
    RunCommandLoop();
    // Reached only once the stop event has ended the loop.
    ShutdownService();
    WriteServiceLog("stopped");
    {
        std::lock_guard lock(g_statusLock);
        g_status.win32ExitCode = 0;
    }
    Report(Scm::SERVICE_STOPPED);
}

std::uint32_t ServiceControlHandler(std::uint32_t control, std::uint32_t eventType, void* eventData, void*)
{
    // Held for the whole call: shutdown may let go of the binding meanwhile, not of its library.
    const auto manager = BindLifecycleManager();
    const auto notify = [&](int c, int type, void* data) {
        if (manager->SystemStateChangeNotification)
            manager->SystemStateChangeNotification(c, type, data);
    };
    switch (control) {
    case Scm::SERVICE_CONTROL_POWEREVENT:
        OnPowerResume(eventType);
        notify(static_cast<int>(control), static_cast<int>(eventType), eventData);
        break;
    case Scm::SERVICE_CONTROL_SESSIONCHANGE:
        notify(static_cast<int>(control), static_cast<int>(eventType), eventData);
        break;
    case Scm::SERVICE_CONTROL_STOP:
        // The lifecycle manager is told before the stop is reported and before the loop is ended.
        notify(static_cast<int>(control), 0, nullptr);
        Report(Scm::SERVICE_STOP_PENDING);
        ServiceStopEvent().Set();
        break;
    case Scm::SERVICE_CONTROL_PAUSE:
        SetStateOnly(Scm::SERVICE_PAUSED);
        break;
    case Scm::SERVICE_CONTROL_CONTINUE:
        SetStateOnly(Scm::SERVICE_RUNNING);
        break;
    default:
        break;
    }
    // Returns 0 for every control, unhandled ones included.
    return 0;
}

int RunProgram(const std::vector<std::string>& arguments)
{
    if (arguments.empty()) {
        // Outside the manager the dispatcher finds none; that is not checked, as a service program does.
        Scm::StartServiceCtrlDispatcher({{kServiceName, &ServiceMain}});
        return kExitOk;
    }
    if (arguments[0] == "-i") {
        const std::filesystem::path folder =
            arguments.size() > 1 ? std::filesystem::path(arguments[1]) : std::filesystem::current_path();
        const bool installed = InstallService(folder);
        Print(installed ? kInstalledText : kInstallFailedText);
        return installed ? kExitOk : kExitFailed;
    }
    if (arguments[0] == "-d") {
        const bool removed = UninstallService();
        Print(removed ? kUninstalledText : kUninstallFailedText);
        return removed ? kExitOk : kExitFailed;
    }
    Print(kUsageText);
    return kExitUsage;
}

} // namespace Jov::Service
