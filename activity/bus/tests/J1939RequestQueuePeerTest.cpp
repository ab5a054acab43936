// The request queue against an ECU outside the process: peer_ecu.py (python-can) joins the simulated
// bus through the socketcand gateway the scenario asks the library for, and claims 0x90 with a NAME of
// its own. The queue's request for its software identification comes back as one reassembled message,
// moved by a TP connection whose CTS windows the library sends for the queue's claimed address; a
// request the peer does not serve gets its NACK.
#include "activity/bus/J1939RequestQueue.h"
#include "activity/bus/tests/BusTestSupport.h"
#include "activity/frame/Settings.h"
#include "common/tests/SimJ2534Control.h"
#include "platform/Environment.h"
#include "platform/Text.h"
#include "sim/tests/GatewayTestSupport.h"
#include "sim/tests/PeerEcuProcess.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <optional>

namespace {

using namespace BusTest;
using SimJ2534::SeenFrame;

constexpr std::uint8_t kOwnAddress = 0xF9;
constexpr std::uint8_t kPeerAddress = 0x90;
constexpr std::uint64_t kPeerName = 0xA00C810000000ABCu;
constexpr std::uint32_t kTpConnectionManagementPgn = 0xEC00;
// 27 bytes: four packets, sent in CTS windows of at most two.
const std::string kSoftware = "\x01PEER-ECU 1.0.4*BOOT 2.2.0*";
const std::string kSoftwareArgument = "\\x01PEER-ECU 1.0.4*BOOT 2.2.0*";

constexpr std::uint32_t KeyOf(std::uint32_t pgn) { return (pgn & 0xFF) << 16 | (pgn & 0xFF00); }

// The first message the matcher accepts, kept for the test thread.
class Answer {
public:
    J1939Request::AnswerMatcher Matcher(std::function<bool(const J1939Message&)> wanted)
    {
        return [this, wanted = std::move(wanted)](const J1939Message& m) {
            if (!wanted(m))
                return false;
            std::lock_guard lock(m_lock);
            if (!m_message)
                m_message = m;
            return true;
        };
    }
    std::optional<J1939Message> Get() const
    {
        std::lock_guard lock(m_lock);
        return m_message;
    }

private:
    mutable std::mutex m_lock;
    std::optional<J1939Message> m_message;
};

J1939Request RequestTo(std::uint8_t destination, std::uint32_t pgn, J1939Request::AnswerMatcher matcher)
{
    J1939Message m;
    J1939Message::MakeRequest(m, destination, KeyOf(pgn));
    return J1939Request(m, true, 5000, std::move(matcher));
}

std::vector<std::uint8_t> Bytes(const J1939Message& m)
{
    return {m.Data().begin(), m.Data().end()};
}

TEST(RequestQueuePeer, SoftwareIdentificationArrivesReassembledAndAnotherRequestIsRefused)
{
    const auto root = Jov::Platform::StateRoot();
    std::ofstream(root / "SowlineData.ini", std::ios::binary) << "[Config]\r\nBaseSourceAddress=" << int(kOwnAddress) << "\r\n";
    SetSettingsFilePathForTesting(Jov::Platform::Utf8ToUtf16((root / "SowlineData.ini").string()));
    SimJ2534::UseScenario(R"({ "bitRate": 250000, "gateway": { "port": 0 }, "controlFunctions": [] })");
    SimJ2534::Control sim;

    // The first open starts the network and its gateway, which names its port.
    std::unique_ptr<SimJ2534::Peer> bus;
    std::string said = Jov::Sim::Support::StandardErrorOf([&] { bus = std::make_unique<SimJ2534::Peer>(); });
    auto port = Jov::Sim::Support::ServedPort(said, "simcan0");
    ASSERT_TRUE(port) << said;

    Jov::Sim::Support::PeerEcuProcess peer(JOV_PEER_ECU_SCRIPT,
                                           {"--port", std::to_string(*port), "--name", "0xA00C810000000ABC", "--address",
                                            "0x90", "--software", kSoftwareArgument, "--max-packets", "2", "--duration", "60"},
                                           root / "peer_ecu.out");
    ASSERT_TRUE(peer.Started());
    auto claimed = [](const std::vector<SeenFrame>& seen) {
        return Contains(seen, [](const SeenFrame& f) {
            std::uint64_t name = 0;
            for (std::size_t i = 0; i < 8 && i < f.data.size(); ++i)
                name |= std::uint64_t{f.data[i]} << (8 * i);
            return f.Pgn() == 0xEE00 && f.Source() == kPeerAddress && name == kPeerName;
        });
    };
    ASSERT_TRUE(claimed(bus->ReadUntil(claimed, std::chrono::seconds(20)))) << peer.Output();

    J1939RequestQueue queue;
    ASSERT_EQ(queue.OpenChannel("CANUSB", SimJ2534::kBitRate), 0);
    ASSERT_EQ(queue.ChannelPair()->Configure(), 0);
    ASSERT_EQ(queue.ClaimAddressAndAnnounce(), J1939RequestQueue::kAddressClaimedAndAnnounced);
    queue.Start();

    Answer software, refusal;
    queue.AddRequest(RequestTo(kPeerAddress, 0xFEDA, software.Matcher([](const J1939Message& m) {
        return m.Source() == kPeerAddress && m.PduFormat() == 0xFE && m.PduSpecific() == 0xDA;
    })));
    queue.AddRequest(RequestTo(kPeerAddress, 0xFEEC, refusal.Matcher([](const J1939Message& m) {
        return m.Source() == kPeerAddress && m.PduFormat() == 0xE8 && m.Length() == 8 && m.Data()[5] == 0xEC && m.Data()[6] == 0xFE;
    })));
    queue.SetPaused(false);
    EXPECT_TRUE(WaitFor([&] { return software.Get() && refusal.Get(); }, std::chrono::seconds(15))) << peer.Output();
    queue.Stop();

    ASSERT_TRUE(software.Get());
    EXPECT_EQ(Bytes(*software.Get()), std::vector<std::uint8_t>(kSoftware.begin(), kSoftware.end()));
    ASSERT_TRUE(refusal.Get());
    EXPECT_EQ(refusal.Get()->Destination(), 0xFF);
    EXPECT_EQ(Bytes(*refusal.Get()), (std::vector<std::uint8_t>{0x01, 0xFF, 0xFF, 0xFF, kOwnAddress, 0xEC, 0xFE, 0x00}));

    // The library held the connection for the queue's address: two CTS windows, then the acknowledgement.
    const auto& seen = bus->ReadFor(std::chrono::milliseconds(100));
    std::vector<std::vector<std::uint8_t>> controls;
    for (const SeenFrame& f : seen)
        if (f.Pgn() == kTpConnectionManagementPgn && f.Source() == kOwnAddress && f.Destination() == kPeerAddress)
            controls.push_back(f.data);
    ASSERT_EQ(controls.size(), 3u);
    EXPECT_EQ(controls[0], (std::vector<std::uint8_t>{17, 2, 1, 0xFF, 0xFF, 0xDA, 0xFE, 0x00}));
    EXPECT_EQ(controls[1], (std::vector<std::uint8_t>{17, 2, 3, 0xFF, 0xFF, 0xDA, 0xFE, 0x00}));
    EXPECT_EQ(controls[2], (std::vector<std::uint8_t>{19, 27, 0, 4, 0xFF, 0xDA, 0xFE, 0x00}));

    EXPECT_EQ(peer.Stop(), 0);
    std::string lines = peer.Output();
    for (const char* line : {"claimed 0x90", "request 0xEE00 from 0xF9 to 0xFF: address claimed",
                             "request 0xFEDA from 0xF9 to 0x90: RTS 27 bytes in 4 packets", "CTS from 0xF9: 2 packets from 3",
                             "end of message acknowledged by 0xF9", "request 0xFEEC from 0xF9 to 0x90: NACK", "stopped after"})
        EXPECT_NE(lines.find(std::string("peer_ecu: ") + line), std::string::npos) << line << "\n" << lines;
}

} // namespace
