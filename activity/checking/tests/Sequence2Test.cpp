// Checking sequence 2 on the virtual-time bench: the heartbeat observers of terminals and working-set
// masters, the precondition of sequence 1, and the observers' lifetime across an abort and a restart.
#include "activity/checking/CheckingSequence2.h"
#include "activity/checking/bench/CheckingBench.h"
#include "activity/checking/tests/SequenceRun.h"
#include "activity/checking/bench/SequenceTableWidths.h"

#include <gtest/gtest.h>

using namespace CheckingSequences;
using CheckingBench::Bench;
using CheckingBench::BenchOptions;
using CheckingTest::RunSequence;
using CheckingTest::SequenceRun;

namespace {

// A terminal at 38 whose status comes every second; it falls silent at `silentAtMs` when given.
std::string TerminalNetwork(const std::string& terminalExtra = "", const std::string& more = "")
{
    return R"({ "bitRate": 250000, "controlFunctions": [
      { "label": "vt", "name": "0xA0001D007DE000EE", "preferredAddress": 38, "role": "virtualTerminal")" +
           terminalExtra + " }" + more + " ] }";
}

std::unique_ptr<Bench> MakeBench(const std::string& scenario)
{
    CheckingBench::TeachSequenceTableWidths();
    BenchOptions o;
    o.scenario = Jov::Sim::ParseScenario(scenario);
    auto bench = std::make_unique<Bench>(std::move(o));
    bench->RunFor(500);
    return bench;
}

// Sequence 1 succeeded in an earlier run and was not reset since: sequence 2 goes straight to its watch.
void SequenceOneSucceededBefore(Bench& bench)
{
    bench.Engine().WorkflowHandler().GetWorkflow(1)->finished = kFinishedRegular;
}

std::size_t Count(const SequenceRun& run, const std::string& start)
{
    std::size_t n = 0;
    for (const auto& l : run.lines)
        n += l.line.rfind(start, 0) == 0 ? 1 : 0;
    return n;
}

CDTW0002_SUB1_0& Main(Bench& bench)
{
    return static_cast<CDTW0002_SUB1_0&>(*bench.Engine().WorkflowHandler().GetWorkflow(2));
}

// Statuses once a second: the first gives interval 0, the second the table with 1,000,000 µs, later equal
// intervals none; the same when the microsecond stamp wraps in between.
TEST(CheckingSequence2, StatusesEverySecondGiveOneTableOfTheirInterval)
{
    for (const std::uint32_t stampStart : {0u, 0xFFFFFFFFu - 3000000u}) {
        SCOPED_TRACE(stampStart);
        auto bench = MakeBench(TerminalNetwork());
        bench->Network().Bus().SetTimestampStart(stampStart);
        SequenceOneSucceededBefore(*bench);
        const auto run = RunSequence(*bench, 2, {}, "", 8000);
        const std::string all = run.All();
        EXPECT_EQ(run.MissingInOrder({"C1008", "S2 1.1 0 0", "S2 1.2 3 1000", "S2 1.2 0 0", "S2 1.2 3 1000",
                                      "S2 1.2 0 0", "S2 1.7 0 0", "T200 | 'VT Address' 'Max. time [", "S2 1.2 3 1000"}),
                  "")
            << all;
        EXPECT_EQ(Count(run, "T200 "), 1u) << all;
        EXPECT_NE(all.find("| v38 v1000000\n"), std::string::npos) << all;
        EXPECT_EQ(Count(run, "S2 1.3 "), 0u) << all;
        ASSERT_EQ(Main(*bench).Observers().size(), 1u);
        bench->Engine().SubmitAbort();
        bench->RunFor(3);
    }
}

TEST(CheckingSequence2, ASilentTerminalIsReportedOnceAndNotWatchedAgain)
{
    auto bench = MakeBench(TerminalNetwork(R"(, "events": [ { "atMs": 4000, "action": "silent" },
                                                           { "atMs": 7000, "action": "resume" } ])"));
    SequenceOneSucceededBefore(*bench);
    const auto run = RunSequence(*bench, 2, {}, "", 10000);
    const std::string all = run.All();
    EXPECT_EQ(run.MissingInOrder({"S2 1.2 3 1000", "S2 1.3 0 0", "T13 | 'VT Address' | v38", "S2 1.4 0 0"}), "") << all;
    EXPECT_EQ(Count(run, "S2 1.3 0 0"), 1u) << all;
    std::size_t lastWatch = 0;
    const std::size_t silent = run.Find("S2 1.3 0 0");
    for (std::size_t i = 0; i < silent; ++i)
        if (run.lines[i].line == "S2 1.2 3 1000")
            lastWatch = i;
    // Silence counts after 1200 ms, and "1.3" runs on the turn after.
    EXPECT_EQ(run.lines[silent].atMs - run.lines[lastWatch].atMs, 1202u) << all;
    ASSERT_EQ(Main(*bench).Observers().size(), 1u) << "not started again after its end";
    EXPECT_EQ(Main(*bench).Observers()[0]->finished, kFinishedFailed);
    bench->Engine().SubmitAbort();
    bench->RunFor(3);
}

TEST(CheckingSequence2, AFailedSequenceOneEndsItWithoutObservers)
{
    auto bench = MakeBench(R"({ "bitRate": 250000, "controlFunctions": [] })");
    const auto run = RunSequence(*bench, 2, {0, 0}, "", 200000);
    EXPECT_TRUE(run.ended) << run.All();
    EXPECT_EQ(run.MissingInOrder({"S2 1.1 0 0", "S1 1.1 2 -1", "S1 1.15 0 0"}), "") << run.All();
    EXPECT_EQ(Main(*bench).finished, kFinishedFailed);
    EXPECT_TRUE(Main(*bench).Observers().empty());
}

// A terminal that also announces itself as a working-set master and sends maintenance messages.
TEST(CheckingSequence2, AControlFunctionWithBothFlagsGetsBothObservers)
{
    auto bench = MakeBench(TerminalNetwork(R"(, "periodic": [
        { "pgn": "0xFE0D", "periodMs": 2000, "data": "01 FF FF FF FF FF FF FF" },
        { "pgn": "0xE700", "destination": 38, "periodMs": 1000, "data": "FF 00 FF FF FF FF FF FF" } ])"));
    SequenceOneSucceededBefore(*bench);
    const auto run = RunSequence(*bench, 2, {}, "", 5000);
    const auto& observers = Main(*bench).Observers();
    ASSERT_EQ(observers.size(), 2u) << run.All();
    EXPECT_EQ(observers[0]->Kind(), WorkflowKind::kDtw0002Sub1_1);
    EXPECT_EQ(observers[1]->Kind(), WorkflowKind::kDtw0002Sub1_2);
    EXPECT_EQ(static_cast<const CObserverSubWorkflow&>(*observers[0]).observed,
              static_cast<const CObserverSubWorkflow&>(*observers[1]).observed);
    EXPECT_NE(run.All().find("S2 1.5 3 1000"), std::string::npos) << run.All();
    bench->Engine().SubmitAbort();
    bench->RunFor(3);
}

// AddressSanitizer watches: the abort resets the main machine before its observers, the restart frees
// them.
TEST(CheckingSequence2, AbortAndRestartKeepTheObserversAliveUntilNothingRunsThem)
{
    auto bench = MakeBench(TerminalNetwork());
    SequenceOneSucceededBefore(*bench);
    RunSequence(*bench, 2, {}, "", 3000);
    ASSERT_EQ(Main(*bench).Observers().size(), 1u);
    ASSERT_EQ(bench->Engine().SubmitAbort(), 0);
    bench->RunFor(5);
    EXPECT_EQ(Main(*bench).RetiredObserverCount(), 1u) << "kept: the abort reset it after the main machine";
    SequenceOneSucceededBefore(*bench);
    const auto again = RunSequence(*bench, 2, {}, "", 3000);
    EXPECT_EQ(Main(*bench).RetiredObserverCount(), 0u);
    EXPECT_EQ(Main(*bench).Observers().size(), 1u) << again.All();
    ASSERT_EQ(bench->Engine().SubmitAbort(), 0);
    bench->RunFor(5);
}

} // namespace
