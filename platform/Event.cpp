/*
 * Implements an in-process event as a flag guarded by a mutex, with a condition variable for
 * sleepers. Set raises the flag, calls every attached SetHook's wake while still holding the lock,
 * then notifies. Wait takes the flag back down on an auto-reset event.
 */
#include "platform/Event.h"

#include <chrono>

namespace Jov::Platform {

Event::Event(Reset reset, bool initiallySet) : m_manual(reset == Reset::Manual), m_set(initiallySet) {}

void Event::Set()
{
    {
        std::lock_guard lock(m_lock);
        m_set = true;
        for (SetHook* hook = m_hooks; hook; hook = hook->m_next)
            hook->m_wake(hook->m_context);
    }
    // Notifying after the lock is released means a woken waiter does not block at once on the
    // lock. Only one waiter is woken for auto-reset, since the first one to return clears the
    // flag.
    if (m_manual)
        m_cv.notify_all();
    else
        m_cv.notify_one();
}

void Event::ResetEvent()
{
    std::lock_guard lock(m_lock);
    m_set = false;
}

bool Event::Wait(std::uint32_t timeoutMs)
{
    std::unique_lock lock(m_lock);
    if (timeoutMs == kInfinite)
        m_cv.wait(lock, [this] { return m_set; });
    else if (timeoutMs == 0 ? !m_set : !m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_set; }))
        return false; // a look without waiting never sleeps: a zero wait would still sleep out the timer slack
    // The successful waiter consumes an auto-reset event, so the next Wait blocks until another
    // Set.
    if (!m_manual)
        m_set = false;
    return true;
}

bool Event::IsSet() const
{
    std::lock_guard lock(m_lock);
    return m_set;
}

Event::SetHook::SetHook(Event& event, void (*wake)(void*), void* context)
    : m_event(event), m_wake(wake), m_context(context)
{
    std::lock_guard lock(m_event.m_lock);
    m_next = m_event.m_hooks;
    m_event.m_hooks = this;
}

Event::SetHook::~SetHook()
{
    std::lock_guard lock(m_event.m_lock);
    // Walks the links through pointers, so removing the first hook or a later one is the same
    // step.
    for (SetHook** at = &m_event.m_hooks; *at; at = &(*at)->m_next)
        if (*at == this) {
            *at = m_next;
            break;
        }
}

} // namespace Jov::Platform
