// The libraries of the device service: JovDaxSE -i installs nothing, and changes nothing, when a library
// beside the program, linked or loaded by the service, is one that another user could change; and the
// service loads the lifecycle manager and the diagnostic core from its own folder only, never from
// wherever else the system would look for a bare name.
#include "platform/Environment.h"
#include "platform/Registry.h"
#include "platform/ServiceControl.h"
#include "platform/Text.h"

#include "tests/support/ChildProcess.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

namespace {

namespace fs = std::filesystem;
namespace Reg = Jov::Platform::Registry;
using Jov::Platform::StateRoot;
using Jov::Test::ChildProcess;

constexpr const char* kServiceName = "JovJ2534Svr";
constexpr const char16_t* kEnvironmentKey = u"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
const fs::path kBuilt = fs::path(JOVDAXSE_PROGRAM).parent_path();

using Outcome = ChildProcess::Outcome;

Outcome RunWords(const std::vector<std::string>& words)
{
    static int serial = 0;
    return ChildProcess::Run(words, StateRoot() / ("run" + std::to_string(serial++) + ".out"));
}

// The program and the given libraries of the build, copied into `folder` (mode 0755 each).
fs::path CopyService(const fs::path& folder, const std::vector<std::string>& libraries)
{
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms(0755));
    fs::copy_file(JOVDAXSE_PROGRAM, folder / "JovDaxSE");
    for (const std::string& library : libraries)
        fs::copy_file(kBuilt / library, folder / library);
    for (const auto& entry : fs::directory_iterator(folder))
        fs::permissions(entry.path(), fs::perms(0755));
    return folder;
}

const std::vector<std::string> kLinked{"libJovNetTP.so", "libJovLANClient.so"};

std::string MachinePath()
{
    Reg::HKEY key{};
    if (Reg::RegOpenKeyEx(Reg::HKEY_LOCAL_MACHINE, kEnvironmentKey, Reg::KEY_READ, &key) != Reg::ERROR_SUCCESS)
        return "(no key)";
    std::u16string value;
    Reg::RegQueryString(key, u"PATH", value);
    Reg::RegCloseKey(key);
    return Jov::Platform::Utf16ToUtf8(value);
}

void SeedMachinePath(const std::string& value)
{
    Reg::HKEY key{};
    ASSERT_EQ(Reg::RegCreateKeyEx(Reg::HKEY_LOCAL_MACHINE, kEnvironmentKey, Reg::KEY_ALL_ACCESS, &key), Reg::ERROR_SUCCESS);
    Reg::RegSetString(key, u"PATH", Jov::Platform::Utf8ToUtf16(value));
    Reg::RegCloseKey(key);
}

class ServiceLibraries : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (!m_program.empty())
            RunWords({m_program.string(), "-d"});
    }
    fs::path m_program; // removed with -d at the end
};

} // namespace

// A library beside the program that another user could change, whether the program links it or the
// service loads it: -i says which and why, installs nothing and leaves the machine's PATH as it was.
TEST_F(ServiceLibraries, AnInstallBesideALibraryOthersCouldChangeIsRefusedAndChangesNothing)
{
    struct Case {
        const char* name;
        const char* library;
        std::function<void(const fs::path&)> spoil;
        std::string why; // after "the library <path> "
        bool asRoot = false;
    };
    const Case cases[] = {
        {"a linked library others may write", "libJovLANClient.so", [](const fs::path& p) { fs::permissions(p, fs::perms(0666)); },
         "is writable by group or others (mode 0666)"},
        {"another user's linked library", "libJovNetTP.so", [](const fs::path& p) { ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0); },
         "is owned by uid 65534, not by uid 0", true},
        {"a loaded library others may write", "libJovActivityLifecycleManager.so",
         [](const fs::path& p) { fs::permissions(p, fs::perms(0757)); }, "is writable by group or others (mode 0757)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.asRoot && ::geteuid() != 0)
            continue;
        SeedMachinePath("/usr/bin");
        std::vector<std::string> libraries = kLinked;
        libraries.insert(libraries.end(), {"libJovActivityLifecycleManager.so", "libJovActivityDiagCore.so"});
        const fs::path folder = CopyService(StateRoot() / "programs" / c.library, libraries);
        ASSERT_NO_FATAL_FAILURE(c.spoil(folder / c.library));
        m_program = folder / "JovDaxSE";
        const Outcome installed = RunWords({m_program.string(), "-i", folder.string()});
        EXPECT_EQ(installed.exit, 1);
        EXPECT_EQ(installed.output, "JovDaxSE: the service is not installed: the library " + (folder / c.library).string() + " " + c.why +
                                        "\n\n\nError Installing Service\n");
        EXPECT_EQ(MachinePath(), "/usr/bin");
        Jov::Platform::ServiceControl::ServiceConfig config;
        EXPECT_EQ(Jov::Platform::ServiceControl::QueryServiceConfig(kServiceName, config),
                  Jov::Platform::ServiceControl::ERROR_SERVICE_DOES_NOT_EXIST);
        EXPECT_FALSE(fs::exists(StateRoot() / "lifecycle.log"));
    }
}

// The lifecycle manager is not beside the program: the service runs without it, and does not take one
// from wherever else the system would look for its bare name (an LD_LIBRARY_PATH that the starter's
// environment carries, or the build's folder). The diagnostic core beside it is loaded from there.
TEST_F(ServiceLibraries, ALibraryNotBesideTheProgramIsNotLoadedFromElsewhere)
{
    const fs::path folder = CopyService(StateRoot() / "programs" / "service", {"libJovNetTP.so", "libJovLANClient.so", "libJovActivityDiagCore.so"});
    const fs::path elsewhere = CopyService(StateRoot() / "programs" / "elsewhere", {"libJovActivityLifecycleManager.so"});
    m_program = folder / "JovDaxSE";
    const Outcome installed =
        RunWords({"/usr/bin/env", "LD_LIBRARY_PATH=" + elsewhere.string(), m_program.string(), "-i", folder.string()});
    ASSERT_EQ(installed.exit, 0) << installed.output;
    // Both are started while the service starts, before it reports running.
    EXPECT_EQ(ChildProcess::ReadText(StateRoot() / "diagcore.log"), "DLL_Start\n");
    EXPECT_FALSE(fs::exists(StateRoot() / "lifecycle.log")) << ChildProcess::ReadText(StateRoot() / "lifecycle.log");
}
