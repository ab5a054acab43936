#include "activity/checking/CheckingSequence3.h"

namespace CheckingSequences {

void CDTW0003_SUB1_0::Step1_1()
{
    PushStepStatus(kSequence, u"1.1", StepState::kDone, 0);
    // Sequence 1 from its start, whatever it ended with before.
    if (CSubWorkflow* check = handler != nullptr ? handler->GetWorkflow(1) : nullptr; check != nullptr) {
        check->Reset();
        if (dispatcher != nullptr)
            dispatcher->Add(check);
    }
    Finish(kFinishedRegular);
}

} // namespace CheckingSequences
