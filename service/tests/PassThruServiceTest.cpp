// The pass-thru library's service back end: devices found by their J2534 registration and opened,
// read and closed through a running JovDaxSE, and the choice between that back end and the simulated one.
#include "service/tests/RunningService.h"

#include <unistd.h>

#include <cstdlib>

#include "maker/j2534/tests/PassThruTestSupport.h"
#include "platform/SharedMemory.h"

using namespace Jov::Maker::PassThru;
using namespace Jov::Service::Testing;
using Jov::Maker::PassThru::Support::PassThru;

namespace {

constexpr char kBenchName[] = "JOV_LOCAL_BENCH";
constexpr char kBackendVariable[] = "JOV_J2534_BACKEND";

void Register(const std::u16string& subkey, const std::u16string& name, std::uint32_t type)
{
    RegisterLanDevice(subkey, name, 6810, type, 4242, u"127.0.0.9");
}

class PassThruService : public RunningService {
protected:
    void SetUp() override
    {
        RunningService::SetUp();
        Register(u"Jov-LOCAL bench", u"JOV_LOCAL_BENCH", 7);
        ::unsetenv(kBackendVariable);
    }
    void TearDown() override
    {
        ::unsetenv(kBackendVariable);
        RunningService::TearDown();
    }
};

} // namespace

TEST_F(PassThruService, OpensReadsAndClosesTheRegisteredDeviceThroughTheService)
{
    // The service's device of the registered key, opened first by this test: the library's open must
    // reach the same device (address, local address and port converted as the service expects them).
    DaxOpenRequest same;
    same.deviceAddress = 0x0900007F;
    same.localAddress = 0x0100007F;
    same.port = 0x9A1A; // 6810 (0x1A9A) in network order
    same.deviceType = 7;
    same.clientProcessId = static_cast<std::uint32_t>(::getpid());
    DaxOpenAnswer mine;
    ASSERT_EQ(client.OpenDevice(same, mine), DaxResult::Answered);
    ASSERT_EQ(mine.status, 0u);

    std::uint32_t deviceId = 0;
    ASSERT_EQ(PassThru().Open(kBenchName, &deviceId), STATUS_NOERROR);
    char firmware[80] = "x", library[80] = {}, api[80] = {};
    ASSERT_EQ(PassThru().ReadVersion(deviceId, firmware, library, api), STATUS_NOERROR);
    EXPECT_STREQ(firmware, "") << "the local device has no connection to report a version";
    EXPECT_STRNE(library, "");
    EXPECT_STREQ(api, "04.04");
    std::uint32_t channelId = 0;
    EXPECT_EQ(PassThru().Connect(deviceId, 0x80000, 0, 250000, &channelId), ERR_INVALID_PROTOCOL_ID)
        << "the local device has no LAN channels";

    std::uint32_t status = 0;
    ASSERT_EQ(client.CloseDevice(mine.deviceId, same.clientProcessId, status), DaxResult::Answered);
    EXPECT_EQ(status, 0u);
    EXPECT_TRUE(Jov::Platform::SharedMemory::Open(mine.deviceCommandBlock)) << "the library's open keeps it";
    EXPECT_EQ(PassThru().Close(deviceId), STATUS_NOERROR);
    EXPECT_FALSE(Jov::Platform::SharedMemory::Open(mine.deviceCommandBlock));
    EXPECT_EQ(PassThru().Close(deviceId), ERR_INVALID_DEVICE_ID);
}

TEST_F(PassThruService, NamesAndBackEndChoice)
{
    struct Case {
        const char* backend; // JOV_J2534_BACKEND, null: unset
        const char* name;
        std::int32_t result;
    };
    const Case cases[] = {
        {nullptr, "JOV_DAX_DISCOVER", ERR_DEVICE_NOT_CONNECTED}, // no device on the network
        {nullptr, "JOV_DAX_AUTO", ERR_DEVICE_NOT_CONNECTED},
        {nullptr, "NOT_REGISTERED", ERR_DEVICE_NOT_CONNECTED},
        {nullptr, "JOV_DAX_LOCAL", STATUS_NOERROR}, // always the library's simulated network
        {"service", kBenchName, STATUS_NOERROR},
        {"sim", "NOT_REGISTERED", STATUS_NOERROR}, // the simulated network opens any name
        {"bogus", kBenchName, ERR_FAILED},
    };
    for (const auto& c : cases) {
        if (c.backend)
            ::setenv(kBackendVariable, c.backend, 1);
        else
            ::unsetenv(kBackendVariable);
        std::uint32_t deviceId = 0;
        EXPECT_EQ(PassThru().Open(c.name, &deviceId), c.result) << c.name << " " << (c.backend ? c.backend : "-");
        if (c.result == STATUS_NOERROR) {
            EXPECT_EQ(PassThru().Close(deviceId), STATUS_NOERROR) << c.name;
        }
    }
}
