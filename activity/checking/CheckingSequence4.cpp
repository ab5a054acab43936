#include "activity/checking/CheckingSequence4.h"

#include "activity/checking/ObjectPoolUploadObserver.h"
#include "activity/checking/SequenceSteps.h"
#include "activity/checking/WorkingSetMaintenanceObserver.h"
#include "activity/checking/WorkingSetQueryObservers.h"

#include <array>
#include <memory>

namespace CheckingSequences {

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
    // Sequence 1 from its start, whatever it ended with before.
    switch (PreconditionStep(*this, kSequence, u"1.1", PreconditionRun::kAlways)) {
    case Precondition::kWaiting:
        return;
    case Precondition::kFailed:
        for (const auto& observer : Observers())
            dispatcher->Remove(observer.get());
        Finish(kFinishedFailed);
        return;
    case Precondition::kMet:
        break;
    }
    for (const auto& observer : Observers()) {
        if (observer->Kind() == WorkflowKind::kDtw0004Sub1_1)
            observer->enabled = 1;
    }
}

} // namespace CheckingSequences
