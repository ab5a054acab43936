/*
 * Forwards each service step to the process's one CommandService instance, so the shell and the
 * watcher thread call it without seeing that class.
 */
#include "service/ServiceCore.h"

#include "service/CommandService.h"

namespace Jov::Service {

bool InitializeService(std::string& reason)
{
    // Later calls in this file all work on this same instance.
    return CommandService::Instance().Initialize(reason);
}

void RunCommandLoop()
{
    CommandService::Instance().RunCommandLoop();
}

void ShutdownService()
{
    CommandService::Instance().Shutdown();
}

void OnPowerResume(std::uint32_t powerEventType)
{
    CommandService::Instance().OnPowerResume(powerEventType);
}

std::uint32_t CloseDevice(std::uint32_t deviceId, std::uint32_t clientProcessId)
{
    return CommandService::Instance().CloseDevice(deviceId, clientProcessId);
}

void WatchClientProcesses()
{
    CommandService::Instance().WatchClientProcesses();
}

} // namespace Jov::Service
