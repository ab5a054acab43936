// ISO 11783-3 transport on the bus: an answer longer than eight bytes goes by RTS/CTS to the one who
// asked and by BAM to all; an ETP upload runs in windows with data packet offsets; abort rules and
// time-outs end transfers the way the standard says; every frame keeps a realistic time stamp.
#include <gtest/gtest.h>

#include "sim/IsoName.h"
#include "sim/J1939Node.h"
#include "sim/SimNetwork.h"
#include "sim/tests/SimTestSupport.h"

namespace Jov::Sim {
namespace {

using Support::Bytes;
using Support::FrameRecorder;
using Support::Msg;

// Runs ISO 11783-3 transfers between simulated nodes on a bus driven by a ManualClock, and checks
// them frame by frame through a FrameRecorder attached to the same bus. RequestFixture puts a
// scripted responder and a requesting J1939Node on a SimNetwork; UploadFixture puts two J1939Nodes
// on a bare SimCanBus. Both run the bus for some hundred milliseconds after power-on and then
// clear the trace, so it holds only what each test starts. Each test then runs a fixed span of
// simulated time with RunForMs. It compares control packets byte by byte, data packets by count
// and sequence number, and frames by the gaps between their time stamps.
constexpr std::uint8_t kResponder = 0x30;
constexpr std::uint8_t kRequester = 0x20;
constexpr std::uint32_t kProprietaryA = 0xEF00;

// Writes each byte as two upper-case hex digits and a space, the form the scenario's data strings
// use, so answer can be spliced into JSON. b holds two digits, the space and the terminating null.
std::string Hex(const std::vector<std::uint8_t>& bytes)
{
    std::string text;
    char b[4];
    for (auto v : bytes) {
        std::snprintf(b, sizeof b, "%02X ", v);
        text += b;
    }
    return text;
}

// Every node here shares industry group 2, function 130 and a self-configurable address. identity
// is the only field the callers vary.
std::uint64_t TestName(std::uint32_t identity)
{
    IsoNameFields f;
    f.selfConfigurableAddress = true;
    f.industryGroup = 2;
    f.function = 130;
    f.identityNumber = identity;
    return PackIsoName(f);
}

// A scripted responder with a 40-byte answer, and a plain node that asks.
struct RequestFixture {
    // The scripted reply is Hex(answer), so it equals answer byte for byte, and 48 is kResponder.
    RequestFixture()
        : network(Support::ScenarioOf(R"({"label": "responder", "name": "0xA000820000000001", "preferredAddress": 48,
              "replies": [ {"request": "0xFEDA", "data": ")" + Hex(answer) + R"(", "delayMs": 5} ]})"),
                  clock),
          trace(network.Bus()), requester(network.Bus(), TestName(77))
    {
        requester.SetMessageHandler([this](const J1939Message& m) {
            if (m.pgn == 0xFEDA)
                received.push_back(m);
        });
        network.Start(false);
        requester.PowerOn(kRequester);
        // Power-on frames of both nodes go by in these 400 ms. Clearing the trace afterwards makes
        // the request the first frame a test sees.
        network.Bus().RunForMs(clock, 400);
        trace.frames.clear();
    }

    // answer and clock sit above network because network's initializer reads both. Members
    // initialize in declaration order, so moving either below network would use it before it is
    // constructed.
    std::vector<std::uint8_t> answer = Bytes(40, 3);
    Platform::ManualClock clock;
    SimNetwork network;
    FrameRecorder trace;
    J1939Node requester;
    std::vector<J1939Message> received;
};

TEST(Transport, AnswerToOneRequesterGoesByRtsCts)
{
    RequestFixture f;
    ASSERT_TRUE(f.requester.Send(MakeRequest(0xFEDA, 0, kResponder)));
    f.network.Bus().RunForMs(f.clock, 500);

    // 40 bytes need ceil(40 / 7) = 6 packets. The trace runs: request, RTS, CTS, six data packets,
    // EoMA.
    auto cm = f.trace.Messages(Pgn::TransportConnectionManagement);
    ASSERT_EQ(cm.size(), 3u);
    EXPECT_EQ(cm[0].source, kResponder);
    EXPECT_EQ(cm[0].destination, kRequester);
    EXPECT_EQ(cm[0].priority, kTransportPriority);
    // Control byte 16, then size 40 as two little-endian bytes, then 6 packets, then 0xFF for no
    // per-CTS packet limit, then PGN 0x00FEDA little-endian.
    EXPECT_EQ(cm[0].data, (std::vector<std::uint8_t>{16, 40, 0, 6, 0xFF, 0xDA, 0xFE, 0x00})); // RTS
    EXPECT_EQ(cm[1].source, kRequester);
    EXPECT_EQ(cm[1].data[0], 17); // CTS for packets 1..6
    EXPECT_EQ(cm[1].data[1], 6);
    EXPECT_EQ(cm[1].data[2], 1);
    EXPECT_EQ(cm[2].data, (std::vector<std::uint8_t>{19, 40, 0, 6, 0xFF, 0xDA, 0xFE, 0x00})); // EoMA

    auto dt = f.trace.Messages(Pgn::TransportDataTransfer);
    ASSERT_EQ(dt.size(), 6u);
    for (std::size_t i = 0; i < dt.size(); ++i) {
        EXPECT_EQ(dt[i].data[0], i + 1);
        EXPECT_EQ(dt[i].destination, kRequester);
    }
    // Packets 1 to 5 carry 35 bytes. The sixth carries the last 5 and pads its two unused bytes
    // with 0xFF.
    EXPECT_EQ(dt[5].data, (std::vector<std::uint8_t>{6, f.answer[35], f.answer[36], f.answer[37], f.answer[38], f.answer[39], 0xFF, 0xFF}));

    ASSERT_EQ(f.received.size(), 1u);
    EXPECT_EQ(f.received[0].data, f.answer);
    EXPECT_EQ(f.received[0].source, kResponder);
    EXPECT_EQ(f.received[0].destination, kRequester);
    // The second-to-last frame is packet 6, so the reassembled message takes the stamp of its last
    // data packet, not the EoMA's.
    EXPECT_EQ(f.received[0].timestampUs, f.trace.frames[f.trace.frames.size() - 2].timestampUs); // the last packet
}

TEST(Transport, AnswerToAGlobalRequestGoesByBamWithPacketsFiftyMillisecondsApart)
{
    RequestFixture f;
    ASSERT_TRUE(f.requester.Send(MakeRequest(0xFEDA, 0, kGlobalAddress)));
    f.network.Bus().RunForMs(f.clock, 1000);

    auto cm = f.trace.Messages(Pgn::TransportConnectionManagement);
    ASSERT_EQ(cm.size(), 1u);
    EXPECT_EQ(cm[0].destination, kGlobalAddress);
    // BAM uses control byte 32 with the same size, count and PGN as an RTS. No CTS or EoMA
    // follows, so there is only one control message.
    EXPECT_EQ(cm[0].data, (std::vector<std::uint8_t>{32, 40, 0, 6, 0xFF, 0xDA, 0xFE, 0x00}));
    std::vector<std::uint32_t> stamps;
    // Both ids carry priority 7 from kResponder to the global address, which leaves out the
    // request. One BAM plus six packets gives seven stamps.
    for (const auto& frame : f.trace.frames)
        if (frame.id == MakeCanId(7, Pgn::TransportConnectionManagement, kResponder, kGlobalAddress) ||
            frame.id == MakeCanId(7, Pgn::TransportDataTransfer, kResponder, kGlobalAddress))
            stamps.push_back(frame.timestampUs);
    ASSERT_EQ(stamps.size(), 7u);
    // 50 ms from the end of one frame to the start of the next: the next one's own time on the wire
    // (half a millisecond at 250 kbit/s) lies between the two time stamps.
    for (std::size_t i = 1; i < stamps.size(); ++i) {
        EXPECT_GE(stamps[i] - stamps[i - 1], 50000u) << i;
        EXPECT_LT(stamps[i] - stamps[i - 1], 51000u) << i;
    }
    ASSERT_EQ(f.received.size(), 1u);
    EXPECT_EQ(f.received[0].data, f.answer);
    EXPECT_EQ(f.received[0].destination, kGlobalAddress);
}

struct UploadFixture {
    // clock sits above bus, and bus above trace and the nodes, because each of these initializers
    // uses a member declared before it.
    UploadFixture() : trace(bus), sender(bus, TestName(1)), receiver(bus, TestName(2))
    {
        receiver.SetMessageHandler([this](const J1939Message& m) {
            if (m.pgn == kProprietaryA)
                received.push_back(m);
        });
        sender.PowerOn(0x40);
        receiver.PowerOn(0x41);
        bus.RunForMs(clock, 300);
        trace.frames.clear();
    }
    void Upload(std::size_t size)
    {
        payload = Bytes(size, 9);
        // The callback keeps the transfer's final outcome, so the tests can check that none has
        // arrived yet.
        ASSERT_TRUE(sender.Send(Msg(kProprietaryA, 0, 0x41, payload), [this](const TransferOutcome& o) { outcome = o; }));
    }

    Platform::ManualClock clock;
    SimCanBus bus{clock};
    FrameRecorder trace;
    J1939Node sender;
    J1939Node receiver;
    std::vector<std::uint8_t> payload;
    std::optional<TransferOutcome> outcome;
    std::vector<J1939Message> received;
};

TEST(Transport, EtpUploadOfSomeKilobytesCompletesInWindowsWithDataPacketOffsets)
{
    UploadFixture f;
    f.Upload(5000); // 715 packets: windows of 255, 255 and 205
    f.bus.RunForMs(f.clock, 3000);

    ASSERT_TRUE(f.outcome);
    EXPECT_EQ(f.outcome->result, TransferResult::Completed);
    ASSERT_EQ(f.received.size(), 1u);
    EXPECT_EQ(f.received[0].data, f.payload);
    EXPECT_EQ(f.received[0].source, 0x40);

    std::vector<std::vector<std::uint8_t>> control;
    for (const auto& m : f.trace.Messages(Pgn::ExtendedTransportConnectionManagement))
        control.push_back(m.data);
    // A CTS gives the next packet number and a DPO gives the window's offset, each in three
    // little-endian bytes. Packet 256 is 00 01 00, packet 511 is FF 01 00, and offset 510 is FE 01
    // 00. 5000 is 0x1388.
    std::vector<std::vector<std::uint8_t>> expected{
        {20, 0x88, 0x13, 0, 0, 0x00, 0xEF, 0},  // RTS 5000 bytes
        {21, 255, 1, 0, 0, 0x00, 0xEF, 0},      // CTS 255 from packet 1
        {22, 255, 0, 0, 0, 0x00, 0xEF, 0},      // DPO offset 0
        {21, 255, 0x00, 1, 0, 0x00, 0xEF, 0},   // CTS 255 from packet 256
        {22, 255, 0xFF, 0, 0, 0x00, 0xEF, 0},   // DPO offset 255
        {21, 205, 0xFF, 1, 0, 0x00, 0xEF, 0},   // CTS 205 from packet 511
        {22, 205, 0xFE, 1, 0, 0x00, 0xEF, 0},   // DPO offset 510
        {23, 0x88, 0x13, 0, 0, 0x00, 0xEF, 0}}; // EoMA 5000 bytes
    EXPECT_EQ(control, expected);
    auto dt = f.trace.Messages(Pgn::ExtendedTransportDataTransfer);
    ASSERT_EQ(dt.size(), 715u);
    EXPECT_EQ(dt[254].data[0], 255);
    EXPECT_EQ(dt[255].data[0], 1); // sequence numbers restart after each offset

    // A receiver sees every frame once, in order, none overlapping the one before it on the wire.
    for (std::size_t i = 1; i < f.trace.frames.size(); ++i) {
        // Stamps mark frame ends, so two stamps in a row must lie at least the later frame's wire
        // time apart. The unsigned difference is compared with FrameDurationNs cut down to whole
        // microseconds.
        std::uint32_t gap = f.trace.frames[i].timestampUs - f.trace.frames[i - 1].timestampUs;
        EXPECT_GE(gap, f.bus.FrameDurationNs(f.trace.frames[i]) / 1000) << i;
    }
}

struct AbortCase {
    // PrintTo makes gtest print only what instead of the raw bytes of the struct.
    friend void PrintTo(const AbortCase& c, std::ostream* os) { *os << c.what; }
    const char* what;
    std::uint32_t size;
    // The number of bytes the scripted receiver takes before it aborts. 0 means it refuses before
    // any data packet.
    std::uint32_t afterBytes;
    std::uint8_t reason;
    std::uint32_t abortPgn; // connection management PGN that carries the abort
};

class TransferAbortRule : public ::testing::TestWithParam<AbortCase> {};

TEST_P(TransferAbortRule, ReceiverAbortsAsScripted)
{
    const AbortCase& c = GetParam();
    Platform::ManualClock clock;
    // The scripted node at address 38 aborts any transfer of PGN 0xEF00 with c.reason once
    // afterBytes have arrived.
    SimNetwork network(Support::ScenarioOf(R"({"label": "vt", "name": "0xA000820000000009", "preferredAddress": 38,
        "transfers": [ {"pgn": "0xEF00", "action": "abort", "reason": )" + std::to_string(c.reason) +
                                        R"(, "afterBytes": )" + std::to_string(c.afterBytes) + "} ]}"),
                       clock);
    FrameRecorder trace(network.Bus());
    J1939Node sender(network.Bus(), TestName(5));
    network.Start(false);
    sender.PowerOn(0x80);
    network.Bus().RunForMs(clock, 400);
    std::optional<TransferOutcome> outcome;
    ASSERT_TRUE(sender.Send(Msg(kProprietaryA, 0, 38, Bytes(c.size)), [&](const TransferOutcome& o) { outcome = o; }));
    network.Bus().RunForMs(clock, 3000);

    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->result, TransferResult::AbortedByPeer);
    EXPECT_EQ(static_cast<int>(outcome->reason), c.reason);
    auto control = trace.From(38, c.abortPgn);
    ASSERT_FALSE(control.empty());
    // Control byte 0xFF, the reason, three 0xFF bytes, then PGN 0x00EF00 little-endian.
    EXPECT_EQ(control.back().data, (std::vector<std::uint8_t>{0xFF, c.reason, 0xFF, 0xFF, 0xFF, 0x00, 0xEF, 0x00}));
    // Each connection-management PGN pairs with the data-transfer PGN of the same protocol.
    std::uint32_t dtPgn = c.abortPgn == Pgn::TransportConnectionManagement ? Pgn::TransportDataTransfer
                                                                           : Pgn::ExtendedTransportDataTransfer;
    auto packets = trace.From(0x80, dtPgn).size();
    // Worked bounds: afterBytes 1000 allows 143 packets (1001 bytes), 500 allows 72 (504 bytes),
    // and 0 allows none.
    EXPECT_GE(packets * 7, c.afterBytes);
    EXPECT_LT(packets * 7, c.afterBytes + 7); // stopped at the packet that crossed the limit
    for (const auto& m : trace.Messages(c.abortPgn))
        EXPECT_NE(m.data[0], c.abortPgn == Pgn::TransportConnectionManagement ? 19 : 23) << "no end of message";
}

// TP's one-byte packet count caps it at 255 * 7 = 1785 bytes, so 1000 bytes goes by TP and 5000 by
// ETP. The lambda names each instance after what.
INSTANTIATE_TEST_SUITE_P(Table, TransferAbortRule,
                         ::testing::Values(AbortCase{"EtpRefusedAtOnce", 5000, 0, 2, Pgn::ExtendedTransportConnectionManagement},
                                           AbortCase{"EtpAbortedMidway", 5000, 1000, 2, Pgn::ExtendedTransportConnectionManagement},
                                           AbortCase{"TpAbortedMidway", 1000, 500, 3, Pgn::TransportConnectionManagement}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(Transport, ReceiverAbortsWhenTheSenderFallsSilentAndSenderWhenTheReceiverDoes)
{
    { // sender silent in the middle of a window: the receiver gives up after T1 with reason 3
        UploadFixture f;
        // 3000 bytes make 429 packets, and a 255-packet window takes over 130 ms at about 524 us a
        // frame. After 20 ms the sender falls silent mid-window.
        f.Upload(3000);
        f.bus.RunForMs(f.clock, 20);
        f.sender.SetSilent(true);
        f.bus.RunForMs(f.clock, 3000);
        auto aborts = f.trace.From(0x41, Pgn::ExtendedTransportConnectionManagement);
        ASSERT_FALSE(aborts.empty());
        EXPECT_EQ(aborts.back().data[0], 0xFF);
        EXPECT_EQ(aborts.back().data[1], 3);
        auto lastPacket = f.trace.From(0x40, Pgn::ExtendedTransportDataTransfer).back();
        // The gap is the unsigned microsecond distance from the end of the last packet to the end
        // of the abort frame.
        EXPECT_GE(aborts.back().timestampUs - lastPacket.timestampUs, 750000u);
        EXPECT_TRUE(f.received.empty());
    }
    { // receiver silent: the sender waits T3 (1250 ms) for CTS, then aborts
        UploadFixture f;
        f.receiver.SetSilent(true);
        f.Upload(3000);
        // Checking for no outcome at 1200 ms and an outcome at 1300 ms brackets the 1250 ms T3
        // wait.
        f.bus.RunForMs(f.clock, 1200);
        EXPECT_FALSE(f.outcome);
        f.bus.RunForMs(f.clock, 100);
        ASSERT_TRUE(f.outcome);
        EXPECT_EQ(f.outcome->result, TransferResult::TimedOut);
        auto control = f.trace.From(0x40, Pgn::ExtendedTransportConnectionManagement);
        ASSERT_EQ(control.size(), 2u); // RTS, abort
        EXPECT_EQ(control[1].data[1], 3);
    }
}

} // namespace
} // namespace Jov::Sim
