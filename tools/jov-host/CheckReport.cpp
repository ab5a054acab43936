/*
 * Turns a network check's status records into printed output. CheckEvents decides for each record
 * whether it is a new event, which gets a stamped line, and what progress text to show. To do this
 * it keeps the current phase, when that phase began, and the last code and text seen. CheckReport
 * measures each record against its own construction time and writes event lines whole. On a
 * terminal it redraws the progress line in place. Other output should pass through Line, so that a
 * progress line still on screen is erased first.
 */
#include "tools/jov-host/CheckReport.h"

#include "activity/dataset/NetworkCheckStatus.h"
#include "activity/frame/Settings.h"
#include "platform/Text.h"
#include "tools/jov-host/CheckCodes.h"

#include <algorithm>
#include <cmath>

namespace JovHost {

namespace {

// Erases the terminal's current line.
constexpr const char* kClearLine = "\r\033[K";

std::string Stamp(double seconds)
{
    char text[32];
    // Width 7 with one decimal keeps the event texts aligned: 12.34 s becomes "   12.3 s  ".
    std::snprintf(text, sizeof text, "%7.1f s  ", seconds);
    return text;
}

} // namespace

void CheckEvents::FollowPhase(std::int32_t code, double seconds)
{
    using namespace NetworkCheckStatus;
    // A code that neither begins nor ends a phase leaves it as it is. The start time changes only
    // when the phase really changes, so a repeated begin code does not restart the clock.
    Phase next = m_phase;
    switch (code) {
    case kBootupBegins: next = Phase::Bootup; break;
    case kRequestPhaseBegins: next = Phase::Requests; break;
    case kAddressClaimWaitBegins: next = Phase::ClaimWait; break;
    case kObservationProgress: next = Phase::Observation; break;
    case kBootupEnded:
    case kBootupNoActivity:
    case kBootupTimeBasePassed:
    case kBootupEndedByAction:
    case kRequestsStopped:
    case kRequestsAllAnswered:
    case kRequestsSomeOpen:
    case kObservationStopped:
    case kStopSequenceBegins:
    case kRunEndedEarly:
        next = Phase::None;
        break;
    default: break;
    }
    if (next != m_phase) {
        m_phase = next;
        m_phaseStart = seconds;
    }
}

std::optional<std::string> CheckEvents::ProgressLine(std::int32_t progress, double seconds) const
{
    const char* name = nullptr;
    switch (m_phase) {
    case Phase::Bootup: name = "boot-up"; break;
    case Phase::Requests: name = "requests"; break;
    case Phase::ClaimWait: name = "address-claim wait"; break;
    case Phase::Observation: name = "observation"; break;
    case Phase::None: return std::nullopt;
    }
    const double elapsed = seconds - m_phaseStart;
    // The wait's share comes from its configured length. With a 3 s wait, 1.5 s in gives 50%; from
    // 3 s on, the line reads "requests" alone.
    if (m_phase == Phase::ClaimWait && m_claimWaitSeconds > 0) {
        // After the wait the requests go on, and they tell no progress of their own.
        const double left = m_claimWaitSeconds - elapsed;
        if (left <= 0)
            return std::string("requests");
        progress = static_cast<std::int32_t>(std::lround(100 * elapsed / m_claimWaitSeconds));
    }
    // The boot-up progress may run past 100 when it follows the time base.
    const int percent = std::clamp(progress, 0, 100);
    std::string line = std::string(name) + " " + std::to_string(percent) + "%";
    // Seconds left are extrapolated linearly: 20 s at 40% gives 20 * 60 / 40 = 30 s. Skipping 0%
    // avoids a division by zero, and the requests phase gets no estimate.
    if (m_phase != Phase::Requests && percent > 0 && percent < 100 && elapsed > 0) {
        const double left = elapsed * (100 - percent) / percent;
        line += ", about " + std::to_string(static_cast<long>(std::lround(left))) + " s left";
    }
    return line;
}

ReportStep CheckEvents::Take(const StatusRecord::Status& status, double seconds)
{
    ReportStep step;
    // An equal code and text is a heartbeat: it gets no line and no phase change, but its progress
    // still updates the progress line. m_lastCode starts empty, so the first record is never a
    // repeat.
    const bool repeat = m_lastCode == status.code && m_lastText == status.text;
    if (!repeat) {
        FollowPhase(status.code, seconds);
        step.line = Stamp(seconds) + NetworkCheckEventText(status.code, Jov::Platform::Utf16ToUtf8(status.text));
    }
    m_lastCode = status.code;
    m_lastText = status.text;
    step.progress = ProgressLine(status.progress, seconds);
    return step;
}

CheckReport::CheckReport(std::FILE* out, bool terminal)
    : m_out(out), m_terminal(terminal),
      m_events(ReadSettingInt(u"AddressClaimTimeout", SettingsDefaults::kAddressClaimTimeout) / 1000.0)
{
}

void CheckReport::Take(const StatusRecord::Status& status)
{
    // The steady clock is not moved by changes to the wall clock, so stamps only grow.
    const double seconds = std::chrono::duration<double>(Clock::now() - m_start).count();
    const ReportStep step = m_events.Take(status, seconds);
    if (step.line)
        Line(*step.line);
    // The progress line is drawn only on a terminal. A step without progress, when no phase is
    // running, erases any line still shown.
    if (m_terminal && step.progress) {
        std::fprintf(m_out, "%s%s", kClearLine, step.progress->c_str());
        std::fflush(m_out);
        m_progressShown = true;
    } else if (!step.progress) {
        ClearProgress();
    }
}

void CheckReport::Line(const std::string& text)
{
    ClearProgress();
    std::fprintf(m_out, "%s\n", text.c_str());
}

void CheckReport::ClearProgress()
{
    if (!m_progressShown)
        return;
    // The carriage return and erase leave the cursor at the start of an empty line, so the next
    // text starts clean.
    std::fputs(kClearLine, m_out);
    std::fflush(m_out);
    m_progressShown = false;
}

} // namespace JovHost
