// Checking sequence 4 on the virtual-time bench with the checking scenario: sequence 1 runs first, then
// the watches of its two working sets follow the whole conversation with the terminal. The implement at
// 128 uploads its pool by ETP, the loader at 138 loads a stored version; both ask for the language
// command and send the font and hardware queries.
#include "activity/checking/CheckingSequence4.h"
#include "activity/checking/bench/CheckingBench.h"
#include "activity/checking/tests/SequenceRun.h"
#include "activity/checking/bench/SequenceTableWidths.h"

#include "BusLogCapture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>

using namespace CheckingSequences;
using CheckingBench::Bench;
using CheckingBench::BenchOptions;

namespace {

constexpr std::uint8_t kImplement = 128;
constexpr std::uint8_t kLoader = 138;

struct Outcome {
    bool sequenceOneSucceeded = false;
    bool switchedOnEarly = false;  // a watch ran before sequence 1 had succeeded
    std::size_t watches = 0;
    std::map<std::uint8_t, std::map<WorkflowKind, std::uint32_t>> finished;  // per working set and watch
    std::string lines;
};

// Starts sequence 4, acknowledges and answers yes to everything, and watches for 20 s after sequence 1.
// Every frame on the bus goes to `candump` when given.
Outcome RunSequence4(Jov::Sim::Scenario scenario, std::FILE* candump = nullptr)
{
    CheckingBench::TeachSequenceTableWidths();
    BenchOptions o;
    o.scenario = std::move(scenario);
    o.candumpLog = candump;
    Bench bench(std::move(o));
    auto& main = static_cast<CDTW0004_SUB1_0&>(*bench.Engine().WorkflowHandler().GetWorkflow(4));
    CSubWorkflow& sequence1 = *bench.Engine().WorkflowHandler().GetWorkflow(1);
    Outcome out;
    bench.Engine().SubmitStart(4, 0);
    std::size_t next = 0;
    auto reply = [&] {
        for (; next < bench.Lines().size(); ++next) {
            const std::string& line = bench.Lines()[next];
            if (line.rfind("U1 ", 0) == 0)
                bench.Engine().SubmitAcknowledge();
            else if (line.rfind("U2 ", 0) == 0)
                bench.Engine().SubmitAnswer(1);
        }
    };
    bench.RunUntil(
        [&] {
            reply();
            if (sequence1.finished != 0)
                return true;
            for (const auto& watch : main.Observers())
                out.switchedOnEarly = out.switchedOnEarly || watch->enabled != 0;
            return false;
        },
        300000);
    out.sequenceOneSucceeded = sequence1.finished == kFinishedRegular;
    out.watches = main.Observers().size();
    bench.RunUntil([&] { reply(); return false; }, 20000);
    for (const auto& watch : main.Observers())
        out.finished[static_cast<const CObserverSubWorkflow&>(*watch).observed->address][watch->Kind()] = watch->finished;
    out.lines = bench.LinesFrom(0);
    EXPECT_EQ(main.finished, 0u) << "runs until aborted";
    EXPECT_EQ(bench.Engine().SubmitAbort(), 0);
    bench.RunFor(5);
    EXPECT_FALSE(bench.Engine().WorkflowDispatcher().HasActiveWorkflows());
    return out;
}

Jov::Sim::ControlFunctionSpec& Spec(Jov::Sim::Scenario& scenario, const std::string& label)
{
    for (auto& cf : scenario.controlFunctions)
        if (cf.label == label)
            return cf;
    throw std::runtime_error("no " + label);
}

// The terminal's rule for a request (`pgn`) or for an ECU-to-VT message starting with `function`.
Jov::Sim::ReplyRule& TerminalRule(Jov::Sim::Scenario& scenario, std::uint32_t pgn, std::optional<std::uint8_t> function)
{
    for (auto& rule : Spec(scenario, "vt").replies)
        if (rule.pgn == pgn && (!function || rule.leadingBytes == std::vector<std::uint8_t>{*function}))
            return rule;
    throw std::runtime_error("no rule");
}

TEST(CheckingSequence4, BothWorkingSetsPassEveryWatchOnceSequenceOneSucceeded)
{
    const Outcome out = RunSequence4(Jov::Sim::LoadScenarioFile(CHECKING_SCENARIO_FILE));
    const std::string& all = out.lines;
    ASSERT_TRUE(out.sequenceOneSucceeded) << all;
    EXPECT_FALSE(out.switchedOnEarly);
    EXPECT_EQ(out.watches, 12u) << "six per working set";
    auto finished = out.finished;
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
}

// Each deliberate misbehaviour of the simulated terminal or working set fails the watch it should.
TEST(CheckingSequence4, EachMisbehaviourFailsItsWatch)
{
    using Jov::Sim::ReplyAction;
    using Jov::Sim::Scenario;
    struct Case {
        const char* what;
        std::function<void(Scenario&)> misbehave;
        std::uint8_t workingSet;
        WorkflowKind watch;
        std::uint32_t finished;
        const char* lines;  // in the records, one after the other
    };
    const Case cases[] = {
        // A refusal followed by accepted messages in the same batch counts as accepted: the terminal
        // refuses them all here, so the watch lists its refusals and waits again, never passing.
        {"the terminal refuses every maintenance message",
         [](Scenario& s) { Spec(s, "vt").terminal.nackMaintenance = 1000000; }, kImplement, WorkflowKind::kDtw0004Sub1_1,
         0,
         "S4 1.5 0 0 T404 | 'VT Address' 'Destination' 'Timestamp' p59393 p59394 p59395 p59396 | v38 v128 "},
        {"no language command", [](Scenario& s) { TerminalRule(s, 0xFE0F, std::nullopt).action = ReplyAction::Silent; },
         kImplement, WorkflowKind::kDtw0004Sub1_2, kFinishedFailed, "S4 1.32 0 0 T405 | 'VT Address' | v128"},
        {"the hardware query unanswered", [](Scenario& s) { TerminalRule(s, 0xE700, 0xC7).action = ReplyAction::Silent; },
         kLoader, WorkflowKind::kDtw0004Sub1_3, kFinishedFailed, "S4 1.33 0 0 T407 | 'VT Address' | v138"},
        {"not enough memory", [](Scenario& s) { Spec(s, "vt").terminal.memoryBytes = 1000; }, kLoader,
         WorkflowKind::kDtw0004Sub1_4, kFinishedFailed, "S4 1.26 0 0 T400 | 'VT Address' | v138"},
        {"an unknown version label", [](Scenario& s) { Spec(s, "loader").workingSet.loadVersion = "MIST999"; }, kLoader,
         WorkflowKind::kDtw0004Sub1_5, kFinishedFailed, "S4 1.15 0 0 T401 | 'WSMaster Address' 'VT Address' | v138 v38"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scenario scenario = Jov::Sim::LoadScenarioFile(CHECKING_SCENARIO_FILE);
        c.misbehave(scenario);
        Outcome out = RunSequence4(std::move(scenario));
        ASSERT_TRUE(out.sequenceOneSucceeded) << out.lines;
        EXPECT_EQ(out.finished[c.workingSet][c.watch], c.finished) << out.lines;
        EXPECT_NE(out.lines.find(c.lines), std::string::npos) << c.lines << "\n" << out.lines;
    }
}

// The implement talks to others while its pool goes up: a service tool at 0xA5 asks it for its ECU
// identification every 40 ms (answered by TP to 0xA5), and it broadcasts a DM1 with two trouble codes
// every 100 ms (by BAM). Its upload passes by TP and by ETP alike.
TEST(CheckingSequence4, TheUploadPassesBesideTheWorkingSetsOtherSessions)
{
    for (const std::uint32_t poolSize : {1623u, 6000u}) {
        SCOPED_TRACE(poolSize);
        Jov::Sim::Scenario scenario = Jov::Sim::LoadScenarioFile(CHECKING_SCENARIO_FILE);
        Jov::Sim::ControlFunctionSpec& implement = Spec(scenario, "implement");
        implement.workingSet.objectPoolSize = poolSize;
        implement.periodic.at(0).periodMs = 100;
        implement.periodic.at(0).message.data = {0x40, 0xFF, 0x6E, 0x00, 0x04, 0x01, 0x9D, 0x00, 0x03, 0x01};
        Jov::Sim::ControlFunctionSpec tool;
        tool.label = "tool";
        tool.name = 0xA000830000A01002ull;
        tool.preferredAddress = 0xA5;
        tool.startDelayMs = 1500;
        Jov::Sim::PeriodicMessage request;
        request.periodMs = 40;
        request.message.pgn = 0xEA00;
        request.message.destination = kImplement;
        request.message.data = {0xC5, 0xFD, 0x00};
        tool.periodic.push_back(request);
        scenario.controlFunctions.push_back(tool);

        CheckingTest::BusLogCapture log;
        ASSERT_NE(log.File(), nullptr);
        Outcome out = RunSequence4(std::move(scenario), log.File());
        const std::string bus = log.Text();

        ASSERT_TRUE(out.sequenceOneSucceeded) << out.lines;
        EXPECT_EQ(out.finished[kImplement][WorkflowKind::kDtw0004Sub1_6], kFinishedRegular) << out.lines;
        EXPECT_NE(out.lines.find("S4 1.39 0 0 T410 | 'WSMaster Address' 'VT Address' | v128 v38"), std::string::npos) << out.lines;
        EXPECT_EQ(out.lines.find("S4 1.19 "), std::string::npos) << out.lines;
        // The other sessions ran while the upload did.
        const bool tp = poolSize < 1785;
        const std::string during = CheckingTest::LogBetween(bus, tp ? "CEC2680#10" : "CC82680#14", tp ? "CEC8026#13" : "CC88026#17");
        ASSERT_FALSE(during.empty());
        EXPECT_NE(during.find("CECA580#10"), std::string::npos) << "no TP session to 0xA5 during the upload";
        EXPECT_NE(during.find("CECFF80#20"), std::string::npos) << "no BAM during the upload";
    }
}

} // namespace
