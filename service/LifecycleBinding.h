// The bindings of the device service to the maker's two components that run beside it, the activity
// lifecycle manager ("JovActivityLifecycleManager.dll") and the activity diagnostic core
// ("JovActivityDiagCore.dll"), the registration the manager makes through the program's exports, and
// the heartbeat the command loop sends it. A missing library is no error: its entries stay null and
// every use of them is skipped.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/DynamicLibrary.h"

namespace Jov::Service {

// The callback the lifecycle manager registers: manager id, the constant 16, heartbeat counter, state.
using LCMCallback = void (*)(int managerId, int kind, int counter, int state);

inline constexpr int kHeartbeatKind = 16;
// LcmState values.
inline constexpr std::int32_t kLcmStateBound = 2;
inline constexpr std::int32_t kLcmStateStarted = 3;
inline constexpr std::int32_t kLcmStateMessage2 = 5;
inline constexpr std::int32_t kLcmStateMessage3 = 6;

struct LcmBinding {
    using StartStop = void (*)();
    using StateChange = void (*)(int control, int eventType, void* eventData);
    StartStop DLL_Start = nullptr;
    StartStop DLL_Stop = nullptr;
    StateChange SystemStateChangeNotification = nullptr;
    std::uint8_t Stopped = 0; // written by the service thread only
    std::unique_ptr<Platform::DynamicLibrary> module;
};

// The binding, made on first use (the registration is reset then) by whichever thread needs it first;
// the library is loaded while it is not. Callers keep the pointer while they call through it, so the
// library stays loaded even when shutdown lets go of the binding meanwhile.
std::shared_ptr<LcmBinding> BindLifecycleManager();
// Loads the diagnostic core (a new binding each time).
void BindDiagnosticCore();

// Start steps (after the service objects exist): the core's DLL_Start, then the manager's, which
// becomes the manager in use. Stop steps (after the devices and objects are gone): both DLL_Stop, the
// libraries freed, no manager in use (so no heartbeat any more).
void StartBindings();
void StopBindings();

// One heartbeat to the manager in use, when one is in use, has registered a callback and has an id.
void SendHeartbeat();

// What the exports set, for the handler and tests.
std::int32_t CurrentLcmState();

} // namespace Jov::Service

// The program's exports. On x86-64 Linux there is one calling convention; the stdcall ones of the
// Windows program are plain C functions here.
extern "C" {
__attribute__((visibility("default"))) void SetLCMCallback(int managerId, Jov::Service::LCMCallback callback);
__attribute__((visibility("default"))) std::uint32_t ReceiveLCMMessage(std::uint32_t message);
__attribute__((visibility("default"))) void fnDEPStartUp();
__attribute__((visibility("default"))) void fnDEPShutDown();
__attribute__((visibility("default"))) std::uint32_t fnDEPReadData(std::uint32_t, std::uint32_t, std::uint32_t,
                                                                    std::uint32_t);
__attribute__((visibility("default"))) std::uint32_t fnDEPWriteData(std::uint32_t, std::uint32_t, std::uint32_t,
                                                                     std::uint32_t);
}
