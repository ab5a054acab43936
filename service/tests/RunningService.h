// JovDaxSE as its clients meet it: installed and started with jovsc in the test process's own
// JOV_ROOT and JOV_NS, stopped and deleted at the end of the test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "maker/j2534/DaxServiceClient.h"
#include "service/tests/ServiceAttach.h"
#include "platform/Environment.h"
#include "platform/Process.h"
#include "platform/Registry.h"

namespace Jov::Service::Testing {

inline constexpr std::uint32_t kGuardMs = 60000;
inline constexpr const char* kServiceName = "JovJ2534Svr";

struct ToolRun {
    int code = -1;
    std::string out;
};

// Runs a program with its standard output into a file; env adds "NAME=value" entries.
inline ToolRun RunTool(const std::string& program, const std::vector<std::string>& arguments,
                       const std::vector<std::string>& env = {})
{
    static int serial = 0;
    const auto out = Platform::StateRoot() / ("tool" + std::to_string(serial++) + ".txt");
    Platform::SpawnOptions options;
    options.arguments = {"-c", "exec \"$@\" > \"$0\"", out.string(), program};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    options.environment = env;
    ToolRun run;
    const pid_t pid = Platform::SpawnProcess("/bin/sh", options);
    const auto exit = Platform::WaitProcess(pid, kGuardMs);
    if (exit && !exit->signaled)
        run.code = exit->code;
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    run.out = text.str();
    return run;
}

inline std::string ReadStateFile(const std::string& name)
{
    std::ifstream in(Platform::StateRoot() / name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Waits until the service block can be attached to; false after the guard time.
inline bool WaitForService(Maker::PassThru::CDaxServiceClient& client)
{
    return WaitForService(client, kGuardMs);
}

// A LAN device as the pass-thru library finds it by name: PassThruSupport.04.04\<subkey>, at
// `address` from 127.0.0.1, on `port` (host order).
inline void RegisterLanDevice(const std::u16string& subkey, const std::u16string& name, std::uint16_t port,
                              std::uint32_t type, std::uint32_t serial, const std::u16string& address = u"127.0.0.2")
{
    namespace Reg = Platform::Registry;
    Reg::HKEY key{};
    ASSERT_EQ(Reg::RegCreateKeyEx(Reg::HKEY_LOCAL_MACHINE, u"Software\\PassThruSupport.04.04\\" + subkey,
                                  Reg::KEY_ALL_ACCESS, &key),
              Reg::ERROR_SUCCESS);
    Reg::RegSetString(key, u"Name", name);
    Reg::RegSetString(key, u"Jov Specific Address", address);
    Reg::RegSetString(key, u"Jov Specific Address local", u"127.0.0.1");
    Reg::RegSetDword(key, u"Jov Specifc Port", port);
    Reg::RegSetDword(key, u"Jov Specific Type", type);
    Reg::RegSetDword(key, u"Jov Specific Serial", serial);
    Reg::RegCloseKey(key);
}

// The environment entry a started service gets: under ThreadSanitizer a race in the service ends it, so
// the test sees it fail.
inline std::string ServiceStartOptions()
{
    const char* tsan = std::getenv("TSAN_OPTIONS");
    return std::string("TSAN_OPTIONS=") + (tsan ? tsan : "") + ":halt_on_error=1";
}

class RunningService : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(RunTool(JOVSC_PROGRAM, {"install", kServiceName, JOVDAXSE_PROGRAM}).code, 0);
        ASSERT_EQ(RunTool(JOVSC_PROGRAM, {"start", kServiceName}, {ServiceStartOptions()}).code, 0);
        ASSERT_TRUE(WaitForService(client));
    }
    void TearDown() override
    {
        RunTool(JOVSC_PROGRAM, {"stop", kServiceName});
        RunTool(JOVSC_PROGRAM, {"delete", kServiceName});
    }

    Maker::PassThru::CDaxServiceClient client;
};

} // namespace Jov::Service::Testing
