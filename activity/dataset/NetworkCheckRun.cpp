// The run of a network check: the start steps on the caller's thread, the check worker, the stop
// sequence and Finish.
#include "activity/dataset/SowlineProt.h"

#include "activity/bus/J1939RequestQueue.h"
#include "activity/dataset/NetworkCheckStatus.h"

std::int32_t SowlineProt::StopSequence()
{
    std::lock_guard stopLock(m_stopLock);
    const std::int32_t phase = m_phase.load(std::memory_order_acquire);
    if (phase == kPhaseStopping || phase == kPhaseStopped)
        return NetworkCheckAnswer::kOk;
    m_phase.store(kPhaseStopping, std::memory_order_release);
    PostStatus(NetworkCheckStatus::kStopSequenceBegins);
    {
        // The queue is created and deleted under the preparation lock; a check that never got one (action 1
        // before any start, a failed preparation) skips the step. The queue's worker never takes the stop
        // or preparation lock, so waiting for it here cannot deadlock.
        std::lock_guard preparationLock(m_preparationLock);
        if (m_pRequestQueue)
            m_pRequestQueue->Stop();
    }
    m_phase.store(kPhaseStopped, std::memory_order_release);
    PostStatus(NetworkCheckStatus::kRequestQueueStopped);
    return Finish();
}
