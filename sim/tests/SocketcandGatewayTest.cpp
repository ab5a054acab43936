// The socketcand gateway from the client's side of a TCP connection, with the bus running in real time.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <thread>
#include <vector>

#include "sim/SimNetwork.h"
#include "sim/SocketcandGateway.h"
#include "sim/tests/GatewayTestSupport.h"
#include "sim/tests/SimTestSupport.h"

namespace Jov::Sim {
namespace {

using Client = Support::SocketcandClient;

struct GatewayFixture {
    explicit GatewayFixture(GatewayLimits limits = {})
        : network(Support::ScenarioOf(R"({"label": "ecu", "name": "0xA000820000000048", "preferredAddress": 48,
              "replies": [ {"request": "0xFEE6", "data": "10 20 0E 03 40 26 7D 7D"} ],
              "periodic": [ {"pgn": "0xFECA", "periodMs": 50, "data": "00 FF 00 00 00 00 FF FF"} ]})")),
          gateway(network.Bus(), "simcan0", limits)
    {
        std::string error;
        started = gateway.Start(0, &error);
        network.Start(true);
    }
    ~GatewayFixture()
    {
        gateway.Stop();
        network.Stop();
    }
    SimNetwork network;
    SocketcandGateway gateway;
    bool started = false;
};

TEST(SocketcandGateway, ClientJoinsReceivesFramesAndSendsARequestThatIsAnswered)
{
    GatewayFixture f;
    ASSERT_TRUE(f.started);
    ASSERT_NE(f.gateway.Port(), 0);
    Client client(f.gateway.Port());
    ASSERT_TRUE(client.Connected());
    EXPECT_EQ(client.Next(), "< hi >");
    client.Send("< open simcan0 >");
    EXPECT_EQ(client.Next(), "< ok >");
    client.Send("< rawmode >");
    EXPECT_EQ(client.Next(), "< ok >");

    std::string dm1 = client.NextFrame("< frame 18FECA30 ");
    ASSERT_FALSE(dm1.empty());
    EXPECT_NE(dm1.find(" 00FF00000000FFFF >"), std::string::npos) << dm1;

    client.Send("< send 18EA30F9 3 e6 fe 0 >"); // python-can's spelling: lower case, no padding
    std::string answer = client.NextFrame("< frame 18FEE630 ");
    ASSERT_FALSE(answer.empty());
    EXPECT_NE(answer.find(" 10200E0340267D7D >"), std::string::npos) << answer;
    EXPECT_EQ(f.gateway.ClientCount(), 1u);
}

TEST(SocketcandGateway, WrongCommandsGetAnErrorAndTheConnectionStaysUsable)
{
    GatewayFixture f;
    ASSERT_TRUE(f.started);
    Client client(f.gateway.Port());
    EXPECT_EQ(client.Next(), "< hi >");
    for (const char* command : {"< send 123 1 00 >", "< rawmode >", "< open other >", "< dance >"}) {
        client.Send(command);
        EXPECT_EQ(client.Next().rfind("< error ", 0), 0u) << command;
    }
    client.Send("< open simcan0 >");
    EXPECT_EQ(client.Next(), "< ok >");
    for (const char* command : {"< send 18EA30F9 3 e6 fe >", "< send 18EA30F9 9 1 2 3 4 5 6 7 8 9 >", "< send 18EA30F9 1 100 >",
                                "< send 20000000 0 >"}) {
        client.Send(command);
        EXPECT_EQ(client.Next().rfind("< error ", 0), 0u) << command;
    }
    client.Send(std::string(kMaxCommandLength + 10, 'x').insert(0, "< "));
    EXPECT_EQ(client.Next().rfind("< error ", 0), 0u);
    // The limit holds however the bytes arrive: in pieces, or whole in one read.
    client.Send("< echo " + std::string(kMaxCommandLength / 2, 'x'));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    client.Send(std::string(kMaxCommandLength / 2, 'x') + " >");
    EXPECT_EQ(client.Next(), "< error command too long >");
    client.Send("< echo " + std::string(kMaxCommandLength, 'x') + " >< echo >");
    EXPECT_EQ(client.Next(), "< error command too long >");
    EXPECT_EQ(client.Next(), "< echo >");
    client.Send("< rawmode >");
    EXPECT_EQ(client.Next(), "< ok >");
    EXPECT_FALSE(client.NextFrame("< frame 18FECA30 ").empty());
}

TEST(SocketcandGateway, ClientsThatLeaveAreForgotten)
{
    GatewayFixture f;
    ASSERT_TRUE(f.started);
    {
        Client a(f.gateway.Port()), b(f.gateway.Port());
        EXPECT_EQ(a.Next(), "< hi >");
        EXPECT_EQ(b.Next(), "< hi >");
        a.Send("< open simcan0 >< rawmode >");
        EXPECT_EQ(a.Next(), "< ok >");
        EXPECT_EQ(a.Next(), "< ok >");
        EXPECT_EQ(f.gateway.ClientCount(), 2u);
    }
    for (int i = 0; i < 500 && f.gateway.ClientCount() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(f.gateway.ClientCount(), 0u);
}


// A raw TCP peer that does not read unless asked: the gateway's side of a misbehaving client.
class RawPeer {
public:
    RawPeer(std::uint16_t port, int receiveBuffer = 0)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0)
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in address = Support::Loopback(port);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawPeer() { ::close(m_fd); }
    bool Connected() const { return m_connected; }
    // Sends what fits within the time; false once the gateway has closed the connection.
    bool SendSome(const std::string& text, int timeoutMs)
    {
        pollfd p{m_fd, POLLOUT, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return true;
        if (p.revents & (POLLERR | POLLHUP))
            return false;
        return ::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0 || errno == EAGAIN;
    }

private:
    int m_fd;
    bool m_connected = false;
};

std::uint64_t ProcessCpuNs()
{
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
}

TEST(SocketcandGateway, AClientThatNeverReadsIsDroppedWhateverIsQueuedToIt)
{
    GatewayLimits limits;
    limits.maxClientBacklog = 64 * 1024;
    GatewayFixture f(limits);
    ASSERT_TRUE(f.started);
    // Error replies (the case that grew without limit) and echo answers, in each state of the client.
    const std::string floods[] = {"", "< open simcan0 >", "< open simcan0 >< rawmode >"};
    for (const std::string& flood : floods) {
        RawPeer peer(f.gateway.Port(), 4096);
        ASSERT_TRUE(peer.Connected());
        for (int i = 0; i < 500 && f.gateway.ClientCount() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(f.gateway.ClientCount(), 1u);
        bool open = peer.SendSome(flood, 100);
        std::string chunk;
        for (int i = 0; i < 200; ++i)
            chunk += "< echo ><x>";
        // Bounded: 100 MB of replies at most, far beyond the backlog and every socket buffer.
        for (int i = 0; i < 20000 && open && f.gateway.ClientCount() != 0; ++i)
            open = peer.SendSome(chunk, 100);
        for (int i = 0; i < 500 && f.gateway.ClientCount() != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(f.gateway.ClientCount(), 0u) << flood;
    }
}

TEST(SocketcandGateway, AFloodingClientIsSlowedToTheBusRateAndFramesArriveInBusOrder)
{
    GatewayFixture f;
    ASSERT_TRUE(f.started);
    Client sender(f.gateway.Port()), receiver(f.gateway.Port());
    EXPECT_EQ(sender.Next(), "< hi >");
    EXPECT_EQ(receiver.Next(), "< hi >");
    sender.Send("< open simcan0 >");
    EXPECT_EQ(sender.Next(), "< ok >");
    receiver.Send("< open simcan0 >");
    EXPECT_EQ(receiver.Next(), "< ok >");

    // 1500 frames take about 0.8 s on the 250 kbit/s wire; sent at once they would book it that far ahead.
    constexpr int kFrames = 1500;
    std::atomic<bool> done{false};
    std::thread flood([&] {
        std::string batch;
        for (int i = 0; i < kFrames; ++i) {
            char command[64];
            std::snprintf(command, sizeof command, "< send 18FF0077 2 %X %X >", i >> 8, i & 0xFF);
            batch += command;
        }
        sender.Send(batch); // blocks while the gateway holds the sender back
        done = true;
    });
    // The receiver switches to raw mode while the frames flow: those held for the switch and those that
    // come after it must not change places.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    receiver.Send("< rawmode >");
    std::uint64_t maxLeadNs = 0;
    for (int i = 0; i < 3000 && !done; ++i) {
        maxLeadNs = std::max(maxLeadNs, f.network.Bus().WireLeadNs());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    flood.join();
    CanFrame longest;
    longest.extended = true;
    longest.length = 8;
    EXPECT_LE(maxLeadNs, kMaxClientWireLeadNs + 2 * f.network.Bus().FrameDurationNs(longest));

    EXPECT_EQ(receiver.Next(), "< ok >");
    int previous = -1;
    int received = 0;
    for (std::string frame; !(frame = receiver.NextFrame("< frame 18FF0077 ", 3000)).empty();) {
        unsigned high = 0, low = 0;
        ASSERT_EQ(std::sscanf(frame.c_str(), "< frame 18FF0077 %*s %2X%2X >", &high, &low), 2) << frame;
        const int counter = static_cast<int>(high << 8 | low);
        if (previous >= 0) {
            ASSERT_EQ(counter, previous + 1) << "frames out of bus order";
        }
        previous = counter;
        ++received;
        if (counter == kFrames - 1)
            break;
    }
    EXPECT_EQ(previous, kFrames - 1);
    EXPECT_GT(received, 100);
    // No frame was refused: the sender got no error.
    EXPECT_EQ(sender.Next(100), "");
}

TEST(SocketcandGateway, OutOfDescriptorsTheGatewayWaitsAndThenGreetsTheNewClient)
{
    GatewayFixture f;
    ASSERT_TRUE(f.started);
    {
        // The sanitizers check the type of a virtual call with a pipe the first time they meet it; with no
        // descriptor left they take a sound call for a broken object. Let every port of the bus handle
        // frames before the descriptors run out.
        Client warm(f.gateway.Port());
        ASSERT_TRUE(warm.Connected());
        EXPECT_EQ(warm.Next(), "< hi >");
        warm.Send("< open simcan0 >");
        EXPECT_EQ(warm.Next(), "< ok >");
        warm.Send("< rawmode >");
        EXPECT_EQ(warm.Next(), "< ok >");
        ASSERT_FALSE(warm.NextFrame("< frame 18FECA30 ").empty());
        ASSERT_FALSE(warm.NextFrame("< frame 18FECA30 ").empty());
    }
    for (int i = 0; i < 3000 && f.gateway.ClientCount() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(f.gateway.ClientCount(), 0u);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 1024);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> spare;
    for (int i = 0; i < 2048; ++i) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            break;
        spare.push_back(fd);
    }
    ASSERT_FALSE(spare.empty());
    ::close(spare.back()); // room for the client's own socket, none for the gateway's side
    spare.pop_back();
    {
        Client client(f.gateway.Port());
        ASSERT_TRUE(client.Connected());
        const std::uint64_t cpuBefore = ProcessCpuNs();
        const auto wallBefore = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const auto cpuNs = ProcessCpuNs() - cpuBefore;
        const auto wallNs = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - wallBefore).count());
        // A spinning accept loop burns a whole core; waiting burns next to nothing.
        EXPECT_LT(cpuNs, wallNs / 2);
        for (int fd : spare)
            ::close(fd);
        spare.clear();
        EXPECT_EQ(client.Next(), "< hi >");
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

} // namespace
} // namespace Jov::Sim
