// Checking sequence 0 on the virtual-time bench: the demonstration's records, its hold for the
// operator, its exact 3000 ms wait and its repeat on "yes".
#include "activity/checking/CheckingSequence0.h"
#include "activity/checking/bench/CheckingBench.h"
#include "activity/checking/bench/SequenceTableWidths.h"

#include <gtest/gtest.h>

using namespace CheckingSequences;
using CheckingBench::Bench;
using CheckingBench::BenchOptions;

namespace {

// Runs checking sequence 0 on the virtual-time bench against a network with no control functions
// and checks its record lines and their timing. It covers the hold until the operator acknowledges
// and the wait that ends on the first millisecond past 3000 ms. It also covers the closing
// question, where answer 1 starts a new pass and answer 0 ends the sequence. A last case checks
// that the sequence stores no bus message.
constexpr const char* kQuietNetwork = R"({ "bitRate": 250000, "controlFunctions": [] })";
constexpr const char* kSampleTable =
    "T9996 | 'Source' 'Timestamp' p1862 p1863 p1866 p5244 p5203 p1865 p1864 | v246 v0 r1862:fffa r1863:fffffffa "
    "r1866:fa r5244:00 r5203:01 r1865:01 r1864:01";

BenchOptions Quiet()
{
    CheckingBench::TeachSequenceTableWidths();
    BenchOptions o;
    o.scenario = Jov::Sim::ParseScenario(kQuietNetwork);
    return o;
}

// Acknowledges both messages of a pass that started at record `pass`, up to the closing question.
void RunToTheQuestion(Bench& bench, std::size_t pass = 0)
{
    ASSERT_TRUE(bench.RunUntilLine("U1 9998", 10, pass));
    ASSERT_EQ(bench.Engine().SubmitAcknowledge(), 0);
    ASSERT_TRUE(bench.RunUntilLine("U1 9997", 4000, pass));
    const std::size_t from = bench.Lines().size();
    ASSERT_EQ(bench.Engine().SubmitAcknowledge(), 0);
    ASSERT_TRUE(bench.RunUntilLine("U2 9995", 10, from));
}

TEST(CheckingSequence0, HoldsForTheAcknowledgeThenWaitsExactly3000ms)
{
    Bench bench(Quiet());
    ASSERT_EQ(bench.Engine().SubmitStart(0, 0), 0);
    bench.RunFor(2);
    EXPECT_EQ(bench.LinesFrom(0), "C1007 C1008 S0 1.1 0 0 U0 9999 S0 1.2 2 -1 U1 9998");
    bench.RunFor(30000);
    // The six lines of the first 2 ms are still all there is after 30 s more: the hold does not
    // time out.
    EXPECT_EQ(bench.Lines().size(), 6u) << "nothing while the operator has not acknowledged";

    ASSERT_EQ(bench.Engine().SubmitAcknowledge(), 0);
    ASSERT_TRUE(bench.RunUntilLine("S0 1.3 1 3000", 5));
    const std::uint32_t entered = bench.NowMs();
    const std::size_t waiting = bench.Lines().size();
    bench.RunFor(3000);
    EXPECT_EQ(bench.Lines().size(), waiting) << "not done after 3000 ms: " << bench.LinesFrom(waiting);
    bench.Step();
    // RunFor(3000) leaves the step still waiting and one more 1 ms step ends it, so the wait
    // finishes 3001 ms after S0 1.3 1 3000.
    EXPECT_EQ(bench.NowMs() - entered, 3001u);
    EXPECT_EQ(bench.LinesFrom(waiting), "S0 1.3 0 0");
    EXPECT_TRUE(bench.J1939Port().DeviceName().empty()) << "the demonstration runs without the bus";
}

TEST(CheckingSequence0, AnswerOneStartsOverWithoutTheDoneRecordAndZeroEnds)
{
    Bench bench(Quiet());
    ASSERT_EQ(bench.Engine().SubmitStart(0, 0), 0);
    RunToTheQuestion(bench);
    const std::string firstPass = bench.LinesFrom(0);
    EXPECT_NE(firstPass.find("S0 1.4 0 0 S0 1.5 0 0 " + std::string(kSampleTable) + " S0 1.6 2 -1 U2 9995"),
              std::string::npos)
        << firstPass;

    std::size_t from = bench.Lines().size();
    ASSERT_EQ(bench.Engine().SubmitAnswer(1), 0);
    bench.RunFor(3);
    // Answer 1 starts over at 1.1 with no S0 1.6 0 0 done record in between.
    EXPECT_EQ(bench.LinesFrom(from), "C1012 C1014 S0 1.1 0 0 U0 9999 S0 1.2 2 -1 U1 9998");

    RunToTheQuestion(bench, from);
    from = bench.Lines().size();
    ASSERT_EQ(bench.Engine().SubmitAnswer(0), 0);
    bench.RunFor(3);
    EXPECT_EQ(bench.LinesFrom(from), "C1012 C1014 S0 1.6 0 0");
    EXPECT_FALSE(bench.Engine().WorkflowDispatcher().HasActiveWorkflows());
    EXPECT_EQ(bench.Engine().WorkflowHandler().GetWorkflow(0)->finished, kFinishedRegular);
}

TEST(CheckingSequence0, StoresNoBusMessage)
{
    CDTW0000_SUB1_0 sequence;
    J1939Message m;
    m.SetHeader((6u << 24) | 0x48FE00);
    // Offer returning false means the sequence keeps no message taken from the bus.
    EXPECT_FALSE(sequence.Offer(m));
}

} // namespace
