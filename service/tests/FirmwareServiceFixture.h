// The firmware service tests' JovDaxSE: the program is copied into a private folder and installed from
// there with -i, so the one-shot flash configuration file beside it is the test's own. Each opening meets
// its own simlandev; what the device logged and stored, and what the service logged, is read back. Faults
// come from outside the service: a preloaded library that kills or holds it at a name (FaultShim.c).
#pragma once

#include "service/tests/RunningService.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "maker/landev/tests/SimLanDevProcess.h"
#include "platform/ServiceControl.h"
#include "service/firmware/FlashConfig.h"
#include "service/firmware/tests/FlashTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Eventually.h"

namespace Jov::Dax::ServiceExecutable::Testing {

namespace fs = std::filesystem;
using Maker::PassThru::CDaxServiceClient;
using Maker::PassThru::DaxOpenAnswer;
using Maker::PassThru::DaxOpenRequest;
using Maker::PassThru::DaxResult;
using Jov::Test::ChildProcess;
using Service::Testing::kGuardMs;
using Service::Testing::kServiceName;
using Service::Testing::RunTool;
using Service::Testing::ServiceStartOptions;
using Service::Testing::WaitForService;
using Sim::LanDev::Support::SimLanDevProcess;

inline constexpr std::uint32_t kDaxType = 1;
inline constexpr std::uint32_t kLocalType = 7;
inline constexpr std::uint32_t kStatusDeviceNotConnected = 8;
inline constexpr std::uint32_t kLocalAddress = 0x0100007F; // 127.0.0.1, network order
// Long enough for the OPEN to be under way when the client gives up on it.
inline constexpr std::uint32_t kGiveUpMs = 2000;

class FirmwareService : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The copy finds its libraries, the lifecycle manager among them, through links beside it.
        const fs::path built = JOVDAXSE_PROGRAM;
        MakeFolder(m_folder);
        fs::copy_file(built, m_program);
        fs::permissions(m_program, fs::perms(0755));
        for (const auto& entry : fs::directory_iterator(built.parent_path()))
            if (entry.path().extension() == ".so")
                fs::create_symlink(entry.path(), m_folder / entry.path().filename());
        // -i starts the service from this process: under ThreadSanitizer a race then ends it.
        const auto installed = RunTool(m_program.string(), {"-i", m_folder.string()}, {ServiceStartOptions()});
        ASSERT_EQ(installed.code, 0) << installed.out;
        m_installed = true;
        ASSERT_TRUE(WaitForService(client));
    }
    void TearDown() override
    {
        if (!m_other.empty())
            RunTool(m_program.string(), {"-d"}, m_other);
        if (m_installed)
            RunTool(m_program.string(), {"-d"});
    }

    void WriteOrder(const std::string& text) const { WriteWithMode(Ini(), text); }
    fs::path Ini() const { return m_folder / kFlashConfigFileName; }

    // An OPEN of this process for a device of the type: the LAN device's, or the local one.
    static DaxOpenRequest RequestFor(std::uint32_t type, const SimLanDevProcess* device = nullptr)
    {
        DaxOpenRequest request;
        request.deviceType = type;
        request.deviceSerial = 4711;
        request.clientProcessId = static_cast<std::uint32_t>(::getpid());
        if (device) {
            request.deviceAddress = device->Address();
            request.localAddress = kLocalAddress;
            request.port = device->NetworkPort();
        }
        return request;
    }
    DaxOpenAnswer Open(std::uint32_t type, const SimLanDevProcess* device = nullptr)
    {
        const DaxOpenRequest request = RequestFor(type, device);
        DaxOpenAnswer answer;
        EXPECT_EQ(client.OpenDevice(request, answer, kGuardMs), DaxResult::Answered);
        return answer;
    }
    void Close(const DaxOpenAnswer& answer)
    {
        std::uint32_t status = 0;
        EXPECT_EQ(client.CloseDevice(answer.deviceId, static_cast<std::uint32_t>(::getpid()), status, kGuardMs),
                  DaxResult::Answered);
        EXPECT_EQ(status, 0u);
    }

    // An OPEN and CLOSE of the device through another service, from a process of its own that lives in
    // that service's state root and names (env): the OPEN's Status, or 200 and up when it got no answer.
    static int OpenThrough(const std::vector<std::string>& env, const SimLanDevProcess& device)
    {
        const pid_t child = ::fork();
        if (child == 0) {
            for (const std::string& entry : env)
                ::setenv(entry.substr(0, entry.find('=')).c_str(), entry.substr(entry.find('=') + 1).c_str(), 1);
            CDaxServiceClient own;
            if (!WaitForService(own))
                ::_exit(200);
            DaxOpenRequest request = RequestFor(kDaxType, &device);
            request.clientProcessId = static_cast<std::uint32_t>(::getpid());
            DaxOpenAnswer answer;
            if (own.OpenDevice(request, answer, kGuardMs) != DaxResult::Answered)
                ::_exit(201);
            std::uint32_t status = 0;
            if (answer.status == 0 &&
                own.CloseDevice(answer.deviceId, request.clientProcessId, status, kGuardMs) != DaxResult::Answered)
                ::_exit(202);
            ::_exit(static_cast<int>(answer.status & 0x7F));
        }
        int status = 0;
        if (child < 0 || ::waitpid(child, &status, 0) != child)
            return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Starts the service again with a fault that the preloaded library (tests/support/FaultShim.c) brings
    // into its process: JOV_FAULT, the gate of a pause, and JOV_FAULT_LACKS.
    void RestartWithFault(const std::string& fault, const fs::path& gate = {}, const std::string& lacks = {})
    {
        ASSERT_EQ(RunTool(JOVSC_PROGRAM, {"stop", kServiceName}).code, 0);
        StartWithFault(fault, gate, lacks);
    }
    // The same for a service that is not running.
    void StartWithFault(const std::string& fault, const fs::path& gate = {}, const std::string& lacks = {})
    {
        client = CDaxServiceClient();
        const char* asan = std::getenv("ASAN_OPTIONS");
        // The library comes before the sanitizer's runtime, which would refuse to start otherwise.
        const std::vector<std::string> env{ServiceStartOptions(), std::string("LD_PRELOAD=") + FAULT_SHIM,
                                           "JOV_FAULT=" + fault, "JOV_FAULT_GATE=" + gate.string(), "JOV_FAULT_LACKS=" + lacks,
                                           std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0"};
        ASSERT_EQ(RunTool(JOVSC_PROGRAM, {"start", kServiceName}, env).code, 0);
        ASSERT_TRUE(WaitForService(client));
    }

    // A second service of this user that runs the same program, with a state root and names of its own:
    // the environment of its processes. It is removed when the test ends.
    std::vector<std::string> InstallOtherService()
    {
        const fs::path otherRoot = Platform::StateRoot() / "other-service";
        fs::create_directory(otherRoot);
        fs::permissions(otherRoot, fs::perms::owner_all);
        m_other = {"JOV_ROOT=" + otherRoot.string(), "JOV_NS=" + Platform::NamespacePrefix() + "-other", ServiceStartOptions()};
        EXPECT_EQ(RunTool(m_program.string(), {"-i", m_folder.string()}, m_other).code, 0);
        return m_other;
    }
    static fs::path OtherServiceLog() { return Platform::StateRoot() / "other-service" / "scm" / kServiceName / "log"; }

    const fs::path m_folder = Platform::StateRoot() / "program";
    const fs::path m_program = m_folder / "JovDaxSE";
    bool m_installed = false;
    std::vector<std::string> m_other; // the second service's environment, once installed
    CDaxServiceClient client;
};

// The "WriteMemory" lines of the device's log, in order: the words it has been given.
inline std::vector<std::string> Writes(const SimLanDevProcess& device)
{
    std::vector<std::string> writes;
    for (const auto& line : FlashLog(device))
        if (line.rfind("WriteMemory ", 0) == 0)
            writes.push_back(line);
    return writes;
}

// What a device that carries out a default-set order in one go is given: every word of the set, then the
// boot-loader flag cleared.
inline std::vector<std::string> WholeDefaultSet()
{
    std::vector<std::string> writes;
    for (std::uint32_t i = 0; i < kDefaultSetEntries; ++i)
        writes.push_back("WriteMemory " + std::to_string(4 * i) + " " + std::to_string(i));
    writes.push_back("WriteMemory 0 0");
    return writes;
}

// Waits until the service reads stopped.
inline void WaitUntilStopped()
{
    namespace Scm = Platform::ServiceControl;
    Scm::SERVICE_STATUS_PROCESS status;
    ASSERT_TRUE(Jov::Test::Eventually(
        [&] { return Scm::QueryServiceStatusEx(kServiceName, status) == 0 && status.status.currentState == Scm::SERVICE_STOPPED; },
        std::chrono::milliseconds(kGuardMs)));
}

// Kills the running service's process (SIGKILL) and waits until it reads stopped.
inline void KillTheService()
{
    namespace Scm = Platform::ServiceControl;
    Scm::SERVICE_STATUS_PROCESS status;
    ASSERT_EQ(Scm::QueryServiceStatusEx(kServiceName, status), 0u);
    ASSERT_GT(status.processId, 0u);
    ASSERT_EQ(::kill(static_cast<pid_t>(status.processId), SIGKILL), 0);
    WaitUntilStopped();
}

// The hidden names an order has beside the program while it is taken, held or done.
inline std::vector<std::string> OrdersAside(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        if (const std::string name = entry.path().filename().string(); name.starts_with(".JovJ2534_Config.ini.") &&
                                                                     name != kFlashOrderMarkerName && name != kFlashOrderLockName)
            names.push_back(name);
    return names;
}

inline std::string ServiceLog()
{
    return ChildProcess::ReadText(Platform::ServiceControl::ServiceLogFile(kServiceName));
}

// A FIFO at which the service's preloaded library holds it (a pause): Reached once it is held there;
// Release lets it go, as does the end of the test.
class FaultGate {
public:
    explicit FaultGate(fs::path path) : m_path(std::move(path)) { EXPECT_EQ(::mkfifo(m_path.c_str(), 0600), 0); }
    ~FaultGate() { Release(); }
    FaultGate(const FaultGate&) = delete;
    FaultGate& operator=(const FaultGate&) = delete;

    const fs::path& Path() const { return m_path; }
    bool Reached() const
    {
        return Jov::Test::Eventually([&] { return fs::exists(m_path.string() + ".reached"); }, std::chrono::milliseconds(kGuardMs));
    }
    // The held process opens the FIFO to read just after it marked the gate reached.
    void Release()
    {
        if (m_released || !fs::exists(m_path.string() + ".reached"))
            return;
        m_released = Jov::Test::Eventually([&] {
            const int fd = ::open(m_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return fd >= 0 && ::close(fd) == 0;
        }, std::chrono::milliseconds(kGuardMs));
    }

    // The held process was killed: nobody waits at the gate any more.
    void HolderKilled() { m_released = true; }

private:
    fs::path m_path;
    bool m_released = false;
};

} // namespace Jov::Dax::ServiceExecutable::Testing
