// The simulated network as an independent stack or an outside tool meets it: a node gives up what
// belongs to a lost address, the terminal follows its master by NAME, BAM packets keep their distance
// on the wire, and gateway clients see wall-clock times and answers to "< echo >".
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>

#include "sim/IsoName.h"
#include "sim/J1939Node.h"
#include "sim/SimNetwork.h"
#include "sim/SocketcandGateway.h"
#include "sim/VirtualTerminalProtocol.h"
#include "sim/VirtualTerminalRole.h"
#include "sim/tests/GatewayTestSupport.h"
#include "sim/tests/SimTestSupport.h"

namespace Jov::Sim {
namespace {

using Support::Bytes;
using Support::FrameRecorder;
using Support::Msg;

constexpr std::uint32_t kProprietaryA = 0xEF00;
constexpr std::uint64_t kWinningName = 1; // lower than every NAME below: wins every contest

std::uint64_t SelfConfigurableName(std::uint32_t identity)
{
    IsoNameFields f;
    f.selfConfigurableAddress = true;
    f.industryGroup = 2;
    f.function = 130;
    f.identityNumber = identity;
    return PackIsoName(f);
}

// An ETP upload from 0x40 to 0x41; a third control function with a lower NAME takes the address of
// `loser` while the packets flow. Nothing may come from that address afterwards but the new owner's
// frames, and the loser's next transfer goes from its new address.
void LoseAddressDuringEtp(bool senderLoses)
{
    Platform::ManualClock clock;
    SimCanBus bus(clock);
    FrameRecorder trace(bus);
    J1939Node sender(bus, SelfConfigurableName(1));
    J1939Node receiver(bus, SelfConfigurableName(2));
    std::vector<J1939Message> received;
    receiver.SetMessageHandler([&](const J1939Message& m) {
        if (m.pgn == kProprietaryA)
            received.push_back(m);
    });
    sender.PowerOn(0x40);
    receiver.PowerOn(0x41);
    bus.RunForMs(clock, 300);

    std::optional<TransferOutcome> outcome;
    ASSERT_TRUE(sender.Send(Msg(kProprietaryA, 0, 0x41, Bytes(5000)), [&](const TransferOutcome& o) { outcome = o; }));
    bus.RunForMs(clock, 100); // about 180 of the 715 packets are out
    ASSERT_GT(trace.Messages(Pgn::ExtendedTransportDataTransfer).size(), 20u);
    const std::uint8_t lost = senderLoses ? 0x40 : 0x41;
    const J1939Node& loser = senderLoses ? sender : receiver;
    const std::size_t claimedAt = trace.frames.size();
    ASSERT_TRUE(trace.Send(MakeAddressClaimed(kWinningName, lost)));
    bus.RunForMs(clock, 3000);

    EXPECT_NE(loser.Address(), lost);
    EXPECT_EQ(loser.State(), ClaimState::Claimed);
    for (std::size_t i = claimedAt; i < trace.frames.size(); ++i) {
        const CanFrame& frame = trace.frames[i];
        EXPECT_FALSE(ParseCanId(frame.id).source == lost && frame.sender != trace.Port())
            << "frame " << std::hex << frame.id << " from the lost address, " << std::dec << i - claimedAt << " frames after the claim";
    }
    EXPECT_TRUE(received.empty());
    if (senderLoses) {
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->result, TransferResult::AddressLost);
        // The next transfer goes from the new address.
        trace.frames.clear();
        ASSERT_TRUE(sender.Send(Msg(kProprietaryA, 0, 0x41, Bytes(3000))));
        bus.RunForMs(clock, 3000);
        auto rts = trace.Messages(Pgn::ExtendedTransportConnectionManagement);
        ASSERT_FALSE(rts.empty());
        EXPECT_EQ(rts[0].source, sender.Address());
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].source, sender.Address());
    }
}

// The default network's terminal and working-set master; the master loses its address to another
// control function and moves. The terminal's next status names the master's new address.
void TerminalFollowsItsMasterByName()
{
    Platform::ManualClock clock;
    SimNetwork network(DefaultScenario(), clock);
    FrameRecorder trace(network.Bus());
    network.Start(false);
    network.Bus().RunForMs(clock, 6000);
    auto* vt = dynamic_cast<VirtualTerminalRole*>(network.Find("vt")->Role());
    ASSERT_NE(vt, nullptr);
    J1939Node& master = network.Find("implement")->Node();
    const std::uint8_t first = master.Address();
    ASSERT_EQ(vt->ActiveWorkingSetMaster(), first);

    ASSERT_TRUE(trace.Send(MakeAddressClaimed(kWinningName, first)));
    network.Bus().RunForMs(clock, 3000);
    const std::uint8_t moved = master.Address();
    ASSERT_NE(moved, first);
    ASSERT_LE(moved, kMaxUnicastAddress);
    std::optional<std::uint8_t> named;
    for (const auto& m : trace.From(network.Find("vt")->Node().Address(), Pgn::VtToEcu))
        if (m.data[0] == static_cast<std::uint8_t>(VtFunction::VtStatus))
            named = m.data[1];
    ASSERT_TRUE(named);
    EXPECT_EQ(*named, moved);
    EXPECT_EQ(vt->ActiveWorkingSetMaster(), moved);
}

// A BAM answer while other frames keep the wire busy: the gaps between the transfer's frames, on the
// bus's own time stamps, are never below 50 ms.
void BamKeepsFiftyMillisecondsOnABusyWire()
{
    Platform::ManualClock clock;
    SimNetwork network(Support::ScenarioOf(
                           R"({"label": "r", "name": "0xA000820000000048", "preferredAddress": 72,
                               "replies": [ {"request": "0xFEDA", "text": "0123456789012345678901234567890123456789"} ]})"),
                       clock);
    FrameRecorder trace(network.Bus());
    network.Start(false);
    network.Bus().RunForMs(clock, 500);
    trace.frames.clear();

    ASSERT_TRUE(trace.Send(MakeRequest(0xFEDA, 0x90, kGlobalAddress)));
    // Two hundred frames queue up behind the request: the wire stays busy for about 100 ms, and so the
    // announcement and the first packets leave it later than they were sent.
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(trace.Send(Msg(0xFF00, 0x90, kGlobalAddress, Bytes(8))));
    network.Bus().RunForMs(clock, 1000);

    std::vector<std::uint32_t> stamps;
    for (const auto& frame : trace.frames)
        if (frame.id == MakeCanId(7, Pgn::TransportConnectionManagement, 72, kGlobalAddress) ||
            frame.id == MakeCanId(7, Pgn::TransportDataTransfer, 72, kGlobalAddress))
            stamps.push_back(frame.timestampUs);
    ASSERT_EQ(stamps.size(), 7u);
    for (std::size_t i = 1; i < stamps.size(); ++i)
        EXPECT_GE(stamps[i] - stamps[i - 1], 50000u) << "gap before frame " << i;
}

// A client of the gateway: "< echo >" is answered, and frame times are wall-clock times.
void GatewayClientSeesWallClockAndEcho()
{
    SimNetwork network(Support::ScenarioOf(R"({"label": "ecu", "name": "0xA000820000000048", "preferredAddress": 48,
        "periodic": [ {"pgn": "0xFECA", "periodMs": 50, "data": "00 FF 00 00 00 00 FF FF"} ]})"));
    SocketcandGateway gateway(network.Bus(), "simcan0");
    ASSERT_TRUE(gateway.Start(0));
    network.Start(true);
    Support::SocketcandClient client(gateway.Port());
    EXPECT_EQ(client.Next(), "< hi >");
    client.Send("< echo >");
    EXPECT_EQ(client.Next(), "< echo >");
    client.Send("< open simcan0 >");
    EXPECT_EQ(client.Next(), "< ok >");
    client.Send("< rawmode >");
    EXPECT_EQ(client.Next(), "< ok >");
    client.Send("< echo >");
    bool echoed = false;
    for (int i = 0; i < 50 && !echoed; ++i)
        echoed = client.Next() == "< echo >"; // frames may come first
    EXPECT_TRUE(echoed);

    const std::string frame = client.NextFrame("< frame 18FECA30 ");
    ASSERT_FALSE(frame.empty());
    const double seconds = std::strtod(frame.c_str() + std::string("< frame 18FECA30 ").size(), nullptr);
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_NEAR(seconds, now, 5.0) << frame;
    gateway.Stop();
    network.Stop();
}

struct FidelityCase {
    friend void PrintTo(const FidelityCase& c, std::ostream* os) { *os << c.name; }
    const char* name;
    std::function<void()> check;
};

class Fidelity : public ::testing::TestWithParam<FidelityCase> {};

TEST_P(Fidelity, BehavesAsARealControlFunctionOrSocketcand)
{
    GetParam().check();
}

INSTANTIATE_TEST_SUITE_P(
    SimulatedNetwork, Fidelity,
    ::testing::Values(FidelityCase{"SenderLosesItsAddressMidEtp", [] { LoseAddressDuringEtp(true); }},
                      FidelityCase{"ReceiverLosesItsAddressMidEtp", [] { LoseAddressDuringEtp(false); }},
                      FidelityCase{"TerminalFollowsItsMasterByName", TerminalFollowsItsMasterByName},
                      FidelityCase{"BamKeepsFiftyMillisecondsOnABusyWire", BamKeepsFiftyMillisecondsOnABusyWire},
                      FidelityCase{"GatewayClientSeesWallClockAndEcho", GatewayClientSeesWallClockAndEcho}),
    [](const ::testing::TestParamInfo<FidelityCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace Jov::Sim
