// The service's own work behind the shell: initialisation, the command loop, shutdown and the restart
// after a power resume, and the close of a registration (also by the watcher of client processes).
// They run the one CommandService of the process (CommandService.h).
#pragma once

#include <cstdint>
#include <string>

namespace Jov::Service {

// A command-loop turn ends after this long without a request.
inline constexpr std::uint32_t kCommandLoopWaitMs = 250;

// False with `reason`, one line naming what stopped it (an object of the service that another process
// holds, another user's object under one of its names, ...).
bool InitializeService(std::string& reason);
// Returns when ServiceStopEvent is set.
void RunCommandLoop();
void ShutdownService();
// Acts only on the automatic resume after sleep (event type 18).
void OnPowerResume(std::uint32_t powerEventType);
// Status 0 (closed) or 26 (no such DeviceId, or not the process that opened it).
std::uint32_t CloseDevice(std::uint32_t deviceId, std::uint32_t clientProcessId);
// The watcher thread's body; RunCommandLoop starts and joins it.
void WatchClientProcesses();

} // namespace Jov::Service
