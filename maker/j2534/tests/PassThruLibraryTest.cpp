// libJOV44J32_2.so over the simulated network, through its exported entry points.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "maker/j2534/tests/PassThruTestSupport.h"

namespace Jov::Maker::PassThru {
namespace {

using namespace Support;

// Raw channels connect with this protocol id; the J1939 tests use it to watch the same bus frame
// by frame.
constexpr std::uint32_t kRaw = CAN_CH1;
// The tool's source address, 0xF9 in hex, which is why the identifiers these tests expect from it
// end in F9, as in 0x18EEFFF9.
constexpr std::uint8_t kTool = 249;

// Removes the scenario variable so the next open uses the library's network without a scenario
// file. Tests that call this expect control functions at 240, 38, 247 and 248.
void UseDefaultScenario()
{
    ::unsetenv("JOV_J2534_SCENARIO");
}

// Matches an address claim in the J1939 form: PGN 0xEE00 in Data[0] (PS) and Data[1] (PF),
// destination 255 in Data[5], and 14 bytes, the 6-byte head plus the 8-byte NAME. Data[4] holds
// the claimant's source address.
bool IsClaimForm(const PASSTHRU_MSG& m)
{
    return m.DataSize == 14 && m.Data[0] == 0 && m.Data[1] == 0xEE && m.Data[5] == 0xFF;
}

// Reads an 8-byte NAME with its first byte least significant. For example 30 00 00 00 00 82 00 A0
// gives 0xA000820000000030.
std::uint64_t NameIn(const unsigned char* bytes)
{
    std::uint64_t name = 0;
    for (int i = 0; i < 8; ++i)
        name |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    return name;
}

// Pins the record layouts the exported entry points share with callers. PASSTHRU_MSG has 24 bytes
// of fields before Data, and the claim record's Timeout sits in its last 4 of 16 bytes.
TEST(PassThruRecords, HaveTheirSpecifiedSizesAndOffsets)
{
    EXPECT_EQ(sizeof(PASSTHRU_MSG), 4152u);
    EXPECT_EQ(offsetof(PASSTHRU_MSG, Timestamp), 12u);
    EXPECT_EQ(offsetof(PASSTHRU_MSG, DataSize), 16u);
    EXPECT_EQ(offsetof(PASSTHRU_MSG, Data), 24u);
    EXPECT_EQ(sizeof(J1939_ADDRESS_CLAIM), 16u);
    EXPECT_EQ(offsetof(J1939_ADDRESS_CLAIM, Timeout), 12u);
    EXPECT_EQ(sizeof(CALLER_CHALLENGE), 132u);
    EXPECT_EQ(offsetof(CALLER_CHALLENGE, CallerKind), 128u);
}

TEST(PassThruJ1939, ChannelsSeeTheNetworkClaimAndTheChannelClaimsItsAddress)
{
    UseDefaultScenario();
    std::uint32_t device = OpenDevice();
    // Claims its address below; a channel never hears its own writes, so its claim is checked on
    // the second J1939 channel and on the raw channel.
    std::uint32_t j1939 = ConnectPassAll(device, J1939_PS);
    std::uint32_t receiver = ConnectPassAll(device, J1939_PS); // the other half of a channel pair
    std::uint32_t raw = ConnectPassAll(device, kRaw);
    ASSERT_EQ(SetName(j1939, kToolName), STATUS_NOERROR);
    ASSERT_EQ(Claim(j1939, kTool), STATUS_NOERROR);

    // The claim asked everyone for their claims first: the control functions of the network answer.
    std::set<std::uint8_t> wanted{240, 38, 247, 248};
    // Collects the source addresses of claims in either form. Raw identifiers are masked with
    // 0x03FFFF00, keeping PF and PS but dropping priority and source, so 0x18EEFFF9 gives
    // 0x00EEFF00 and its low byte 0xF9 is the claimant. The set `wanted` holds the addresses the
    // default network must answer with.
    auto heard = [&](const std::vector<PASSTHRU_MSG>& all, bool j1939Form) {
        std::set<std::uint8_t> sources;
        for (const auto& m : all) {
            if (j1939Form && IsClaimForm(m))
                sources.insert(m.Data[4]);
            if (!j1939Form && (RawId(m) & 0x03FFFF00u) == 0x00EEFF00u)
                sources.insert(static_cast<std::uint8_t>(RawId(m)));
        }
        return sources;
    };
    auto onJ1939 = ReadFor(receiver, 2000, [&](const auto& all) { return std::includes(heard(all, true).begin(), heard(all, true).end(), wanted.begin(), wanted.end()); });
    // Reads whatever the raw channel buffered during the claim, collecting for 500 ms.
    auto onRaw = ReadFor(raw, 500);
    auto j1939Sources = heard(onJ1939, true);
    auto rawSources = heard(onRaw, false);
    for (std::uint8_t a : wanted) {
        EXPECT_TRUE(j1939Sources.count(a)) << int(a);
        EXPECT_TRUE(rawSources.count(a)) << int(a);
    }
    // The channel's own claim: on the other J1939 channel and on the raw channel, marked as transmitted.
    bool echoOnJ1939 = false, echoOnRaw = false;
    // Looks for the channel's own claim as the other J1939 channel sees it: source 249, the
    // configured NAME in bytes 6 to 13, and CAN_TX_ECHO, because the frame was sent by this
    // interface.
    for (const auto& m : onJ1939)
        echoOnJ1939 = echoOnJ1939 || (IsClaimForm(m) && m.Data[4] == kTool && NameIn(m.Data + 6) == kToolName &&
                                       (m.RxStatus & CAN_TX_ECHO));
    // 0x18EEFFF9 is priority 6, PGN 0xEE00, destination 0xFF and source 0xF9, so the raw copy must
    // also carry CAN_29BIT_ID.
    for (const auto& m : onRaw)
        echoOnRaw = echoOnRaw || (RawId(m) == 0x18EEFFF9u && (m.RxStatus & CAN_TX_ECHO) && (m.RxStatus & CAN_29BIT_ID));
    EXPECT_TRUE(echoOnJ1939);
    EXPECT_TRUE(echoOnRaw);
    // The claiming channel itself gets none of its own claims.
    for (const auto& m : ReadFor(j1939, 200))
        EXPECT_FALSE(IsClaimForm(m) && m.Data[4] == kTool) << "a channel does not hear its own writes";

    // A request for the claims of all, sent with source 0 from the channel: it goes out from the claimed
    // address, and the channel answers it itself as every control function does.
    PASSTHRU_MSG request = J1939Msg(0xEA00, 0, 0xFF, {0x00, 0xEE, 0x00});
    // The request asks for PGN 0x00EE00, written least significant byte first as 00 EE 00, and
    // goes to everyone. Source 0 lets the interface put in the claimed address.
    std::uint32_t one = 1;
    ASSERT_EQ(PassThru().WriteMsgs(j1939, &request, &one, 0), STATUS_NOERROR);
    // Waits until the channel's answer, its claim from 0xF9, reaches the raw channel. The claim
    // traffic from before was already drained at the earlier read.
    auto afterRequest = ReadFor(raw, 1000, [](const auto& all) {
        return std::any_of(all.begin(), all.end(), [](const PASSTHRU_MSG& m) { return RawId(m) == 0x18EEFFF9u; });
    });
    // Keeps only the request (0x18EAFFF9) and the claim (0x18EEFFF9) so their order can be
    // compared. The request must come first, and the claim after it as the answer.
    std::vector<std::uint32_t> order;
    for (const auto& m : afterRequest)
        if (RawId(m) == 0x18EAFFF9u || RawId(m) == 0x18EEFFF9u)
            order.push_back(RawId(m));
    // Exactly one of each shows that the interface sent the request once and answered it once.
    EXPECT_EQ(order, (std::vector<std::uint32_t>{0x18EAFFF9u, 0x18EEFFF9u}));

    // Claims that cannot succeed.
    std::uint32_t second = ConnectPassAll(device, J1939_PS);
    // Each failing claim is on a fresh J1939 channel with no NAME yet. Claim's third argument
    // supplies the NAME, and 0 means the channel's configured one.
    EXPECT_EQ(Claim(second, 240, kToolName + 1), ERR_J1939_ADDRESS_NOT_AVAILABLE); // the tractor ECU's NAME is lower
    // 254 is the J1939 null address, which no one may claim.
    EXPECT_EQ(Claim(second, 254, kToolName + 1), ERR_J1939_ADDRESS_NOT_AVAILABLE); // never claimable
    // The NAME check comes before the address: 100 is free, but the first channel already uses
    // this NAME.
    EXPECT_EQ(Claim(second, 100, kToolName), ERR_J1939_NAME_NOT_AVAILABLE);   // the first channel has this NAME
    EXPECT_EQ(Claim(second, kTool, kToolName + 1), ERR_J1939_ADDRESS_NOT_AVAILABLE); // 249 is held with a lower NAME
    // With NAME 0 and no NAME configured on the channel there is nothing to claim with, so the
    // value is refused rather than the address.
    EXPECT_EQ(Claim(second, kTool + 1, 0), ERR_INVALID_IOCTL_VALUE); // no NAME anywhere
    ASSERT_EQ(SetName(second, kToolName + 1), STATUS_NOERROR);
    // Once a NAME is set, passing 0 falls back to it, and 250 is free.
    EXPECT_EQ(Claim(second, kTool + 1, 0), STATUS_NOERROR);           // the configured NAME
    PassThru().Close(device);
}

// The device service's nested connection uses the protocol id just past the J1939 nets; it is a J1939
// channel like any other, and the ids beyond it are not.
TEST(PassThruJ1939, InternalProtocolIdConnectsAJ1939Channel)
{
    UseDefaultScenario();
    std::uint32_t device = OpenDevice();
    std::uint32_t raw = ConnectPassAll(device, kRaw);
    // Connects with J1939_PS_INTERNAL and claims exactly as a J1939_PS channel does; the raw
    // channel must show the claim from 0xF9.
    std::uint32_t internal = ConnectPassAll(device, J1939_PS_INTERNAL);
    ASSERT_EQ(SetName(internal, kToolName), STATUS_NOERROR);
    ASSERT_EQ(Claim(internal, kTool), STATUS_NOERROR);
    auto onRaw = ReadFor(raw, 1000, [](const auto& all) {
        return std::any_of(all.begin(), all.end(), [](const PASSTHRU_MSG& m) { return RawId(m) == 0x18EEFFF9u; });
    });
    EXPECT_TRUE(std::any_of(onRaw.begin(), onRaw.end(), [](const PASSTHRU_MSG& m) { return RawId(m) == 0x18EEFFF9u; }));
    PASSTHRU_MSG request = J1939Msg(0xEA00, 0, 0xFF, {0x00, 0xEE, 0x00});
    // The message names the same internal protocol id as its channel, so the write is accepted.
    request.ProtocolID = J1939_PS_INTERNAL;
    std::uint32_t one = 1;
    EXPECT_EQ(PassThru().WriteMsgs(internal, &request, &one, 0), STATUS_NOERROR);
    std::uint32_t id = 0;
    // One id past the internal one is no protocol at all.
    EXPECT_EQ(PassThru().Connect(device, J1939_PS_INTERNAL + 1, CAN_29BIT_ID, kBitRate, &id), ERR_INVALID_PROTOCOL_ID);
    PassThru().Close(device);
}

TEST(PassThruJ1939, AddressLostToALowerNameMakesWritesAnswerAddressLost)
{
    UseDefaultScenario();
    std::uint32_t device = OpenDevice();
    std::uint32_t first = ConnectPassAll(device, J1939_PS);
    std::uint32_t second = ConnectPassAll(device, J1939_PS);
    // A request for PGN 0xFEDA sent to 240, written as DA FE 00.
    PASSTHRU_MSG request = J1939Msg(0xEA00, 0, 240, {0xDA, 0xFE, 0x00});
    std::uint32_t one = 1;
    // With no address claimed, a write with source 0 has no address to go out from. It fails, and
    // the count drops to 0 messages sent.
    EXPECT_EQ(PassThru().WriteMsgs(first, &request, &one, 0), ERR_J1939_ADDRESS_NOT_AVAILABLE); // nothing claimed yet
    EXPECT_EQ(one, 0u);
    // The first channel holds 200 with a NAME one above the one the second channel uses below.
    ASSERT_EQ(Claim(first, 200, kToolName + 5), STATUS_NOERROR);
    one = 1;
    EXPECT_EQ(PassThru().WriteMsgs(first, &request, &one, 0), STATUS_NOERROR);
    // In J1939 the lower NAME wins a contested address, so the second channel's claim succeeds and
    // the first one loses 200.
    ASSERT_EQ(Claim(second, 200, kToolName + 4), STATUS_NOERROR); // lower NAME: takes the address
    // Gives the first channel time to take in the contending claim before its next write is tried.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    one = 1;
    // A channel that had an address and lost it answers with ADDRESS_LOST, not
    // ADDRESS_NOT_AVAILABLE as before any claim.
    EXPECT_EQ(PassThru().WriteMsgs(first, &request, &one, 0), ERR_J1939_ADDRESS_LOST);
    PassThru().Close(device);
}

// One control function at 48 (0x30) that answers a request for PGN 0xFEDA with 40 bytes, 01 to 28
// hex. 40 bytes need the transport protocol, since a frame carries 8.
const char* kFortyByteScenario = R"({"controlFunctions": [ {"label": "ecu", "name": "0xA000820000000030",
    "preferredAddress": 48, "replies": [ {"request": "0xFEDA",
      "data": "01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F 20 21 22 23 24 25 26 27 28"} ] } ]})";

TEST(PassThruJ1939, FortyByteAnswerArrivesReassembledWhileTheRawChannelSeesTheTransport)
{
    WriteScenario(kFortyByteScenario);
    std::uint32_t device = OpenDevice();
    std::uint32_t j1939 = ConnectPassAll(device, J1939_PS);
    std::uint32_t raw = ConnectPassAll(device, kRaw);
    ASSERT_EQ(Claim(j1939, kTool), STATUS_NOERROR);
    // Empties both channels of the claim traffic so that later reads hold only the answer's
    // frames.
    ReadFor(j1939, 50);
    ReadFor(raw, 50);

    // Requesting from 48 makes the answer a directed transfer (RTS/CTS); requesting from 255 makes
    // it a broadcast (BAM). Both must arrive reassembled.
    for (std::uint8_t destination : {std::uint8_t{48}, std::uint8_t{0xFF}}) {
        SCOPED_TRACE(int(destination));
        PASSTHRU_MSG request = J1939Msg(0xEA00, 0, destination, {0xDA, 0xFE, 0x00}); // source 0: the claimed address
        std::uint32_t one = 1;
        ASSERT_EQ(PassThru().WriteMsgs(j1939, &request, &one, 0), STATUS_NOERROR);
        // The answer is the message whose head names PGN 0xFEDA and source 48.
        auto answer = [](const PASSTHRU_MSG& m) { return FormPgn(m) == 0xFEDA && m.Data[4] == 48; };
        auto got = ReadFor(j1939, 3000, [&](const auto& all) { return std::any_of(all.begin(), all.end(), answer); });
        auto it = std::find_if(got.begin(), got.end(), answer);
        ASSERT_NE(it, got.end());
        // 46 bytes are the 6-byte J1939 head plus the 40 reassembled bytes, and the loop checks
        // them as 1 to 40 in order.
        ASSERT_EQ(it->DataSize, 46u);
        for (int i = 0; i < 40; ++i)
            EXPECT_EQ(it->Data[6 + i], i + 1);
        EXPECT_EQ(it->Data[0], 0xDA); // PDU2: the group extension in PS ...
        EXPECT_EQ(it->Data[5], 0xFF); // ... and DA 255
        // Of the transfer itself only its announcement (RTS or BAM) comes up, as it is, before the
        // message: whose the message is rests on who held the sender's address then.
        const auto announcement = std::find_if(got.begin(), got.end(), [](const PASSTHRU_MSG& m) { return m.Data[1] == 0xEC; });
        ASSERT_NE(announcement, got.end());
        EXPECT_LT(announcement, it);
        // Control byte 16 is RTS, used when the request was sent to 48; 32 is BAM, used when it
        // went to everyone.
        EXPECT_EQ(announcement->Data[6], destination == 48 ? 16 : 32);
        // Apart from that one announcement, no connection-management (0xEC) or data-transfer
        // (0xEB) frame reaches the J1939 channel.
        for (const auto& m : got)
            EXPECT_TRUE(&m == &*announcement || (m.Data[1] != 0xEC && m.Data[1] != 0xEB)) << "transport frame on the J1939 channel";

        auto frames = ReadFor(raw, 300);
        // Counts raw frames with one identifier, split by whether the interface sent them
        // (CAN_TX_ECHO) or the ECU did.
        auto count = [&](std::uint32_t id, bool echo) {
            return std::count_if(frames.begin(), frames.end(), [&](const PASSTHRU_MSG& m) {
                return RawId(m) == id && ((m.RxStatus & CAN_TX_ECHO) != 0) == echo;
            });
        };
        if (destination == 48) {
            // 0x30 is the ECU and 0xF9 the tool, so 0x18EA30F9 is the tool's request to 48, echoed
            // because this interface sent it.
            EXPECT_EQ(count(0x18EA30F9u, true), 1);  // the request, from the claimed address
            EXPECT_EQ(count(0x1CECF930u, false), 1); // RTS
            // 0x1CEC30F9 is connection management from the tool to 48: the interface, as receiver,
            // sends both the CTS and the end-of-message acknowledgment.
            EXPECT_EQ(count(0x1CEC30F9u, true), 2);  // CTS and end of message, sent by this interface
            // 40 bytes at 7 per packet need 6 packets: 5 full ones carry 35 bytes and the last
            // carries 5.
            EXPECT_EQ(count(0x1CEBF930u, false), 6); // the packets
        } else {
            EXPECT_EQ(count(0x18EAFFF9u, true), 1);
            // A broadcast has no CTS or acknowledgment: only the BAM and the same 6 packets, all
            // addressed to 0xFF.
            EXPECT_EQ(count(0x1CECFF30u, false), 1); // BAM
            EXPECT_EQ(count(0x1CEBFF30u, false), 6);
        }
    }
    PassThru().Close(device);
}

} // namespace
} // namespace Jov::Maker::PassThru

namespace Jov::Maker::PassThru {
namespace {

using namespace Support;

// Matches a single-frame J1939-form message: 6-byte head plus 8 data bytes, with the given PF,
// source and destination.
bool EtpFrame(const PASSTHRU_MSG& m, std::uint8_t pf, std::uint8_t source, std::uint8_t destination)
{
    return m.DataSize == 14 && m.Data[1] == pf && m.Data[4] == source && m.Data[5] == destination;
}

TEST(PassThruJ1939, EtpUploadBetweenSimulatedNodesIsSeenFrameByFrame)
{
    ::unsetenv("JOV_J2534_SCENARIO");
    // Runs on the default network with no claim: the transfer is between two simulated nodes, so
    // the channel only overhears it.
    std::uint32_t device = OpenDevice();
    std::uint32_t j1939 = ConnectPassAll(device, J1939_PS);
    // The working set (128) uploads its object pool to the terminal (38) a few seconds after power-on.
    auto frames = ReadFor(j1939, 15000, [](const auto& all) {
        // Collection ends when 38 sends control byte 23 (EOMA), the last frame of the ETP
        // transfer. PF 0xC8 is ETP connection management and 0xC7 ETP data.
        return std::any_of(all.begin(), all.end(), [](const PASSTHRU_MSG& m) { return EtpFrame(m, 0xC8, 38, 128) && m.Data[6] == 23; });
    });
    std::size_t packets = 0, rts = 0, cts = 0, dpo = 0, eoma = 0;
    std::uint32_t lastStamp = 0;
    for (const auto& m : frames) {
        // Data packets from 128 to 38 must arrive in time order, with timestamps never going back.
        if (EtpFrame(m, 0xC7, 128, 38)) {
            ++packets;
            EXPECT_GE(m.Timestamp, lastStamp);
            lastStamp = m.Timestamp;
        }
        // From the sender, 128: RTS is control byte 20 and each data packet offset (DPO) is 22.
        if (EtpFrame(m, 0xC8, 128, 38)) {
            rts += m.Data[6] == 20;
            dpo += m.Data[6] == 22;
        }
        // From the receiver, 38: each CTS is control byte 21 and the closing acknowledgment is 23.
        if (EtpFrame(m, 0xC8, 38, 128)) {
            cts += m.Data[6] == 21;
            eoma += m.Data[6] == 23;
        }
        // A reassembled transfer would show up as one message with the transferred PGN in its head
        // and more than 14 bytes. Transfers between other nodes are only passed through frame by
        // frame.
        EXPECT_FALSE(m.Data[1] == 0xE7 && m.DataSize > 14) << "a transfer between others is not reassembled";
    }
    EXPECT_EQ(rts, 1u);
    // 858 packets in windows of 255 need 4 windows (255, 255, 255, 93), each opened by one CTS and
    // one DPO.
    EXPECT_EQ(cts, 4u); // 858 packets in windows of 255
    EXPECT_EQ(dpo, 4u);
    EXPECT_EQ(eoma, 1u);
    EXPECT_EQ(packets, 858u);
    PassThru().Close(device);
}

TEST(PassThruDevices, TwoOpensOfOneNameAreTwoDevicesAndClosingOneLeavesTheOther)
{
    ::unsetenv("JOV_J2534_SCENARIO");
    // Each open of the same name gets its own device id.
    std::uint32_t a = OpenDevice("JOV-SIM");
    std::uint32_t b = OpenDevice("JOV-SIM");
    EXPECT_NE(a, b);
    std::uint32_t onA = ConnectPassAll(a, CAN_CH1);
    std::uint32_t onB = ConnectPassAll(b, CAN_CH1);
    ASSERT_EQ(PassThru().Close(a), STATUS_NOERROR);

    std::uint32_t n = 1;
    PASSTHRU_MSG buffer = Zeroed();
    // Closing a removes its channels too, and a second close of it fails as an unknown device.
    EXPECT_EQ(PassThru().ReadMsgs(onA, &buffer, &n, 0), ERR_INVALID_CHANNEL_ID);
    EXPECT_EQ(PassThru().Close(a), ERR_INVALID_DEVICE_ID);
    // b still hears the network and still sends.
    auto frames = ReadFor(onB, 1000, [](const auto& all) { return all.size() > 5; });
    // The remaining device still receives the network's traffic.
    EXPECT_GT(frames.size(), 5u);
    // A raw request from source 0x1C to 240 (0xF0) for PGN 0xFEE6. No claim is needed, since raw
    // channels send identifiers as given.
    PASSTHRU_MSG request = RawMsg(CAN_CH1, 0x18EAF01C, {0xE6, 0xFE, 0x00});
    std::uint32_t one = 1;
    EXPECT_EQ(PassThru().WriteMsgs(onB, &request, &one, 0), STATUS_NOERROR);
    auto answer = ReadFor(onB, 2000, [](const auto& all) {
        return std::any_of(all.begin(), all.end(), [](const PASSTHRU_MSG& m) { return RawId(m) == 0x18FEE6F0u; });
    });
    // 240 answers with 0x18FEE6F0, a PDU2 broadcast from 0xF0, which the still-open device must
    // hear.
    EXPECT_TRUE(std::any_of(answer.begin(), answer.end(), [](const PASSTHRU_MSG& m) { return RawId(m) == 0x18FEE6F0u; }));
    EXPECT_EQ(PassThru().Close(b), STATUS_NOERROR);
}

// A process whose scenario changes, as a test program run on its own gives each test its own, gets the
// new network once every device of the old one is closed; the faults of the old one go with it.
TEST(PassThruDevices, ChangedSettingsStartANewNetworkOnceEveryDeviceIsClosed)
{
    // The first network runs at 250000 bit/s, and the fault set below belongs to it.
    WriteScenario(R"({ "bitRate": 250000, "controlFunctions": [] })");
    std::uint32_t old = OpenDevice();
    ASSERT_EQ(PassThru().SetDeviceFault("FAULTY", 3), STATUS_NOERROR);
    // The second scenario file goes under JOV_ROOT and differs only in its bit rate.
    const auto faster = std::filesystem::path(std::getenv("JOV_ROOT")) / "faster.json";
    std::ofstream(faster) << R"({ "bitRate": 500000, "controlFunctions": [] })";
    ::setenv("JOV_J2534_SCENARIO", faster.c_str(), 1);

    // Connect succeeds only at the bit rate of whichever network the device opened on.
    auto connects = [](std::uint32_t device, std::uint32_t bitRate) {
        std::uint32_t channel = 0;
        return PassThru().Connect(device, CAN_CH1, CAN_29BIT_ID, bitRate, &channel);
    };
    // While old is still open, a new device joins the old network, so 250000 is still the rate.
    std::uint32_t device = OpenDevice(); // the old network is still in use
    EXPECT_EQ(connects(device, 250000), STATUS_NOERROR);
    EXPECT_EQ(PassThru().Close(device), STATUS_NOERROR);
    // Closing the last device of the old network lets the next open read the changed scenario.
    EXPECT_EQ(PassThru().Close(old), STATUS_NOERROR);

    device = OpenDevice();
    // The new network runs at 500000, so the old rate is now refused.
    EXPECT_EQ(connects(device, 250000), ERR_INVALID_BAUDRATE);
    EXPECT_EQ(connects(device, 500000), STATUS_NOERROR);
    // FAULTY opens cleanly: the fault was set on the old network and was dropped with it.
    std::uint32_t once = OpenDevice("FAULTY");
    EXPECT_EQ(PassThru().Close(once), STATUS_NOERROR);
    EXPECT_EQ(PassThru().Close(device), STATUS_NOERROR);
}

TEST(PassThruDevices, InjectedFaultsFailReadsWritesOrEveryCall)
{
    ::unsetenv("JOV_J2534_SCENARIO");
    std::uint32_t device = OpenDevice("FAULTY");
    std::uint32_t raw = ConnectPassAll(device, CAN_CH1);
    PASSTHRU_MSG message = RawMsg(CAN_CH1, 0x18FF0011, {1, 2, 3});
    PASSTHRU_MSG buffer[10];
    auto read = [&] {
        std::uint32_t n = 10;
        return PassThru().ReadMsgs(raw, buffer, &n, 0);
    };
    auto write = [&] {
        std::uint32_t n = 1;
        return PassThru().WriteMsgs(raw, &message, &n, 0);
    };

    // Fault level 2 fails reads only; writes still go out.
    ASSERT_EQ(PassThru().SetDeviceFault("FAULTY", 2), STATUS_NOERROR);
    EXPECT_EQ(read(), ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(write(), STATUS_NOERROR);
    // Level 1 is the reverse: writes fail and reads do not fail with a lost device.
    ASSERT_EQ(PassThru().SetDeviceFault("FAULTY", 1), STATUS_NOERROR);
    EXPECT_EQ(write(), ERR_DEVICE_NOT_CONNECTED);
    EXPECT_NE(read(), ERR_DEVICE_NOT_CONNECTED);

    // Level 3 fails every call on the device, including Open of the same name. GetLastError still
    // works, and its text names the device.
    ASSERT_EQ(PassThru().SetDeviceFault("FAULTY", 3), STATUS_NOERROR);
    char text[80], library[80], api[80];
    std::uint32_t id = 0;
    PASSTHRU_MSG mask = Zeroed();
    mask.ProtocolID = CAN_CH1;
    mask.DataSize = 4;
    std::uint32_t serial[2];
    // The serial number parameter needs 8 bytes, given here as two 32-bit words.
    EXT_PARAM param{EXT_PARAM_SERIAL_NUMBER, 8, serial};
    EXT_PARAM_LIST list{1, &param};
    EXPECT_EQ(read(), ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(write(), ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(PassThru().Connect(device, J1939_PS, 0x900, kBitRate, &id), ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(PassThru().StartMsgFilter(raw, PASS_FILTER, &mask, &mask, nullptr, &id), ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(PassThru().StartPeriodicMsg(raw, &message, &id, 100), ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(PassThru().Ioctl(raw, CLEAR_RX_BUFFER, nullptr, nullptr), ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(PassThru().Ioctl(device, GET_CONFIG_EXT, &list, nullptr), ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(PassThru().ReadVersion(device, text, library, api), ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(PassThru().Open("FAULTY", &id), ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(PassThru().GetLastError(text), STATUS_NOERROR);
    EXPECT_NE(std::string(text).find("FAULTY"), std::string::npos) << text;
    // Closing a lost device says so, but releases it.
    EXPECT_EQ(PassThru().Disconnect(raw), ERR_DEVICE_NOT_CONNECTED);
    // Close reports the lost device but still releases it, so a second close finds no such device.
    EXPECT_EQ(PassThru().Close(device), ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(PassThru().Close(device), ERR_INVALID_DEVICE_ID);
    // Another name is not touched, and the device comes back when the fault is gone.
    std::uint32_t other = OpenDevice("HEALTHY");
    EXPECT_EQ(PassThru().Close(other), STATUS_NOERROR);
    // Level 0 clears the fault, and FAULTY opens again.
    ASSERT_EQ(PassThru().SetDeviceFault("FAULTY", 0), STATUS_NOERROR);
    EXPECT_EQ(PassThru().Open("FAULTY", &id), STATUS_NOERROR);
    EXPECT_EQ(PassThru().Close(id), STATUS_NOERROR);
}

TEST(PassThruChannels, ReadsAndFiltersFollowJ2534)
{
    ::unsetenv("JOV_J2534_SCENARIO");
    std::uint32_t device = OpenDevice();
    // Connected with no filter at all: J2534 passes nothing until a pass filter exists, so this
    // channel must stay empty.
    std::uint32_t unfiltered = 0;
    ASSERT_EQ(PassThru().Connect(device, CAN_CH1, CAN_ID_BOTH, kBitRate, &unfiltered), STATUS_NOERROR);
    std::uint32_t recorder = 0; // the trace recorder's four filters: every frame once
    ASSERT_EQ(PassThru().Connect(device, CAN_CH1, CAN_ID_BOTH, kBitRate, &recorder), STATUS_NOERROR);
    // Four pass filters with all-zero 4-byte masks and patterns match every identifier and differ
    // only in TxFlags. A frame matched by several must still be queued once.
    for (std::uint32_t flags : {0u, 0x4000000u, 0x100u, 0x4000100u}) {
        PASSTHRU_MSG mask = Zeroed();
        mask.ProtocolID = CAN_CH1;
        mask.DataSize = 4;
        mask.TxFlags = flags;
        std::uint32_t filter;
        // Mask and pattern are the same all-zero record.
        ASSERT_EQ(PassThru().StartMsgFilter(recorder, PASS_FILTER, &mask, &mask, nullptr, &filter), STATUS_NOERROR);
    }
    std::uint32_t speedOnly = ConnectPassAll(device, CAN_CH1);
    // The block filter compares PF and PS only, so PGN 0xFE48 from any source and at any priority
    // is dropped. Everything else passes through the channel's pass-all filter.
    PASSTHRU_MSG mask = RawMsg(CAN_CH1, 0x03FFFF00, {});   // PGN bits only
    PASSTHRU_MSG pattern = RawMsg(CAN_CH1, 0x00FE4800, {}); // wheel-based speed
    std::uint32_t block;
    ASSERT_EQ(PassThru().StartMsgFilter(speedOnly, BLOCK_FILTER, &mask, &pattern, nullptr, &block), STATUS_NOERROR);

    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    PASSTHRU_MSG buffer[10];
    std::uint32_t n = 10;
    // A zero time-out returns at once. With nothing queued the result is ERR_BUFFER_EMPTY and the
    // count is 0.
    EXPECT_EQ(PassThru().ReadMsgs(unfiltered, buffer, &n, 0), ERR_BUFFER_EMPTY) << "no pass filter, nothing received";
    EXPECT_EQ(n, 0u);
    n = 1;
    // Even with a time-out, a read that got no message reports an empty buffer, not a time-out.
    EXPECT_EQ(PassThru().ReadMsgs(unfiltered, buffer, &n, 1), ERR_BUFFER_EMPTY) << "never a time-out without messages";
    EXPECT_EQ(n, 0u);

    auto recorded = ReadFor(recorder, 300);
    auto blocked = ReadFor(speedOnly, 300);
    ASSERT_GT(recorded.size(), 5u);
    std::set<std::pair<std::uint32_t, std::uint32_t>> seen;
    for (const auto& m : recorded)
        EXPECT_TRUE(seen.insert({m.Timestamp, RawId(m)}).second) << "frame delivered twice";
    for (const auto& m : blocked)
        EXPECT_NE(RawId(m) & 0x03FFFF00u, 0x00FE4800u);

    // Asking for more messages than can arrive in 300 ms returns ERR_TIMEOUT, with n lowered to
    // the number actually read.
    n = 10000; // more than will come: what arrives within the time-out comes with ERR_TIMEOUT
    std::vector<PASSTHRU_MSG> many(n);
    EXPECT_EQ(PassThru().ReadMsgs(recorder, many.data(), &n, 300), ERR_TIMEOUT);
    EXPECT_GT(n, 0u);
    EXPECT_EQ(PassThru().Ioctl(recorder, CLEAR_RX_BUFFER, nullptr, nullptr), STATUS_NOERROR);
    PassThru().Close(device);
}

TEST(PassThruDevices, VersionsSerialNumberAndCallerChallenge)
{
    ::unsetenv("JOV_J2534_SCENARIO");
    std::uint32_t device = OpenDevice();
    char firmware[80], library[80], api[80];
    ASSERT_EQ(PassThru().ReadVersion(device, firmware, library, api), STATUS_NOERROR);
    // The library reports firmware 2.4.1 and API 04.04; the library version only has to be
    // non-empty.
    EXPECT_STREQ(firmware, "2.4.1");
    EXPECT_STREQ(api, "04.04");
    EXPECT_GT(std::strlen(library), 0u);

    std::uint64_t serial = 0;
    EXT_PARAM param{EXT_PARAM_SERIAL_NUMBER, 8, &serial};
    EXT_PARAM_LIST list{1, &param};
    // GET_CONFIG_EXT on the device, not a channel, reads the 8-byte serial number into the
    // parameter's buffer.
    ASSERT_EQ(PassThru().Ioctl(device, GET_CONFIG_EXT, &list, nullptr), STATUS_NOERROR);
    EXPECT_EQ(serial, 0x00004A4F56013A7Fu);

    std::uint32_t channel = ConnectPassAll(device, J1939_PS);
    CALLER_CHALLENGE request{}, challenge{}, response{};
    request.CallerKind = CALLER_KIND_ACTIVITY;
    // A response before any challenge has been issued fails.
    EXPECT_EQ(PassThru().Ioctl(channel, IOCTL_CALLER_RESPONSE, &request, nullptr), ERR_FAILED) << "no challenge yet";
    ASSERT_EQ(PassThru().Ioctl(channel, IOCTL_CALLER_CHALLENGE, &request, &challenge), STATUS_NOERROR);
    EXPECT_EQ(challenge.CallerKind, CALLER_KIND_ACTIVITY);
    // The challenge must carry some non-zero byte, and AnswerJ2534CallerChallenge turns it into
    // the response.
    EXPECT_TRUE(std::any_of(std::begin(challenge.Data), std::end(challenge.Data), [](std::uint8_t b) { return b != 0; }));
    AnswerJ2534CallerChallenge(challenge.Data, response.Data);
    response.CallerKind = CALLER_KIND_ACTIVITY;
    EXPECT_EQ(PassThru().Ioctl(channel, IOCTL_CALLER_RESPONSE, &response, nullptr), STATUS_NOERROR);
    // A wrong answer fails, and one challenge answers once.
    ASSERT_EQ(PassThru().Ioctl(channel, IOCTL_CALLER_CHALLENGE, &request, &challenge), STATUS_NOERROR);
    // Echoing the challenge back is a wrong answer.
    CALLER_CHALLENGE wrong = challenge;
    EXPECT_EQ(PassThru().Ioctl(channel, IOCTL_CALLER_RESPONSE, &wrong, nullptr), ERR_FAILED);
    // The response to the first challenge no longer answers, once a new challenge has been issued
    // and met with a wrong answer.
    EXPECT_EQ(PassThru().Ioctl(channel, IOCTL_CALLER_RESPONSE, &response, nullptr), ERR_FAILED);
    PassThru().Close(device);
}

TEST(PassThruChannels, PeriodicMessagesRepeatUntilStopped)
{
    ::unsetenv("JOV_J2534_SCENARIO");
    std::uint32_t device = OpenDevice();
    std::uint32_t sender = ConnectPassAll(device, CAN_CH1);
    std::uint32_t listener = ConnectPassAll(device, CAN_CH1);
    PASSTHRU_MSG heartbeat = RawMsg(CAN_CH1, 0x18FF00F9, {0xAA});
    std::uint32_t id = 0;
    // A 4 ms period is refused and 50 ms is accepted.
    EXPECT_EQ(PassThru().StartPeriodicMsg(sender, &heartbeat, &id, 4), ERR_INVALID_TIME_INTERVAL);
    ASSERT_EQ(PassThru().StartPeriodicMsg(sender, &heartbeat, &id, 50), STATUS_NOERROR);
    // Collects the timestamps of the heartbeat as the listener hears it; it carries CAN_TX_ECHO
    // because the sending channel belongs to this interface.
    auto ours = [](const std::vector<PASSTHRU_MSG>& all) {
        std::vector<std::uint32_t> stamps;
        for (const auto& m : all)
            if (RawId(m) == 0x18FF00F9u && (m.RxStatus & CAN_TX_ECHO))
                stamps.push_back(m.Timestamp);
        return stamps;
    };
    auto stamps = ours(ReadFor(listener, 1000));
    ASSERT_GE(stamps.size(), 5u);
    // A period of 50 ms on average; a single late turn of a loaded machine may shorten the next gap.
    const std::uint32_t meanGap = (stamps.back() - stamps.front()) / static_cast<std::uint32_t>(stamps.size() - 1);
    // Timestamps count microseconds, so 50 ms is 50000. The mean gap is the span divided by the
    // number of gaps: for example, 11 stamps spanning 500000 give 50000.
    EXPECT_GE(meanGap, 40000u);
    EXPECT_LE(meanGap, 100000u);
    ASSERT_EQ(PassThru().StopPeriodicMsg(sender, id), STATUS_NOERROR);
    // A stopped message id cannot be stopped twice.
    EXPECT_EQ(PassThru().StopPeriodicMsg(sender, id), ERR_INVALID_MSG_ID);
    // Drains heartbeats already under way when the stop took effect, so the next 300 ms must hold
    // none.
    ReadFor(listener, 100);
    EXPECT_TRUE(ours(ReadFor(listener, 300)).empty());

    std::vector<std::uint32_t> ids(10);
    // Ten periodic messages fit on one channel; the eleventh exceeds the limit until
    // CLEAR_PERIODIC_MSGS frees them all.
    for (auto& i : ids)
        ASSERT_EQ(PassThru().StartPeriodicMsg(sender, &heartbeat, &i, 1000), STATUS_NOERROR);
    EXPECT_EQ(PassThru().StartPeriodicMsg(sender, &heartbeat, &id, 1000), ERR_EXCEEDED_LIMIT);
    EXPECT_EQ(PassThru().Ioctl(sender, CLEAR_PERIODIC_MSGS, nullptr, nullptr), STATUS_NOERROR);
    EXPECT_EQ(PassThru().StartPeriodicMsg(sender, &heartbeat, &id, 1000), STATUS_NOERROR);
    PassThru().Close(device);
}

TEST(PassThruJ1939, LongWritesGoOutByTransportProtocol)
{
    WriteScenario(kFortyByteScenario);
    std::uint32_t device = OpenDevice();
    std::uint32_t j1939 = ConnectPassAll(device, J1939_PS);
    std::uint32_t raw = ConnectPassAll(device, CAN_CH1);
    ASSERT_EQ(Claim(j1939, kTool), STATUS_NOERROR);
    ReadFor(raw, 50);
    // 100 bytes at 7 per packet need 15 packets: 14 full ones and one carrying 2 bytes.
    std::vector<std::uint8_t> payload(100);
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<std::uint8_t>(i);
    // PGN 0xEF00 is PDU1, so sending to 48 makes a directed RTS/CTS transfer. 0xFF42 is PDU2 to
    // 0xFF, so it goes out by BAM.
    PASSTHRU_MSG toEcu = J1939Msg(0xEF00, 0, 48, payload);
    PASSTHRU_MSG toAll = J1939Msg(0xFF42, 0, 0xFF, payload);
    std::uint32_t one = 1;
    ASSERT_EQ(PassThru().WriteMsgs(j1939, &toEcu, &one, 0), STATUS_NOERROR);
    one = 1;
    ASSERT_EQ(PassThru().WriteMsgs(j1939, &toAll, &one, 0), STATUS_NOERROR);
    // Collection stops once all 15 broadcast packets (0x1CEBFFF9) are on the raw channel, which by
    // then also holds the directed transfer.
    auto frames = ReadFor(raw, 2000, [](const auto& all) {
        return std::count_if(all.begin(), all.end(), [](const PASSTHRU_MSG& m) { return RawId(m) == 0x1CEBFFF9u; }) == 15;
    });
    auto count = [&](std::uint32_t id) {
        return std::count_if(frames.begin(), frames.end(), [&](const PASSTHRU_MSG& m) { return RawId(m) == id; });
    };
    EXPECT_EQ(count(0x1CEC30F9u), 1);  // RTS (the CTS window takes all 15 packets)
    EXPECT_EQ(count(0x1CECF930u), 2);  // CTS and end of message from the simulated control function
    EXPECT_EQ(count(0x1CEB30F9u), 15);
    EXPECT_EQ(count(0x1CECFFF9u), 1);  // BAM
    EXPECT_EQ(count(0x1CEBFFF9u), 15);
    // 2000 bytes exceed the 1785 that TP carries (255 packets of 7 bytes). Only ETP carries more,
    // and ETP has no broadcast form, so the write is refused.
    PASSTHRU_MSG tooLongForAll = J1939Msg(0xFF42, 0, 0xFF, std::vector<std::uint8_t>(2000, 1));
    one = 1;
    EXPECT_EQ(PassThru().WriteMsgs(j1939, &tooLongForAll, &one, 0), ERR_INVALID_MSG); // no ETP to all
    PassThru().Close(device);
}

// Builds the hex text for a scenario reply of count bytes, each (i*13+5)&0xFF followed by a space.
// For example i=0 gives "05 ", i=1 "12 " and i=20, 265&0xFF, "09 ". The 4-byte buffer holds two
// digits, the space and the terminator.
std::string HexBytes(std::size_t count)
{
    std::string text;
    char b[4];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(b, sizeof b, "%02X ", static_cast<unsigned>((i * 13 + 5) & 0xFF));
        text += b;
    }
    return text;
}

TEST(PassThruJ1939, EtpTransferToTheChannelArrivesReassembledUnlessTooLongForOneMessage)
{
    // PGN 0xFF10 answers with 3000 bytes and 0xFF11 with 5000. Both exceed the 1785 bytes of TP,
    // so the ECU at 48 sends them by ETP to the tool.
    WriteScenario(R"({"controlFunctions": [ {"label": "ecu", "name": "0xA000820000000031", "preferredAddress": 48,
        "replies": [ {"request": "0xFF10", "data": ")" + HexBytes(3000) + R"("},
                     {"request": "0xFF11", "data": ")" + HexBytes(5000) + R"("} ] } ]})");
    std::uint32_t device = OpenDevice();
    std::uint32_t j1939 = ConnectPassAll(device, J1939_PS);
    std::uint32_t raw = ConnectPassAll(device, CAN_CH1);
    ASSERT_EQ(Claim(j1939, kTool), STATUS_NOERROR);
    ReadFor(j1939, 50);
    ReadFor(raw, 50);

    PASSTHRU_MSG request = J1939Msg(0xEA00, 0, 48, {0x10, 0xFF, 0x00});
    std::uint32_t one = 1;
    ASSERT_EQ(PassThru().WriteMsgs(j1939, &request, &one, 0), STATUS_NOERROR);
    auto answer = [](const PASSTHRU_MSG& m) { return FormPgn(m) == 0xFF10; };
    auto got = ReadFor(j1939, 5000, [&](const auto& all) { return std::any_of(all.begin(), all.end(), answer); });
    auto it = std::find_if(got.begin(), got.end(), answer);
    ASSERT_NE(it, got.end());
    // The reassembled message is the 6-byte head plus all 3000 bytes, checked against the same
    // pattern HexBytes wrote.
    ASSERT_EQ(it->DataSize, 6u + 3000u);
    for (std::size_t i = 0; i < 3000; ++i)
        ASSERT_EQ(it->Data[6 + i], static_cast<std::uint8_t>((i * 13 + 5) & 0xFF)) << i;

    // 5000 bytes do not fit one message: the interface refuses the transfer as a receiver out of room.
    request = J1939Msg(0xEA00, 0, 48, {0x11, 0xFF, 0x00});
    // A request for PGN 0xFF11, the 5000-byte reply, sent to 48.
    one = 1;
    ASSERT_EQ(PassThru().WriteMsgs(j1939, &request, &one, 0), STATUS_NOERROR);
    // 0x1CC830F9 is ETP connection management from the tool to 48. Control byte 0xFF in Data[4]
    // marks an abort, and Data[5] holds its reason.
    auto frames = ReadFor(raw, 2000, [](const auto& all) {
        return std::any_of(all.begin(), all.end(), [](const PASSTHRU_MSG& m) { return RawId(m) == 0x1CC830F9u && m.Data[4] == 0xFF; });
    });
    auto abort = std::find_if(frames.begin(), frames.end(), [](const PASSTHRU_MSG& m) { return RawId(m) == 0x1CC830F9u && m.Data[4] == 0xFF; });
    ASSERT_NE(abort, frames.end());
    EXPECT_EQ(abort->Data[5], 2); // system resources needed
    // The abort is this interface's own transmission, so the raw channel sees it echoed.
    EXPECT_TRUE(abort->RxStatus & CAN_TX_ECHO);
    PassThru().Close(device);
}

TEST(PassThruChannels, TimeStampsCountFromASettableStartAndWrap)
{
    ::unsetenv("JOV_J2534_SCENARIO");
    std::uint32_t device = OpenDevice();
    std::uint32_t raw = ConnectPassAll(device, CAN_CH1);
    // Timestamps are set to start 200000 µs before the 32-bit counter overflows, so they wrap
    // about 0.2 s later, well inside the 800 ms read.
    ASSERT_EQ(PassThru().SetTimestampStart(0xFFFFFFFFu - 200000u), STATUS_NOERROR);
    // Discards what is already queued before the frames whose stamps are checked.
    ReadFor(raw, 10);
    auto frames = ReadFor(raw, 800);
    bool high = false, wrapped = false;
    for (const auto& m : frames) {
        // A stamp above 0xFFF00000 shows the raised start took effect.
        high = high || m.Timestamp > 0xFFF00000u;
        // A wrap counts only when a small stamp follows a high one.
        wrapped = wrapped || (high && m.Timestamp < 1000000u);
    }
    EXPECT_TRUE(high);
    EXPECT_TRUE(wrapped);
    PassThru().Close(device);
}

TEST(PassThruArguments, BadArgumentsGetTheirJ2534Codes)
{
    ::unsetenv("JOV_J2534_SCENARIO");
    const Api& api = PassThru();
    std::uint32_t device = OpenDevice();
    std::uint32_t raw = ConnectPassAll(device, CAN_CH1);
    std::uint32_t j1939 = ConnectPassAll(device, J1939_PS);
    std::uint32_t id = 0, one = 1;
    PASSTHRU_MSG ok = RawMsg(CAN_CH1, 0x18FF00F9, {1});
    // 5000 bytes of DataSize are more than the Data array holds.
    PASSTHRU_MSG tooBig = ok;
    tooBig.DataSize = 5000;
    PASSTHRU_MSG tooShort = ok;
    // 3 bytes cannot hold the 4-byte CAN identifier that heads a raw message.
    tooShort.DataSize = 3;
    // 4 identifier bytes plus 9 data bytes: one more than a CAN frame carries. As a 13-byte filter
    // it is also past the 12-byte limit.
    PASSTHRU_MSG nineBytes = RawMsg(CAN_CH1, 0x18FF00F9, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    // The last argument false makes an 11-bit identifier, and 0x800 needs 12 bits.
    PASSTHRU_MSG standardTooHigh = RawMsg(CAN_CH1, 0x800, {1}, false);
    PASSTHRU_MSG j1939Short = J1939Msg(0xEA00, 0, 0xFF, {});
    // 5 bytes are one short of the J1939 form's 6-byte head.
    j1939Short.DataSize = 5;
    std::string longName(300, 'x');
    std::uint8_t smallValue[4] = {};
    // A J1939 NAME is 8 bytes, so a 4-byte value is refused.
    EXT_PARAM badSize{EXT_PARAM_J1939_NAME, 4, smallValue};
    EXT_PARAM_LIST badList{1, &badSize};
    EXT_PARAM unknown{0x77777, 4, smallValue};
    EXT_PARAM_LIST unknownList{1, &unknown};
    char text[80];

    struct Case {
        const char* what;
        std::function<std::int32_t()> call;
        std::int32_t expected;
    };
    // Each case pairs one bad call with the J2534 code it must return. Every case but "read
    // version without buffers" must also leave a non-empty text for GetLastError.
    const Case cases[] = {
        {"open without id", [&] { return api.Open("JOV-SIM", nullptr); }, ERR_NULL_PARAMETER},
        {"open with a 300-character name", [&] { return api.Open(longName.c_str(), &id); }, ERR_DEVICE_NOT_CONNECTED},
        {"connect unknown device", [&] { return api.Connect(99999, CAN_CH1, 0, kBitRate, &id); }, ERR_INVALID_DEVICE_ID},
        {"connect unknown protocol", [&] { return api.Connect(device, 6, 0, kBitRate, &id); }, ERR_INVALID_PROTOCOL_ID},
        {"connect at another bit rate", [&] { return api.Connect(device, CAN_CH1, 0, 500000, &id); }, ERR_INVALID_BAUDRATE},
        {"read unknown channel", [&] { return api.ReadMsgs(99999, &ok, &one, 0); }, ERR_INVALID_CHANNEL_ID},
        {"read without buffer", [&] { return api.ReadMsgs(raw, nullptr, &one, 0); }, ERR_NULL_PARAMETER},
        {"write more data than a message holds", [&] { one = 1; return api.WriteMsgs(raw, &tooBig, &one, 0); }, ERR_INVALID_MSG},
        {"write raw without identifier", [&] { one = 1; return api.WriteMsgs(raw, &tooShort, &one, 0); }, ERR_INVALID_MSG},
        {"write nine bytes in a frame", [&] { one = 1; return api.WriteMsgs(raw, &nineBytes, &one, 0); }, ERR_INVALID_MSG},
        {"write 11-bit identifier above 0x7FF", [&] { one = 1; return api.WriteMsgs(raw, &standardTooHigh, &one, 0); }, ERR_INVALID_MSG},
        {"write raw message on J1939 channel", [&] { one = 1; return api.WriteMsgs(j1939, &ok, &one, 0); }, ERR_MSG_PROTOCOL_ID},
        {"write J1939 form shorter than its head", [&] { one = 1; return api.WriteMsgs(j1939, &j1939Short, &one, 0); }, ERR_INVALID_MSG},
        {"filter without pattern", [&] { return api.StartMsgFilter(raw, PASS_FILTER, &ok, nullptr, nullptr, &id); }, ERR_NULL_PARAMETER},
        {"flow-control filter on CAN", [&] { return api.StartMsgFilter(raw, FLOW_CONTROL_FILTER, &ok, &ok, &ok, &id); }, ERR_NOT_SUPPORTED},
        {"filter longer than 12 bytes", [&] { return api.StartMsgFilter(raw, PASS_FILTER, &nineBytes, &nineBytes, nullptr, &id); }, ERR_INVALID_MSG},
        {"stop unknown filter", [&] { return api.StopMsgFilter(raw, 12345); }, ERR_INVALID_FILTER_ID},
        {"unknown ioctl", [&] { return api.Ioctl(raw, 0x4242, nullptr, nullptr); }, ERR_INVALID_IOCTL_ID},
        {"claim on a raw channel", [&] { return Claim(raw, 200); }, ERR_INVALID_IOCTL_ID},
        {"claim without record", [&] { return api.Ioctl(j1939, IOCTL_ID_J1939_ADDRESS_CLAIM, nullptr, nullptr); }, ERR_NULL_PARAMETER},
        {"NAME of four bytes", [&] { return api.Ioctl(j1939, SET_CONFIG_EXT, &badList, nullptr); }, ERR_INVALID_IOCTL_VALUE},
        {"unknown extended parameter", [&] { return api.Ioctl(j1939, SET_CONFIG_EXT, &unknownList, nullptr); }, ERR_NOT_SUPPORTED},
        {"serial number into four bytes", [&] { return api.Ioctl(device, GET_CONFIG_EXT, &badList, nullptr); }, ERR_NOT_SUPPORTED},
        {"challenge without output", [&] { return api.Ioctl(j1939, IOCTL_CALLER_CHALLENGE, nullptr, nullptr); }, ERR_NULL_PARAMETER},
        {"read version without buffers", [&] { return api.ReadVersion(device, nullptr, text, text); }, ERR_NULL_PARAMETER},
        {"read version of a channel", [&] { return api.ReadVersion(raw, text, text, text); }, ERR_INVALID_DEVICE_ID},
        {"programming voltage", [&] { return api.SetProgrammingVoltage(device, 12, 5000); }, ERR_NOT_SUPPORTED},
        {"disconnect unknown channel", [&] { return api.Disconnect(99999); }, ERR_INVALID_CHANNEL_ID},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), c.expected) << c.what;
        if (c.expected != ERR_NULL_PARAMETER || std::string(c.what) != "read version without buffers") {
            ASSERT_EQ(api.GetLastError(text), STATUS_NOERROR);
            EXPECT_GT(std::strlen(text), 0u) << c.what;
        }
    }
    one = 3; // a failing message in the middle: the count says how many went out
    // The middle message has no room for an identifier, so the write stops there.
    PASSTHRU_MSG batch[3] = {ok, tooShort, ok};
    EXPECT_EQ(api.WriteMsgs(raw, batch, &one, 0), ERR_INVALID_MSG);
    // Only the first message went out, and the count says so.
    EXPECT_EQ(one, 1u);
    api.Close(device);
}

} // namespace
} // namespace Jov::Maker::PassThru
