// A network check's status records as a service engineer reads them: one line per event, stamped with
// the seconds since the check began. The library re-posts its last code and text as a heartbeat (with
// the progress of the moment); such a repeat is no new event: on a terminal it updates a progress line
// (phase, percentage, seconds left), elsewhere it is dropped.
#pragma once

#include "activity/frame/StatusRecord.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace JovHost {

// What one record adds to the output: an event line, and the progress line to show after it.
struct ReportStep {
    std::optional<std::string> line;
    std::optional<std::string> progress;
};

// The rules, apart from any output; seconds are counted from the check's start. The address-claim
// wait reports no progress of its own: its share is counted against its length from the settings.
class CheckEvents {
public:
    explicit CheckEvents(double claimWaitSeconds) : m_claimWaitSeconds(claimWaitSeconds) {}

    ReportStep Take(const StatusRecord::Status& status, double seconds);

private:
    enum class Phase { None, Bootup, Requests, ClaimWait, Observation };

    void FollowPhase(std::int32_t code, double seconds);
    std::optional<std::string> ProgressLine(std::int32_t progress, double seconds) const;

    const double m_claimWaitSeconds;
    std::optional<std::int32_t> m_lastCode;
    std::u16string m_lastText;
    Phase m_phase = Phase::None;
    double m_phaseStart = 0;
};

// Writes the steps: event lines whole, the progress line (terminal only) redrawn in place.
class CheckReport {
public:
    using Clock = std::chrono::steady_clock;

    CheckReport(std::FILE* out, bool terminal);
    void Take(const StatusRecord::Status& status);
    // A line of other output (a record that is no status); clears the progress line first.
    void Line(const std::string& text);
    // Clears the progress line, so what follows starts on a clean line.
    void ClearProgress();

private:
    std::FILE* m_out;
    const bool m_terminal;
    const Clock::time_point m_start = Clock::now();
    CheckEvents m_events;
    bool m_progressShown = false;
};

} // namespace JovHost
