// Stand-in for the maker's activity lifecycle manager, loaded by the device service: it registers a
// heartbeat callback with the service's exports (found in the program that loaded it), announces
// itself with message 1, and records every call it gets as one line in $JOV_ROOT/lifecycle.log.
// JOV_LCM_MANAGER_ID sets the id it registers (default 7; 0 = none).
#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include "platform/Environment.h"

namespace {

using LCMCallback = void (*)(int, int, int, int);
using SetCallbackFunction = void (*)(int, LCMCallback);
using ReceiveMessageFunction = std::uint32_t (*)(std::uint32_t);

constexpr int kDefaultManagerId = 7;

std::mutex g_logLock;

void Log(const std::string& line)
{
    std::lock_guard lock(g_logLock);
    std::ofstream(Jov::Platform::StateRoot() / "lifecycle.log", std::ios::app) << line << "\n";
}

void Heartbeat(int managerId, int kind, int counter, int state)
{
    Log("heartbeat " + std::to_string(managerId) + " " + std::to_string(kind) + " " + std::to_string(counter) + " " +
        std::to_string(state));
}

} // namespace

extern "C" __attribute__((visibility("default"))) void DLL_Start()
{
    Log("DLL_Start");
    auto setCallback = reinterpret_cast<SetCallbackFunction>(::dlsym(RTLD_DEFAULT, "SetLCMCallback"));
    auto receive = reinterpret_cast<ReceiveMessageFunction>(::dlsym(RTLD_DEFAULT, "ReceiveLCMMessage"));
    if (!setCallback || !receive) {
        Log("service exports not found");
        return;
    }
    int id = kDefaultManagerId;
    if (const char* text = std::getenv("JOV_LCM_MANAGER_ID"); text && *text)
        id = std::atoi(text);
    setCallback(id, &Heartbeat);
    Log("ReceiveLCMMessage 1 -> " + std::to_string(receive(1)));
}

extern "C" __attribute__((visibility("default"))) void DLL_Stop()
{
    Log("DLL_Stop");
}

extern "C" __attribute__((visibility("default"))) void SystemStateChangeNotification(int control, int eventType,
                                                                                     void* eventData)
{
    Log("SystemStateChangeNotification " + std::to_string(control) + " " + std::to_string(eventType) + " " +
        (eventData ? "data" : "null"));
}
