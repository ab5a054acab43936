#include "activity/bus/Timer.h"

#include "platform/Clock.h"

namespace {

constexpr std::int64_t kNanosecondsPerSecond = 1000000000;
constexpr std::int64_t kMillisecondsPerSecond = 1000;

std::int64_t CounterNow() { return static_cast<std::int64_t>(Jov::Platform::Clock().MonotonicNs()); }

} // namespace

Timer::Timer() : m_frequency(kNanosecondsPerSecond), m_startCount(CounterNow()), m_latestCount(m_startCount) {}

void Timer::Restart()
{
    m_startCount = CounterNow();
}

std::int64_t Timer::ElapsedMs()
{
    m_latestCount = CounterNow();
    // Integer division by counts per millisecond: exact, and without the overflow that multiplying the
    // count difference by 1000 first would bring after a few months.
    return (m_latestCount - m_startCount) / (m_frequency / kMillisecondsPerSecond);
}
