// The engine on the virtual-time bench with step machines of the tests' own: what reaches them from the
// simulated bus and in which order, what they send, how the operator holds them, and how exact the
// manual clock makes their waits.
#include "activity/checking/bench/CheckingBench.h"
#include "activity/checking/bench/RecordLines.h"
#include "activity/checking/tests/EngineTestSupport.h"
#include "platform/Environment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

using namespace CheckingSequences;
using CheckingBench::Bench;
using CheckingBench::BenchOptions;
using EngineTest::ScriptedWorkflow;

namespace {

constexpr std::uint32_t kDm1Key = 0xCAFE00;
constexpr std::uint32_t kAddressClaimedKey = 0x00EE00;

// A terminal (function 29) that claims 0x26 once the engine is on the bus, and an ECU that sends a DM1
// every 100 ms.
const char* const kScenario = R"({ "bitRate": 250000, "controlFunctions": [
  { "label": "vt", "name": "0xA0001D0000A01003", "preferredAddress": 38, "startDelayMs": 2000 },
  { "label": "ecu", "name": "0xA000820000A01001", "preferredAddress": 128,
    "periodic": [ { "pgn": "0xFECA", "periodMs": 100, "data": "00 FF 5B 00 03 01 FF FF" } ] } ] })";

// The sequences the bench's engine gets: all scripted, kept for the test to reach.
struct Sequences {
    std::array<ScriptedWorkflow*, 5> at{};
    WorkflowFactory Factory()
    {
        return [this](std::size_t n) {
            auto w = std::make_unique<ScriptedWorkflow>();
            at[n] = w.get();
            return w;
        };
    }
};

// Starts an observer of each terminal the archive announces; the observer keeps what it is offered.
class TerminalWatch final : public CSubWorkflow {
public:
    TerminalWatch() : CSubWorkflow(kSourceJ1939) {}
    bool Accepts(const J1939Message&) override { return false; }
    void Run() override {}
    void OnVirtualTerminalFound(ArchivedControlFunction* terminal) override
    {
        auto observer = std::make_unique<ScriptedWorkflow>();
        observer->step = [terminal](ScriptedWorkflow&) { (void)terminal; };
        observers.push_back(static_cast<ScriptedWorkflow*>(AdoptObserver(std::move(observer))));
        dispatcher->Add(observers.back());
    }
    std::vector<ScriptedWorkflow*> observers;
};

BenchOptions Options(WorkflowFactory workflows, std::FILE* candump = nullptr)
{
    BenchOptions o;
    o.scenario = Jov::Sim::ParseScenario(kScenario);
    o.workflows = std::move(workflows);
    o.candumpLog = candump;
    return o;
}

TEST(CheckingBench, AnObserverStartedByAnArchiveEventReceivesTheMessageThatStartedIt)
{
    Bench bench(Options([](std::size_t n) -> std::unique_ptr<CSubWorkflow> {
        if (n == 1)
            return std::make_unique<TerminalWatch>();
        return nullptr;
    }));
    auto& watch = static_cast<TerminalWatch&>(*bench.Engine().WorkflowHandler().GetWorkflow(1));
    ASSERT_EQ(bench.Engine().SubmitStart(1, 0), 0);
    ASSERT_TRUE(bench.RunUntil([&] { return !watch.observers.empty(); }, 5000)) << bench.LinesFrom(0);
    ASSERT_EQ(watch.observers.size(), 1u);
    const ScriptedWorkflow& observer = *watch.observers[0];
    ASSERT_FALSE(observer.offered.empty());
    EXPECT_EQ(observer.offered.front(), kAddressClaimedKey);
    EXPECT_EQ(observer.StoredMessageCount(kAddressClaimedKey), 1u);
    EXPECT_EQ(observer.ViewMessages(kAddressClaimedKey).front().Source(), 0x26);
}

TEST(CheckingBench, J1939MessagesAndRawFramesReachTheirOwnSelectors)
{
    Sequences sequences;
    Bench bench(Options(sequences.Factory()));
    ScriptedWorkflow raw(kSourceRawCan);
    sequences.at[3]->step = [&raw](ScriptedWorkflow& w) {
        if (w.runs == 1)
            w.dispatcher->Add(&raw);
    };
    ASSERT_EQ(bench.Engine().SubmitStart(3, 0), 0);
    bench.RunFor(1000);
    const ScriptedWorkflow& j1939 = *sequences.at[3];

    // Both see the DM1s; only the J1939 side updated the archive with them.
    EXPECT_GE(j1939.StoredMessageCount(kDm1Key), 5u);
    EXPECT_GE(raw.StoredMessageCount(kDm1Key), 5u);
    const ArchivedControlFunction* ecu = bench.Engine().Archive().FindByAddress(128);
    ASSERT_NE(ecu, nullptr);
    ASSERT_EQ(ecu->activeTroubleCodes.size(), 1u);
    EXPECT_EQ(ecu->activeTroubleCodes[0].spn, 91u);

    // The pair hands on no echo of the engine's own claim.
    const auto j1939Claims = j1939.PeekMessages(kAddressClaimedKey);
    EXPECT_FALSE(std::any_of(j1939Claims.begin(), j1939Claims.end(), [](const J1939Message& m) { return m.Source() == 249; }));
    ASSERT_EQ(bench.Engine().SubmitAbort(), 0);
    bench.RunFor(2);
}

// The candump log of the bus, read by python-can: the step machine's message left from the claimed
// address.
TEST(CheckingBench, ASentMessageGoesOutFromTheClaimedAddress)
{
    const auto logPath = Jov::Platform::StateRoot() / "bus.log";
    std::FILE* log = std::fopen(logPath.c_str(), "w");
    ASSERT_NE(log, nullptr);
    {
        Sequences sequences;
        Bench bench(Options(sequences.Factory(), log));
        sequences.at[2]->step = [](ScriptedWorkflow& w) {
            J1939Message m;
            m.SetHeader((6u << 24) | 0x10FF00);  // PGN 0xFF10, source left to the channel
            m.SetDestination(0xFF);
            m.SetData(std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8});
            w.PushStatusCode(w.messageDispatcher->Send(m));
            w.Finish(kFinishedRegular);
        };
        ASSERT_EQ(bench.Engine().SubmitStart(2, 3), 0);
        bench.RunFor(10);
        EXPECT_EQ(bench.LinesFrom(0), "C17 C1003 C1004 C1005 C19 C20 C1007 C1008 C0 C256 C257");
        EXPECT_EQ(bench.Devices().OpenedNames(), (std::vector<std::string>{"PRELTONA3", "PRELTONA3"}));
    }
    std::fclose(log);

    const std::string script =
        "import can, sys\n"
        "for m in can.CanutilsLogReader(sys.argv[1]):\n"
        "    print('%08X %s' % (m.arbitration_id, m.data.hex()))\n";
    const auto scriptPath = Jov::Platform::StateRoot() / "read_log.py";
    std::ofstream(scriptPath) << script;
    const std::string command = "/usr/bin/python3 " + scriptPath.string() + " " + logPath.string();
    std::FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char line[256];
    while (std::fgets(line, sizeof line, pipe) != nullptr)
        out += line;
    ASSERT_EQ(::pclose(pipe), 0) << out;
    EXPECT_NE(out.find("18EEFFF9 "), std::string::npos) << "the claim from 249\n" << out;
    EXPECT_NE(out.find("18FF10F9 0102030405060708"), std::string::npos) << out;
}

TEST(CheckingBench, AnOperatorMessageHoldsTheStepsUntilItsReply)
{
    Sequences sequences;
    Bench bench(Options(sequences.Factory()));
    sequences.at[0]->step = [](ScriptedWorkflow& w) {
        if (w.runs == 1) {
            w.PushStepStatus(0, u"1.2", StepState::kOperator, kNoTimeout);
            w.PushOperatorMessage(CStatusUOMessage::kAcknowledge, 9998);
        }
        if (w.TakeAcknowledge()) {
            w.PushStepStatus(0, u"1.2", StepState::kDone, 0);
            w.Finish(kFinishedRegular);
        }
    };
    ASSERT_EQ(bench.Engine().SubmitStart(0, 0), 0);
    bench.RunFor(1);
    EXPECT_EQ(bench.LinesFrom(0), "C1007 C1008 S0 1.2 2 -1 U1 9998");
    bench.RunFor(60000);
    EXPECT_EQ(bench.Lines().size(), 4u) << "a minute of waiting posts nothing";
    EXPECT_EQ(sequences.at[0]->runs, 1);
    ASSERT_EQ(bench.Engine().SubmitAcknowledge(), 0);
    bench.RunFor(1);
    EXPECT_EQ(bench.LinesFrom(4), "C1010 C1013 S0 1.2 0 0");
    EXPECT_TRUE(bench.J1939Port().DeviceName().empty()) << "sequence 0 runs without the bus";
}

// A wait of 3000 ms ends on the 3001st millisecond after its mark, not a turn earlier or later.
TEST(CheckingBench, WaitsEndOnTheExactMillisecond)
{
    Sequences sequences;
    Bench bench(Options(sequences.Factory()));
    std::uint32_t marked = 0;
    std::uint32_t ended = 0;
    sequences.at[0]->step = [&](ScriptedWorkflow& w) {
        if (w.runs == 1) {
            w.MarkTime();
            marked = w.stepTimeMark;
        } else if (ended == 0 && w.TimePassed(3000)) {
            ended = Jov::Platform::Clock().TickMs();
        }
    };
    ASSERT_EQ(bench.Engine().SubmitStart(0, 0), 0);
    ASSERT_TRUE(bench.RunUntil([&] { return ended != 0; }, 4000));
    EXPECT_EQ(ended - marked, 3001u);
}

} // namespace

namespace {

// Commands nobody took, with their blocks, go with the engine (AddressSanitizer checks for leaks).
TEST(CheckingBench, QueuedCommandsGoWithTheBench)
{
    Sequences sequences;
    Bench bench(Options(sequences.Factory()));
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(bench.Engine().SubmitStart(2, 3, "PRELTONA3"), 0);
    ASSERT_EQ(bench.Engine().SubmitAnswer(1), 0);
}

} // namespace

namespace {

// Texts print as UTF-8, a lone surrogate as U+FFFD.
TEST(RecordLines, TextsAreUtf8)
{
    CStatusDataTable table(200);
    table.SetText(0, 0, u"Max. time [\u00B5s]");
    table.SetText(0, 1, u"\U0001F69C");
    table.SetText(0, 2, std::u16string(1, char16_t{0xD800}));
    EXPECT_EQ(CheckingBench::RecordLine(table.Serialize()), "T200 | 'Max. time [\xC2\xB5s]' '\xF0\x9F\x9A\x9C' '\xEF\xBF\xBD'");
}

} // namespace
