/*
 * Runs a caller's function on a slot's connection object outside the table mutex, with the object
 * pinned by a ConnectionCall taken while the mutex was still held.
 */
#include "activity/frame/ConnectionAccess.h"

#include <mutex>

#include "activity/frame/Client.h"
#include "activity/frame/ConnectionCall.h"
#include "activity/frame/SowlineApp.h"

namespace {
constexpr std::int32_t kNoSuchSlot = 2;
constexpr std::int32_t kNotStarted = 4;
constexpr std::int32_t kNoConnectionObject = 128;
} // namespace

std::int32_t UseConnection(std::uint32_t index, const std::function<std::int32_t(CProtocol&)>& use)
{
    std::unique_lock lock(TheApp().TableMutex());
    CClient* table = TheApp().Table();
    if (table == nullptr)
        return kNotStarted;
    if (!table->IsTaken(index))
        return kNoSuchSlot;
    const ConnectionCall call(table->ObjectAt(index));
    // Released only after the call is counted, so retiring the object waits for this use.
    lock.unlock();
    if (!call)
        return kNoConnectionObject;
    return use(*call.operator->());
}
