/*
 * Summarises the records that the network check reads to end its phases: boot-up progress, running
 * extended transports and unresolved requests. IsEtpBusy is the only member that changes a record,
 * so AnyEtpBusy and ShortestEtpQuietTimeMs clear lapsed transfers while they ask.
 */
#include "activity/dataset/ControlFunctionRecord.h"

#include <algorithm>
#include <limits>

std::int32_t ControlFunctionRecord::BootUpScore() const
{
    if (!bootUpActivity)
        return 0;
    if (!poolLoaded)
        return 1;
    // A loaded pool scores 2 until bootCountdown reaches zero or below.
    return bootCountdown > 0 ? 2 : 3;
}

bool ControlFunctionRecord::IsEtpBusy()
{
    // Only a transfer under way can lapse: the others need no look at the clock.
    if (etpSending && etpTimer.ElapsedMs() > kEtpLapseMs)
        etpSending = false;
    return etpSending;
}

std::uint32_t BootUpScoreProgress(const ControlFunctionRecords& records)
{
    std::uint32_t sum = 0;
    std::uint32_t active = 0;
    for (const auto& record : records) {
        if (!record->bootUpActivity)
            continue;
        sum += static_cast<std::uint32_t>(record->BootUpScore());
        ++active;
    }
    // Integer division rounds down: scores 1 and 3 over two active records give 400 / 6 = 66.
    return active == 0 ? 0 : sum * 100 / (3 * active);
}

bool AllBooted(const ControlFunctionRecords& records)
{
    const bool terminal = std::any_of(records.begin(), records.end(), [](const auto& r) {
        return r->type == ControlFunctionType::kVirtualTerminal;
    });
    // Records without boot-up activity pass, but an empty list, or one without a virtual terminal,
    // is never all booted.
    return terminal && std::all_of(records.begin(), records.end(), [](const auto& r) {
        return !r->bootUpActivity || (r->poolLoaded && r->bootCountdown <= 0);
    });
}

bool AnyEtpBusy(const ControlFunctionRecords& records)
{
    bool busy = false;
    for (const auto& record : records)
        busy = record->IsEtpBusy() || busy; // every record's lapse is applied
    return busy;
}

std::int64_t ShortestEtpQuietTimeMs(const ControlFunctionRecords& records)
{
    std::int64_t shortest = std::numeric_limits<std::int64_t>::max();
    for (const auto& record : records)
        if (record->IsEtpBusy())
            shortest = std::min(shortest, record->etpTimer.ElapsedMs());
    return shortest;
}

bool NoRequestOpen(const ControlFunctionRecords& records)
{
    // A failed item keeps the answer false just as a pending one does.
    return std::none_of(records.begin(), records.end(), [](const auto& r) { return r->pendingItems != 0 || r->failedItems != 0; });
}
