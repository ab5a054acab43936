// The code a service runs: the manager installs and starts a program only when it, and every library
// beside it (which the program's RUNPATH $ORIGIN and its own loads find there), is code that no other
// user can change or redirect; and says what it found. A library is loaded only from its folder, by the
// path that was checked. Other users' files and programs come from root (chown, setpriv).
#include "platform/DynamicLibrary.h"
#include "platform/Environment.h"
#include "platform/ServiceControl.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/FolderOthersReach.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>

using namespace Jov::Platform;
using namespace Jov::Platform::ServiceControl;
using Jov::Test::ChildProcess;
namespace fs = std::filesystem;

namespace {

constexpr uid_t kOther = 12345;
constexpr uid_t kStranger = 65534;

using Outcome = ChildProcess::Outcome;

Outcome RunWords(const std::vector<std::string>& words)
{
    static int serial = 0;
    return ChildProcess::Run(words, StateRoot() / ("run" + std::to_string(serial++) + ".out"));
}

// A library of the build's, as another program's library beside it.
const fs::path kPlugin = fs::path(JOV_TEST_PLUGIN);

} // namespace

// Root installs no program beside which lies a library that another user could change or put another
// in the place of: the line names the library and says what was found. A library reached through a link
// of root's is as good as the file, and a program that is missing is said to be missing.
TEST(ServiceCode, AProgramIsInstalledOnlyWhenEveryLibraryBesideItIsCodeNoOtherUserCanChange)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "another user's files need root to give them away";
    const fs::path base = StateRoot() / "programs";
    // The toy in a folder of its own, a library of the build's beside it under `library`.
    const auto place = [&](const std::string& folder, const std::string& library) {
        fs::create_directories(base / folder);
        fs::copy_file(SCM_TOY_SERVICE, base / folder / "toy");
        fs::copy_file(kPlugin, base / folder / library);
        return base / folder / library;
    };
    struct Case {
        const char* name;
        fs::path program;
        std::function<void()> prepare;
        std::string answer; // after "jovsc: install ToyCodeSvc: "; empty: installed
    };
    const Case cases[] = {
        {"a linked library others may write", base / "open" / "toy",
         [&] { ASSERT_EQ(::chmod(place("open", "libJovLANClient.so").c_str(), 0666), 0); },
         "access denied (5): the library " + (base / "open" / "libJovLANClient.so").string() +
             " is writable by group or others (mode 0666)"},
        {"another user's library", base / "theirs" / "toy",
         [&] { ASSERT_EQ(::chown(place("theirs", "libJovNetTP.so").c_str(), kStranger, kStranger), 0); },
         "access denied (5): the library " + (base / "theirs" / "libJovNetTP.so").string() + " is owned by uid 65534, not by uid 0"},
        {"another user's system library beside it", base / "uuid" / "toy",
         [&] { ASSERT_EQ(::chown(place("uuid", "libuuid.so.1").c_str(), kOther, kOther), 0); },
         "access denied (5): the library " + (base / "uuid" / "libuuid.so.1").string() + " is owned by uid 12345, not by uid 0"},
        {"a library reached through another user's link", base / "their-link" / "toy",
         [&] {
             const fs::path real = place("their-link", "libReal.so");
             fs::create_symlink(real, base / "their-link" / "libJovActivityLifecycleManager.so");
             ASSERT_EQ(::lchown((base / "their-link" / "libJovActivityLifecycleManager.so").c_str(), kOther, kOther), 0);
         },
         "access denied (5): the library " + (base / "their-link" / "libJovActivityLifecycleManager.so").string() +
             " is reached through " + (base / "their-link" / "libJovActivityLifecycleManager.so").string() +
             ", a symbolic link of uid 12345"},
        {"a library reached through root's link", base / "link" / "toy",
         [&] { fs::create_symlink(place("link", "libReal.so"), base / "link" / "libJovActivityDiagCore.so"); }, ""},
        {"a missing program", base / "missing" / "toy", [&] { fs::create_directories(base / "missing"); },
         "not found (2): the program " + (base / "missing" / "toy").string() + " does not exist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(c.prepare());
        const Outcome installed = RunWords({JOVSC_PROGRAM, "install", "ToyCodeSvc", c.program.string()});
        if (c.answer.empty()) {
            EXPECT_EQ(installed.exit, 0) << installed.output;
            EXPECT_EQ(RunWords({JOVSC_PROGRAM, "delete", "ToyCodeSvc"}).exit, 0);
            continue;
        }
        EXPECT_EQ(installed.exit, 3);
        EXPECT_EQ(installed.output, "jovsc: install ToyCodeSvc: " + c.answer + "\n");
        ServiceConfig config;
        EXPECT_EQ(QueryServiceConfig("ToyCodeSvc", config), ERROR_SERVICE_DOES_NOT_EXIST);
    }

    // Sound when installed, a library beside it opened to others since: every start looks again.
    ServiceConfig config;
    config.program = base / "later" / "toy";
    const fs::path library = place("later", "libJovNetTP.so");
    ASSERT_EQ(CreateService("ToyCodeSvc", config), ERROR_SUCCESS);
    ASSERT_EQ(::chmod(library.c_str(), 0646), 0);
    const Outcome started = RunWords({JOVSC_PROGRAM, "start", "ToyCodeSvc"});
    EXPECT_EQ(started.exit, 3);
    EXPECT_EQ(started.output, "jovsc: start ToyCodeSvc: the program cannot be started (1069): the library " + library.string() +
                                  " is writable by group or others (mode 0646)\n");
    SERVICE_STATUS_PROCESS status;
    ASSERT_EQ(QueryServiceStatusEx("ToyCodeSvc", status), ERROR_SUCCESS);
    EXPECT_EQ(status.status.currentState, SERVICE_STOPPED);
    // Gone since: said as gone.
    fs::remove(config.program);
    EXPECT_EQ(RunWords({JOVSC_PROGRAM, "start", "ToyCodeSvc"}).output,
              "jovsc: start ToyCodeSvc: not found (2): the program " + config.program.string() + " does not exist\n");
    EXPECT_EQ(RunWords({JOVSC_PROGRAM, "delete", "ToyCodeSvc"}).exit, 0);
}

// A root-owned program that others may only run (mode 0711) is another user's service's program as well:
// the check looks at it without reading it, so that user installs and starts it.
TEST(ServiceCode, AnExecuteOnlyProgramOfRootsIsAnotherUsersService)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a program as another user";
    const Jov::Test::FolderOthersReach others;
    const fs::path programs = others.Path() / "programs";
    fs::create_directories(programs);
    fs::permissions(programs, fs::perms(0755));
    const fs::path toy = programs / "toy";
    fs::copy_file(SCM_TOY_SERVICE, toy);
    fs::permissions(toy, fs::perms(0711));
    const fs::path jovsc = programs / "jovsc";
    fs::copy_file(JOVSC_PROGRAM, jovsc);
    fs::permissions(jovsc, fs::perms(0755));
    const fs::path root = others.Path() / "theirs";
    fs::create_directories(root);
    fs::permissions(root, fs::perms(0700));
    ASSERT_EQ(::chown(root.c_str(), kOther, kOther), 0);
    const auto as = [&](std::vector<std::string> words) {
        std::vector<std::string> command{"/usr/bin/setpriv", "--reuid=" + std::to_string(kOther), "--regid=" + std::to_string(kOther),
                                         "--clear-groups", "/usr/bin/env", "JOV_ROOT=" + root.string(), "HOME=" + root.string(),
                                         jovsc.string()};
        command.insert(command.end(), words.begin(), words.end());
        return RunWords(command);
    };
    const Outcome installed = as({"install", "ToySvc", toy.string()});
    EXPECT_EQ(installed.exit, 0) << installed.output;
    const Outcome started = as({"start", "ToySvc"});
    EXPECT_EQ(started.exit, 0) << started.output;
    EXPECT_EQ(as({"stop", "ToySvc"}).exit, 0);
    EXPECT_EQ(as({"delete", "ToySvc"}).exit, 0);
}

// A library is loaded from its folder only, by the path that was checked, and only when no other user
// can change it there: one that others may write, or another user's, is refused with a line that says
// so, and one that is not in the folder is not searched for anywhere else (the system's folders, an
// environment's), so nothing of someone else's comes in its place.
TEST(ServiceCode, ALibraryIsLoadedOnlyFromItsFolderAndOnlyWhenNoOtherUserCanChangeIt)
{
    const fs::path folder = StateRoot() / "libraries";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms(0700));
    const fs::path library = folder / "libJovTestPlugin.so";
    fs::copy_file(kPlugin, library);
    fs::permissions(library, fs::perms(0644));
    const std::string self = "uid " + std::to_string(::geteuid());
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string error; // empty: loaded
    };
    const Case cases[] = {
        {"sound", [] {}, ""},
        {"others may write it", [&] { fs::permissions(library, fs::perms(0666)); },
         "the library " + library.string() + " is writable by group or others (mode 0666)"},
        {"its group may write it", [&] { fs::permissions(library, fs::perms(0664)); },
         "the library " + library.string() + " is writable by group or others (mode 0664)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        std::string error;
        const auto loaded = DynamicLibrary::Load("JovTestPlugin.dll", folder, &error);
        EXPECT_EQ(static_cast<bool>(loaded), c.error.empty()) << error;
        EXPECT_EQ(error, c.error);
    }
    if (::geteuid() == 0) {
        fs::permissions(library, fs::perms(0644));
        ASSERT_EQ(::chown(library.c_str(), kStranger, kStranger), 0);
        std::string error;
        EXPECT_FALSE(DynamicLibrary::Load("JovTestPlugin.dll", folder, &error));
        EXPECT_EQ(error, "the library " + library.string() + " is owned by uid 65534, not by " + self);
    }
    // Not in the folder: the system's own copy of a library is not taken in its place.
    std::string error;
    EXPECT_FALSE(DynamicLibrary::Load("libz.so.1", folder, &error));
    EXPECT_EQ(error, "the library " + (folder / "libz.so.1").string() + " does not exist");
}
