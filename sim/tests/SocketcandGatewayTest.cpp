// The socketcand gateway from the client's side of a TCP connection, with the bus running in real time.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "sim/SimNetwork.h"
#include "sim/SocketcandGateway.h"
#include "sim/tests/SimTestSupport.h"

namespace Jov::Sim {
namespace {

class Client {
public:
    explicit Client(std::uint16_t port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { ::close(m_fd); }
    bool Connected() const { return m_connected; }
    void Send(const std::string& text) { ASSERT_EQ(::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size())); }
    // The next "< ... >" message, or "" after the time-out.
    std::string Next(int timeoutMs = 5000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            auto start = m_buffer.find('<');
            auto end = m_buffer.find('>', start == std::string::npos ? 0 : start);
            if (start != std::string::npos && end != std::string::npos) {
                std::string message = m_buffer.substr(start, end - start + 1);
                m_buffer.erase(0, end + 1);
                return message;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0)
                return "";
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0)
                return "";
            char chunk[2048];
            ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                return "";
            m_buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Waits for a frame message that starts with `prefix` (e.g. "< frame 18FEDA30 ").
    std::string NextFrame(const std::string& prefix, int timeoutMs = 5000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            std::string m = Next(200);
            if (m.rfind(prefix, 0) == 0)
                return m;
        }
        return "";
    }

private:
    int m_fd;
    bool m_connected = false;
    std::string m_buffer;
};

struct GatewayFixture {
    GatewayFixture()
        : network(Support::ScenarioOf(R"({"label": "ecu", "name": "0xA000820000000048", "preferredAddress": 48,
              "replies": [ {"request": "0xFEE6", "data": "10 20 0E 03 40 26 7D 7D"} ],
              "periodic": [ {"pgn": "0xFECA", "periodMs": 50, "data": "00 FF 00 00 00 00 FF FF"} ]})")),
          gateway(network.Bus(), "simcan0")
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

} // namespace
} // namespace Jov::Sim
