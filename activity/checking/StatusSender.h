// The status queue of a step machine: the records it has produced and not yet handed to the engine, and
// the operator's reply to its waiting operator message.
//
// The queue owns its records. The engine takes ordinary records from the front and posts them; an
// operator message that awaits a reply stays at the front (the engine only names it as pending) until the
// reply removes and frees it, or until Clear frees it with the rest. So whoever holds a pending pointer
// never frees it: after an abort or a reply it only forgets it.
#pragma once

#include "activity/checking/StatusRecords.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

namespace CheckingSequences {

class CStatusSender {
public:
    CStatusSender() = default;
    virtual ~CStatusSender() = default;
    CStatusSender(const CStatusSender&) = delete;
    CStatusSender& operator=(const CStatusSender&) = delete;

    // Clears both flags and the answer value and frees every queued record, front to back.
    virtual void Clear();

    void Push(std::unique_ptr<CStatus> record);
    bool IsEmpty() const { return m_queue.empty(); }
    std::size_t QueuedCount() const { return m_queue.size(); }
    // The oldest record, or null.
    CStatus* Front() const { return m_queue.empty() ? nullptr : m_queue.front().get(); }
    // The oldest record, handed over to the caller; null when the queue is empty.
    std::unique_ptr<CStatus> TakeFront();
    // The operator message at the front when it is one, else null.
    CStatusUOMessage* FrontOperatorMessage() const;
    // The records oldest first (read access for the engine and tests).
    const std::deque<std::unique_ptr<CStatus>>& Queue() const { return m_queue; }

    std::uint8_t acknowledged = 0;
    std::uint8_t answered = 0;
    std::int32_t answerValue = 0;

private:
    std::deque<std::unique_ptr<CStatus>> m_queue;
};

} // namespace CheckingSequences
