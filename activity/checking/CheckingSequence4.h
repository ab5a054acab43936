// Checking sequence 4: the connection of every working set to its virtual terminal. It runs checking
// sequence 1 first. Whenever a working set addresses its maintenance message to another terminal than
// before, it starts six watches for that working set, switched off: the maintenance watch and its five
// siblings (WorkingSetMaintenanceObserver.h, WorkingSetQueryObservers.h, ObjectPoolUploadObserver.h).
// Once sequence 1 has succeeded it switches on every maintenance watch, which switches on its siblings.
// It never ends by itself after that; the engine's abort stops it. A failed sequence 1 ends it and
// takes its watches off the active list.
#pragma once

#include "activity/checking/SubWorkflow.h"

namespace CheckingSequences {

class CDTW0004_SUB1_0 final : public CSequenceWorkflow<CDTW0004_SUB1_0, WorkflowKind::kDtw0004Sub1_0> {
public:
    static constexpr std::int32_t kSequence = 4;

    void OnWorkingSetVirtualTerminalChanged(ArchivedControlFunction* workingSet) override;

    void Step1_1();
};

} // namespace CheckingSequences
