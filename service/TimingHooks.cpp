/*
 * Holds the process's one timing recorder in an atomic pointer, so channel threads read it without
 * a lock while SetTimingRecorder replaces it. The release store pairs with the acquire loads, so a
 * recorder is fully built before any hook can see it. Each hook loads the pointer once and returns
 * when it is null.
 */
#include "service/TimingHooks.h"

#include <atomic>

#include "common/TptMarker.h"

namespace Jov::Dax::ServiceExecutable {

namespace {

std::atomic<ITimingRecorder*> g_recorder{nullptr};

} // namespace

void SetTimingRecorder(ITimingRecorder* recorder)
{
    g_recorder.store(recorder, std::memory_order_release);
}

void ActOnTptMarker(std::uint32_t kind, std::uint32_t marker)
{
    ITimingRecorder* recorder = g_recorder.load(std::memory_order_acquire);
    if (!recorder)
        return;
    if (marker == kTptMarkerFlushRecorder)
        recorder->Flush();
    else if (marker == kTptMarkerOpenRecorder)
        recorder->Open();
    else
        recorder->Record(kind, marker);
}

void RecordReceivedMarker(std::uint32_t value)
{
    if (ITimingRecorder* recorder = g_recorder.load(std::memory_order_acquire))
        recorder->Record(kTimingKindFrameReceived, value);
}

} // namespace Jov::Dax::ServiceExecutable
