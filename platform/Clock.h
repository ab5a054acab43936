// One injectable clock for the whole process: the millisecond tick (u32, wraps after about 49.7 days),
// a monotonic nanosecond counter and the local time. Tests install a ManualClock to pin time stamps
// and to drive time-outs without sleeping.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace Jov::Platform {

struct LocalTime {
    int year = 1970;
    int month = 1;       // 1..12
    int day = 1;         // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
    int dayOfWeek = 4;   // 0 = Sunday
};

class IClock {
public:
    virtual ~IClock() = default;
    virtual std::uint32_t TickMs() const = 0;
    virtual std::uint64_t MonotonicNs() const = 0;
    virtual LocalTime Now() const = 0;
};

class SystemClock final : public IClock {
public:
    std::uint32_t TickMs() const override;
    std::uint64_t MonotonicNs() const override;
    LocalTime Now() const override;
};

// A clock that moves only when told to. Thread-safe.
class ManualClock final : public IClock {
public:
    explicit ManualClock(std::uint64_t startNs = 0) : m_ns(startNs) {}
    std::uint32_t TickMs() const override { return static_cast<std::uint32_t>(m_ns.load() / 1000000u); }
    std::uint64_t MonotonicNs() const override { return m_ns.load(); }
    LocalTime Now() const override;

    void AdvanceMs(std::uint64_t ms) { m_ns += ms * 1000000u; }
    void AdvanceNs(std::uint64_t ns) { m_ns += ns; }
    void SetNs(std::uint64_t ns) { m_ns = ns; }
    void SetLocalTime(const LocalTime& t);

private:
    std::atomic<std::uint64_t> m_ns;
    mutable std::mutex m_lock;
    LocalTime m_local; // guarded by m_lock; advanced with the tick from the moment it is set
    std::uint64_t m_localSetAtNs = 0;
};

// The process clock (a SystemClock unless a test installed another). The installed clock must outlive
// its use; SetClock(nullptr) restores the system clock.
const IClock& Clock();
void SetClock(const IClock* clock);

// True when more than `intervalMs` have passed from `markMs` to `nowMs`, across the 2^32 wrap.
inline bool TickElapsed(std::uint32_t nowMs, std::uint32_t markMs, std::uint32_t intervalMs)
{
    return static_cast<std::uint32_t>(nowMs - markMs) > intervalMs;
}

} // namespace Jov::Platform
