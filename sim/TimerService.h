// Timers of the simulated network. Every protocol object of the simulation (address claim, transport
// sessions, scripted control functions) keeps its time-outs and delays here, so that one thread runs
// all of them in order, in real time or driven by a manual clock in tests.
#pragma once

#include <cstdint>
#include <functional>
#include <iterator>
#include <list>

namespace Jov::Sim {

inline constexpr std::uint64_t kNsPerMs = 1000000u;
inline constexpr std::uint64_t kNsPerUs = 1000u;

class ITimerService {
public:
    using TimerId = std::uint64_t;
    static constexpr TimerId kNoTimer = 0;

    virtual ~ITimerService() = default;
    virtual std::uint64_t NowNs() const = 0;
    virtual TimerId ScheduleAtNs(std::uint64_t dueNs, std::function<void()> action) = 0;
    // Once this returns, the action has either run completely or will never run.
    virtual void CancelTimer(TimerId id) = 0;

    TimerId ScheduleAfterMs(std::uint64_t ms, std::function<void()> action)
    {
        return ScheduleAtNs(NowNs() + ms * kNsPerMs, std::move(action));
    }
};

// A timer that cancels itself when replaced or destroyed, so a protocol object never leaves an action
// behind that points at it.
class ScopedTimer {
public:
    explicit ScopedTimer(ITimerService& timers) : m_timers(&timers) {}
    ~ScopedTimer() { Cancel(); }
    ScopedTimer(const ScopedTimer&) = delete;
    ScopedTimer& operator=(const ScopedTimer&) = delete;

    void StartAtNs(std::uint64_t dueNs, std::function<void()> action)
    {
        Cancel();
        m_id = m_timers->ScheduleAtNs(dueNs, [this, action = std::move(action)] {
            m_id = ITimerService::kNoTimer;
            action();
        });
    }
    void StartMs(std::uint64_t ms, std::function<void()> action)
    {
        StartAtNs(m_timers->NowNs() + ms * kNsPerMs, std::move(action));
    }
    void Cancel()
    {
        if (m_id != ITimerService::kNoTimer) {
            m_timers->CancelTimer(m_id);
            m_id = ITimerService::kNoTimer;
        }
    }
    bool Active() const { return m_id != ITimerService::kNoTimer; }

private:
    ITimerService* m_timers;
    ITimerService::TimerId m_id = ITimerService::kNoTimer;
};

// Any number of one-shot actions (delayed answers and the like), all cancelled with their owner.
class OneShotTimers {
public:
    explicit OneShotTimers(ITimerService& timers) : m_timers(timers) {}

    void AfterMs(std::uint64_t ms, std::function<void()> action)
    {
        m_pending.emplace_back(m_timers);
        auto it = std::prev(m_pending.end());
        it->StartMs(ms, [this, it, action = std::move(action)] {
            auto run = action;
            m_pending.erase(it);
            run();
        });
    }
    void Clear() { m_pending.clear(); }

private:
    ITimerService& m_timers;
    std::list<ScopedTimer> m_pending;
};

// A fixed-rate timer: each tick is due one period after the previous one was due, so late ticks do not
// drift the schedule.
class PeriodicTimer {
public:
    explicit PeriodicTimer(ITimerService& timers) : m_timer(timers) {}

    void Start(std::uint64_t firstDueNs, std::uint64_t periodNs, std::function<void()> tick)
    {
        m_dueNs = firstDueNs;
        m_periodNs = periodNs == 0 ? 1 : periodNs;
        m_tick = std::move(tick);
        Arm();
    }
    void Stop() { m_timer.Cancel(); }
    bool Active() const { return m_timer.Active(); }

private:
    void Arm()
    {
        m_timer.StartAtNs(m_dueNs, [this] {
            m_dueNs += m_periodNs;
            Arm();
            m_tick();
        });
    }

    ScopedTimer m_timer;
    std::uint64_t m_dueNs = 0;
    std::uint64_t m_periodNs = 0;
    std::function<void()> m_tick;
};

} // namespace Jov::Sim
