// ISO 11783-5 address claiming on the bus: the default network comes up, contests go to the lower NAME,
// self-configurable losers move, the others announce that they cannot claim.
#include <gtest/gtest.h>

#include "sim/AddressClaim.h"
#include "sim/IsoName.h"
#include "sim/J1939Node.h"
#include "sim/SimNetwork.h"
#include "sim/tests/SimTestSupport.h"

namespace Jov::Sim {
namespace {

using Support::FrameRecorder;
using Support::Msg;

std::uint64_t Name(bool selfConfigurable, std::uint32_t identity, std::uint8_t function = 128)
{
    IsoNameFields f;
    f.selfConfigurableAddress = selfConfigurable;
    f.industryGroup = 2;
    f.function = function;
    f.manufacturerCode = 500;
    f.identityNumber = identity;
    return PackIsoName(f);
}

TEST(AddressClaim, DefaultScenarioControlFunctionsClaimTheirPreferredAddresses)
{
    Platform::ManualClock clock;
    SimNetwork network(DefaultScenario(), clock);
    FrameRecorder trace(network.Bus());
    network.Start(false);
    network.Bus().RunForMs(clock, 3000);

    ASSERT_EQ(network.ControlFunctions().size(), 6u);
    for (const auto& cf : network.ControlFunctions()) {
        SCOPED_TRACE(cf->Spec().label);
        EXPECT_EQ(cf->Node().State(), ClaimState::Claimed);
        EXPECT_EQ(cf->Node().Address(), cf->Spec().preferredAddress);
        auto claims = trace.From(cf->Spec().preferredAddress, Pgn::AddressClaimed);
        ASSERT_EQ(claims.size(), 1u);
        EXPECT_EQ(ClaimedName(claims[0]), cf->Spec().name);
        EXPECT_EQ(claims[0].destination, kGlobalAddress);
        EXPECT_EQ(claims[0].priority, kDefaultPriority);
        // Nothing else from it before its claim has stood for 250 ms.
        for (const auto& frame : trace.frames) {
            auto m = MessageFromFrame(frame);
            if (m->source == cf->Spec().preferredAddress && m->pgn != Pgn::AddressClaimed) {
                EXPECT_GE(frame.timestampUs, claims[0].timestampUs + 250000u);
            }
        }
    }
    EXPECT_TRUE(trace.From(kNullAddress, Pgn::AddressClaimed).empty());
}

struct ContestCase {
    friend void PrintTo(const ContestCase& c, std::ostream* os) { *os << c.what; }
    const char* what;
    std::uint64_t first;  // claims address 0x80 first
    std::uint64_t second; // claims 0x80 100 ms later
    std::uint8_t firstEnds;
    std::uint8_t secondEnds; // 254: cannot claim
};

class AddressContest : public ::testing::TestWithParam<ContestCase> {};

TEST_P(AddressContest, LowerNameKeepsTheAddress)
{
    const ContestCase& c = GetParam();
    Platform::ManualClock clock;
    SimCanBus bus(clock);
    FrameRecorder trace(bus);
    J1939Node first(bus, c.first), second(bus, c.second);
    first.PowerOn(0x80);
    bus.RunForMs(clock, 100);
    second.PowerOn(0x80);
    bus.RunForMs(clock, 1000);

    auto expect = [&](const J1939Node& node, std::uint8_t address) {
        if (address == kNullAddress) {
            EXPECT_EQ(node.State(), ClaimState::CannotClaim);
            auto cannot = trace.From(kNullAddress, Pgn::AddressClaimed);
            ASSERT_EQ(cannot.size(), 1u);
            EXPECT_EQ(ClaimedName(cannot[0]), node.Name());
        } else {
            EXPECT_EQ(node.State(), ClaimState::Claimed);
            EXPECT_EQ(node.Address(), address);
        }
    };
    expect(first, c.firstEnds);
    expect(second, c.secondEnds);
    // The table every node keeps agrees with the outcome.
    if (c.firstEnds != kNullAddress) {
        EXPECT_EQ(second.AddressTable().NameAt(c.firstEnds), c.first);
    }
    if (c.secondEnds != kNullAddress) {
        EXPECT_EQ(first.AddressTable().NameAt(c.secondEnds), c.second);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AddressContest,
    ::testing::Values(
        // The newcomer has the lower NAME: it takes the address, the holder (self-configurable) moves.
        ContestCase{"newcomer wins, holder moves", Name(true, 20), Name(true, 10), 0x81, 0x80},
        // The holder has the lower NAME and defends; the self-configurable newcomer moves.
        ContestCase{"holder wins, newcomer moves", Name(true, 10), Name(true, 20), 0x80, 0x81},
        // A loser that is not self-configurable gives up and says so from address 254.
        ContestCase{"holder wins, newcomer fixed", Name(false, 10), Name(false, 20), 0x80, kNullAddress},
        // (A self-configurable NAME is numerically higher, so it loses against a fixed one.)
        ContestCase{"newcomer wins, holder fixed", Name(false, 20), Name(false, 10), kNullAddress, 0x80},
        ContestCase{"self-configurable newcomer loses to fixed holder", Name(false, 20), Name(true, 10), 0x80, 0x81}),
    [](const auto& info) {
        std::string name = info.param.what;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

TEST(AddressClaim, RequestForAddressClaimedIsAnsweredByEveryone)
{
    Platform::ManualClock clock;
    SimCanBus bus(clock);
    FrameRecorder tool(bus);
    J1939Node a(bus, Name(true, 1)), b(bus, Name(false, 2)), loser(bus, Name(false, 3));
    a.PowerOn(0x90);
    b.PowerOn(0x91);
    bus.RunForMs(clock, 300);
    loser.PowerOn(0x91); // loses against b and cannot claim
    bus.RunForMs(clock, 500);
    tool.frames.clear();

    tool.Send(MakeRequest(Pgn::AddressClaimed, kNullAddress, kGlobalAddress));
    bus.RunForMs(clock, 300);
    auto claims = tool.Messages(Pgn::AddressClaimed);
    ASSERT_EQ(claims.size(), 3u);
    std::map<std::uint8_t, std::uint64_t> answered;
    for (const auto& m : claims)
        answered[m.source] = ClaimedName(m);
    EXPECT_EQ(answered[0x90], a.Name());
    EXPECT_EQ(answered[0x91], b.Name());
    EXPECT_EQ(answered[kNullAddress], loser.Name());

    // A request sent to one address is answered by that control function alone.
    tool.frames.clear();
    tool.Send(MakeRequest(Pgn::AddressClaimed, 0xF9, 0x90));
    bus.RunForMs(clock, 300);
    claims = tool.Messages(Pgn::AddressClaimed);
    ASSERT_EQ(claims.size(), 1u);
    EXPECT_EQ(claims[0].source, 0x90);
}

TEST(AddressClaim, ScriptedReclaimMovesAControlFunctionToANewAddress)
{
    auto scenario = Support::ScenarioOf(R"({"label": "ecu", "name": "0x8000810000000100", "preferredAddress": 130,
        "events": [ {"atMs": 1000, "action": "reclaim", "address": 140} ]})");
    Platform::ManualClock clock;
    SimNetwork network(scenario, clock);
    FrameRecorder trace(network.Bus());
    network.Start(false);
    network.Bus().RunForMs(clock, 1500);
    auto& node = network.Find("ecu")->Node();
    EXPECT_EQ(node.Address(), 140);
    auto claims = trace.Messages(Pgn::AddressClaimed);
    ASSERT_EQ(claims.size(), 2u);
    EXPECT_EQ(claims[0].source, 130);
    EXPECT_EQ(claims[1].source, 140);
    EXPECT_EQ(ClaimedName(claims[1]), 0x8000810000000100u);
}

} // namespace
} // namespace Jov::Sim
