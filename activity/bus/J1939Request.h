// One request of the J1939 request queue: the message to send, whether the queue waits for its answer
// (blocking) and how long, and the callbacks that the queue's worker calls on its own copy of the
// request: the answer matcher (is this received message the answer?), the needs-sending test (is the
// request still wanted when its turn comes, and while its answer is awaited?), the addressing (where does it go now?) and the time-out
// action. The queue does not know what a request asks for; its builder (the network observer) puts
// that into the callbacks.
#pragma once

#include "activity/bus/J1939Message.h"
#include "activity/bus/Timer.h"

#include <cstdint>
#include <functional>
#include <optional>

class J1939Request {
public:
    using AnswerMatcher = std::function<bool(const J1939Message&)>;
    using SendingTest = std::function<bool()>;
    using TimeoutAction = std::function<void()>;
    // The destination when the request is sent, or none: not sent now. A control function may move
    // or leave between the queuing and the sending, so its address is asked for then.
    using Addressing = std::function<std::optional<std::uint8_t>()>;

    J1939Request() = default;
    // A time-out of 0 or less never runs out.
    J1939Request(const J1939Message& message, bool blocking, std::int32_t timeoutMs, AnswerMatcher matcher = {},
                 SendingTest needsSending = {}, TimeoutAction onTimeout = {}, Addressing addressing = {});

    const J1939Message& Message() const { return m_message; }
    bool IsBlocking() const { return m_blocking; }
    std::int32_t TimeoutMs() const { return m_timeoutMs; }

    void RestartTimer() { m_timer.Restart(); }
    // Whole milliseconds since the restart.
    std::int64_t ElapsedMs() { return m_timer.ElapsedMs(); }
    // True when the time-out is positive and more milliseconds than it have passed since the restart.
    bool IsTimedOut();
    // True without matcher.
    bool Matches(const J1939Message& message) const;
    // True without test.
    bool NeedsSending() const;
    // Puts the destination the addressing gives now into the message; false when it gives none. True
    // without addressing: the message goes where it was made to.
    bool Address();
    void OnTimeout() const;

private:
    J1939Message m_message;
    bool m_blocking = false;
    Timer m_timer;
    std::int32_t m_timeoutMs = 0;
    AnswerMatcher m_matcher;
    SendingTest m_needsSending;
    TimeoutAction m_onTimeout;
    Addressing m_addressing;
};
