// The socketcand gateway from the client's side of a TCP connection, with the bus running in real time.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "sim/SimNetwork.h"
#include "sim/SocketcandGateway.h"
#include "sim/tests/GatewayTestSupport.h"
#include "sim/tests/SimTestSupport.h"

namespace Jov::Sim {
namespace {

using Client = Support::SocketcandClient;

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
