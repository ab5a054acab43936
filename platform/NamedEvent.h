// An event that processes share by name, in place of a Windows named event ("Global\\..."): a futex
// word in a SharedMemory block under ObjectName(name). Auto reset: Set releases one waiter and the
// event resets itself; manual reset: Set releases every waiter (also those that a Reset right after
// would otherwise leave asleep) and the event stays set until Reset.
//
// WaitAny waits for a named event or an in-process stop Event at once, the form of every service loop:
// the stop event's Set wakes the futex directly, nothing looks in slices.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/Event.h"
#include "platform/SharedMemory.h"

namespace Jov::Platform {

enum class WaitAnyResult {
    Event,   // the named event was set (looked at first, as Windows looks at the lower index first)
    Stop,    // the stop event was set (and consumed, when it resets itself)
    Timeout,
};

class NamedEvent {
public:
    enum class Reset { Auto, Manual };

    // Makes the event; AlreadyExists while a live object has the name.
    static std::unique_ptr<NamedEvent> Create(std::string_view name, Reset reset, bool initiallySet = false,
                                              SharedMemoryError* error = nullptr);
    // Makes the event, or opens the live one of that name (*existed tells which); an event that
    // somebody else may have made under the name already is made this way.
    static std::unique_ptr<NamedEvent> CreateOrOpen(std::string_view name, Reset reset, bool* existed = nullptr,
                                                    SharedMemoryError* error = nullptr);
    // Opens a live event; NotFound or WrongKind as for NamedMutex.
    static std::unique_ptr<NamedEvent> Open(std::string_view name, SharedMemoryError* error = nullptr);

    void Set();
    void ResetEvent();
    // Waits up to timeoutMs (0: a look; kInfinite: without limit); true when the event was set.
    bool Wait(std::uint32_t timeoutMs);
    bool IsManualReset() const { return m_manual; }

    const SharedMemory& Block() const { return *m_block; }

private:
    friend WaitAnyResult WaitAny(NamedEvent&, Event&, std::uint32_t);
    NamedEvent(std::unique_ptr<SharedMemory> block, bool manual) : m_block(std::move(block)), m_manual(manual) {}
    // True when the event was set; *stopped when `stop` was set first.
    bool WaitFor(std::uint32_t timeoutMs, Event* stop, bool* stopped);

    std::unique_ptr<SharedMemory> m_block;
    bool m_manual;
};

WaitAnyResult WaitAny(NamedEvent& event, Event& stop, std::uint32_t timeoutMs);

} // namespace Jov::Platform
