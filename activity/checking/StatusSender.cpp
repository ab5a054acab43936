/*
 * Owning operations of the status queue: Push adds at the back, TakeFront hands the oldest record
 * to the caller, and Clear frees all and resets the reply fields.
 */
#include "activity/checking/StatusSender.h"

namespace CheckingSequences {

void CStatusSender::Clear()
{
    acknowledged = 0;
    answered = 0;
    answerValue = 0;
    while (!m_queue.empty())
        m_queue.pop_front();
}

void CStatusSender::Push(std::unique_ptr<CStatus> record)
{
    // Null records are dropped, so a null Front means an empty queue.
    if (record)
        m_queue.push_back(std::move(record));
}

std::unique_ptr<CStatus> CStatusSender::TakeFront()
{
    if (m_queue.empty())
        return nullptr;
    std::unique_ptr<CStatus> front = std::move(m_queue.front());
    m_queue.pop_front();
    return front;
}

CStatusUOMessage* CStatusSender::FrontOperatorMessage() const
{
    CStatus* front = Front();
    if (front == nullptr || front->RecordType() != StatusRecordType::kOperatorMessage)
        return nullptr;
    return static_cast<CStatusUOMessage*>(front);
}

} // namespace CheckingSequences
