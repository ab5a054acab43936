#include "activity/frame/ConnectionCall.h"

#include <chrono>
#include <thread>

ConnectionCall::ConnectionCall(CProtocol* object) : m_object(object)
{
    if (m_object != nullptr)
        m_object->m_callsInFlight.fetch_add(1, std::memory_order_relaxed);
}

ConnectionCall::~ConnectionCall()
{
    // Release: everything this call did with the object happens before the retiring thread deletes it.
    if (m_object != nullptr)
        m_object->m_callsInFlight.fetch_sub(1, std::memory_order_release);
}

std::int32_t RetireConnection(std::unique_ptr<CProtocol> object, bool stopFirst)
{
    if (!object)
        return 0;
    const std::int32_t result = stopFirst ? object->StopAndWait() : 0;
    // No new call can reach the object (it left its slot under the table mutex), so the count only falls.
    // A call that was already on its way may still start an action or wait for a record; stopping again
    // ends that action and wakes that reader.
    while (object->m_callsInFlight.load(std::memory_order_acquire) != 0) {
        object->StopAndWait();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    object.reset();
    return result;
}
