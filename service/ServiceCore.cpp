#include "service/ServiceCore.h"

#include "service/LifecycleBinding.h"
#include "service/ServiceFrame.h"

namespace Jov::Service {

bool InitializeService()
{
    StartBindings();
    return true;
}

void RunCommandLoop()
{
    for (;;) {
        SendHeartbeat();
        if (ServiceStopEvent().Wait(kCommandLoopWaitMs))
            return;
    }
}

void ShutdownService()
{
    StopBindings();
}

void OnPowerResume(std::uint32_t)
{
    // Nothing to restart yet: the devices and the LAN client are not made here so far.
}

} // namespace Jov::Service
