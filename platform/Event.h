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

private:
    const bool m_manual;
    mutable std::mutex m_lock;
    std::condition_variable m_cv;
    bool m_set; // guarded by m_lock
};

} // namespace Jov::Platform
