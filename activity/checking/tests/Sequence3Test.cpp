// Checking sequence 3 on the virtual-time bench: its one record, then sequence 1 from its start, and the
// engine busy while sequence 1 runs.
#include "activity/checking/CheckingSequence1.h"
#include "activity/checking/bench/CheckingBench.h"
#include "activity/checking/bench/SequenceTableWidths.h"

#include <gtest/gtest.h>

using namespace CheckingSequences;
using CheckingBench::Bench;
using CheckingBench::BenchOptions;

namespace {

TEST(CheckingSequence3, ReportsItsStepThenRunsSequenceOneFromItsStart)
{
    CheckingBench::TeachSequenceTableWidths();
    BenchOptions o;
    o.scenario = Jov::Sim::ParseScenario(R"({ "bitRate": 250000, "controlFunctions": [] })");
    Bench bench(std::move(o));
    // Sequence 1 ended regularly before: sequence 3 runs it again all the same.
    bench.Engine().WorkflowHandler().GetWorkflow(1)->finished = kFinishedRegular;
    ASSERT_EQ(bench.Engine().SubmitStart(3, 0), 0);
    ASSERT_TRUE(bench.RunUntilLine("U1 0", 20)) << bench.LinesFrom(0);
    const std::string lines = bench.LinesFrom(0);
    EXPECT_NE(lines.find("C1008 S3 1.1 0 0 S1 1.1 2 -1 U1 0"), std::string::npos) << lines;

    ASSERT_EQ(bench.Engine().SubmitAcknowledge(), 0);
    ASSERT_TRUE(bench.RunUntilLine("S1 1.3 1 30000", 10)) << bench.LinesFrom(0);
    EXPECT_FALSE(bench.Engine().WorkflowDispatcher().Contains(bench.Engine().WorkflowHandler().GetWorkflow(3)));
    const std::size_t from = bench.Lines().size();
    ASSERT_EQ(bench.Engine().SubmitStart(0, 0), 0);
    bench.RunFor(2);
    EXPECT_EQ(bench.LinesFrom(from), "C1017") << "sequence 1 still runs";
    ASSERT_EQ(bench.Engine().SubmitAbort(), 0);
    bench.RunFor(5);
}

} // namespace
