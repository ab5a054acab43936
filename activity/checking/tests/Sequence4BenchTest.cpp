// Checking sequence 4 on the virtual-time bench with the checking scenario: sequence 1 runs first, then
// the watches of its two working sets follow the whole conversation with the terminal. The implement at
// 128 uploads its pool by ETP, the loader at 138 loads a stored version; both ask for the language
// command and send the font and hardware queries.
#include "activity/checking/CheckingSequence4.h"
#include "activity/checking/tests/CheckingBench.h"
#include "activity/checking/tests/SequenceRun.h"
#include "activity/checking/tests/SequenceTableWidths.h"

#include <gtest/gtest.h>

#include <map>

using namespace CheckingSequences;
using CheckingBench::Bench;
using CheckingBench::BenchOptions;

namespace {

constexpr std::uint8_t kImplement = 128;
constexpr std::uint8_t kLoader = 138;


TEST(CheckingSequence4, BothWorkingSetsPassEveryWatchOnceSequenceOneSucceeded)
{
    CheckingBench::TeachSequenceTableWidths();
    BenchOptions o;
    o.scenario = Jov::Sim::LoadScenarioFile(CHECKING_SCENARIO_FILE);
    Bench bench(std::move(o));
    auto& main = static_cast<CDTW0004_SUB1_0&>(*bench.Engine().WorkflowHandler().GetWorkflow(4));
    CSubWorkflow& sequence1 = *bench.Engine().WorkflowHandler().GetWorkflow(1);

    // Sequence 1 with its operator replies; the watches stay switched off meanwhile.
    bench.Engine().SubmitStart(4, 0);
    std::size_t next = 0;
    bool switchedOnEarly = false;
    auto reply = [&] {
        for (; next < bench.Lines().size(); ++next) {
            const std::string& line = bench.Lines()[next];
            if (line.rfind("U1 ", 0) == 0)
                bench.Engine().SubmitAcknowledge();
            else if (line.rfind("U2 ", 0) == 0)
                bench.Engine().SubmitAnswer(1);
        }
    };
    ASSERT_TRUE(bench.RunUntil(
        [&] {
            reply();
            if (sequence1.finished != 0)
                return true;
            for (const auto& watch : main.Observers())
                switchedOnEarly = switchedOnEarly || watch->enabled != 0;
            return false;
        },
        300000))
        << bench.LinesFrom(0);
    ASSERT_EQ(sequence1.finished, kFinishedRegular) << bench.LinesFrom(0);
    EXPECT_FALSE(switchedOnEarly);
    ASSERT_EQ(main.Observers().size(), 12u) << "six per working set";

    bench.RunUntil([&] { reply(); return false; }, 20000);
    std::map<std::uint8_t, std::map<WorkflowKind, std::uint32_t>> finished;
    for (const auto& watch : main.Observers())
        finished[static_cast<const CObserverSubWorkflow&>(*watch).observed->address][watch->Kind()] = watch->finished;
    const std::string all = bench.LinesFrom(0);
    for (const std::uint8_t ws : {kImplement, kLoader}) {
        SCOPED_TRACE(static_cast<int>(ws));
        EXPECT_EQ(finished[ws][WorkflowKind::kDtw0004Sub1_1], kFinishedRegular) << all;
        EXPECT_EQ(finished[ws][WorkflowKind::kDtw0004Sub1_2], kFinishedRegular) << all;
        EXPECT_EQ(finished[ws][WorkflowKind::kDtw0004Sub1_3], kFinishedRegular) << all;
        EXPECT_EQ(finished[ws][WorkflowKind::kDtw0004Sub1_4], kFinishedRegular) << all;
    }
    // The loader loads, the implement uploads; each leaves the other check waiting.
    EXPECT_EQ(finished[kLoader][WorkflowKind::kDtw0004Sub1_5], kFinishedRegular) << all;
    EXPECT_EQ(finished[kLoader][WorkflowKind::kDtw0004Sub1_6], 0u) << all;
    EXPECT_EQ(finished[kImplement][WorkflowKind::kDtw0004Sub1_5], 0u) << all;
    EXPECT_EQ(finished[kImplement][WorkflowKind::kDtw0004Sub1_6], kFinishedRegular) << all;

    for (const char* text :
         {"T403 | 'Source' 'VT Address' 'Timestamp' p58894 p58895 | v128 v38 ", "r58894:01 r58895:04 | v128 v38 ",
          "T403 | 'Source' 'VT Address' 'Timestamp' p58894 p58895 | v138 v38 ", "r2410:656e r2411:01",
          "T408 | 'Source' 'Timestamp' p58896 p58897 p58898 | v38 ", "r58896:ff r58897:7f r58898:8f",
          "T409 | 'Source' 'Timestamp' p58899 p58900 p58901 p58902 p58903 | v38 ",
          "r58899:ff r58900:02 r58901:03 r58902:e001 r58903:e001",
          "S4 1.16 0 0 T410 | 'WSMaster Address' 'VT Address' | v138 v38",
          "S4 1.39 0 0 T410 | 'WSMaster Address' 'VT Address' | v128 v38"})
        EXPECT_NE(all.find(text), std::string::npos) << text << "\n" << all;
    for (const char* failure : {"S4 1.5 ", "S4 1.32 ", "S4 1.33 ", "S4 1.26 ", "S4 1.15 ", "S4 1.38 "})
        EXPECT_EQ(all.find(failure), std::string::npos) << failure << "\n" << all;

    EXPECT_EQ(main.finished, 0u) << "runs until aborted";
    ASSERT_EQ(bench.Engine().SubmitAbort(), 0);
    bench.RunFor(5);
    EXPECT_FALSE(bench.Engine().WorkflowDispatcher().HasActiveWorkflows());
}

} // namespace
