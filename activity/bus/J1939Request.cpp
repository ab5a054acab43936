/*
 * Stores one queued request. The queue restarts its timer at the write and then polls time-out,
 * matcher and needs-sending test; each empty callback gives the neutral answer.
 */
#include "activity/bus/J1939Request.h"

#include <utility>

J1939Request::J1939Request(const J1939Message& message, bool blocking, std::int32_t timeoutMs, AnswerMatcher matcher,
                           SendingTest needsSending, TimeoutAction onTimeout, Addressing addressing)
    : m_message(message), m_blocking(blocking), m_timeoutMs(timeoutMs), m_matcher(std::move(matcher)),
      m_needsSending(std::move(needsSending)), m_onTimeout(std::move(onTimeout)), m_addressing(std::move(addressing))
{
}

bool J1939Request::IsTimedOut()
{
    // Strictly more: with a time-out of 50, exactly 50 ms elapsed is not yet out.
    return m_timeoutMs > 0 && m_timer.ElapsedMs() > m_timeoutMs;
}

bool J1939Request::Matches(const J1939Message& message) const
{
    return !m_matcher || m_matcher(message);
}

bool J1939Request::NeedsSending() const
{
    return !m_needsSending || m_needsSending();
}

bool J1939Request::Address()
{
    if (!m_addressing)
        return true;
    // Asked anew on each call; with no answer the message's destination is left as it was.
    const std::optional<std::uint8_t> destination = m_addressing();
    if (!destination)
        return false;
    m_message.SetDestination(*destination);
    return true;
}

void J1939Request::OnTimeout() const
{
    if (m_onTimeout)
        m_onTimeout();
}
