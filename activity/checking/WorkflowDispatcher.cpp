/*
 * Keeps the active step machines as raw pointers in m_active, links each one on Add to the
 * archive, handler and message dispatcher it was built with, and runs them from Tick. Tick and
 * AbortAll raise m_walkDepth while they walk by index. Remove and finished entries only null a
 * slot, and Compact erases the nulls once the depth is back at zero.
 */
#include "activity/checking/WorkflowDispatcher.h"

#include "activity/checking/SubWorkflow.h"

#include <algorithm>

namespace CheckingSequences {

CWorkflowDispatcher::CWorkflowDispatcher(IControlFunctionArchive* archive, IWorkflowHandler* handler,
                                         IMessageDispatcher* messageDispatcher)
    : m_archive(archive), m_handler(handler), m_messageDispatcher(messageDispatcher)
{
}

std::int32_t CWorkflowDispatcher::Add(CSubWorkflow* workflow)
{
    if (workflow == nullptr)
        return kNoWorkflow;
    workflow->dispatcher = this;
    workflow->archive = m_archive;
    workflow->handler = m_handler;
    workflow->messageDispatcher = m_messageDispatcher;
    m_active.push_back(workflow);
    return 0;
}

bool CWorkflowDispatcher::Contains(const CSubWorkflow* workflow) const
{
    return workflow != nullptr && std::find(m_active.begin(), m_active.end(), workflow) != m_active.end();
}

std::int32_t CWorkflowDispatcher::Remove(CSubWorkflow* workflow)
{
    if (workflow == nullptr)
        return kNoWorkflow;
    // Nulls every occurrence instead of erasing it, so an index held by a walk in progress still
    // points at the same entry; outside a walk, Compact erases them at once.
    std::replace(m_active.begin(), m_active.end(), workflow, static_cast<CSubWorkflow*>(nullptr));
    Compact();
    return 0;
}

std::vector<CSubWorkflow*> CWorkflowDispatcher::GetActiveWorkflows() const
{
    std::vector<CSubWorkflow*> active;
    active.reserve(m_active.size());
    for (CSubWorkflow* workflow : m_active) {
        if (workflow != nullptr)
            active.push_back(workflow);
    }
    return active;
}

bool CWorkflowDispatcher::HasActiveWorkflows() const
{
    return std::any_of(m_active.begin(), m_active.end(), [](const CSubWorkflow* w) { return w != nullptr; });
}

void CWorkflowDispatcher::Tick()
{
    // A counter, not a flag: an AbortAll or Tick started from a step's Run nests inside this walk,
    // and only the outermost walk's Compact erases.
    ++m_walkDepth;
    // The size is read anew on every round: entries appended by a step run in this tick.
    for (std::size_t i = 0; i < m_active.size(); ++i) {
        CSubWorkflow* workflow = m_active[i];
        if (workflow == nullptr)
            continue;
        if (workflow->finished != 0) {
            m_active[i] = nullptr;
            continue;
        }
        if (workflow->enabled != 0 && workflow->dispatcher != nullptr)
            workflow->Run();
    }
    --m_walkDepth;
    Compact();
}

void CWorkflowDispatcher::AbortAll()
{
    ++m_walkDepth;
    for (std::size_t i = 0; i < m_active.size(); ++i) {
        // Entries appended by a Reset are reached by this same loop and reset too; the fill below
        // then clears them all.
        if (CSubWorkflow* workflow = m_active[i])
            workflow->Reset();
    }
    std::fill(m_active.begin(), m_active.end(), nullptr);
    --m_walkDepth;
    Compact();
}

bool CWorkflowDispatcher::Acknowledge(const CStatusUOMessage* pending)
{
    return TakeReply(pending, CStatusUOMessage::kAcknowledge, 0);
}

bool CWorkflowDispatcher::Answer(const CStatusUOMessage* pending, std::int32_t value)
{
    return TakeReply(pending, CStatusUOMessage::kYesNo, value);
}

bool CWorkflowDispatcher::TakeReply(const CStatusUOMessage* pending, std::int32_t kind, std::int32_t value)
{
    if (pending == nullptr)
        return false;
    for (CSubWorkflow* workflow : m_active) {
        if (workflow == nullptr)
            continue;
        const CStatusUOMessage* front = workflow->FrontOperatorMessage();
        // Compared by address; a null front never equals the non-null pending, so Kind is never
        // called on null. The first matching step machine takes the reply, so a second listing of
        // it gets nothing.
        if (front != pending || front->Kind() != kind)
            continue;
        if (kind == CStatusUOMessage::kAcknowledge) {
            if (workflow->acknowledged != 0)
                continue;
            workflow->TakeFront();
            workflow->acknowledged = 1;
        } else {
            if (workflow->answered != 0)
                continue;
            workflow->TakeFront();
            workflow->answered = 1;
            workflow->answerValue = value;
        }
        // A record sits in one queue only, and it is freed now.
        return true;
    }
    return false;
}

void CWorkflowDispatcher::Compact()
{
    // Inside a walk this does nothing; the nulls stay until the outermost walk's own call.
    if (m_walkDepth == 0)
        std::erase(m_active, nullptr);
}

} // namespace CheckingSequences
