// The ten exports of the activity library. Each export that uses the connection table holds the table
// mutex only while it reads or changes the table; the connection object's own work (starting an action,
// waiting for a record, stopping) runs outside it, held alive by a ConnectionCall, so a long wait on
// one slot never blocks the others and never meets a deleted object. No exception leaves an export.
#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <new>

#include "activity/frame/ActivityInterface.h"
#include "activity/frame/ConnectionCall.h"
#include "activity/frame/ConnectionFactory.h"
#include "activity/frame/Helpers.h"
#include "activity/frame/SelfTest.h"
#include "activity/frame/SowlineApp.h"
#include "activity/frame/SowlineExports.h"

#define SOWLINE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr std::int32_t kDone = 0;
constexpr std::int32_t kNoFreeSlot = 1;
constexpr std::int32_t kNoSuchSlot = 2;
constexpr std::int32_t kNullPointer = 3;
constexpr std::int32_t kNotStarted = 4;
constexpr std::int32_t kTypeNotSupported = 5;
constexpr std::int32_t kBusy = 9;
constexpr std::int32_t kNoConnectionObject = 128;
// Not one of the interface's codes: a connection object let an exception escape its action entry.
constexpr std::int32_t kActionFailedUnexpectedly = -1;

// DLL_StartAction hands each action a zero-filled result buffer of its own of this size.
constexpr std::size_t kResultBufferSize = 2048;

// Finds the object of a slot for one call outside the mutex: NULL object with *code set when the call
// ends here (4 no table, 2 no such slot).
struct SlotLookup {
    std::int32_t code = kDone;
    CProtocol* object = nullptr;
};

SlotLookup LookUpSlot(std::uint32_t index)
{
    CClient* table = TheApp().Table();
    if (table == nullptr)
        return {kNotStarted, nullptr};
    if (!table->IsTaken(index))
        return {kNoSuchSlot, nullptr};
    return {kDone, table->ObjectAt(index)};
}

std::unique_ptr<CProtocol> CreateConnection(ConnectionCreateFunction create)
{
    try {
        return create();
    } catch (...) {
        // A failed allocation or constructor leaves the slot taken without an object (answers 128).
        return nullptr;
    }
}

} // namespace

std::uint64_t CachedLibraryFileVersion()
{
    // Read on the first call only; later calls give the same numbers.
    static const std::uint64_t version = GetLibraryFileVersion();
    return version;
}

std::int32_t ForwardStartAction(std::uint32_t index, std::int32_t action, const char16_t* path, std::int32_t bitRate,
                                const char* deviceName, std::int32_t reserved1, std::int32_t reserved2,
                                std::int32_t dataSize, const void* data, std::int32_t secondSize,
                                const void* secondBlock, void* resultBuffer)
{
    std::unique_lock lock(TheApp().TableMutex());
    const auto slot = LookUpSlot(index);
    if (slot.code != kDone)
        return slot.code;
    if (slot.object != nullptr && slot.object->IsActionBlockedWhileBusy(action) && slot.object->IsActionRunning())
        return kBusy;
    const ConnectionCall call(slot.object);
    lock.unlock();
    if (!call)
        return kNoConnectionObject;
    try {
        return call->StartAction(action, path, bitRate, deviceName, reserved1, reserved2, dataSize, data, secondSize,
                                 secondBlock, resultBuffer);
    } catch (...) {
        return kActionFailedUnexpectedly;
    }
}

SOWLINE_EXPORT std::int32_t DLL_Startup()
{
    auto& app = TheApp();
    std::lock_guard lock(app.TableMutex());
    if (app.Table() == nullptr)
        app.SetTable(new (std::nothrow) CClient());
    // Counted even when the table could not be made; the table operations then answer 4.
    ++app.StartupCount();
    return kDone;
}

SOWLINE_EXPORT std::int32_t DLL_Cleanup()
{
    auto& app = TheApp();
    std::lock_guard lock(app.TableMutex());
    if (app.StartupCount() == 0)
        return kDone;
    if (--app.StartupCount() != 0 || app.Table() == nullptr)
        return kDone;
    CClient* table = app.Table();
    // Destroyed with the mutex held, in slot order. A call still inside an object (it took the object
    // before this call took the mutex) is woken and waited for first.
    for (std::uint32_t i = 0; i < CClient::kSlotCount; ++i)
        RetireConnection(table->TakeOut(i), false);
    delete table;
    app.SetTable(nullptr);
    return kDone;
}

SOWLINE_EXPORT std::int32_t DLL_Connect(std::int32_t type, std::uint32_t* index)
{
    if (index == nullptr)
        return kNullPointer;
    auto& app = TheApp();
    std::lock_guard lock(app.TableMutex());
    CClient* table = app.Table();
    if (table == nullptr)
        return kNotStarted;
    std::uint32_t slot = 0;
    if (!table->AllocateSlot(slot))
        return kNoFreeSlot;
    const auto create = FindConnectionType(type);
    if (create == nullptr) {
        table->FreeSlot(slot);
        return kTypeNotSupported;
    }
    // The constructor runs with the mutex held; some connections start their worker thread in it.
    table->BindSlot(slot, CreateConnection(create));
    *index = slot;
    return kDone;
}

SOWLINE_EXPORT std::int32_t DLL_Disconnect(std::uint32_t index)
{
    std::unique_ptr<CProtocol> object;
    {
        std::lock_guard lock(TheApp().TableMutex());
        const auto slot = LookUpSlot(index);
        if (slot.code != kDone)
            return slot.code;
        // The slot is free for a new connection from here on, while the old object is still stopping.
        object = TheApp().Table()->TakeOut(index);
    }
    if (!object)
        return kNoConnectionObject;
    return RetireConnection(std::move(object), true);
}

SOWLINE_EXPORT std::int32_t DLL_StartAction(std::uint32_t index, std::int32_t action, const char16_t* path,
                                            std::int32_t bitRate, std::int32_t reserved1, std::int32_t reserved2,
                                            std::int32_t dataSize, const void* data, std::int32_t secondSize,
                                            const void* secondBlock)
{
    std::array<std::uint8_t, kResultBufferSize> resultBuffer{};
    return ForwardStartAction(index, action, path, bitRate, nullptr, reserved1, reserved2, dataSize, data, secondSize,
                              secondBlock, resultBuffer.data());
}

SOWLINE_EXPORT std::int32_t DLL_StartAction2(std::uint32_t index, std::int32_t action, const char16_t* path,
                                             std::int32_t bitRate, const char* deviceName, std::int32_t reserved1,
                                             std::int32_t reserved2, std::int32_t dataSize, const void* data,
                                             std::int32_t secondSize, const void* secondBlock, void* resultBuffer)
{
    return ForwardStartAction(index, action, path, bitRate, deviceName, reserved1, reserved2, dataSize, data,
                              secondSize, secondBlock, resultBuffer);
}

SOWLINE_EXPORT std::int32_t DLL_AbortAction(std::uint32_t index)
{
    std::unique_lock lock(TheApp().TableMutex());
    const auto slot = LookUpSlot(index);
    if (slot.code != kDone)
        return slot.code;
    const ConnectionCall call(slot.object);
    lock.unlock();
    if (!call)
        return kNoConnectionObject;
    // The slot and its object stay; the stop request stays set until the connection's next action.
    return call->StopAndWait();
}

SOWLINE_EXPORT std::int32_t DLL_GetStatus(std::uint32_t index, std::int32_t timeoutMs, std::uint32_t* length,
                                          void* buffer)
{
    std::unique_lock lock(TheApp().TableMutex());
    const auto slot = LookUpSlot(index);
    if (slot.code != kDone)
        return slot.code;
    const ConnectionCall call(slot.object);
    lock.unlock();
    if (!call)
        return kNoConnectionObject;
    return call->GetStatusRecord(timeoutMs, length, buffer);
}

SOWLINE_EXPORT std::int32_t DLL_GetVersion(std::int32_t* major, std::int32_t* minor)
{
    if (major == nullptr || minor == nullptr)
        return kNullPointer;
    const std::uint64_t version = CachedLibraryFileVersion();
    *major = static_cast<std::int32_t>(version & 0xFFFF);
    *minor = static_cast<std::int32_t>((version >> 16) & 0xFFFF);
    return kDone;
}

SOWLINE_EXPORT std::int32_t DLL_Test()
{
    try {
        RunSelfTest();
    } catch (...) {
    }
    return kDone;
}
