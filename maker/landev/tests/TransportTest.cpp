// The LAN transport against simlandev processes: batching of received messages, flash answers on their
// own, lost connections (killed, silent, broken framing), disconnect, discovery and the re-open after
// a device reset.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <thread>

#include "maker/nettp/NetFrame.h"
#include "maker/landev/tests/SimLanDevProcess.h"

namespace Jov::Sim::LanDev {
namespace {

using namespace Support;
using NetworkTP::CTransportProtocol;

// Connect raw CAN 1 (0x9000), 29-bit identifiers, 250 kbit/s; little-endian device words.
const std::vector<std::uint8_t> kConnectLe = Hex("03 00 01 00  00 90 00 00  00 01 00 00  90 D0 03 00");
// Hex reads the decimal text from to_string as hex, so this gives the right byte only for channels
// 0 to 9. The tests use 1 and 2.
std::vector<std::uint8_t> ConnectAnswerLe(std::uint8_t channel)
{
    return Hex("03 80 01 00  00 00 00 00  00 00 00 00  " + std::to_string(channel) + " 00 00 00");
}
// Flash records, big-endian: read the flash loader's version word (78), set the boot-loader flag, reset.
const std::vector<std::uint8_t> kReadLoaderVersion = Hex("02 00 00 01  00 00 00 4E  00 00 00 04");
const std::vector<std::uint8_t> kReadLoaderVersionAnswer = Hex("82 00 00 01  00 00 00 00  00 00 00 04  00 01 00 00");
const std::vector<std::uint8_t> kSetBootFlag = Hex("02 00 00 02  00 00 00 00  00 00 00 04  00 00 00 01");
const std::vector<std::uint8_t> kSetBootFlagAnswer = Hex("82 00 00 02  00 00 00 00");
const std::vector<std::uint8_t> kReset = Hex("03 00 00 01");
const std::vector<std::uint8_t> kResetAnswer = Hex("83 00 00 01  00 00 00 00");

// a is taken by value, so the caller's vector is left unchanged.
std::vector<std::uint8_t> Concat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The device is created inside each test, so the options can differ. The client is declared after
// the device, so it is destroyed first, and its Disconnect(0) runs while the device still exists.
class LanTransport : public ::testing::Test {
protected:
    void StartDevice(std::vector<std::string> options = {"--echo"})
    {
        device = std::make_unique<SimLanDevProcess>("127.0.0.2", std::move(options));
        ASSERT_TRUE(device->Started()) << device->Output();
        std::uint32_t version = 0;
        ASSERT_TRUE(client.ConnectTo(*device, version));
        // This is the version a device started normally reports;
        // ReopenAfterResetReportsTheNewVersion relies on it before the reset.
        EXPECT_EQ(version, 0x00010706u);
    }

    std::unique_ptr<SimLanDevProcess> device;
    RecordingClient client;
};

TEST_F(LanTransport, MessagesFlushedTogetherArriveInOneCall)
{
    StartDevice();
    client.dataSend(kConnectLe.data(), static_cast<int>(kConnectLe.size()));
    client.dataSend(kConnectLe.data(), static_cast<int>(kConnectLe.size()));
    client.dataSendFlush();
    auto calls = client.WaitForCalls(1);
    // Exactly one call holds both answers. Channels are numbered 1 and 2 in the order the connects
    // were sent.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], Concat(ConnectAnswerLe(1), ConnectAnswerLe(2)));
}

TEST_F(LanTransport, FlashAnswerArrivesAlone)
{
    StartDevice();
    client.dataSend(kConnectLe.data(), static_cast<int>(kConnectLe.size()));
    // The queued connect leaves first, then the record; the answers may share a read, never a call.
    ASSERT_TRUE(client.dataSendBufferFlash(kReadLoaderVersion.data(), static_cast<int>(kReadLoaderVersion.size()), 1000));
    // 32 bytes are the 16-byte connect answer plus the 16-byte loader-version answer. Waiting for
    // bytes instead of calls lets both arrive before the count of calls is checked.
    auto calls = client.WaitForBytes(32);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], ConnectAnswerLe(1));
    EXPECT_EQ(calls[1], kReadLoaderVersionAnswer);
}

TEST_F(LanTransport, KilledDeviceIsLostOnceAndAtOnce)
{
    StartDevice();
    client.SetAliveInterval(100000); // silence cannot be the reason: only the closed socket
    device->Stop(SIGKILL);
    // WaitForLost returns the count, so 1 also proves the loss was not reported twice.
    EXPECT_EQ(client.WaitForLost(), 1);
    // A Disconnect after the loss must still succeed and must not add a second report, which
    // LostCount checks next.
    EXPECT_TRUE(client.Disconnect(100));
    EXPECT_EQ(client.LostCount(), 1);
}

TEST_F(LanTransport, SilentDeviceIsLostAfterTheAliveLimit)
{
    // The alive interval is not raised here, unlike the killed-device test, so the alive limit can
    // end the connection.
    StartDevice();
    device->Signal(SIGUSR2);
    EXPECT_EQ(client.WaitForLost(), 1);
}

TEST_F(LanTransport, DisconnectSaysGoodbyeAndLeavesNoLostReport)
{
    StartDevice();
    EXPECT_TRUE(client.Disconnect(5000));
    device->Stop(SIGKILL);
    // The device is killed only after Disconnect returned, so any lost report in this window would
    // be a wrong one.
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // room for a wrong report to show up
    EXPECT_EQ(client.LostCount(), 0);
    EXPECT_NE(device->Log().find("goodbye"), std::string::npos);
}

TEST_F(LanTransport, DisconnectInsideConnectionLostDoesNotWaitForItself)
{
    StartDevice();
    // ConnectionLost now calls Disconnect from within the client's own callback.
    client.disconnectWhenLost = true;
    device->Signal(SIGUSR1); // the device drops every connection
    EXPECT_EQ(client.WaitForLost(), 1);
    std::uint32_t version = 0;
    // A new ConnectTo on the same object, followed by a working exchange, shows that the
    // Disconnect inside the callback completed.
    ASSERT_TRUE(client.ConnectTo(*device, version)); // the object is usable again
    client.dataSend(kConnectLe.data(), static_cast<int>(kConnectLe.size()));
    client.dataSendFlush();
    EXPECT_EQ(client.WaitForCalls(1).size(), 1u);
}

TEST_F(LanTransport, ReopenAfterResetReportsTheNewVersion)
{
    StartDevice();
    // GetVersion carries the version word as hex text, 0x00010706 here.
    EXPECT_NE(client.GetVersion().find("00010706"), std::string::npos) << client.GetVersion();
    ASSERT_TRUE(client.dataSendBufferFlash(kSetBootFlag.data(), static_cast<int>(kSetBootFlag.size()), 1000));
    ASSERT_TRUE(client.dataSendBufferFlash(kReset.data(), static_cast<int>(kReset.size()), 5000));
    auto calls = client.WaitForCalls(2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], kSetBootFlagAnswer);
    EXPECT_EQ(calls[1], kResetAnswer);

    // The order is receiveCleanup, then connectionOpen with 500 attempts every 100 ms (0 means
    // success), then receiveStartup before any new traffic.
    EXPECT_TRUE(client.receiveCleanup());
    std::uint32_t version = 0;
    EXPECT_EQ(client.connectionOpen(500, 100, version), 0u);
    EXPECT_EQ(version, 0xBF010001u);
    EXPECT_TRUE(client.receiveStartup(1500));
    EXPECT_NE(client.GetVersion().find("BF010001"), std::string::npos) << client.GetVersion();
    EXPECT_EQ(client.LostCount(), 0); // the device's close after the reset is no lost connection

    client.ClearCalls();
    client.dataSend(kConnectLe.data(), static_cast<int>(kConnectLe.size()));
    client.dataSendFlush();
    // The answer names channel 1 again, so the channels opened before the reset no longer count.
    EXPECT_EQ(client.WaitForCalls(1).at(0), ConnectAnswerLe(1)); // the old channels went with the reset
}

TEST_F(LanTransport, ReopenOfADeviceThatNeverGreetsEndsAfterItsAttempts)
{
    StartDevice({"--echo", "--mute-after-reset"});
    ASSERT_TRUE(client.dataSendBufferFlash(kReset.data(), static_cast<int>(kReset.size()), 5000));
    ASSERT_EQ(client.WaitForCalls(1).size(), 1u);
    EXPECT_TRUE(client.receiveCleanup());

    // Each attempt connects (the device takes it) and waits for a hello that never comes: at most its
    // interval, not the hello time-out of a first connect.
    constexpr int kAttempts = 10;
    constexpr int kIntervalMs = 100;
    std::uint32_t version = 0;
    const auto start = std::chrono::steady_clock::now();
    // 1 is the failure result after all attempts are spent.
    EXPECT_EQ(client.connectionOpen(kAttempts, kIntervalMs, version), 1u);
    const auto took = std::chrono::steady_clock::now() - start;
    // With 10 attempts, the time must stay under five hello time-outs. That holds only if each
    // attempt waits its 100 ms interval and not a full hello time-out.
    EXPECT_LT(took, std::chrono::milliseconds(kAttempts * NetworkTP::kHelloTimeoutMs / 2));
    EXPECT_NE(device->Log().find("fault silent on"), std::string::npos) << device->Log();
    const std::string log = device->Log();
    std::size_t opens = 0;
    // Searching again from at + 1 moves past the match just counted. The leading newline counts
    // only lines that start with "open ".
    for (std::size_t at = log.find("\nopen "); at != std::string::npos; at = log.find("\nopen ", at + 1))
        ++opens;
    EXPECT_GE(opens, 2u) << "the attempts reached the device after its first connection\n" << log;
}

// A peer in the test itself that greets and then announces a frame far beyond the limit.
TEST(LanTransportFraming, OversizeFrameFromTheDeviceLosesTheConnection)
{
    // The listener binds port 0 on its own loopback address, and getsockname reads back the port
    // the kernel chose.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = *NetworkTP::ParseAddress("127.0.0.5");
    socklen_t size = sizeof local;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&local), &size), 0);
    std::thread peer([listener] {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1)
            return;
        int fd = ::accept(listener, nullptr, nullptr);
        // The hello goes first so that Connect succeeds; only then does the oversize frame header
        // follow.
        auto hello = NetworkTP::EncodeFrame(NetworkTP::FrameKind::Hello, NetworkTP::EncodeHello(NetworkTP::Hello{}));
        auto huge = Hex("FF FF FF FF 03");
        ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
        ::send(fd, huge.data(), huge.size(), MSG_NOSIGNAL);
        pollfd q{fd, POLLIN, 0};
        ::poll(&q, 1, 10000); // until the client closes
        ::close(fd);
    });
    RecordingClient client;
    client.SetAliveInterval(100000);
    // Starting at 1 shows that Connect overwrote it with the version from the default Hello.
    std::uint32_t version = 1;
    ASSERT_TRUE(client.Connect(local.sin_addr.s_addr, 0, local.sin_port, local.sin_port, NetworkTP::kTransportTcp, 250, version));
    EXPECT_EQ(version, 0u);
    EXPECT_EQ(client.WaitForLost(), 1);
    client.Disconnect(0);
    peer.join();
    ::close(listener);
    // WaitForCalls(0) returns at once. Nothing from the oversize frame may have reached
    // DataReceived.
    EXPECT_TRUE(client.WaitForCalls(0).empty());
}

TEST(LanTransportFraming, DeviceDropsAnOversizeFrameAndSaysWhy)
{
    SimLanDevProcess device("127.0.0.6", {"--echo"});
    ASSERT_TRUE(device.Started()) << device.Output();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = device.Address();
    peer.sin_port = device.NetworkPort();
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer), 0);
    // Only a frame header is sent, with no body after it.
    auto huge = Hex("00 00 00 7F 03");
    ::send(fd, huge.data(), huge.size(), MSG_NOSIGNAL);
    // Everything the device still sends (its hello) is read; then the stream must end.
    std::uint8_t chunk[4096];
    // n starts at 1 so the loop is entered. Reading ends when recv returns 0 (orderly end) or -1,
    // when poll times out, or after 100 turns.
    ssize_t n = 1;
    for (int turns = 0; n > 0 && turns < 100; ++turns) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1)
            break;
        n = ::recv(fd, chunk, sizeof chunk, 0);
    }
    // 0 means the device closed the stream; -1 or a timeout would leave n different from 0.
    EXPECT_EQ(n, 0);
    ::close(fd);
    // The device is stopped first, so the log is read after the process has ended.
    device.Stop();
    EXPECT_NE(device.Log().find("error"), std::string::npos) << device.Log();
}

TEST(LanDiscovery, FindsLiveDevicesAndIgnoresStaleAndBrokenFiles)
{
    SimLanDevProcess dax("127.0.0.2", {"--echo", "--type", "1", "--serial", "1001", "--name", "Dax one"});
    SimLanDevProcess nyxa("127.0.0.3", {"--echo", "--type", "17", "--serial", "1703", "--name", "NYXA three"});
    ASSERT_TRUE(dax.Started() && nyxa.Started());
    // A device that died without removing its file, and a file with a field that does not read.
    pid_t dead = ::fork();
    if (dead == 0)
        ::_exit(0);
    ::waitpid(dead, nullptr, 0);
    ASSERT_TRUE(NetworkTP::WriteAnnouncement({*NetworkTP::ParseAddress("127.0.0.9"), 7000, 1, 9, "stale", dead}));
    // Port 70000 does not fit 16 bits, so this file's port field cannot be read.
    std::ofstream(NetworkTP::AnnouncementFolder() / "127.0.0.8")
        << "address=127.0.0.8\nport=70000\ntype=1\nserial=8\nname=broken\npid=" << ::getpid() << "\n";

    NetworkTP::JOV_TP_DEVICE_LIST list;
    ASSERT_TRUE(CTransportProtocol::Discover(true, 0, 0, list));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].address, 0x0200007Fu);
    EXPECT_EQ(list[0].type, 1u);
    EXPECT_EQ(list[0].serial, 1001u);
    EXPECT_EQ(list[0].name, u"Dax one");
    EXPECT_EQ(list[0].localAddress, 0x0100007Fu);
    EXPECT_EQ(list[1].address, 0x0300007Fu);
    EXPECT_EQ(list[1].type, 17u);
    EXPECT_EQ(list[1].serial, 1703u);
    EXPECT_EQ(list[1].name, u"NYXA three");
    CTransportProtocol::DiscoverClean(list);
    EXPECT_TRUE(list.empty());

    // No live device matches 9, so Discover fails and leaves the list empty.
    EXPECT_FALSE(CTransportProtocol::Discover(false, 9, 0, list));
    EXPECT_TRUE(list.empty());
    // Matching 17 and the device's port selects only the second device.
    ASSERT_TRUE(CTransportProtocol::Discover(false, 17, nyxa.NetworkPort(), list));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].serial, 1703u);
    CTransportProtocol::DiscoverClean(list);

    nyxa.Stop();
    EXPECT_FALSE(std::filesystem::exists(NetworkTP::AnnouncementPath(nyxa.Address()))); // removed at exit
}

} // namespace
} // namespace Jov::Sim::LanDev
