// Scripted control functions: reply rules (answer, NACK, silence, delays), periodic broadcasts, timed
// events, and the default network answering the identification requests of a network check.
#include <gtest/gtest.h>

#include <set>

#include "sim/IsoName.h"
#include "sim/J1939Node.h"
#include "sim/SimNetwork.h"
#include "sim/VirtualTerminalProtocol.h"
#include "sim/VirtualTerminalRole.h"
#include "sim/WorkingSetMasterRole.h"
#include "sim/tests/SimTestSupport.h"

namespace Jov::Sim {
namespace {

using Support::FrameRecorder;
using Support::Msg;

// 0xF9 is 249, the address the DefaultScenario tests power their tool on; 0x82 is 130, the
// preferredAddress in kRulesEcu.
constexpr std::uint8_t kTool = 0xF9;
constexpr std::uint8_t kEcu = 0x82;

// Time moves only through RunForMs on the manual clock, so every delay below is checked to the
// exact millisecond.
struct ScriptFixture {
    // Members are initialised in declaration order: clock, then network, then trace. The network
    // receives a clock that already exists, and the recorder attaches to an existing bus;
    // reordering the fields would break this.
    explicit ScriptFixture(const std::string& controlFunctions)
        : network(Support::ScenarioOf(controlFunctions), clock), trace(network.Bus())
    {
        network.Start(false);
        // The start-up traffic from the first 400 ms is dropped, so each test sees only the frames
        // its own actions cause.
        network.Bus().RunForMs(clock, 400);
        trace.frames.clear();
    }
    // Every request has kTool as its source, which is why refusals name kTool and answers go to
    // it.
    void Request(std::uint32_t pgn, std::uint8_t destination)
    {
        trace.Send(MakeRequest(pgn, kTool, destination));
    }
    void Run(std::uint64_t ms) { network.Bus().RunForMs(clock, ms); }

    Platform::ManualClock clock;
    SimNetwork network;
    FrameRecorder trace;
};

// The rules cover each kind in turn: a delayed answer, a delayed NACK, silence, and two message
// rules keyed on leading bytes.
const char* kRulesEcu = R"({"label": "ecu", "name": "0xA000820000000042", "preferredAddress": 130,
    "replies": [
      {"request": "0xFEDA", "data": "01 41 42 43 2A", "delayMs": 40},
      {"request": "0xFEEC", "action": "nack", "delayMs": 15},
      {"request": "0xFD42", "action": "silent"},
      {"message": "0xE700", "match": "C2", "data": "C2 00 FF FF 3C 3C 40 06"},
      {"message": "0xAA00", "match": "10 07", "action": "nack"} ]})";

// The NACK rule waits 15 ms, so nothing may appear at 14 ms and exactly one acknowledgement after
// that.
TEST(ScriptedControlFunction, NackRuleRefusesAfterItsDelayAndNamesTheRequestedPgn)
{
    ScriptFixture f(kRulesEcu);
    f.Request(0xFEEC, kEcu);
    f.Run(14);
    EXPECT_TRUE(f.trace.Messages(Pgn::Acknowledgement).empty());
    f.Run(200);
    auto acks = f.trace.Messages(Pgn::Acknowledgement);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].source, kEcu);
    // The refusal goes to the global address even though the request was addressed to the ECU
    // alone.
    EXPECT_EQ(acks[0].destination, kGlobalAddress);
    // NACK, group function, two reserved bytes, the requester's address, the PGN least significant first
    EXPECT_EQ(acks[0].data, (std::vector<std::uint8_t>{1, 0xFF, 0xFF, 0xFF, kTool, 0xEC, 0xFE, 0x00}));
}

// Over 2 s, not a single frame from the ECU may appear in the trace.
TEST(ScriptedControlFunction, SilentRuleAndGlobalRequestsWithoutRuleGetNoAnswer)
{
    ScriptFixture f(kRulesEcu);
    f.Request(0xFD42, kEcu);           // scripted silence
    f.Request(0xFEEC, kGlobalAddress); // a NACK rule never answers a request to all
    f.Request(0xFE0F, kGlobalAddress); // no rule, request to all: ignored
    f.Run(2000);
    std::size_t fromEcu = 0;
    for (const auto& frame : f.trace.frames)
        fromEcu += ParseCanId(frame.id).source == kEcu;
    EXPECT_EQ(fromEcu, 0u);
}

// In contrast to the global case above, an addressed request with no rule draws a NACK (first byte
// 1) that names the PGN in bytes 5 to 7.
TEST(ScriptedControlFunction, RequestWithoutRuleToTheControlFunctionAloneIsRefused)
{
    ScriptFixture f(kRulesEcu);
    f.Request(0xFE0F, kEcu);
    f.Run(100);
    auto acks = f.trace.Messages(Pgn::Acknowledgement);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].data[0], 1);
    EXPECT_EQ(GetPgn(&acks[0].data[5]), 0xFE0Fu);
}

// The C2 message meets the "match C2" rule and the 10 07 message meets the NACK rule. The C3
// message matches no rule and is not a request, so it gets neither answer nor refusal.
TEST(ScriptedControlFunction, AnswerRulesRespondToRequestsAndToMessagesWithMatchingLeadingBytes)
{
    ScriptFixture f(kRulesEcu);
    f.Request(0xFEDA, kEcu);
    f.trace.Send(Msg(Pgn::EcuToVt, kTool, kEcu, {0xC2, 0, 0, 0, 0, 0, 0, 0}));
    f.trace.Send(Msg(Pgn::EcuToVt, kTool, kEcu, {0xC3, 0, 0, 0, 0, 0, 0, 0})); // no rule, not a request: nothing
    f.trace.Send(Msg(Pgn::ClientToFileServer, kTool, kEcu, {0x10, 0x07, 0, 0, 0, 0, 0, 0}));
    // 39 ms is one short of the rule's 40 ms delay.
    f.Run(39);
    auto software = f.trace.From(kEcu, 0xFEDA);
    EXPECT_TRUE(software.empty()) << "answered before its delay";
    f.Run(100);
    software = f.trace.From(kEcu, 0xFEDA);
    ASSERT_EQ(software.size(), 1u);
    // The reply carries the rule's hex text "01 41 42 43 2A" byte for byte.
    EXPECT_EQ(software[0].data, (std::vector<std::uint8_t>{1, 0x41, 0x42, 0x43, 0x2A}));
    auto vt = f.trace.From(kEcu, Pgn::VtToEcu);
    // Exactly one reply means the C3 message drew nothing, and the reply goes back to its sender.
    ASSERT_EQ(vt.size(), 1u);
    EXPECT_EQ(vt[0].destination, kTool);
    EXPECT_EQ(vt[0].data[0], 0xC2);
    auto acks = f.trace.From(kEcu, Pgn::Acknowledgement);
    ASSERT_EQ(acks.size(), 1u);
    // The only acknowledgement names ClientToFileServer, so the NACK came from the 10 07 rule.
    EXPECT_EQ(GetPgn(&acks[0].data[5]), Pgn::ClientToFileServer);
}

// Timestamps are in microseconds: 2000 ms is 2,000,000, 100 ms is 100,000, and the 1000 µs
// tolerance is 1 ms. A 10 s run yields at least 4 broadcasts even at the 2000 ms period.
TEST(ScriptedControlFunction, PeriodicBroadcastsKeepTheirPeriodWithinOneMillisecond)
{
    ScriptFixture f(R"({"label": "tc", "name": "0xA000820000000043", "preferredAddress": 247,
        "periodic": [ {"pgn": "0xCB00", "periodMs": 2000, "data": "FE FF FF FF 00 80 00 FF"},
                      {"pgn": "0xFECA", "periodMs": 100, "offsetMs": 30, "data": "00 FF 00 00 00 00 FF FF"} ]})");
    f.Run(10000);
    for (auto [pgn, period] : {std::pair<std::uint32_t, std::int64_t>{0xCB00, 2000000}, {0xFECA, 100000}}) {
        auto messages = f.trace.From(247, pgn);
        // This ASSERT ends the whole test at the first PGN with too few broadcasts.
        ASSERT_GE(messages.size(), 4u);
        for (std::size_t i = 1; i < messages.size(); ++i) {
            // The gap is cast to a signed value so that out-of-order timestamps give a negative
            // gap instead of wrapping around, which llabs then measures.
            std::int64_t gap = static_cast<std::int64_t>(messages[i].timestampUs - messages[i - 1].timestampUs);
            EXPECT_LE(std::llabs(gap - period), 1000) << "pgn " << pgn << " #" << i;
        }
    }
}

TEST(ScriptedControlFunction, TimedEventsSendGoSilentAndResume)
{
    ScriptFixture f(R"({"label": "ecu", "name": "0xA000820000000044", "preferredAddress": 131,
        "replies": [ {"request": "0xFEDA", "data": "01 41 2A"} ],
        "periodic": [ {"pgn": "0xFECA", "periodMs": 100, "data": "00 FF 00 00 00 00 FF FF"} ],
        "events": [ {"atMs": 1000, "action": "send", "pgn": "0xFEE6", "data": "10 20 0E 03 40 26 7D 7D"},
                    {"atMs": 2000, "action": "silent"}, {"atMs": 3000, "action": "resume"} ]})");
    f.Run(600); // now 1000 ms after the start
    // The clock now stands at 2000 ms, past the send event at 1000 ms.
    f.Run(1000);
    auto timeDate = f.trace.From(131, 0xFEE6);
    ASSERT_EQ(timeDate.size(), 1u);
    EXPECT_EQ(timeDate[0].data, (std::vector<std::uint8_t>{0x10, 0x20, 0x0E, 0x03, 0x40, 0x26, 0x7D, 0x7D}));

    // Clearing the trace here means the silence check sees only frames from 2000 ms onward.
    f.trace.frames.clear();
    f.Request(0xFEDA, 131);
    f.Run(900); // silent from 2000 to 3000 ms: neither answers nor broadcasts
    for (const auto& frame : f.trace.frames)
        EXPECT_NE(ParseCanId(frame.id).source, 131);
    // The clock reaches 3400 ms, past the resume at 3000 ms, so the 100 ms broadcast must
    // reappear.
    f.Run(500);
    EXPECT_FALSE(f.trace.From(131, 0xFECA).empty());
}

// The tool records NACKs (acknowledgement with first byte 1) by source and named PGN. Any other
// message counts as an answer when it is addressed to 249 or is PDU2.
TEST(DefaultScenario, EveryControlFunctionAnswersTheIdentificationRequestsWithItsOwnData)
{
    Platform::ManualClock clock;
    SimNetwork network(DefaultScenario(), clock);
    FrameRecorder trace(network.Bus());
    J1939Node tool(network.Bus(), 0x8000810000000100u);
    std::map<std::pair<std::uint8_t, std::uint32_t>, std::vector<std::uint8_t>> answers;
    std::set<std::pair<std::uint8_t, std::uint32_t>> refused;
    tool.SetMessageHandler([&](const J1939Message& m) {
        if (m.pgn == Pgn::Acknowledgement && m.data.size() == 8 && m.data[0] == 1)
            refused.insert({m.source, GetPgn(&m.data[5])});
        else if (m.destination == 249 || !IsPdu1(m.pgn)) // PDU2 answers carry no destination
            answers[{m.source, m.pgn}] = m.data;
    });
    network.Start(false);
    // The tool takes 249, the address the handler treats as its own.
    tool.PowerOn(249);
    network.Bus().RunForMs(clock, 2500);

    const std::vector<std::uint32_t> identification{0xFEDA, 0xFDC5, 0xFC8D, 0xFD42, 0xFD32, 0xFC8E, 0xFECA, 0xFECB};
    const std::vector<std::uint32_t> networkCheck{0xFE08, 0xFE09, 0xFEE6, 0xFD42, 0xFE0F, 0xFEEC,
                                                  0xFDC5, 0xFEDA, 0xFD32, 0xFC8E, 0xFC8D, 0xFECA, 0xFECB};
    for (const auto& cf : network.ControlFunctions()) {
        for (std::uint32_t pgn : networkCheck) {
            // There are 6 control functions and 13 PGNs at 300 ms each, so the checks take 23,400
            // ms of simulated time.
            tool.Send(MakeRequest(pgn, 0, cf->Node().Address()));
            network.Bus().RunForMs(clock, 300); // one at a time, as the network check sends them
        }
    }
    for (const auto& cf : network.ControlFunctions()) {
        SCOPED_TRACE(cf->Spec().label);
        std::uint8_t address = cf->Node().Address();
        for (std::uint32_t pgn : networkCheck) {
            bool answered = answers.count({address, pgn}) != 0;
            bool nacked = refused.count({address, pgn}) != 0;
            // Comparing the two bools with NE fails both when neither happened and when both did.
            EXPECT_NE(answered, nacked) << std::hex << pgn << ": exactly one of answer or NACK";
        }
        // The identification PGNs must draw real answers; a NACK alone does not satisfy this
        // check.
        for (std::uint32_t pgn : identification)
            EXPECT_TRUE(answers.count({address, pgn})) << std::hex << pgn;
        // ECU identification: six fields, each closed by '*'
        const auto& ecu = answers[{address, 0xFDC5}];
        EXPECT_EQ(std::count(ecu.begin(), ecu.end(), '*'), 6);
    }
    // Distinct data: no two control functions share their software, ECU or product identification.
    for (std::uint32_t pgn : {0xFEDAu, 0xFDC5u, 0xFC8Du, 0xFD42u}) {
        // The set reaches the control-function count only if every answer differs; two missing
        // answers would both be empty and collide.
        std::set<std::vector<std::uint8_t>> distinct;
        for (const auto& cf : network.ControlFunctions())
            distinct.insert(answers[{cf->Node().Address(), pgn}]);
        EXPECT_EQ(distinct.size(), network.ControlFunctions().size()) << std::hex << pgn;
    }
    // Only the tractor ECU tells time and date, and it tells the clock's local time.
    EXPECT_TRUE(answers.count({240, 0xFEE6}));
    // The answer must be exactly 8 bytes long.
    EXPECT_EQ((answers[{240, 0xFEE6}].size()), 8u);
}

TEST(DefaultScenario, WorkingSetUploadsItsObjectPoolToTheTerminalByEtp)
{
    Platform::ManualClock clock;
    SimNetwork network(DefaultScenario(), clock);
    FrameRecorder trace(network.Bus());
    network.Start(false);
    // 6000 ms is the time the test allows for the whole upload; both the state and the active
    // master are checked at that point.
    network.Bus().RunForMs(clock, 6000);

    // dynamic_cast yields null when the role has another type, and the ASSERTs below stop the test
    // before that null is dereferenced.
    auto* ws = dynamic_cast<WorkingSetMasterRole*>(network.Find("implement")->Role());
    auto* vt = dynamic_cast<VirtualTerminalRole*>(network.Find("vt")->Role());
    ASSERT_NE(ws, nullptr);
    ASSERT_NE(vt, nullptr);
    EXPECT_EQ(ws->State(), WorkingSetState::ObjectPoolLoaded);
    EXPECT_EQ(vt->ActiveWorkingSetMaster(), 128);

    // Announcement of the working set, then maintenance and Get Memory to the terminal, the pool by ETP
    // (first packet starts with function 0x11), End of Object Pool and the terminal's answer.
    auto master = trace.From(128, Pgn::WorkingSetMaster);
    ASSERT_EQ(master.size(), 1u);
    EXPECT_EQ(master[0].data[0], 2);
    auto member = trace.From(128, Pgn::WorkingSetMember);
    ASSERT_EQ(member.size(), 1u);
    // The member message carries the NAME of implement-boom, the one member of the default working
    // set.
    EXPECT_EQ(ClaimedName(member[0]), DefaultScenario().Find("implement-boom")->name);
    auto rts = trace.From(128, Pgn::ExtendedTransportConnectionManagement);
    ASSERT_FALSE(rts.empty());
    EXPECT_EQ(rts[0].data, (std::vector<std::uint8_t>{20, 0x71, 0x17, 0, 0, 0x00, 0xE7, 0x00}));
    auto packets = trace.From(128, Pgn::ExtendedTransportDataTransfer);
    // The ETP transfer must take exactly 858 data packets.
    ASSERT_EQ(packets.size(), 858u);
    EXPECT_EQ(packets[0].data[1], 0x11);
    auto toVt = trace.From(128, Pgn::EcuToVt);
    ASSERT_GE(toVt.size(), 3u);
    EXPECT_EQ(toVt[0].data[0], 0xFF); // maintenance, initiating
    EXPECT_EQ(toVt[0].data[1], 1);
    EXPECT_EQ(toVt[1].data[0], 0xC0);
    // The loop scans every message sent to the terminal, because the position of the end-of-pool
    // message is not fixed.
    bool endOfPool = false;
    for (const auto& m : toVt)
        endOfPool = endOfPool || m.data[0] == 0x12;
    EXPECT_TRUE(endOfPool);
    auto fromVt = trace.From(38, Pgn::VtToEcu);
    bool accepted = false, busySeen = false;
    for (const auto& m : fromVt) {
        // An acceptance must be the end-of-pool answer with bytes 1 and 6 zero, addressed to the
        // master at 128.
        accepted = accepted || (m.data[0] == 0x12 && m.data[1] == 0 && m.data[6] == 0 && m.destination == 128);
        busySeen = busySeen || (m.data[0] == 0xFE && (m.data[6] & kVtBusyParsingObjectPool));
    }
    EXPECT_TRUE(accepted);
    (void)busySeen; // the parse may fall between two status messages

    // Asked for it, the master announces its working set again.
    trace.frames.clear();
    // An addressed request for the master message must be answered by a new announcement and
    // member message, and not refused.
    trace.Send(MakeRequest(Pgn::WorkingSetMaster, kTool, 128));
    network.Bus().RunForMs(clock, 100);
    EXPECT_EQ(trace.From(128, Pgn::WorkingSetMaster).size(), 1u);
    EXPECT_EQ(trace.From(128, Pgn::WorkingSetMember).size(), 1u);
    EXPECT_TRUE(trace.From(128, Pgn::Acknowledgement).empty());
}

// A terminal that answers a request for Address Claimed only after 700 ms, and whose status shows the
// busy bits of its script: fixed ones first, then the ones an event sets.
TEST(ScriptedControlFunction, DelayedClaimAnswerAndScriptedBusyCodes)
{
    // The fixture has already run 400 ms, so the request goes out at 400 ms and the claim is due
    // 700 ms later.
    ScriptFixture f(R"({"label": "vt", "name": "0xA0001D0000000026", "preferredAddress": 38, "role": "virtualTerminal",
        "claimAnswerDelayMs": 700, "terminal": { "busyCodes": 2 },
        "events": [ { "atMs": 2500, "action": "busy", "busyCodes": 16 } ]})");
    f.Request(Pgn::AddressClaimed, kGlobalAddress);
    f.Run(699);
    EXPECT_TRUE(f.trace.Messages(Pgn::AddressClaimed).empty());
    // 699 + 3 passes the 700 ms delay by 2 ms, and exactly one claim must appear.
    f.Run(3);
    ASSERT_EQ(f.trace.Messages(Pgn::AddressClaimed).size(), 1u);

    // The clock reaches 4102 ms, past the busy event at 2500 ms.
    f.Run(3000);
    std::vector<std::uint8_t> busy;
    for (const auto& status : f.trace.Messages(Pgn::VtToEcu))
        if (status.data.size() == 8 && status.data[0] == 0xFE)
            busy.push_back(status.data[6]);
    ASSERT_GE(busy.size(), 3u);
    EXPECT_EQ(busy.front(), 2);
    // The last status must show 16, not 18, so the event's codes replace the fixed code 2 instead
    // of adding to it.
    EXPECT_EQ(busy.back(), 16);
}

} // namespace
} // namespace Jov::Sim
