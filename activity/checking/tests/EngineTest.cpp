// The engine's turn with its parts replaced: channel ports that answer as a case wants and step machines
// that do what a case gives them. Commands go in through the producer, records come out of the
// connection's status queue, as a client sees them.
#include "activity/checking/CheckingSequenceProt.h"
#include "activity/checking/tests/EngineTestSupport.h"
#include "activity/checking/bench/RecordLines.h"
#include "activity/frame/Settings.h"
#include "platform/Environment.h"
#include "platform/Text.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <fstream>
#include <thread>

using namespace CheckingSequences;
using namespace EngineTest;

namespace {

// The only return codes these tests check: a record was delivered, or nothing was queued.
constexpr std::int32_t kRecordDelivered = 0;
constexpr std::int32_t kNothingQueued = 10;

// Drains the status queue and joins the rendered records with spaces; returns at the first read
// that delivers nothing.
std::string Lines(CProtocol& connection)
{
    std::string out;
    std::vector<std::uint8_t> buffer(4096);
    for (;;) {
        std::uint32_t length = static_cast<std::uint32_t>(buffer.size());
        if (connection.GetStatusRecord(0, &length, buffer.data()) != kRecordDelivered)
            return out;
        out += (out.empty() ? "" : " ") + CheckingBench::RecordLine({buffer.data(), length});
    }
}

// parameterLength follows the block's size unless a case overrides it afterwards; data is
// dataLength zero bytes.
std::unique_ptr<STActionCommand> Command(std::int32_t type, std::vector<std::uint8_t> parameters = {},
                                         std::uint32_t dataLength = 0)
{
    auto c = std::make_unique<STActionCommand>();
    c->type = type;
    c->parameterLength = static_cast<std::uint32_t>(parameters.size());
    c->parameters = std::move(parameters);
    c->dataLength = dataLength;
    c->data.assign(dataLength, 0);
    return c;
}

// Each case builds a fresh engine with fake ports, whose behaviour comes from the shared scripts,
// and with scripted step machines. Turn runs turns and returns what they posted; Submit queues one
// command and runs one turn.
class Engine : public ::testing::Test {
protected:
    void SetUp() override { UseSettings(""); }
    void TearDown() override { engine.reset(); }

    void UseSettings(const std::string& content)
    {
        const auto path = Jov::Platform::StateRoot() / "SowlineData.ini";
        std::ofstream(path, std::ios::binary) << content;
        SetSettingsFilePathForTesting(Jov::Platform::Utf8ToUtf16(path.string()));
    }
    void Build(bool worker = false)
    {
        EngineParts parts;
        // Each step machine the engine asks for is kept in sequences[n] so a case can script it
        // and count its runs; there are five slots, for sequences 0 to 4.
        parts.workflows = [this](std::size_t n) {
            auto w = std::make_unique<ScriptedWorkflow>();
            sequences[n] = w.get();
            return w;
        };
        // The fixture keeps the scripts, so tests set results through them and read the recorded
        // calls after Build.
        parts.j1939Port = std::make_unique<FakePort>(j1939);
        parts.rawCanPort = std::make_unique<FakePort>(rawCan);
        parts.startWorker = worker;
        engine = std::make_unique<CCheckingSequenceProt>(std::move(parts));
    }
    std::string Turn(int turns = 1)
    {
        for (int i = 0; i < turns; ++i)
            engine->RunTurn();
        return Lines(*engine);
    }
    std::string Submit(std::unique_ptr<STActionCommand> command)
    {
        // The command must be accepted into the queue; the turn after it returns its records.
        EXPECT_EQ(engine->SubmitCommand(std::move(command)), SubmitResult::kQueued);
        return Turn();
    }

    std::shared_ptr<PortScript> j1939 = std::make_shared<PortScript>();
    std::shared_ptr<PortScript> rawCan = std::make_shared<PortScript>();
    std::array<ScriptedWorkflow*, 5> sequences{};
    std::unique_ptr<CCheckingSequenceProt> engine;
};

TEST_F(Engine, CommandsAreCheckedBeforeAnythingChanges)
{
    struct Case {
        const char* name;
        bool sequenceRunning;
        std::function<std::unique_ptr<STActionCommand>()> command;
        const char* records;
    };
    // Each case states the records the command alone must produce; a type the engine does not know
    // produces none.
    const Case cases[] = {
        {"start with a 4-byte block", false, [] { return Command(15, AnswerParameters(1)); }, "C1000"},
        {"start with data", false, [] { return Command(15, StartParameters(2, 0), 1); }, "C1000"},
        {"start whose block cannot back its length", false,
         [] {
             // Claims 8 bytes of parameters for the block of an answer.
             auto c = Command(15, AnswerParameters(2));
             c->parameterLength = 8;
             return c;
         },
         "C1000"},
        {"start of sequence 5", false, [] { return Command(15, StartParameters(5, 0)); }, "C1001"},
        {"start of sequence -1", false, [] { return Command(15, StartParameters(-1, 0)); }, "C1001"},
        {"start while a sequence runs", true, [] { return Command(15, StartParameters(1, 0)); }, "C1017"},
        {"start of sequence 7 while one runs", true, [] { return Command(15, StartParameters(7, 0)); }, "C1017"},
        {"abort with a block", true, [] { return Command(16, AnswerParameters(0)); }, "C1000"},
        {"abort while none runs", false, [] { return Command(16); }, "C1018"},
        {"abort", true, [] { return Command(16); }, "C1019"},
        {"acknowledge with a block", false, [] { return Command(17, AnswerParameters(0)); }, "C1000"},
        {"acknowledge with nothing waiting", true, [] { return Command(17); }, "C1010 C1015"},
        {"answer without its block", false, [] { return Command(18); }, "C1000"},
        {"answer 2", true, [] { return Command(18, AnswerParameters(2)); }, "C1002"},
        {"answer with nothing waiting", true, [] { return Command(18, AnswerParameters(1)); }, "C1012 C1016"},
        {"a type the engine does not know", true, [] { return Command(99, StartParameters(0, 0)); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Build();
        if (c.sequenceRunning) {
            // Sequence 0 starts without the bus, so only C1007 C1008 come back and no port is
            // called.
            EXPECT_EQ(Submit(Command(15, StartParameters(0, 0))), "C1007 C1008");
        }
        const int runsBefore = sequences[0]->runs;
        EXPECT_EQ(Submit(c.command()), c.records);
        // A refused or answered command leaves the running sequence in the list, and it still runs
        // in that turn; only the abort removes it.
        if (c.sequenceRunning && std::string(c.name) != "abort") {
            EXPECT_TRUE(engine->WorkflowDispatcher().Contains(sequences[0]));
            EXPECT_EQ(sequences[0]->runs, runsBefore + 1);
        }
        // The J1939 port stays untouched: sequence 0 and refused commands never reach the bus.
        EXPECT_TRUE(j1939->calls.empty()) << "no bus for sequence 0 or a refused command";
    }
}

TEST_F(Engine, AStartConnectsBothPairsClaimsFromTheSettingAndAddsTheSequence)
{
    UseSettings("[Config]\r\nBaseSourceAddress=300\r\n");  // low 8 bits: 44
    Build();
    ASSERT_EQ(engine->SubmitStart(2, 3), 0);
    EXPECT_EQ(Turn(), "C17 C1003 C1004 C1005 C19 C20 C1007 C1008");
    // The J1939 pair connects, configures and claims the address; the raw pair connects and
    // configures but claims nothing.
    EXPECT_EQ(j1939->calls, (std::vector<std::string>{"connect PRELTONA3 0x80000 250000 1", "configure", "claim 44"}));
    EXPECT_EQ(rawCan->calls, (std::vector<std::string>{"connect PRELTONA3 0x9000 250000 0", "configure"}));
    EXPECT_TRUE(engine->WorkflowDispatcher().Contains(sequences[2]));
    // Sequence 2 is added and runs in the same turn as the connect.
    EXPECT_EQ(sequences[2]->runs, 1) << "the added sequence runs in the same turn";

    // A given name is used as it is.
    j1939 = std::make_shared<PortScript>();
    // Fresh scripts, so the second engine's calls are recorded apart from the first's.
    rawCan = std::make_shared<PortScript>();
    Build();
    // The given name and rate, CANUSB and 500000, replace the default device and 250000.
    ASSERT_EQ(engine->SubmitStart(1, 0, "CANUSB", 500000), 0);
    Turn();
    ASSERT_FALSE(j1939->calls.empty());
    EXPECT_EQ(j1939->calls[0], "connect CANUSB 0x80000 500000 1");
}

TEST_F(Engine, AFailedConnectIsReportedAndDisconnectedAndNoSequenceStarts)
{
    struct Case {
        const char* name;
        PortScript j1939;
        PortScript rawCan;
        const char* records;
    };
    // Builds a script whose connect, configure, claim and disconnect return the given codes.
    auto port = [](std::int32_t connect, std::int32_t configure, std::int32_t claim, std::int32_t disconnect) {
        PortScript s;
        s.connectResult = connect;
        s.configureResult = configure;
        s.claimResult = claim;
        s.disconnectResult = disconnect;
        return s;
    };
    // Traced from the cases: a disconnect answering 2 or −1 ends with C1020, a raw disconnect
    // answering 8 ends with C2, and disconnects answering 0 end with C257. The failing step is
    // reported first: C2 for 8, C30 for 0x1A, C1006 for a configure, C26 for the claim.
    const Case cases[] = {
        // Wrappers that never connected answer 2 or -1 to the disconnect.
        {"device not connected", port(8, 0, 0, 2), port(0, 0, 0, -1), "C17 C2 C256 C1020"},
        {"J1939 connect refused", port(0x1A, 0, 0, 2), port(0, 0, 0, -1), "C17 C30 C256 C1020"},
        {"raw connect: device gone", port(0, 0, 0, 0), port(8, 0, 0, 8), "C17 C2 C256 C2"},
        {"configure failed", port(0, 0x10, 0, 0), port(0, 0, 0, 0), "C17 C1003 C1004 C1006 C256 C257"},
        {"raw configure failed", port(0, 0, 0, 0), port(0, 0x10, 0, 0), "C17 C1003 C1004 C1006 C256 C257"},
        {"claim failed", port(0, 0, 0x40012, 0), port(0, 0, 0, 0), "C17 C1003 C1004 C1005 C19 C26 C256 C257"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        *j1939 = c.j1939;
        *rawCan = c.rawCan;
        Build();
        ASSERT_EQ(engine->SubmitStart(3, 1), 0);
        // In every case no sequence is added, and sequence 3 never runs.
        EXPECT_EQ(Turn(), c.records);
        EXPECT_FALSE(engine->WorkflowDispatcher().HasActiveWorkflows());
        EXPECT_EQ(sequences[3]->runs, 0);
    }
}

TEST_F(Engine, TheBusIsReleasedTwoTurnsAfterTheLastSequenceEnded)
{
    Build();
    // Sequence 4 posts one step status and finishes in its first run.
    sequences[4]->step = [](ScriptedWorkflow& w) {
        w.PushStepStatus(4, u"1.1", 0, 0);
        w.Finish(kFinishedRegular);
    };
    EXPECT_FALSE(engine->SequenceRunning());
    ASSERT_EQ(engine->SubmitStart(4, 0), 0);
    EXPECT_EQ(Turn(), "C17 C1003 C1004 C1005 C19 C20 C1007 C1008 S4 1.1 0 0");
    EXPECT_TRUE(engine->SequenceRunning()) << "finished, not yet dropped";
    // Added so the release below can be shown to empty the archive.
    engine->Archive().FindOrAddByAddress(0x20);
    EXPECT_EQ(Turn(), "") << "the tick drops the finished sequence";
    EXPECT_FALSE(engine->SequenceRunning()) << "ended: every record is posted";
    // The turn after the sequence was dropped releases the bus: C256 C257.
    EXPECT_EQ(Turn(), "C256 C257");
    EXPECT_TRUE(engine->Archive().GetControlFunctions().empty());
    // Three more idle turns post nothing, so the release is not repeated.
    EXPECT_EQ(Turn(3), "") << "released once";
}

// A start that finds the bus still connected releases it first: in the turn between the end of the
// last sequence and the idle disconnect, and after the J1939 pair stopped receiving.
TEST_F(Engine, AStartOnAConnectedBusReleasesItFirst)
{
    // Once in the gap between the sequence's end and the idle release, and once after the J1939
    // pair has stopped receiving.
    for (const bool lostReader : {false, true}) {
        SCOPED_TRACE(lostReader ? "after a lost reader" : "in the gap");
        j1939 = std::make_shared<PortScript>();
        rawCan = std::make_shared<PortScript>();
        Build();
        sequences[2]->step = [](ScriptedWorkflow& w) { w.Finish(kFinishedRegular); };
        ASSERT_EQ(engine->SubmitStart(2, 0), 0);
        Turn();
        EXPECT_EQ(Turn(), "") << "the tick drops the finished sequence; the bus is still up";
        if (lostReader) {
            j1939->receiving = false;  // reception ended; the transmitter and the raw pair stay
            EXPECT_EQ(Turn(3), "") << "a pair that is not up is not released by the idle turn";
        }
        engine->Archive().FindOrAddByAddress(0x20);
        ASSERT_EQ(engine->SubmitStart(2, 0), 0);
        // The second start releases and then reconnects in one turn, so no port is connected
        // twice.
        EXPECT_EQ(Turn(), "C256 C257 C17 C1003 C1004 C1005 C19 C20 C1007 C1008");
        EXPECT_EQ(j1939->connectsWhileConnected, 0);
        EXPECT_EQ(rawCan->connectsWhileConnected, 0);
        EXPECT_TRUE(engine->Archive().GetControlFunctions().empty());
    }
}

TEST_F(Engine, RecordsGoOutByWorkflowAndWaitBehindAnOperatorMessage)
{
    // On its first run the observer posts an acknowledge message and then a step status; after the
    // acknowledge it posts another.
    ScriptedWorkflow observer(kSourceJ1939, [](ScriptedWorkflow& w) {
        if (w.runs == 1) {
            w.PushOperatorMessage(CStatusUOMessage::kAcknowledge, 5);
            w.PushStepStatus(0, u"9.1", 0, 0);
        }
        if (w.TakeAcknowledge())
            w.PushStepStatus(0, u"9.2", 0, 0);
    });
    Build();
    // Sequence 0 adds the observer during its own first run, between its two step statuses.
    sequences[0]->step = [&observer](ScriptedWorkflow& w) {
        if (w.runs == 1) {
            w.PushStepStatus(0, u"1.1", 1, -1);
            w.dispatcher->Add(&observer);
            w.PushStepStatus(0, u"1.2", 0, 0);
            w.PushOperatorMessage(CStatusUOMessage::kInformation, 7);
        }
    };
    ASSERT_EQ(engine->SubmitStart(0, 0), 0);
    // The observer runs in the same tick, after the sequence; its records follow the sequence's.
    EXPECT_EQ(Turn(), "C1007 C1008 S0 1.1 1 -1 S0 1.2 0 0 U0 7 U1 5");
    // While the message waits, neither machine runs again and no records come out.
    EXPECT_EQ(Turn(3), "") << "held";
    EXPECT_EQ(sequences[0]->runs, 1);
    EXPECT_EQ(observer.runs, 1);

    ASSERT_EQ(engine->SubmitAnswer(1), 0);
    // An answer does not clear an acknowledge message; it stays pending.
    EXPECT_EQ(Turn(), "C1012 C1016") << "an answer does not reply to an acknowledge";
    ASSERT_EQ(engine->SubmitAcknowledge(), 0);
    // The acknowledge releases the held 9.1, both machines run again, and the observer adds 9.2.
    EXPECT_EQ(Turn(), "C1010 C1013 S0 9.1 0 0 S0 9.2 0 0");
    EXPECT_EQ(engine->PendingOperatorMessage(), nullptr);
    EXPECT_EQ(sequences[0]->runs, 2);
    EXPECT_EQ(observer.runs, 2);
}

TEST_F(Engine, AnAbortReleasesAHeldEngineAndTheNextReplyFindsNothing)
{
    Build();
    // Asks a yes/no question on the first run; answer 1 posts "yes" and any other answer posts
    // "no".
    sequences[0]->step = [](ScriptedWorkflow& w) {
        if (w.runs == 1)
            w.PushOperatorMessage(CStatusUOMessage::kYesNo, 9);
        if (auto answer = w.TakeAnswer())
            w.PushStepStatus(0, *answer == 1 ? u"yes" : u"no", 0, 0);
    };
    ASSERT_EQ(engine->SubmitStart(0, 0), 0);
    EXPECT_EQ(Turn(), "C1007 C1008 U2 9");
    ASSERT_EQ(engine->SubmitAnswer(0), 0);
    EXPECT_EQ(Turn(), "C1012 C1014 S0 no 0 0");

    ASSERT_EQ(engine->SubmitAbort(), 0);
    // Only C1019: sequence 0 holds no bus, so no release records follow.
    EXPECT_EQ(Turn(), "C1019");
    ASSERT_EQ(engine->SubmitStart(0, 0), 0);
    EXPECT_EQ(Turn(), "C1007 C1008 U2 9");
    EXPECT_TRUE(engine->SequenceRunning()) << "held by its operator message";
    ASSERT_EQ(engine->SubmitAbort(), 0);
    // The pending question is dropped with the reset, so the engine is no longer held.
    EXPECT_EQ(Turn(), "C1019") << "the held message went with the reset";
    EXPECT_FALSE(engine->SequenceRunning());
    EXPECT_EQ(engine->PendingOperatorMessage(), nullptr);
    ASSERT_EQ(engine->SubmitAnswer(1), 0);
    // The answer finds nothing waiting, as after any reply to no message.
    EXPECT_EQ(Turn(), "C1012 C1016");
}

TEST_F(Engine, TheProducerCopiesTheArgumentsOrRefusesThem)
{
    Build();
    // Eight zero bytes, used as both data and second block.
    const std::uint8_t block[8] = {};
    const std::string longest(kMaxDeviceNameBytes, 'x');
    const std::string tooLong(kMaxDeviceNameBytes + 1, 'x');
    struct Case {
        const char* name;
        ActionArgs args;
        std::int32_t result;
    };
    auto args = [](std::int32_t dataSize, const void* data, std::int32_t secondSize, const void* second,
                   const char* device = nullptr) {
        ActionArgs a;
        a.action = CommandType::kAcknowledge;
        a.dataSize = dataSize;
        a.data = data;
        a.secondSize = secondSize;
        a.secondBlock = second;
        a.deviceName = device;
        return a;
    };
    // Refused cases return kBadArgument and queue nothing; the two accepted ones give the two
    // acknowledge replies checked below.
    const Case cases[] = {
        {"a data length without data", args(4, nullptr, 0, nullptr), SubmitResult::kBadArgument},
        {"a parameter length without parameters", args(0, nullptr, 8, nullptr), SubmitResult::kBadArgument},
        {"a negative length", args(-1, block, 0, nullptr), SubmitResult::kBadArgument},
        {"a device name of 256 bytes", args(0, nullptr, 0, nullptr, tooLong.c_str()), SubmitResult::kBadArgument},
        {"a device name of 255 bytes", args(0, nullptr, 0, nullptr, longest.c_str()), SubmitResult::kQueued},
        {"blocks without lengths", args(0, block, 0, block), SubmitResult::kQueued},
    };
    for (const auto& c : cases)
        EXPECT_EQ(engine->SubmitCommand(c.args), c.result) << c.name;
    EXPECT_EQ(Turn(), "C1010 C1015 C1010 C1015");

    // Ten slots hold nine commands; the tenth is refused and freed (AddressSanitizer sees a leak).
    for (int i = 0; i < 9; ++i)
        ASSERT_EQ(engine->SubmitAcknowledge(), SubmitResult::kQueued);
    // The tenth submit, an answer, is refused because the ring is full.
    EXPECT_EQ(engine->SubmitAnswer(1), SubmitResult::kRingFull);
    std::string nine;
    for (int i = 0; i < 9; ++i)
        nine += std::string(nine.empty() ? "" : " ") + "C1010 C1015";
    EXPECT_EQ(Turn(), nine);
    // Once the turn has drained the ring, a submit is accepted again.
    EXPECT_EQ(engine->SubmitAcknowledge(), SubmitResult::kQueued);

    // The device name given is the one opened, however long.
    ASSERT_EQ(engine->SubmitStart(1, 0, longest.c_str()), 0);
    Turn();
    // Requires at least two recorded calls before reading the first.
    ASSERT_FALSE(j1939->calls.size() < 2);
    EXPECT_EQ(j1939->calls[0], "connect " + longest + " 0x80000 250000 1");
}

TEST_F(Engine, CommandsStillQueuedAreFreedWithTheEngine)
{
    Build();
    // Five starts without a turn stay queued, each with its device name block.
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(engine->SubmitStart(2, 1, "CANUSB"), 0);
    engine.reset();  // AddressSanitizer reports the commands and their blocks if they leak
}

TEST_F(Engine, TheActionEntryAnswers501AndQueuesNothing)
{
    Build();
    const auto parameters = StartParameters(0, 0);
    // The action entry answers 501 and queues nothing: two turns post nothing, no workflow is
    // added and the status queue is empty.
    EXPECT_EQ(engine->StartAction(15, nullptr, 250000, nullptr, 0, 0, 0, nullptr, 8, parameters.data(), nullptr), 501);
    EXPECT_EQ(Turn(2), "");
    EXPECT_FALSE(engine->WorkflowDispatcher().HasActiveWorkflows());
    std::uint32_t length = 64;
    std::uint8_t buffer[64];
    EXPECT_EQ(engine->GetStatusRecord(0, &length, buffer), kNothingQueued);
    // Build started no worker, so there is none to stop.
    EXPECT_EQ(engine->StopWorker(), CCheckingSequenceProt::kNoWorker);
}

// With its own worker: commands from the test's thread, records read while the worker posts.
TEST_F(Engine, TheWorkerServesCommandsFromAnotherThread)
{
    // The worker runs the turns; the test only submits commands and reads records.
    Build(true);
    // Only the worker touches the step machines once it runs; the step is set before.
    sequences[0]->step = [](ScriptedWorkflow& w) {
        if (w.runs == 1)
            w.PushOperatorMessage(CStatusUOMessage::kAcknowledge, 1);
        if (w.TakeAcknowledge())
            w.Finish(kFinishedRegular);
    };
    std::string seen;
    // Polls for up to 10 seconds, sleeping 1 ms after each empty read, until the joined records
    // end with tail.
    auto waitFor = [&](const std::string& tail) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::vector<std::uint8_t> buffer(256);
        while (std::chrono::steady_clock::now() < end) {
            std::uint32_t length = static_cast<std::uint32_t>(buffer.size());
            const std::int32_t r = engine->GetStatusRecord(0, &length, buffer.data());
            if (r == kRecordDelivered)
                seen += (seen.empty() ? "" : " ") + CheckingBench::RecordLine({buffer.data(), length});
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (seen.size() >= tail.size() && seen.compare(seen.size() - tail.size(), tail.size(), tail) == 0)
                return true;
        }
        return false;
    };
    ASSERT_EQ(engine->SubmitStart(0, 0), 0);
    ASSERT_TRUE(waitFor("C1007 C1008 U1 1")) << seen;
    ASSERT_EQ(engine->SubmitAbort(), 0);
    ASSERT_TRUE(waitFor("C1019")) << seen;
    // Sequence 9 is refused with C1001 while none runs, and the engine then accepts a start of
    // sequence 0.
    ASSERT_EQ(engine->SubmitStart(9, 0), 0);
    ASSERT_TRUE(waitFor("C1001")) << seen;
    ASSERT_EQ(engine->SubmitStart(0, 0), 0);
    ASSERT_TRUE(waitFor("C1007 C1008 U1 1")) << seen;
    ASSERT_EQ(engine->SubmitAcknowledge(), 0);
    ASSERT_TRUE(waitFor("C1010 C1013")) << seen;
    // The first stop returns 0 and leaves the worker Stopped; a second stop finds no worker.
    EXPECT_EQ(engine->StopWorker(), 0);
    EXPECT_EQ(engine->GetWorkerState(), CCheckingSequenceProt::WorkerState::Stopped);
    EXPECT_EQ(engine->StopWorker(), CCheckingSequenceProt::kNoWorker);
}

} // namespace
