// The engine as a client meets it, in real time: through the exports (the library's own, and those of
// the static parts with the slot accessor) on the simulated pass-thru library libJOV44J32_2.so, with a
// peer on the same bus and step machines of the test's own.
#include "activity/bus/J2534ChannelPair.h"
#include "activity/checking/CheckingSequenceProt.h"
#include "activity/checking/tests/EngineTestSupport.h"
#include "activity/checking/bench/RecordLines.h"
#include "activity/frame/ConnectionAccess.h"
#include "activity/frame/ConnectionFactory.h"
#include "activity/frame/Settings.h"
#include "activity/frame/SowlineExports.h"
#include "common/tests/SimJ2534Control.h"
#include "platform/Environment.h"
#include "platform/Text.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <chrono>
#include <fstream>
#include <thread>

using namespace CheckingSequences;
using EngineTest::ScriptedWorkflow;

namespace {

// The return codes these tests tell apart, and the connection type number that the fixture
// registers and connects.
constexpr std::int32_t kRecordDelivered = 0;
constexpr std::int32_t kNothingQueued = 10;
constexpr std::int32_t kCheckingSequences = 3;

// Sequence 1 ends at its first step; the others run until aborted.
std::unique_ptr<CSubWorkflow> TestSequence(std::size_t n)
{
    auto w = std::make_unique<ScriptedWorkflow>();
    if (n == 1)
        w->step = [](ScriptedWorkflow& s) { s.Finish(kFinishedRegular); };
    return w;
}

// Registered for type 3 by the fixture, so DLL_Connect on that type builds this engine with the
// test sequences.
std::unique_ptr<CProtocol> MakeTestEngine()
{
    EngineParts parts;
    parts.workflows = TestSequence;
    return std::make_unique<CCheckingSequenceProt>(std::move(parts));
}

void UseSettings(const std::string& content)
{
    // The content goes to a file under the state root and the settings reader is pointed at it; ""
    // gives an empty file.
    const auto path = Jov::Platform::StateRoot() / "SowlineData.ini";
    std::ofstream(path, std::ios::binary) << content;
    SetSettingsFilePathForTesting(Jov::Platform::Utf8ToUtf16(path.string()));
}

// Polls DLL_GetStatus until the lines read so far end with `tail`.
bool WaitForLines(std::uint32_t slot, std::string& seen, const std::string& tail)
{
    // Real time, because the engine's own worker posts the records; 20 seconds before giving up.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<std::uint8_t> buffer(4096);
    while (std::chrono::steady_clock::now() < end) {
        std::uint32_t length = static_cast<std::uint32_t>(buffer.size());
        // A delivered record is followed at once by another read, so a burst is drained; only an
        // empty read sleeps 2 ms.
        if (DLL_GetStatus(slot, 0, &length, buffer.data()) == kRecordDelivered)
            seen += (seen.empty() ? "" : " ") + CheckingBench::RecordLine({buffer.data(), length});
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Compares the end of everything read so far, e.g. seen "C17 ... C1007 C1008" ends with
        // tail "C1008".
        if (seen.size() >= tail.size() && seen.compare(seen.size() - tail.size(), tail.size(), tail) == 0)
            return true;
    }
    return false;
}

std::int32_t OnEngine(std::uint32_t slot, const std::function<std::int32_t(CCheckingSequenceProt&)>& use)
{
    // The cast holds because the slot was connected as type 3, for which the fixture registered
    // MakeTestEngine.
    return UseConnection(slot, [&](CProtocol& p) { return use(static_cast<CCheckingSequenceProt&>(p)); });
}

TEST(CheckingSequenceLibrary, TheExportsConnectTypeThreeThatAnswers501)
{
    // The real library is loaded by path and its exports are resolved by name, as a client would.
    void* library = ::dlopen(SOWLINE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    auto startup = reinterpret_cast<DLL_Startup_t>(::dlsym(library, "DLL_Startup"));
    auto cleanup = reinterpret_cast<DLL_Cleanup_t>(::dlsym(library, "DLL_Cleanup"));
    auto connect = reinterpret_cast<DLL_Connect_t>(::dlsym(library, "DLL_Connect"));
    auto startAction = reinterpret_cast<DLL_StartAction_t>(::dlsym(library, "DLL_StartAction"));
    auto startAction2 = reinterpret_cast<DLL_StartAction2_t>(::dlsym(library, "DLL_StartAction2"));
    auto getStatus = reinterpret_cast<DLL_GetStatus_t>(::dlsym(library, "DLL_GetStatus"));
    auto disconnect = reinterpret_cast<DLL_Disconnect_t>(::dlsym(library, "DLL_Disconnect"));
    ASSERT_TRUE(startup && cleanup && connect && startAction && startAction2 && getStatus && disconnect);
    // The slot accessor is used by the tests in-process but must not be exported by the library.
    EXPECT_EQ(::dlsym(library, "UseConnection"), nullptr) << "the accessor stays inside";

    ASSERT_EQ(startup(), 0);
    std::uint32_t slot = 99;
    ASSERT_EQ(connect(kCheckingSequences, &slot), 0);
    const auto parameters = StartParameters(2, 3);
    // Both action entries answer 501 to a start (type 15) and queue nothing; commands reach the
    // engine only through its producer.
    EXPECT_EQ(startAction(slot, 15, u"", 250000, 0, 0, 0, nullptr, 8, parameters.data()), 501);
    EXPECT_EQ(startAction2(slot, 15, u"", 250000, nullptr, 0, 0, 0, nullptr, 8, parameters.data(), nullptr), 501);
    std::uint8_t buffer[64];
    std::uint32_t length = sizeof buffer;
    const auto before = std::chrono::steady_clock::now();
    // The 5000 timeout is not waited out; the check below requires an answer within 4 seconds.
    EXPECT_EQ(getStatus(slot, 5000, &length, buffer), kNothingQueued);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(4)) << "answered at once";
    EXPECT_EQ(disconnect(slot), 0);
    EXPECT_EQ(cleanup(), 0);
    ::dlclose(library);
}

class CheckingSequenceRealTime : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The previous factory is saved before startup so TearDown can restore it; registration
        // comes before DLL_Connect so the connection made is the test engine.
        UseSettings("");
        SimJ2534::UseScenario(SimJ2534::kQuietScenario);
        peer = std::make_unique<SimJ2534::Peer>();
        previous = RegisterConnectionType(kCheckingSequences, MakeTestEngine);
        ASSERT_EQ(DLL_Startup(), 0);
        ASSERT_EQ(DLL_Connect(kCheckingSequences, &slot), 0);
    }
    void TearDown() override
    {
        EXPECT_EQ(DLL_Disconnect(slot), 0);
        DLL_Cleanup();
        RegisterConnectionType(kCheckingSequences, previous);
        // Clears the device fault that ALostDeviceIsReported sets, so later tests find the device
        // present.
        sim.SetDeviceFault("PRELTONA3", SimJ2534::Fault::None);
    }

    SimJ2534::Control sim;
    std::unique_ptr<SimJ2534::Peer> peer;
    ConnectionCreateFunction previous = nullptr;
    std::uint32_t slot = 0;
    std::string seen;
};

TEST_F(CheckingSequenceRealTime, AStartOpensTheNetsDeviceAndClaimsFromTheSetting)
{
    // 300 keeps 44 in its low 8 bits (300 − 256), the address the peer must see claimed.
    UseSettings("[Config]\r\nBaseSourceAddress=300\r\n");
    ASSERT_EQ(OnEngine(slot, [](CCheckingSequenceProt& e) { return e.SubmitStart(2, 3); }), 0);
    ASSERT_TRUE(WaitForLines(slot, seen, "C1008")) << seen;
    EXPECT_EQ(seen, "C17 C1003 C1004 C1005 C19 C20 C1007 C1008");
    // Three opens of the device: receiver, transmitter and raw receiver.
    EXPECT_EQ(CJOV44J32Wrapper::DeviceOpenCount("PRELTONA3"), 3u) << "receiver, transmitter, raw receiver";
    // Reads the peer's frames until an address claim (PGN 0xEE00) from source 44 has been seen.
    const auto& frames = peer->ReadUntil([](const auto& s) {
        return SimJ2534::Contains(s, [](const SimJ2534::SeenFrame& f) { return f.Pgn() == 0xEE00 && f.Source() == 44; });
    });
    EXPECT_TRUE(SimJ2534::Contains(frames, [](const SimJ2534::SeenFrame& f) { return f.Pgn() == 0xEE00 && f.Source() == 44; }));

    ASSERT_EQ(OnEngine(slot, [](CCheckingSequenceProt& e) { return e.SubmitAbort(); }), 0);
    ASSERT_TRUE(WaitForLines(slot, seen, "C257")) << seen;
    EXPECT_EQ(seen, "C17 C1003 C1004 C1005 C19 C20 C1007 C1008 C1019 C256 C257");
    // After the abort and release, no open of the device is left.
    EXPECT_EQ(CJOV44J32Wrapper::DeviceOpenCount("PRELTONA3"), 0u);
}

TEST_F(CheckingSequenceRealTime, ALostDeviceIsReported)
{
    // With the device lost, the start reports C2 and then C256 C1020, and no sequence records
    // follow.
    ASSERT_EQ(sim.SetDeviceFault("PRELTONA3", SimJ2534::Fault::Lost), 0);
    ASSERT_EQ(OnEngine(slot, [](CCheckingSequenceProt& e) { return e.SubmitStart(2, 3); }), 0);
    ASSERT_TRUE(WaitForLines(slot, seen, "C1020")) << seen;
    EXPECT_EQ(seen, "C17 C2 C256 C1020");
}

TEST_F(CheckingSequenceRealTime, AFinishedSequenceReleasesTheBus)
{
    // Sequence 1 finishes at its first step, so the release records C256 C257 follow without an
    // abort.
    ASSERT_EQ(OnEngine(slot, [](CCheckingSequenceProt& e) { return e.SubmitStart(1, 3); }), 0);
    ASSERT_TRUE(WaitForLines(slot, seen, "C257")) << seen;
    EXPECT_EQ(seen, "C17 C1003 C1004 C1005 C19 C20 C1007 C1008 C256 C257");
}

// Turn by turn on the real channel pairs: a start in the turn after the sequence left the list
// disconnects first, so one reader serves each ring and the run starts on an empty archive.
TEST(CheckingSequenceTurns, ARestartInTheGapReconnectsFromScratch)
{
    // No worker is started, so each RunTurn is one turn and its records are drained right after
    // it.
    UseSettings("");
    SimJ2534::UseScenario(SimJ2534::kQuietScenario);
    SimJ2534::Control sim;
    EngineParts parts;
    parts.workflows = TestSequence;
    parts.startWorker = false;
    CCheckingSequenceProt engine(std::move(parts));
    auto turn = [&] {
        engine.RunTurn();
        std::string lines;
        std::vector<std::uint8_t> buffer(256);
        for (;;) {
            std::uint32_t length = static_cast<std::uint32_t>(buffer.size());
            if (engine.GetStatusRecord(0, &length, buffer.data()) != kRecordDelivered)
                return lines;
            lines += (lines.empty() ? "" : " ") + CheckingBench::RecordLine({buffer.data(), length});
        }
    };
    ASSERT_EQ(engine.SubmitStart(1, 3), 0);
    // The first turn connects and starts sequence 1, which finishes at once.
    EXPECT_EQ(turn(), "C17 C1003 C1004 C1005 C19 C20 C1007 C1008");
    // The second turn drops the finished sequence while the bus stays up: the gap this test starts
    // in.
    EXPECT_EQ(turn(), "") << "the finished sequence leaves the list";
    // A control function is added so the check below shows that the restart emptied the archive.
    engine.Archive().FindOrAddByAddress(0x20);
    ASSERT_EQ(engine.SubmitStart(2, 3), 0);
    // The release records of the old connection come before the new start's records, in one turn.
    EXPECT_EQ(turn(), "C256 C257 C17 C1003 C1004 C1005 C19 C20 C1007 C1008");
    EXPECT_TRUE(engine.Archive().GetControlFunctions().empty());
    auto& pair = static_cast<J2534ChannelPair&>(engine.MessageDispatcher().J1939Port());
    EXPECT_TRUE(pair.IsUp());
    // Three opens, not six: the first run's channels were closed before reopening.
    EXPECT_EQ(CJOV44J32Wrapper::DeviceOpenCount("PRELTONA3"), 3u) << "no channel left over from the first run";
    ASSERT_EQ(engine.SubmitAbort(), 0);
    // An abort releases the bus in the same turn as its C1019.
    EXPECT_EQ(turn(), "C1019 C256 C257") << "released in the same turn";
    EXPECT_FALSE(pair.HasConnectedParts());
}

} // namespace
