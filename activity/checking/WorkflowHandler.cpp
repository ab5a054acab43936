/*
 * Fills the five slots once by calling the factory with 0 to 4 and owns the results; an empty
 * factory leaves every slot null, and so does a factory that returns null.
 */
#include "activity/checking/WorkflowHandler.h"

#include "activity/checking/SubWorkflow.h"

namespace CheckingSequences {

CWorkflowHandler::CWorkflowHandler(const WorkflowFactory& factory)
{
    for (std::size_t sequence = 0; sequence < kWorkflowCount; ++sequence) {
        if (factory)
            m_workflows[sequence] = factory(sequence);
    }
}

CWorkflowHandler::~CWorkflowHandler() = default;

CSubWorkflow* CWorkflowHandler::GetWorkflow(std::size_t index)
{
    return index < kWorkflowCount ? m_workflows[index].get() : nullptr;
}

} // namespace CheckingSequences
