// One client that means harm costs itself, never the others: while a second client process cuts the
// shared blocks, floods the device's request count, writes Valid 0 or piles up registrations, the
// first client's round trips through the same device go on, and the service keeps running.
#include "service/tests/RunningService.h"

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "maker/j2534/tests/PassThruTestSupport.h"
#include "maker/landev/tests/SimLanDevProcess.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Eventually.h"

using namespace Jov::Maker::PassThru;
using namespace Jov::Service::Testing;
using Jov::Maker::PassThru::Support::PassThru;
using Jov::Sim::LanDev::Support::SimLanDevProcess;
using Jov::Test::ChildProcess;

namespace {

constexpr char kDeviceName[] = "JOV_HOSTILE_DEVICE";
constexpr std::uint32_t kDeviceType = 1;
constexpr std::uint32_t kCanBitRate = 250000;
constexpr auto kWatched = std::chrono::seconds(3);

class HostileClient : public RunningService, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override
    {
        RunningService::SetUp();
        ::setenv("JOV_J2534_BACKEND", "service", 1);
        device = std::make_unique<SimLanDevProcess>("127.0.0.2", std::vector<std::string>{"--echo"});
        ASSERT_TRUE(device->Started()) << device->Output();
        RegisterLanDevice(u"Jov-hostile", u"JOV_HOSTILE_DEVICE", device->Port(), kDeviceType, 1);
    }
    void TearDown() override
    {
        ::unsetenv("JOV_J2534_BACKEND");
        RunningService::TearDown();
    }

    // One CAN message written (answered by the device) and its echo read back.
    bool RoundTrip(std::uint32_t channelId)
    {
        PASSTHRU_MSG m{};
        m.ProtocolID = CAN_CH1;
        m.DataSize = 8;
        m.Data[3] = 0x42;
        std::uint32_t count = 1;
        if (PassThru().WriteMsgs(channelId, &m, &count, 500) != STATUS_NOERROR)
            return false;
        count = 1;
        return PassThru().ReadMsgs(channelId, &m, &count, 1000) == STATUS_NOERROR && count == 1;
    }

    bool ServiceRunning()
    {
        return RunTool(JOVSC_PROGRAM, {"query", kServiceName}).out.find(" RUNNING ") != std::string::npos;
    }

    std::unique_ptr<SimLanDevProcess> device;
};

} // namespace

TEST_P(HostileClient, CostsOnlyItself)
{
    std::uint32_t deviceId = 0, channelId = 0;
    ASSERT_EQ(PassThru().Open(kDeviceName, &deviceId), STATUS_NOERROR);
    ASSERT_EQ(PassThru().Connect(deviceId, CAN_CH1, 0, kCanBitRate, &channelId), STATUS_NOERROR);
    ASSERT_TRUE(RoundTrip(channelId));

    std::atomic<bool> stop{false};
    std::atomic<int> done{0};
    std::thread client([&] {
        while (!stop) {
            if (RoundTrip(channelId))
                ++done;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10)); // a lost device answers at once
        }
    });

    const auto output = Jov::Platform::StateRoot() / "hostile.txt";
    ChildProcess hostile({HOSTILE_CLIENT_PROGRAM, GetParam(), std::to_string(kDeviceType), "0x0200007F",
                          std::to_string(device->NetworkPort())},
                         output);
    Jov::Test::Eventually(
        [&] { return ChildProcess::ReadText(output).find("ready") != std::string::npos || hostile.Exited(); },
        std::chrono::milliseconds(kGuardMs));
    std::string said = ChildProcess::ReadText(output);
    // The harm is done (or goes on): the other client is watched for a while.
    const int before = done;
    std::this_thread::sleep_for(kWatched);
    const int after = done;
    stop = true;
    client.join();

    EXPECT_NE(said.find("result ok"), std::string::npos) << said;
    EXPECT_GT(after - before, 0) << "round trips of the other client while the hostile one was at work";
    EXPECT_TRUE(ServiceRunning());
    std::printf("%s: %d round trips of the other client in %lld s\n", GetParam(), after - before,
                static_cast<long long>(kWatched.count()));
    hostile.Stop(SIGKILL);
    EXPECT_EQ(PassThru().Close(deviceId), STATUS_NOERROR);
    // Nothing of the service waits on what the hostile client left: it stops as it should.
    EXPECT_EQ(RunTool(JOVSC_PROGRAM, {"stop", kServiceName}).code, 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, HostileClient, ::testing::Values("truncate", "count", "valid", "register", "fifo"));

TEST_F(HostileClient, RegistrationsOfADeadProcessAreReleasedTogether)
{
    // The watcher looks at each process once: all its registrations go when it is gone, after which
    // its process id may open again.
    const auto output = Jov::Platform::StateRoot() / "hostile.txt";
    ChildProcess hostile({HOSTILE_CLIENT_PROGRAM, "register", std::to_string(kDeviceType), "0x0200007F",
                          std::to_string(device->NetworkPort())},
                         output);
    Jov::Test::Eventually([&] { return ChildProcess::ReadText(output).find("ready") != std::string::npos; },
                          std::chrono::milliseconds(kGuardMs));
    ASSERT_NE(ChildProcess::ReadText(output).find("result ok"), std::string::npos) << ChildProcess::ReadText(output);
    const auto pid = static_cast<std::uint32_t>(hostile.Pid());
    hostile.Stop(SIGKILL);

    DaxOpenRequest request;
    request.deviceType = kDeviceType;
    request.deviceAddress = 0x0200007F;
    request.localAddress = 0x0100007F;
    request.port = device->NetworkPort();
    request.clientProcessId = pid;
    DaxOpenAnswer answer;
    for (std::uint32_t waited = 0; waited < kGuardMs; waited += 100) {
        ASSERT_EQ(client.OpenDevice(request, answer), DaxResult::Answered);
        if (answer.status != 12)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(answer.status, 0u);
    std::uint32_t status = 99;
    EXPECT_EQ(client.CloseDevice(answer.deviceId, pid, status), DaxResult::Answered);
    EXPECT_EQ(status, 0u);
}
