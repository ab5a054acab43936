// Checking sequence 3: reports its one step, starts checking sequence 1 afresh and ends at once;
// sequence 1 then runs on the connected bus as if started itself.
#pragma once

#include "activity/checking/SubWorkflow.h"

namespace CheckingSequences {

class CDTW0003_SUB1_0 final : public CSequenceWorkflow<CDTW0003_SUB1_0, WorkflowKind::kDtw0003Sub1_0> {
public:
    static constexpr std::int32_t kSequence = 3;

    void Step1_1();
};

} // namespace CheckingSequences
