// The outer shell of the device service program JovDaxSE: its command line (run as a service,
// install, uninstall), the service main function with its status record, and the control handler.
// The service's own work (objects, devices, command loop) sits behind InitializeService,
// RunCommandLoop, ShutdownService and OnPowerResume (ServiceCore.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Event.h"

namespace Jov::Service {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

inline constexpr const char* kInstalledText = "\n\nService Installed Sucessfully\n";
inline constexpr const char* kInstallFailedText = "\n\nError Installing Service\n";
inline constexpr const char* kUninstalledText = "\n\nService UnInstalled Sucessfully\n";
inline constexpr const char* kUninstallFailedText = "\n\nError UnInstalling Service\n";
inline constexpr const char* kUsageText =
    "\n\nUnknown Switch Usage\n\nFor Install use JovDaxSE -i\n\nFor UnInstall use JovDaxSE -d\n";

// The status record the service reports.
inline constexpr std::uint32_t kServiceType = 0x30;
inline constexpr std::uint32_t kControlsAccepted = 0xC1;

// The program: arguments without the program name; prints what it prints and returns the exit code.
int RunProgram(const std::vector<std::string>& arguments);

// Set by the stop control; the command loop ends on it.
Platform::Event& ServiceStopEvent();

// The service main function and the control handler (called by the dispatcher).
void ServiceMain(std::uint32_t argc, char** argv);
std::uint32_t ServiceControlHandler(std::uint32_t control, std::uint32_t eventType, void* eventData, void* context);
// The current state in the status record (pause and continue change it without a report).
std::uint32_t CurrentServiceState();

} // namespace Jov::Service
