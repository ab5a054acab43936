// The checking sequences by number. A number whose sequence is not built yet has none: its start is then
// refused by the engine.
#include "activity/checking/SubWorkflow.h"
#include "activity/checking/WorkflowHandler.h"

namespace CheckingSequences {

std::unique_ptr<CSubWorkflow> MakeCheckingSequence(std::size_t sequence)
{
    switch (sequence) {
    default:
        return nullptr;
    }
}

} // namespace CheckingSequences
