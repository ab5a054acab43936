// The checking sequences by number. A number whose sequence is not built yet has none: its start is then
// refused by the engine.
#include "activity/checking/CheckingSequence0.h"
#include "activity/checking/CheckingSequence1.h"
#include "activity/checking/CheckingSequence2.h"
#include "activity/checking/CheckingSequence3.h"
#include "activity/checking/CheckingSequence4.h"
#include "activity/checking/SubWorkflow.h"
#include "activity/checking/WorkflowHandler.h"

namespace CheckingSequences {

std::unique_ptr<CSubWorkflow> MakeCheckingSequence(std::size_t sequence)
{
    switch (sequence) {
    case 0:
        return std::make_unique<CDTW0000_SUB1_0>();
    case 1:
        return std::make_unique<CDTW0001_SUB1_0>();
    case 2:
        return std::make_unique<CDTW0002_SUB1_0>();
    case 3:
        return std::make_unique<CDTW0003_SUB1_0>();
    case 4:
        return std::make_unique<CDTW0004_SUB1_0>();
    default:
        return nullptr;
    }
}

} // namespace CheckingSequences
