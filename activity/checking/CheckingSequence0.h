// Checking sequence 0: a demonstration that touches no bus. It walks the client through every kind of
// record a sequence sends (information, two acknowledges, a timed wait, a sample table, a closing
// question) and starts over while the operator answers yes.
#pragma once

#include "activity/checking/SubWorkflow.h"

namespace CheckingSequences {

// The demonstration stores nothing.
class CDTW0000_SUB1_0 final : public CSequenceWorkflow<CDTW0000_SUB1_0, WorkflowKind::kDtw0000Sub1_0> {
public:
    static constexpr std::int32_t kSequence = 0;
    static constexpr std::uint32_t kWaitMs = 3000;
    static constexpr std::int32_t kSampleTable = 9996;

    void Step1_1();
    void Step1_2();
    void Step1_3();
    void Step1_4();
    void Step1_5();
    void Step1_6();
};

} // namespace CheckingSequences
