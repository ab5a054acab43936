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

// The program and the given libraries of the build, copied into `folder` (mode 0755 each, and its folder
// above, whatever the umask).
fs::path CopyService(const fs::path& folder, const std::vector<std::string>& libraries)
{
    fs::create_directories(folder);
    fs::permissions(folder.parent_path(), fs::perms(0755));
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

// A library beside the program or in a folder below it, where the loader looks first, that another user
// could change, whether the program links it or the service loads it, or a folder there that another user
// could put one in (the program's own folder too, sticky or not), or a link that leads nowhere: -i says
// which and why, installs nothing and leaves the machine's PATH as it was.
TEST_F(ServiceLibraries, AnInstallWhereTheLoaderCouldFindCodeOthersCouldChangeIsRefusedAndChangesNothing)
{
    // A folder below the program's, made with `mode` whatever the umask.
    const auto folder = [](const fs::path& path, mode_t mode) {
        ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    };
    const auto within = [](const fs::path& path) {
        return "the folder " + path.string() + ", where the loader looks for the program's libraries, ";
    };
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> spoil;       // the program's folder
        std::function<std::string(const fs::path&)> line; // after "the service is not installed: "
        bool asRoot = false;
    };
    const Case cases[] = {
        {"a linked library others may write",
         [](const fs::path& p) { fs::permissions(p / "libJovLANClient.so", fs::perms(0666)); },
         [](const fs::path& p) { return "the library " + (p / "libJovLANClient.so").string() + " is writable by group or others (mode 0666)"; }},
        {"another user's linked library",
         [](const fs::path& p) { ASSERT_EQ(::chown((p / "libJovNetTP.so").c_str(), 65534, 65534), 0); },
         [](const fs::path& p) { return "the library " + (p / "libJovNetTP.so").string() + " is owned by uid 65534, not by uid 0"; }, true},
        {"a loaded library others may write",
         [](const fs::path& p) { fs::permissions(p / "libJovActivityLifecycleManager.so", fs::perms(0757)); },
         [](const fs::path& p) {
             return "the library " + (p / "libJovActivityLifecycleManager.so").string() + " is writable by group or others (mode 0757)";
         }},
        {"another user's folder where the loader looks first",
         [&](const fs::path& p) {
             folder(p / "x86_64", 0755);
             ASSERT_EQ(::chown((p / "x86_64").c_str(), 12345, 12345), 0);
         },
         [&](const fs::path& p) { return within(p / "x86_64") + "is owned by uid 12345, not by uid 0"; }, true},
        {"a nested glibc-hwcaps folder others may write",
         [&](const fs::path& p) {
             folder(p / "glibc-hwcaps", 0755);
             folder(p / "glibc-hwcaps" / "x86-64-v3", 0777);
         },
         [&](const fs::path& p) { return within(p / "glibc-hwcaps" / "x86-64-v3") + "is writable by group or others (mode 0777)"; }},
        {"a sticky program folder", [](const fs::path& p) { fs::permissions(p, fs::perms(01777)); },
         [&](const fs::path& p) { return within(p) + "is writable by group or others (mode 1777)"; }},
        {"a library link that leads nowhere", [](const fs::path& p) { fs::create_symlink("libuuid.so.1.3", p / "libuuid.so.1"); },
         [](const fs::path& p) {
             return "the library " + (p / "libuuid.so.1").string() + " is a symbolic link that leads to " +
                    (p / "libuuid.so.1.3").string() + ", which does not exist: whoever makes it there chooses what the loader finds";
         }},
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.asRoot && ::geteuid() != 0)
            continue;
        SeedMachinePath("/usr/bin");
        std::vector<std::string> libraries = kLinked;
        libraries.insert(libraries.end(), {"libJovActivityLifecycleManager.so", "libJovActivityDiagCore.so"});
        const fs::path folder = CopyService(StateRoot() / "programs" / std::to_string(row++), libraries);
        ASSERT_NO_FATAL_FAILURE(c.spoil(folder));
        m_program = folder / "JovDaxSE";
        const Outcome installed = RunWords({m_program.string(), "-i", folder.string()});
        EXPECT_EQ(installed.exit, 1);
        EXPECT_EQ(installed.output, "JovDaxSE: the service is not installed: " + c.line(folder) + "\n\n\nError Installing Service\n");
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
