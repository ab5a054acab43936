// The library's simulated bus served to other processes: JOV_J2534_GATEWAY or the scenario's "gateway"
// field, the address named on standard error, and opens that fail when the port cannot be served.
// Every test case runs in a process of its own, so each one starts the network afresh.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "maker/j2534/tests/PassThruTestSupport.h"
#include "sim/tests/GatewayTestSupport.h"

namespace Jov::Maker::PassThru {
namespace {

using namespace Support;
using Sim::Support::SocketcandClient;

constexpr const char* kQuietScenario = R"({"controlFunctions": []})";

std::string LastError()
{
    char text[J2534_TEXT_SIZE] = {};
    PassThru().GetLastError(text);
    return text;
}

TEST(PassThruGateway, ServesTheBusOnThePortTheVariableNames)
{
    WriteScenario(kQuietScenario);
    std::uint16_t port = Sim::Support::FreePort();
    ::setenv("JOV_J2534_GATEWAY", std::to_string(port).c_str(), 1);
    std::uint32_t device = OpenDevice();
    std::uint32_t raw = ConnectPassAll(device, CAN_CH1);

    SocketcandClient client(port);
    ASSERT_TRUE(client.Connected());
    EXPECT_EQ(client.Next(), "< hi >");
    client.Send("< open simcan0 >");
    EXPECT_EQ(client.Next(), "< ok >");
    client.Send("< rawmode >");
    EXPECT_EQ(client.Next(), "< ok >");

    PASSTHRU_MSG written = RawMsg(CAN_CH1, 0x18FEF1F9, {0x11, 0x22, 0x33});
    std::uint32_t one = 1;
    ASSERT_EQ(PassThru().WriteMsgs(raw, &written, &one, 0), STATUS_NOERROR);
    std::string frame = client.NextFrame("< frame 18FEF1F9 ");
    EXPECT_NE(frame.find(" 112233 >"), std::string::npos) << frame;

    // ... and the other way: the client's frame reaches the library's channels.
    client.Send("< send 18EAF91C 3 e6 fe 0 >");
    auto got = ReadFor(raw, 3000, [](const auto& all) {
        return std::any_of(all.begin(), all.end(), [](const PASSTHRU_MSG& m) { return RawId(m) == 0x18EAF91Cu; });
    });
    EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const PASSTHRU_MSG& m) {
        return RawId(m) == 0x18EAF91Cu && m.DataSize == 7 && m.Data[4] == 0xE6 && !(m.RxStatus & CAN_TX_ECHO);
    }));
    PassThru().Close(device);
}

TEST(PassThruGateway, VariableWinsOverTheScenarioAndTheChosenPortIsNamedOnStandardError)
{
    Sim::Support::TakenPort taken; // the scenario's port: it would fail, were it used
    ASSERT_NE(taken.Port(), 0);
    WriteScenario(R"({"gateway": {"port": )" + std::to_string(taken.Port()) + R"(, "channel": "bus7"}, "controlFunctions": []})");
    ::setenv("JOV_J2534_GATEWAY", "0", 1);
    std::uint32_t device = 0;
    std::int32_t opened = STATUS_NOERROR;
    std::string said = Sim::Support::StandardErrorOf([&] { opened = PassThru().Open("JOV-SIM", &device); });
    ASSERT_EQ(opened, STATUS_NOERROR) << LastError();
    auto port = Sim::Support::ServedPort(said, "bus7");
    ASSERT_TRUE(port) << said;
    EXPECT_NE(*port, taken.Port());

    SocketcandClient client(*port);
    EXPECT_EQ(client.Next(), "< hi >");
    client.Send("< open bus7 >");
    EXPECT_EQ(client.Next(), "< ok >");
    PassThru().Close(device);
}

TEST(PassThruGateway, PortAlreadyTakenFailsTheOpenWithTheReason)
{
    WriteScenario(kQuietScenario);
    Sim::Support::TakenPort taken;
    ASSERT_NE(taken.Port(), 0);
    ::setenv("JOV_J2534_GATEWAY", std::to_string(taken.Port()).c_str(), 1);
    std::uint32_t device = 0;
    EXPECT_EQ(PassThru().Open("JOV-SIM", &device), ERR_FAILED);
    std::string reason = LastError();
    EXPECT_NE(reason.find(std::to_string(taken.Port())), std::string::npos) << reason;
    EXPECT_NE(reason.find("in use"), std::string::npos) << reason;
}

TEST(PassThruGateway, ValueThatIsNoPortFailsTheOpen)
{
    WriteScenario(kQuietScenario);
    std::uint32_t device = 0;
    for (const char* value : {"12x", "65536", "-1", " 80", "0x50", "99999999999999999999999"}) {
        ::setenv("JOV_J2534_GATEWAY", value, 1);
        EXPECT_EQ(PassThru().Open("JOV-SIM", &device), ERR_FAILED) << value;
        std::string reason = LastError();
        EXPECT_NE(reason.find("JOV_J2534_GATEWAY"), std::string::npos) << reason;
        EXPECT_NE(reason.find("not a port"), std::string::npos) << reason;
    }
    // Nothing was left half started: without the variable the network comes up.
    ::unsetenv("JOV_J2534_GATEWAY");
    ASSERT_EQ(PassThru().Open("JOV-SIM", &device), STATUS_NOERROR);
    PassThru().Close(device);
}

} // namespace
} // namespace Jov::Maker::PassThru
