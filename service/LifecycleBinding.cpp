/*
 * Loads two optional libraries from the program's own folder, calls their DLL_Start and DLL_Stop,
 * and keeps the registration that a lifecycle manager makes through the exported functions.
 * StartBindings binds the diagnostic core first, then the manager, which it publishes as in use
 * under g_bindingLock; StopBindings stops both and drops those pointers. SetLCMCallback and
 * ReceiveLCMMessage store the callback, manager id and state in atomics. SendHeartbeat reads them
 * while a manager is in use. The DEP exports do nothing or return a fixed value.
 */
#include "service/LifecycleBinding.h"

#include <atomic>
#include <mutex>
#include <string>

#include "service/ServiceLog.h"

namespace Jov::Service {
namespace {

using Platform::DynamicLibrary;

constexpr const char* kLifecycleManagerLibrary = "JovActivityLifecycleManager.dll";
constexpr const char* kDiagnosticCoreLibrary = "JovActivityDiagCore.dll";
// What fnDEPReadData and fnDEPWriteData return, whatever their arguments.
constexpr std::uint32_t kDepResult = 49;

// The registration: single values that the exports write and the heartbeat reads without a lock.
std::atomic<LCMCallback> g_callback{nullptr};
std::atomic<std::uint8_t> g_managerId{0};
std::atomic<std::int32_t> g_lcmState{0};
std::uint8_t g_heartbeatCounter = 0; // the service thread's; from program start, never reset

std::mutex g_bindingLock;
std::shared_ptr<LcmBinding> g_lcmBinding;  // guarded by g_bindingLock
std::shared_ptr<LcmBinding> g_lcmInUse;    // guarded by g_bindingLock

struct DiagCoreBinding {
    LcmBinding::StartStop DLL_Start = nullptr;
    LcmBinding::StartStop DLL_Stop = nullptr;
    std::unique_ptr<DynamicLibrary> module;
};
std::unique_ptr<DiagCoreBinding> g_diagCore; // the service thread's

// Only from the program's own folder: one that is not there is no fault (the service runs without it),
// and nothing else is searched. One that is there but refused (another user could change it) or that
// does not load is said in the log.
std::unique_ptr<DynamicLibrary> LoadBeside(const char* name)
{
    std::string error;
    bool missing = false;
    // The folder comes from the address of a function of this module, so the library is looked for
    // beside the module that holds this code.
    auto library = DynamicLibrary::Load(name, Platform::ModuleFolderOf(reinterpret_cast<const void*>(&BindDiagnosticCore)),
                                        &error, &missing);
    if (!library && !missing)
        WriteServiceLog("not loaded: " + error);
    return library;
}

std::shared_ptr<LcmBinding> ManagerInUse()
{
    std::lock_guard lock(g_bindingLock);
    return g_lcmInUse;
}

} // namespace

std::shared_ptr<LcmBinding> BindLifecycleManager()
{
    std::lock_guard lock(g_bindingLock);
    // Made once and then kept: only the first call resets the registration to bound. Later calls
    // fill in only what is still missing, so a library that failed to load, or an export that was
    // not found, is tried again.
    if (!g_lcmBinding) {
        g_lcmBinding = std::make_shared<LcmBinding>();
        g_callback.store(nullptr);
        g_managerId.store(0);
        g_lcmState.store(kLcmStateBound);
    }
    LcmBinding& b = *g_lcmBinding;
    if (!b.module)
        b.module = LoadBeside(kLifecycleManagerLibrary);
    if (b.module) {
        if (!b.DLL_Start)
            b.DLL_Start = b.module->Function<LcmBinding::StartStop>("DLL_Start");
        if (!b.DLL_Stop)
            b.DLL_Stop = b.module->Function<LcmBinding::StartStop>("DLL_Stop");
        if (!b.SystemStateChangeNotification)
            b.SystemStateChangeNotification =
                b.module->Function<LcmBinding::StateChange>("SystemStateChangeNotification");
    }
    return g_lcmBinding;
}

void BindDiagnosticCore()
{
    // Each call starts a fresh binding, and the one held before is destroyed.
    g_diagCore = std::make_unique<DiagCoreBinding>();
    g_diagCore->module = LoadBeside(kDiagnosticCoreLibrary);
    if (g_diagCore->module) {
        g_diagCore->DLL_Start = g_diagCore->module->Function<LcmBinding::StartStop>("DLL_Start");
        g_diagCore->DLL_Stop = g_diagCore->module->Function<LcmBinding::StartStop>("DLL_Stop");
    }
}

void StartBindings()
{
    BindDiagnosticCore();
    if (g_diagCore->DLL_Start)
        g_diagCore->DLL_Start();
    auto manager = BindLifecycleManager();
    {
        std::lock_guard lock(g_bindingLock);
        // Published before DLL_Start runs; Stopped is cleared only when DLL_Start exists.
        g_lcmInUse = manager;
    }
    if (manager->DLL_Start) {
        manager->DLL_Start();
        manager->Stopped = 0;
    }
}

void StopBindings()
{
    if (g_diagCore) {
        if (g_diagCore->DLL_Stop)
            g_diagCore->DLL_Stop();
        g_diagCore.reset();
    }
    std::shared_ptr<LcmBinding> manager;
    {
        std::lock_guard lock(g_bindingLock);
        // With g_lcmBinding gone, a later BindLifecycleManager makes a new binding and resets the
        // registration.
        manager = std::move(g_lcmBinding);
        g_lcmBinding.reset();
        g_lcmInUse.reset();
    }
    if (manager) {
        if (manager->DLL_Stop)
            manager->DLL_Stop();
        manager->Stopped = 1;
    }
    // The library goes with the last holder: a control handler still calling into it keeps it.
}

void SendHeartbeat()
{
    if (!ManagerInUse())
        return;
    const LCMCallback callback = g_callback.load();
    const std::uint8_t id = g_managerId.load();
    // A manager id of 0 counts as no registration.
    if (!callback || id == 0)
        return;
    callback(id, kHeartbeatKind, g_heartbeatCounter, g_lcmState.load());
    // Wraps from 255 back to 0.
    g_heartbeatCounter = static_cast<std::uint8_t>(g_heartbeatCounter + 1);
}

std::int32_t CurrentLcmState()
{
    return g_lcmState.load();
}

} // namespace Jov::Service

using namespace Jov::Service;

extern "C" void SetLCMCallback(int managerId, LCMCallback callback)
{
    // Only the low 8 bits are kept: a managerId of 256 is stored as 0, which SendHeartbeat then
    // takes as unregistered.
    g_managerId.store(static_cast<std::uint8_t>(managerId));
    g_callback.store(callback);
}

extern "C" std::uint32_t ReceiveLCMMessage(std::uint32_t message)
{
    switch (message) {
    case 1:
    // Messages 1 and 4 both mean started; any other number leaves the state as it is and returns
    // 1.
    case 4: g_lcmState.store(kLcmStateStarted); return 0;
    case 2: g_lcmState.store(kLcmStateMessage2); return 0;
    case 3: g_lcmState.store(kLcmStateMessage3); return 0;
    default: return 1;
    }
}

namespace {
void DepNothing() {}
std::uint32_t DepData(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t)
{
    return kDepResult;
}
} // namespace

extern "C" void fnDEPStartUp()
{
    DepNothing();
}

extern "C" void fnDEPShutDown()
{
    DepNothing();
}

extern "C" std::uint32_t fnDEPReadData(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d)
{
    return DepData(a, b, c, d);
}

extern "C" std::uint32_t fnDEPWriteData(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d)
{
    return DepData(a, b, c, d);
}
