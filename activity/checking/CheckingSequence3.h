// Checking sequence 3: reports its one step, starts checking sequence 1 afresh and ends at once;
// sequence 1 then runs on the connected bus as if started itself.
#pragma once

#include "activity/checking/SubWorkflow.h"

namespace CheckingSequences {

class CDTW0003_SUB1_0 final : public CSubWorkflow {
public:
    static constexpr std::int32_t kSequence = 3;

    CDTW0003_SUB1_0();

    void Reset() override;
    bool Accepts(const J1939Message& message) override;
    void Run() override { (this->*currentStep)(); }
    WorkflowKind Kind() const override { return WorkflowKind::kDtw0003Sub1_0; }

    void Step1_1();

    void (CDTW0003_SUB1_0::*currentStep)() = &CDTW0003_SUB1_0::Step1_1;
};

} // namespace CheckingSequences
