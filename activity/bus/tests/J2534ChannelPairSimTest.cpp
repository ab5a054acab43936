// The channel pair on the simulated bus: address claims against scripted control functions, the claim
// echo the library hands back, a device that fails on read, a flood of frames into a ring nobody
// empties, and a write after another control function took the address away.
#include "activity/bus/J2534ChannelPair.h"
#include "activity/bus/tests/BusTestSupport.h"
#include "common/tests/SimJ2534Control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace {

using namespace BusTest;
using Pair = J2534ChannelPair;
using SimJ2534::SeenFrame;

constexpr std::uint32_t kAddressClaimedPgn = 0xEE00;
constexpr std::uint64_t kOwnName = 0x8000810000000100u;

// A control function that only claims its address (and answers requests for claims).
std::string ControlFunction(const char* label, std::uint64_t name, int address, const std::string& more = "")
{
    char text[400];
    std::snprintf(text, sizeof text, R"({ "label": "%s", "name": "0x%016llX", "preferredAddress": %d%s%s })", label,
                  static_cast<unsigned long long>(name), address, more.empty() ? "" : ", ", more.c_str());
    return text;
}

std::string Scenario(const std::vector<std::string>& controlFunctions)
{
    std::string list;
    for (const auto& cf : controlFunctions)
        list += (list.empty() ? "" : ", ") + cf;
    return R"({ "bitRate": 250000, "controlFunctions": [ )" + list + " ] }";
}

std::uint64_t NameIn(const SeenFrame& f)
{
    std::uint64_t name = 0;
    for (std::size_t i = 0; i < 8 && i < f.data.size(); ++i)
        name |= std::uint64_t{f.data[i]} << (8 * i);
    return name;
}

bool IsClaimOf(const SeenFrame& f, std::uint8_t source, std::uint64_t name)
{
    return f.Pgn() == kAddressClaimedPgn && f.Source() == source && NameIn(f) == name;
}

class ChannelPairSim : public ::testing::Test {
protected:
    void Start(const std::string& scenario)
    {
        SimJ2534::UseScenario(scenario);
        // The peer joins first: it opens the network, so the scripted control functions claim
        // their addresses before the pair starts its own claim.
        peer = std::make_unique<SimJ2534::Peer>();
        peer->ReadFor(std::chrono::milliseconds(400));
        ASSERT_EQ(pair.Connect("CANUSB", J1939_PS, SimJ2534::kBitRate, Pair::kModeReceiveAndTransmit), 0);
        ASSERT_EQ(pair.Configure(), 0);
    }
    // A broadcast from the pair's claimed address, numbered in its first data byte.
    static PASSTHRU_MSG Broadcast(std::uint8_t n)
    {
        PASSTHRU_MSG m = J1939Frame(0xFF, 0x10, 0, 0xFF, {n, 0, 0, 0, 0, 0, 0, 0});
        return m;
    }
    std::vector<PASSTHRU_MSG> DrainFor(std::chrono::milliseconds duration)
    {
        std::vector<PASSTHRU_MSG> got;
        const auto end = std::chrono::steady_clock::now() + duration;
        PASSTHRU_MSG m{};
        while (std::chrono::steady_clock::now() < end) {
            while (pair.ReadMessage(m) == 0)
                got.push_back(m);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return got;
    }

    SimJ2534::Control sim;
    std::unique_ptr<SimJ2534::Peer> peer;
    Pair pair;
};

TEST_F(ChannelPairSim, TheClaimWalksPastTakenAddressesAndNever254Or255)
{
    // Lower NAMEs (not self-configurable) hold 252, 253 and 0.
    Start(Scenario({ControlFunction("a", 0x0000000000000252, 252), ControlFunction("b", 0x0000000000000253, 253),
                    ControlFunction("c", 0x0000000000000000 + 0x10, 0)}));
    EXPECT_EQ(pair.ClaimAddress(252), 0);
    EXPECT_EQ(pair.StartAddress(), 252);
    const auto& seen = peer->ReadUntil([](const auto& s) { return Contains(s, [](const SeenFrame& f) { return IsClaimOf(f, 1, kOwnName); }); });
    EXPECT_TRUE(Contains(seen, [](const SeenFrame& f) { return IsClaimOf(f, 1, kOwnName); })) << "claimed address 1";
    EXPECT_FALSE(Contains(seen, [](const SeenFrame& f) {
        return f.Pgn() == kAddressClaimedPgn && NameIn(f) == kOwnName && f.Source() >= 252;
    })) << "no claim of the pair from a taken or reserved address";

    ASSERT_EQ(pair.Write(Broadcast(7)), 0);
    const auto& after = peer->ReadUntil([](const auto& s) { return Contains(s, [](const SeenFrame& f) { return f.Pgn() == 0xFF10; }); });
    EXPECT_TRUE(Contains(after, [](const SeenFrame& f) { return f.Pgn() == 0xFF10 && f.Source() == 1; }));
}

TEST_F(ChannelPairSim, ANameInUseRaisesTheIdentityNumber)
{
    Start(Scenario({ControlFunction("twin", kOwnName, 0x30)}));
    EXPECT_EQ(pair.ClaimAddress(249), 0);
    EXPECT_EQ(pair.OwnName().identityNumber, 257);
    const auto& seen = peer->ReadUntil([](const auto& s) { return Contains(s, [](const SeenFrame& f) { return IsClaimOf(f, 249, kOwnName + 1); }); });
    EXPECT_TRUE(Contains(seen, [](const SeenFrame& f) { return IsClaimOf(f, 249, kOwnName + 1); }));

    // The raised number survives a reconnect: the library is configured with it.
    pair.Disconnect();
    ASSERT_EQ(pair.Connect("CANUSB", J1939_PS, SimJ2534::kBitRate, Pair::kModeReceiveAndTransmit), 0);
    ASSERT_EQ(pair.Configure(), 0);
    EXPECT_EQ(pair.ClaimAddress(249), 0);
    EXPECT_EQ(pair.OwnName().identityNumber, 257);
}

TEST_F(ChannelPairSim, ClaimsWithTheOwnNameButForTheIdentityNumberNeverReachTheRing)
{
    const std::uint64_t sameButIdentity = kOwnName - 0x100 + 0x999;
    const std::uint64_t otherMaker = kOwnName | (std::uint64_t{1} << 21);
    Start(Scenario({ControlFunction("cousin", sameButIdentity, 0x40), ControlFunction("stranger", otherMaker, 0x41)}));
    ASSERT_EQ(pair.ClaimAddress(249), 0);
    // Everyone answers a Request for Address Claimed, the pair's own interface too.
    J1939Message request;
    J1939Message::MakeRequest(request, J1939Message::kGlobalAddress, 0xEE00);
    PASSTHRU_MSG m{};
    ASSERT_TRUE(J1939Message::ToPassThruMsg(request, m));
    ASSERT_EQ(pair.Write(m), 0);

    const auto& seen = peer->ReadUntil([&](const auto& s) {
        return Contains(s, [&](const SeenFrame& f) { return IsClaimOf(f, 0x41, otherMaker); }) &&
               Contains(s, [&](const SeenFrame& f) { return IsClaimOf(f, 0x40, sameButIdentity); }) &&
               Contains(s, [&](const SeenFrame& f) { return IsClaimOf(f, 249, kOwnName); });
    });
    ASSERT_TRUE(Contains(seen, [&](const SeenFrame& f) { return IsClaimOf(f, 249, kOwnName); })) << "the own claim was on the bus";
    ASSERT_TRUE(Contains(seen, [&](const SeenFrame& f) { return IsClaimOf(f, 0x40, sameButIdentity); }));

    std::vector<int> claimsReceived;
    for (const PASSTHRU_MSG& r : DrainFor(std::chrono::milliseconds(500)))
        if (r.Data[1] == 0xEE)
            claimsReceived.push_back(r.Data[4]);
    // The library asked for the claims of all before it claimed, so the stranger may have answered twice.
    ASSERT_FALSE(claimsReceived.empty());
    for (int source : claimsReceived)
        EXPECT_EQ(source, 0x41) << "only the claim of another manufacturer's NAME is received";
}

TEST_F(ChannelPairSim, AReadErrorEndsReceptionUntilTheNextConnect)
{
    Start(SimJ2534::kQuietScenario);
    ASSERT_EQ(pair.ClaimAddress(249), 0);
    sim.SetDeviceFault("CANUSB", SimJ2534::Fault::ReadError);
    ASSERT_TRUE(WaitFor([&] { return !pair.IsReceiving(); }));
    EXPECT_FALSE(pair.ReceiverChannel().IsConnected());
    EXPECT_TRUE(pair.TransmitterChannel().IsConnected());
    PASSTHRU_MSG m{};
    EXPECT_EQ(pair.ReadMessage(m), Pair::kNotDone);
    EXPECT_TRUE(pair.IsReaderRunning()) << "the reader idles until the owner disconnects";

    sim.SetDeviceFault("CANUSB", SimJ2534::Fault::None);
    peer->Send(0x18FF2026, {1});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(pair.ReadMessage(m), Pair::kNotDone) << "nothing more until connected again";

    pair.Disconnect();
    ASSERT_EQ(pair.Connect("CANUSB", J1939_PS, SimJ2534::kBitRate, Pair::kModeReceiveAndTransmit), 0);
    ASSERT_EQ(pair.Configure(), 0);
    peer->Send(0x18FF2126, {2});
    ASSERT_TRUE(WaitFor([&] { return pair.ReadMessage(m) == 0; }));
    EXPECT_EQ(m.Data[0], 0x21);
    EXPECT_EQ(m.Data[6], 2);
}

TEST_F(ChannelPairSim, AFullRingLosesNothing)
{
    Start(SimJ2534::kQuietScenario);
    constexpr int kFrames = 60;
    for (int n = 0; n < kFrames; ++n)
        ASSERT_EQ(peer->Send(0x18FF0026 | (n << 8), {static_cast<std::uint8_t>(n)}), 0);
    ASSERT_TRUE(WaitFor([&] { return pair.Ring().Overflow(); })) << "the ring filled up";
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the reader goes on reading meanwhile

    std::vector<int> got;
    PASSTHRU_MSG m{};
    ASSERT_TRUE(WaitFor([&] {
        while (pair.ReadMessage(m) == 0)
            got.push_back(m.Data[6]);
        return got.size() >= kFrames;
    }));
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kFrames));
    for (int n = 0; n < kFrames; ++n)
        EXPECT_EQ(got[n], n);
}

// An owner that waits for the notice instead of polling finds every message it was told of in the ring.
TEST_F(ChannelPairSim, TheArrivalNoticeComesOnceTheMessagesWaitInTheRing)
{
    std::atomic<int> notices{0};
    std::atomic<int> waitingAtNotice{0};
    pair.SetArrivalNotice([&] {
        // The reader is the ring's only producer: what it counts here is there for the owner.
        waitingAtNotice.store(static_cast<int>(pair.Ring().Size()));
        notices.fetch_add(1);
    });
    Start(SimJ2534::kQuietScenario);
    ASSERT_EQ(notices.load(), 0) << "nothing arrived yet";
    ASSERT_EQ(peer->Send(0x18FF0126, {42}), 0);
    ASSERT_TRUE(WaitFor([&] { return notices.load() > 0; }));
    EXPECT_EQ(waitingAtNotice.load(), 1);
    PASSTHRU_MSG m{};
    ASSERT_EQ(pair.ReadMessage(m), 0);
    EXPECT_EQ(m.Data[6], 42);
}

TEST_F(ChannelPairSim, AWriteAfterTheAddressWasTakenClaimsAgain)
{
    // A lower NAME takes 249 away 2.5 s after the network started.
    Start(Scenario({ControlFunction("thief", 0x0000000000000777, 0x90,
                                    R"("events": [ { "atMs": 2500, "action": "reclaim", "address": 249 } ])")}));
    ASSERT_EQ(pair.ClaimAddress(249), 0);
    ASSERT_EQ(pair.Write(Broadcast(1)), 0);
    const auto& stolen = peer->ReadUntil([](const auto& s) { return Contains(s, [](const SeenFrame& f) { return IsClaimOf(f, 249, 0x777); }); });
    ASSERT_TRUE(Contains(stolen, [](const SeenFrame& f) { return f.Pgn() == 0xFF10 && f.Source() == 249; }));
    ASSERT_TRUE(Contains(stolen, [](const SeenFrame& f) { return IsClaimOf(f, 249, 0x777); }));

    EXPECT_EQ(pair.Write(Broadcast(2)), 0);
    EXPECT_EQ(pair.StartAddress(), 249);
    EXPECT_EQ(pair.AddressClaimResult(), 0);
    const auto& seen = peer->ReadUntil([](const auto& s) {
        return Contains(s, [](const SeenFrame& f) { return f.Pgn() == 0xFF10 && !f.data.empty() && f.data[0] == 2; });
    });
    EXPECT_TRUE(Contains(seen, [](const SeenFrame& f) { return IsClaimOf(f, 250, kOwnName); }));
    EXPECT_TRUE(Contains(seen, [](const SeenFrame& f) { return f.Pgn() == 0xFF10 && f.data[0] == 2 && f.Source() == 250; }))
        << "written once more from the new address";
}

} // namespace
