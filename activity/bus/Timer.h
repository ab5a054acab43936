// Milliseconds since the last start, on the process clock's monotonic counter, so that tests can
// drive time-outs with a manual clock.
#pragma once

#include <cstdint>

class Timer {
public:
    Timer();
    virtual ~Timer() = default;
    Timer(const Timer&) = default;
    Timer& operator=(const Timer&) = default;

    void Restart();
    // Whole milliseconds since the start (truncated).
    std::int64_t ElapsedMs();

private:
    std::int64_t m_frequency; // counts per second
    std::int64_t m_startCount;
    std::int64_t m_latestCount;
};
