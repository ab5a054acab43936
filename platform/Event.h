// An in-process event with auto or manual reset, as the Windows event objects behave: an auto-reset
// event releases one waiter and resets itself; a manual-reset event stays set until Reset.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace Jov::Platform {

inline constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

class Event {
public:
    enum class Reset { Auto, Manual };
    explicit Event(Reset reset = Reset::Auto, bool initiallySet = false);

    void Set();
    void ResetEvent();
    // Waits up to timeoutMs (kInfinite = without limit); true when the event was set.
    bool Wait(std::uint32_t timeoutMs = kInfinite);
    bool IsSet() const;

    // Lets a waiter that sleeps on something else (a named event's futex word) be woken by this event
    // too, without looking at it in slices: while a SetHook is attached, every Set calls wake once the
    // event is set. wake runs under the event's lock, so it must be short and must not touch the event.
    class SetHook {
    public:
        SetHook(Event& event, void (*wake)(void*), void* context);
        ~SetHook();
        SetHook(const SetHook&) = delete;
        SetHook& operator=(const SetHook&) = delete;

    private:
        friend class Event;
        Event& m_event;
        void (*const m_wake)(void*);
        void* const m_context;
        SetHook* m_next = nullptr; // guarded by m_event.m_lock
    };

private:
    const bool m_manual;
    mutable std::mutex m_lock;
    std::condition_variable m_cv;
    bool m_set; // guarded by m_lock
    SetHook* m_hooks = nullptr; // guarded by m_lock
};

} // namespace Jov::Platform
