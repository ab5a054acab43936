// The service's own work behind the shell: initialisation, the command loop, shutdown and the restart
// after a power resume. For now the loop only waits for the stop event and sends heartbeats; the
// service objects, device tables and requests come in here.
#pragma once

#include <cstdint>

namespace Jov::Service {

// A command-loop turn ends after this long without a request.
inline constexpr std::uint32_t kCommandLoopWaitMs = 250;

bool InitializeService();
// Returns when ServiceStopEvent is set.
void RunCommandLoop();
void ShutdownService();
// Acts only on the automatic resume after sleep (event type 18).
void OnPowerResume(std::uint32_t powerEventType);

} // namespace Jov::Service
