#include "activity/checking/CheckingSequence4.h"

#include "activity/checking/ObjectPoolUploadObserver.h"
#include "activity/checking/WorkingSetMaintenanceObserver.h"
#include "activity/checking/WorkingSetQueryObservers.h"

#include <array>
#include <memory>

namespace CheckingSequences {

namespace {
constexpr std::size_t kPrecondition = 1;  // checking sequence 1
} // namespace

CDTW0004_SUB1_0::CDTW0004_SUB1_0() : CSubWorkflow(kSourceJ1939)
{
    Reset();
}

void CDTW0004_SUB1_0::Reset()
{
    // The watches of the run are retired by the base and freed once nothing can run them.
    CSubWorkflow::Reset();
    currentStep = &CDTW0004_SUB1_0::Step1_1;
}

bool CDTW0004_SUB1_0::Accepts(const J1939Message& message)
{
    (void)message;
    return false;
}

void CDTW0004_SUB1_0::OnWorkingSetVirtualTerminalChanged(ArchivedControlFunction* workingSet)
{
    // An ended sequence stays in the active list until the next tick; watches added now would never be
    // switched on and would keep the engine busy for good.
    if (finished != 0 || dispatcher == nullptr || workingSet == nullptr)
        return;
    std::array<std::unique_ptr<CSubWorkflow>, 6> watches{
        std::make_unique<CDTW0004_SUB1_1>(workingSet), std::make_unique<CDTW0004_SUB1_2>(workingSet),
        std::make_unique<CDTW0004_SUB1_3>(workingSet), std::make_unique<CDTW0004_SUB1_4>(workingSet),
        std::make_unique<CDTW0004_SUB1_5>(workingSet), std::make_unique<CDTW0004_SUB1_6>(workingSet)};
    for (auto& watch : watches) {
        watch->enabled = 0;
        dispatcher->Add(AdoptObserver(std::move(watch)));
    }
}

void CDTW0004_SUB1_0::Step1_1()
{
    switch (stepState) {
    case 0: {
        PushStepStatus(kSequence, u"1.1", StepState::kDone, 0);
        CSubWorkflow* check = handler != nullptr ? handler->GetWorkflow(kPrecondition) : nullptr;
        if (check == nullptr || dispatcher == nullptr)
            return;
        // From its start, whatever it ended with before.
        check->Reset();
        dispatcher->Add(check);
        stepState = 1;
        return;
    }
    case 1: {
        CSubWorkflow* check = handler->GetWorkflow(kPrecondition);
        if (check->finished == kFinishedRegular) {
            stepState = 2;
        } else if (!dispatcher->Contains(check)) {
            for (const auto& observer : Observers())
                dispatcher->Remove(observer.get());
            stepState = 0;
            Finish(kFinishedFailed);
        }
        return;
    }
    default:
        break;
    }
    for (const auto& observer : Observers()) {
        if (observer->Kind() == WorkflowKind::kDtw0004Sub1_1)
            observer->enabled = 1;
    }
}

} // namespace CheckingSequences
