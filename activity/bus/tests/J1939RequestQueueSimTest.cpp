// The request queue on the simulated bus, with a scripted control function that answers some requests
// after a short delay and stays silent on others, and a peer that sees every frame on the bus.
#include "activity/bus/J1939RequestQueue.h"
#include "activity/bus/tests/BusTestSupport.h"
#include "activity/frame/Settings.h"
#include "common/tests/SimJ2534Control.h"
#include "platform/Environment.h"
#include "platform/Text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>

namespace {

using namespace BusTest;
using Queue = J1939RequestQueue;
using SimJ2534::SeenFrame;

// The ECU's address, 38 in decimal, the same as the scenario's preferredAddress; every matcher and
// Conversation check a source or destination against it.
constexpr std::uint8_t kEcu = 0x26;
// Request group as Pgn() reports it on a seen frame, without the destination, which the checks
// read apart through Destination().
constexpr std::uint32_t kRequestPgn = 0xEA00;

// The ECU answers requests for 0xFECA, 0xFD32 and 0xFECB after 30 ms and never answers 0xFEEC.
std::string Scenario(const std::string& periodic = "")
{
    // The periodic text is pasted as it stands into the ECU's periodic array, so a caller passes
    // whole JSON objects; the empty default leaves the ECU with nothing periodic to send.
    return R"({ "bitRate": 250000, "controlFunctions": [
      { "label": "ecu", "name": "0x0000000000000500", "preferredAddress": 38,
        "replies": [ { "request": "0xFECA", "data": "01 02 03 04 05 06 07 08", "delayMs": 30 },
                     { "request": "0xFD32", "data": "11 12 13 14 15 16 17 18", "delayMs": 30 },
                     { "request": "0xFECB", "data": "21 22 23 24 25 26 27 28", "delayMs": 30 },
                     { "request": "0xFEEC", "action": "silent" } ],
        "periodic": [ )" + periodic + R"( ] } ] })";
}

// Key form of a PDU2 group: PS << 16 | PF << 8.
constexpr std::uint32_t KeyOf(std::uint32_t pgn) { return (pgn & 0xFF) << 16 | (pgn & 0xFF00); }

J1939Request RequestFor(std::uint32_t pgn, bool blocking, std::int32_t timeoutMs, J1939Request::TimeoutAction onTimeout = {})
{
    J1939Message m;
    // The request carries the key form: for 0xFECA, KeyOf gives 0xCA << 16 | 0xFE00 = 0xCAFE00.
    J1939Message::MakeRequest(m, kEcu, KeyOf(pgn));
    // An answer matches only if it comes from the ECU and its PF and PS are the high and low byte
    // of pgn, e.g. 0xFE and 0xCA for 0xFECA.
    auto matcher = [pgn](const J1939Message& answer) {
        return answer.Source() == kEcu && answer.PduFormat() == ((pgn >> 8) & 0xFF) && answer.PduSpecific() == (pgn & 0xFF);
    };
    return J1939Request(m, blocking, timeoutMs, matcher, {}, std::move(onTimeout));
}

// The requested PGN of a Request seen on the bus.
std::uint32_t Requested(const SeenFrame& f)
{
    // The first three data bytes hold the requested PGN least significant first, so CA FE 00 gives
    // 0xFECA; a shorter frame gives 0.
    return f.data.size() >= 3 ? f.data[0] | f.data[1] << 8 | f.data[2] << 16 : 0;
}

class RequestQueueSim : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The ECU's address is taken by then, so the claim from 38 ends on 39.
        const auto path = Jov::Platform::StateRoot() / "SowlineData.ini";
        // Written in binary mode so the CRLF line ends reach the file as written.
        std::ofstream(path, std::ios::binary) << "[Config]\r\nBaseSourceAddress=38\r\n";
        SetSettingsFilePathForTesting(Jov::Platform::Utf8ToUtf16(path.string()));
    }
    void Open(const std::string& scenario = Scenario())
    {
        // The scenario is set before the Peer is made, since that first open starts the simulated
        // network.
        SimJ2534::UseScenario(scenario);
        peer = std::make_unique<SimJ2534::Peer>();
        peer->ReadFor(std::chrono::milliseconds(300)); // the ECU claims its address meanwhile
        ASSERT_EQ(queue.OpenChannel("CANUSB", SimJ2534::kBitRate), 0);
        ASSERT_EQ(queue.ChannelPair()->Configure(), 0);
    }
    // Claims and starts the queue, which still sends nothing until a test calls SetPaused(false).
    void Ready(const std::string& scenario = Scenario())
    {
        Open(scenario);
        ASSERT_EQ(queue.ClaimAddressAndAnnounce(), Queue::kAddressClaimedAndAnnounced);
        queue.Start();
    }
    // Requests from the queue's address and the ECU's answers to them, in bus order.
    static std::vector<std::uint32_t> Conversation(const std::vector<SeenFrame>& seen)
    {
        // Requests are tagged with 0xEA000000 so a request for 0xFECA (0xEA00FECA) and its answer
        // (0xFECA) stay apart in one list.
        std::vector<std::uint32_t> talk;
        for (const SeenFrame& f : seen) {
            // The announcing Request for 0xEE00 goes to 0xFF, not to the ECU, so it is left out.
            if (f.Pgn() == kRequestPgn && f.Source() == 39 && f.Destination() == kEcu)
                talk.push_back(0xEA000000 | Requested(f));
            else if (f.Source() == kEcu && (f.Pgn() == 0xFECA || f.Pgn() == 0xFD32 || f.Pgn() == 0xFECB))
                talk.push_back(f.Pgn());
        }
        return talk;
    }

    // Declared before peer and queue, so it is destroyed after both.
    SimJ2534::Control sim;
    std::unique_ptr<SimJ2534::Peer> peer;
    Queue queue;
};

TEST_F(RequestQueueSim, ClaimsFromTheSettingAndAnnouncesFromTheClaimedAddress)
{
    Open();
    EXPECT_EQ(queue.ClaimAddressAndAnnounce(), Queue::kAddressClaimedAndAnnounced);
    const auto& seen = peer->ReadUntil([](const auto& s) {
        return Contains(s, [](const SeenFrame& f) { return f.Pgn() == kRequestPgn && f.Source() == 39; });
    });
    EXPECT_TRUE(Contains(seen, [](const SeenFrame& f) {
        return f.Pgn() == kRequestPgn && f.Source() == 39 && f.Destination() == 0xFF && Requested(f) == 0xEE00;
    })) << "a Request for Address Claimed to everyone from the claimed address 39";
}

TEST_F(RequestQueueSim, AClaimThatFailsIsReportedAndAnnouncesNothing)
{
    Open();
    // The fault comes after the channel is open, so only the claim can fail.
    sim.SetDeviceFault("CANUSB", SimJ2534::Fault::Lost);
    EXPECT_EQ(queue.ClaimAddressAndAnnounce(), Queue::kAddressClaimFailed);
    const auto& seen = peer->ReadFor(std::chrono::milliseconds(300));
    EXPECT_FALSE(Contains(seen, [](const SeenFrame& f) { return f.Pgn() == kRequestPgn && f.Source() != 0xFE; }));
}

TEST_F(RequestQueueSim, RequestsGoOutOneAtATimeEachAfterTheAnswerToTheLast)
{
    Ready();
    for (std::uint32_t pgn : {0xFECAu, 0xFD32u, 0xFECBu})
        queue.AddRequest(RequestFor(pgn, true, 3000));
    queue.SetPaused(false);
    const auto& seen = peer->ReadUntil([](const auto& s) { return Conversation(s).size() >= 6; });
    // Each request follows the answer to the one before; a queue that sent ahead would put two
    // 0xEA00 entries side by side.
    EXPECT_EQ(Conversation(seen), (std::vector<std::uint32_t>{0xEA00FECA, 0xFECA, 0xEA00FD32, 0xFD32, 0xEA00FECB, 0xFECB}));
    EXPECT_TRUE(WaitFor([&] { return queue.Progress() == 100; }));
    J1939Message m;
    // An answer with PF 0xFD here would mean the 0xFD32 answer bypassed its matcher.
    while (queue.PopReceivedMessage(m))
        EXPECT_NE(m.PduFormat(), 0xFD) << "answers went to their matchers, not to the received list";
}

TEST_F(RequestQueueSim, AnUnansweredRequestTimesOutOnceAndTheNextGoesOut)
{
    Ready();
    std::atomic<int> timeouts{0};
    std::mutex timeLock;
    std::chrono::steady_clock::time_point timedOutAt;
    // The ECU never answers 0xFEEC; the callback notes when it ran so the 300 ms wait can be
    // checked.
    queue.AddRequest(RequestFor(0xFEEC, true, 300, [&] {
        std::lock_guard g(timeLock);
        timedOutAt = std::chrono::steady_clock::now();
        ++timeouts;
    }));
    // Non-blocking: the queue does not wait for this answer, and its callback must stay silent
    // although the ECU does answer.
    queue.AddRequest(RequestFor(0xFECA, false, 300, [&] { ++timeouts; }));
    const auto started = std::chrono::steady_clock::now();
    queue.SetPaused(false);
    const auto& seen = peer->ReadUntil([](const auto& s) { return Conversation(s).size() >= 3; });
    EXPECT_EQ(Conversation(seen), (std::vector<std::uint32_t>{0xEA00FEEC, 0xEA00FECA, 0xFECA}));
    ASSERT_EQ(timeouts.load(), 1);
    {
        std::lock_guard g(timeLock);
        EXPECT_GE(timedOutAt - started, std::chrono::milliseconds(300));
    }
    // Waiting past both 300 ms time outs shows the callback is not repeated.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(timeouts.load(), 1) << "once, and never for the request nobody waited for";
}

TEST_F(RequestQueueSim, APausedQueueSendsNothingButKeepsReceiving)
{
    // The ECU also broadcasts 0xFEF1 every 50 ms, which the paused queue must still deliver.
    Ready(Scenario(R"({ "pgn": "0xFEF1", "periodMs": 50, "data": "AA BB CC DD EE FF 00 11" })"));
    queue.AddRequest(RequestFor(0xFECA, false, 0));
    int broadcasts = 0;
    J1939Message m;
    ASSERT_TRUE(WaitFor([&] {
        while (queue.PopReceivedMessage(m))
            broadcasts += m.PduFormat() == 0xFE && m.PduSpecific() == 0xF1;
        // Five broadcasts take about 250 ms, time enough for a request to have gone out had
        // pausing failed.
        return broadcasts >= 5;
    }));
    EXPECT_TRUE(Conversation(peer->ReadFor(std::chrono::milliseconds(100))).empty()) << "no request while paused";
    EXPECT_EQ(queue.Progress(), 0);

    queue.SetPaused(false);
    const auto& seen = peer->ReadUntil([](const auto& s) { return Conversation(s).size() >= 2; });
    EXPECT_EQ(Conversation(seen), (std::vector<std::uint32_t>{0xEA00FECA, 0xFECA}));
}

TEST_F(RequestQueueSim, ProgressCountsRequestsAsSoonAsTheyAreTaken)
{
    // With nothing queued Progress gives 100, even before the channel is open.
    EXPECT_EQ(queue.Progress(), 100);
    Ready();
    for (int n = 0; n < 4; ++n)
        queue.AddRequest(RequestFor(0xFEEC, true, 60000));
    EXPECT_EQ(queue.Progress(), 0);
    queue.SetPaused(false);
    peer->ReadUntil([](const auto& s) { return !Conversation(s).empty(); });
    // Taken over queued: 1 of 4 gives 25, counted as soon as the first goes out, not when
    // answered.
    EXPECT_EQ(queue.Progress(), 25);
    peer->ReadFor(std::chrono::milliseconds(100));
    EXPECT_EQ(queue.Progress(), 25) << "the first still waits for its answer";
}

TEST_F(RequestQueueSim, StopEndsAWaitWithoutTimeOutPromptly)
{
    Ready();
    std::atomic<int> timeouts{0};
    // A blocking request with time out 0 waits with no end of its own; only Stop ends it.
    queue.AddRequest(RequestFor(0xFEEC, true, 0, [&] { ++timeouts; }));
    queue.SetPaused(false);
    peer->ReadUntil([](const auto& s) { return !Conversation(s).empty(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto before = std::chrono::steady_clock::now();
    queue.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(100));
    // A wait ended by Stop does not count as a time out.
    EXPECT_EQ(timeouts.load(), 0);
}

} // namespace
