/*
 * Supplies the process clock. SystemClock reads CLOCK_MONOTONIC for the tick and the nanosecond
 * counter, and CLOCK_REALTIME through localtime_r for local time. ManualClock reports the local
 * time it was given, moved on by the nanoseconds counted since it was set, using day-count
 * arithmetic both ways. Clock() hands out the installed clock, or the system one while none is
 * installed.
 */
#include "platform/Clock.h"

#include <chrono>
#include <ctime>

namespace Jov::Platform {
namespace {

// Returned by Clock() whenever g_clock holds nullptr.
SystemClock g_systemClock;
std::atomic<const IClock*> g_clock{nullptr};

// Civil date from days since 1970-01-01 (proleptic Gregorian).
void CivilFromDays(std::int64_t z, int& y, int& m, int& d)
{
    // Shifts the epoch to 0000-03-01 so a leap day ends its year; an era is 400 years, 146097
    // days. Example: z=0 gives era 4, doe 135080, yoe 369, doy 306, mp 10, which is 1970-01-01.
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t yy = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yy + (m <= 2));
}

std::int64_t DaysFromCivil(int y, int m, int d)
{
    // January and February count as months of the year before, matching CivilFromDays.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

} // namespace

std::uint32_t SystemClock::TickMs() const
{
    // The cast wraps after 2^32 ms, so callers compare ticks with TickElapsed.
    return static_cast<std::uint32_t>(MonotonicNs() / 1000000u);
}

std::uint64_t SystemClock::MonotonicNs() const
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

LocalTime SystemClock::Now() const
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm parts{};
    localtime_r(&ts.tv_sec, &parts);
    LocalTime t;
    t.year = parts.tm_year + 1900;
    t.month = parts.tm_mon + 1;
    t.day = parts.tm_mday;
    t.hour = parts.tm_hour;
    t.minute = parts.tm_min;
    t.second = parts.tm_sec;
    t.millisecond = static_cast<int>(ts.tv_nsec / 1000000);
    t.dayOfWeek = parts.tm_wday;
    return t;
}

void ManualClock::SetLocalTime(const LocalTime& t)
{
    std::lock_guard lock(m_lock);
    m_local = t;
    m_localSetAtNs = m_ns.load();
}

LocalTime ManualClock::Now() const
{
    std::lock_guard lock(m_lock);
    const std::uint64_t passedMs = (m_ns.load() - m_localSetAtNs) / 1000000u;
    std::int64_t totalMs = ((DaysFromCivil(m_local.year, m_local.month, m_local.day) * 24 + m_local.hour) * 60 + m_local.minute) * 60000
        + m_local.second * 1000 + m_local.millisecond + static_cast<std::int64_t>(passedMs);
    const std::int64_t days = totalMs / 86400000;
    std::int64_t rest = totalMs % 86400000;
    LocalTime t;
    CivilFromDays(days, t.year, t.month, t.day);
    t.hour = static_cast<int>(rest / 3600000);
    rest %= 3600000;
    t.minute = static_cast<int>(rest / 60000);
    rest %= 60000;
    t.second = static_cast<int>(rest / 1000);
    t.millisecond = static_cast<int>(rest % 1000);
    // The +11 keeps the sum positive when days%7 is negative; day 0 gives 11%7 = 4, Thursday.
    t.dayOfWeek = static_cast<int>(((days % 7) + 11) % 7); // 1970-01-01 was a Thursday
    return t;
}

const IClock& Clock()
{
    // The acquire load pairs with the release store in SetClock, so the installed clock is seen
    // fully built.
    const IClock* c = g_clock.load(std::memory_order_acquire);
    return c ? *c : g_systemClock;
}

void SetClock(const IClock* clock)
{
    g_clock.store(clock, std::memory_order_release);
}

} // namespace Jov::Platform
