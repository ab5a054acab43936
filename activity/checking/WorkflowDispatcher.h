// The active step machines of the checking engine, in the order they were added, and what the engine's
// worker does with them each turn: run them, drop the finished ones, abort them all, and hand them the
// operator's replies.
//
// The step machines change this list while a tick walks it: a step adds observers (they run in the same
// tick) and removes others, earlier or later in the list or itself; an archive event fired during a
// walk may add more. So the walk goes by index, and an entry removed during a walk is only marked and
// taken out after it. A marked entry is gone for every query at once.
#pragma once

#include "activity/checking/ArchivedControlFunction.h"
#include "activity/checking/StatusRecords.h"
#include "activity/checking/WorkflowInterfaces.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace CheckingSequences {

class CWorkflowDispatcher final : public IWorkflowDispatcher {
public:
    // The engine's parts that every added step machine is linked to; none is owned, any may be null.
    CWorkflowDispatcher(IControlFunctionArchive* archive, IWorkflowHandler* handler, IMessageDispatcher* messageDispatcher);
    CWorkflowDispatcher(const CWorkflowDispatcher&) = delete;
    CWorkflowDispatcher& operator=(const CWorkflowDispatcher&) = delete;

    std::int32_t Add(CSubWorkflow* workflow) override;
    bool Contains(const CSubWorkflow* workflow) const override;
    std::int32_t Remove(CSubWorkflow* workflow) override;
    std::vector<CSubWorkflow*> GetActiveWorkflows() const override;
    bool HasActiveWorkflows() const;

    // One walk over the active list: a finished step machine leaves it (it is not deleted); any other runs
    // once, when it is enabled and linked to a dispatcher.
    void Tick();
    // Resets every active step machine in list order, then empties the list.
    void AbortAll();
    // Hands the operator's acknowledge to the step machine whose queue front is `pending`, an operator
    // message of kind 1, while its acknowledged flag is clear: the message is taken off its queue and
    // freed, and the flag set. Whether one took it.
    bool Acknowledge(const CStatusUOMessage* pending);
    // The same for an answer to a message of kind 2: sets the answered flag and stores the value.
    bool Answer(const CStatusUOMessage* pending, std::int32_t value);

private:
    bool TakeReply(const CStatusUOMessage* pending, std::int32_t kind, std::int32_t value);
    // Drops the entries marked during a walk, once no walk is under way.
    void Compact();

    IControlFunctionArchive* m_archive;
    IWorkflowHandler* m_handler;
    IMessageDispatcher* m_messageDispatcher;
    // Null marks an entry removed during a walk.
    std::vector<CSubWorkflow*> m_active;
    int m_walkDepth = 0;
};

} // namespace CheckingSequences
