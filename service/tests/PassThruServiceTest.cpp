// The pass-thru library's service back end: devices found by their J2534 registration and opened,
// read and closed through a running JovDaxSE, and the choice between that back end and the simulated one.
#include "service/tests/RunningService.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "maker/j2534/tests/PassThruTestSupport.h"
#include "platform/Environment.h"
#include "platform/ServiceControl.h"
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

// Another user holds the names of the first two devices' objects: each of those opens fails, and the
// service log names the object and its owner whole, as does the library's error text within its 79
// characters: however long the namespace, the reason and the object's kind and number stay, and the
// middle of the name gives way. The next device number is free, and that open succeeds.
namespace {

void ExpectObjectsOfAnotherUserRefused()
{
    constexpr uid_t kStranger = 65534;
    const std::vector<std::string> held = {"Global\\JovDaxSE_MU_DEVICE_00000001_0x0001",
                                           "Global\\JovDaxSE_SM_DEVICE_00000002_0x0001"};
    std::vector<std::string> paths;
    for (const auto& name : held) {
        paths.push_back("/dev/shm" + Jov::Platform::ObjectName(name));
        const int fd = ::open(paths.back().c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0) << paths.back();
        ASSERT_EQ(::fchown(fd, kStranger, kStranger), 0);
        ::close(fd);
    }
    const std::string reason = ": uid 65534's, not ours";
    for (const auto& name : held) {
        const std::string object = Jov::Platform::ObjectName(name);
        std::uint32_t deviceId = 0;
        EXPECT_EQ(PassThru().Open(kBenchName, &deviceId), ERR_DEVICE_NOT_CONNECTED) << name;
        char text[80] = {};
        EXPECT_EQ(PassThru().GetLastError(text), STATUS_NOERROR);
        const std::string said = text;
        if (object.size() + reason.size() <= 79) {
            EXPECT_EQ(said, object + reason);
        } else {
            EXPECT_TRUE(said.ends_with(reason)) << said;
            EXPECT_EQ(said.substr(0, 8), object.substr(0, 8)) << said;
            EXPECT_NE(said.find(name.substr(name.find("_DEVICE_") - 3)), std::string::npos) << said;
        }
        const std::string logged = Jov::Platform::ServiceControl::LastLogLine(kServiceName);
        EXPECT_TRUE(logged.ends_with(": device not opened: " + object + reason)) << logged;
    }
    std::uint32_t deviceId = 0;
    ASSERT_EQ(PassThru().Open(kBenchName, &deviceId), STATUS_NOERROR);
    EXPECT_EQ(PassThru().Close(deviceId), STATUS_NOERROR);
    for (const auto& path : paths) {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kStranger) << "left as it was";
        ::unlink(path.c_str());
    }
}

} // namespace

TEST_F(PassThruService, DeviceObjectsThatAnotherUserHoldsAreNamedInTheLogAndTheErrorText)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make files of another user";
    ExpectObjectsOfAnotherUserRefused();
}

namespace {

// The service and its clients in a namespace of 68 characters: its device objects' names are over 100.
class PassThruServiceInALongNamespace : public PassThruService {
protected:
    void SetUp() override
    {
        std::string ns = Jov::Platform::NamespacePrefix() + "-";
        ns.resize(68, 'n');
        ::setenv("JOV_NS", ns.c_str(), 1);
        PassThruService::SetUp();
    }
};

} // namespace

TEST_F(PassThruServiceInALongNamespace, DeviceObjectsThatAnotherUserHoldsAreNamedInTheLogAndTheErrorText)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make files of another user";
    ASSERT_EQ(Jov::Platform::NamespacePrefix().size(), 68u);
    ExpectObjectsOfAnotherUserRefused();
}
