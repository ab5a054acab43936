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

#include <cstdio>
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
    // Folders and files with their modes given, whatever the umask: others may write none of them.
    const auto made = [&](const std::string& folder) {
        fs::create_directories(base / folder);
        fs::permissions(base, fs::perms(0755));
        fs::permissions(base / folder, fs::perms(0755));
    };
    const auto place = [&](const std::string& folder, const std::string& library) {
        made(folder);
        fs::copy_file(SCM_TOY_SERVICE, base / folder / "toy");
        fs::copy_file(kPlugin, base / folder / library);
        fs::permissions(base / folder / "toy", fs::perms(0755));
        fs::permissions(base / folder / library, fs::perms(0755));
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
        {"a missing program", base / "missing" / "toy", [&] { made("missing"); },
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

// The loader looks for the program's libraries in folders below its folder (glibc-hwcaps/x86-64-v3, tls,
// x86_64, ...) before the folder itself, so that folder and every folder below it must be root's or the
// user's and writable by nobody else, sticky or not, and each is listed: each row is a sound install of
// the toy beside a library, spoilt afterwards; the next start is refused, and so is an install, each with
// a line that names the folder, library or link and says why. Nothing is passed because it could not be
// seen: another user's service in root's folder that it may not list (mode 0711) is refused too.
TEST(ServiceCode, EveryFolderWhereTheLoaderLooksIsCheckedAtInstallAndAtStart)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "another user's files need root to give them away";
    const Jov::Test::FolderOthersReach others;
    const fs::path tools = others.Path() / "tools";
    ASSERT_EQ(::mkdir(tools.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(tools.c_str(), 0755), 0);
    fs::copy_file(JOVSC_PROGRAM, tools / "jovsc");
    fs::permissions(tools / "jovsc", fs::perms(0755));
    // A folder made with `mode` whatever the umask, root's unless given away.
    const auto folder = [](const fs::path& path, mode_t mode, uid_t owner = 0) {
        ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
    };
    const auto library = [](const fs::path& path, mode_t mode, uid_t owner = 0) {
        fs::copy_file(kPlugin, path);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
    };
    const auto within = [](const fs::path& path) {
        return "the folder " + path.string() + ", where the loader looks for the program's libraries, ";
    };
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> spoil;             // the program's folder
        std::function<std::string(const fs::path&)> line;       // empty: installed and started
        uid_t as = 0;                                          // whose service it is
    };
    const Case cases[] = {
        {"root's folders below, root's libraries and links in them",
         [&](const fs::path& p) {
             folder(p / "glibc-hwcaps", 0755);
             folder(p / "glibc-hwcaps" / "x86-64-v3", 0755);
             // (Not a name the toy links: the loader would take it in place of the system's.)
             library(p / "glibc-hwcaps" / "x86-64-v3" / "libJovSpare.so.1", 0755);
             fs::create_symlink("glibc-hwcaps", p / "x86_64");
             fs::create_symlink("libJovNetTP.so", p / "libJovNetTP.so.1");
         },
         nullptr},
        {"another user's subfolder with a library of theirs",
         [&](const fs::path& p) {
             folder(p / "x86_64", 0755, kOther);
             library(p / "x86_64" / "libuuid.so.1", 0755, kOther);
         },
         [&](const fs::path& p) { return within(p / "x86_64") + "is owned by uid 12345, not by uid 0"; }},
        {"a subfolder others may write", [&](const fs::path& p) { folder(p / "glibc-hwcaps", 0777); },
         [&](const fs::path& p) { return within(p / "glibc-hwcaps") + "is writable by group or others (mode 0777)"; }},
        {"a nested subfolder its group may write",
         [&](const fs::path& p) {
             folder(p / "glibc-hwcaps", 0755);
             folder(p / "glibc-hwcaps" / "x86-64-v3", 0775);
         },
         [&](const fs::path& p) {
             return within(p / "glibc-hwcaps" / "x86-64-v3") + "is writable by group or others (mode 0775)";
         }},
        {"a sticky program folder", [&](const fs::path& p) { ASSERT_EQ(::chmod(p.c_str(), 01777), 0); },
         [&](const fs::path& p) { return within(p) + "is writable by group or others (mode 1777)"; }},
        {"a library others may write in a subfolder",
         [&](const fs::path& p) {
             folder(p / "tls", 0755);
             library(p / "tls" / "libuuid.so.1", 0666);
         },
         [&](const fs::path& p) {
             return "the library " + (p / "tls" / "libuuid.so.1").string() + " is writable by group or others (mode 0666)";
         }},
        {"a link to another user's folder",
         [&](const fs::path& p) {
             folder(p.string() + ".theirs", 0755, kOther);
             fs::create_symlink(p.string() + ".theirs", p / "haswell");
         },
         [&](const fs::path& p) {
             return "the symbolic link " + (p / "haswell").string() + " (to " + p.string() + ".theirs) is owned by uid 12345, not by uid 0";
         }},
        {"a library link that leads nowhere", [&](const fs::path& p) { fs::create_symlink("libuuid.so.1.3", p / "libuuid.so.1"); },
         [&](const fs::path& p) {
             return "the library " + (p / "libuuid.so.1").string() + " is a symbolic link that leads to " +
                    (p / "libuuid.so.1.3").string() + ", which does not exist: whoever makes it there chooses what the loader finds";
         }},
        {"a folder link that leads nowhere", [&](const fs::path& p) { fs::create_symlink(p.string() + ".gone", p / "tls"); },
         [&](const fs::path& p) {
             return "the symbolic link " + (p / "tls").string() + " leads to " + p.string() +
                    ".gone, which does not exist: whoever makes it there chooses what the loader finds";
         }},
        {"folders deeper than are checked",
         [&](const fs::path& p) {
             fs::path deep = p;
             for (int i = 0; i <= 16; ++i)
                 ASSERT_NO_FATAL_FAILURE(folder(deep /= "d", 0755));
         },
         [&](const fs::path& p) {
             fs::path deep = p;
             for (int i = 0; i <= 16; ++i)
                 deep /= "d";
             return within(deep) + "lies more than 16 folders below the program's, deeper than is checked";
         }},
        {"more folders than are checked",
         [&](const fs::path& p) {
             for (int i = 0; i <= 1000; ++i) {
                 char name[8];
                 std::snprintf(name, sizeof name, "f%04d", i);
                 ASSERT_NO_FATAL_FAILURE(folder(p / name, 0755));
             }
         },
         [&](const fs::path& p) {
             return "the program's folder " + p.string() + " has more than 1000 folders below it, more than are checked (" +
                    (p / "f1000").string() + " is one more)";
         }},
        {"another user's service in root's folder that it cannot list",
         [&](const fs::path& p) {
             ASSERT_EQ(::chmod(p.c_str(), 0711), 0);
             ASSERT_EQ(::chmod((p / "libJovNetTP.so").c_str(), 0666), 0);
         },
         [&](const fs::path& p) {
             return within(p) + "cannot be listed (Permission denied), so what the loader could find in it cannot be checked";
         },
         kOther},
    };
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = others.Path() / ("program" + std::to_string(row));
        ASSERT_NO_FATAL_FAILURE(folder(p, 0755));
        ASSERT_NO_FATAL_FAILURE(library(p / "libJovNetTP.so", 0755));
        fs::copy_file(SCM_TOY_SERVICE, p / "toy");
        ASSERT_EQ(::chmod((p / "toy").c_str(), 0755), 0);
        // Another user's service is theirs: its manager's folder is in a state root of their own.
        const fs::path state = others.Path() / ("state" + std::to_string(row++));
        ASSERT_NO_FATAL_FAILURE(folder(state, 0700, c.as));
        const auto jovsc = [&](std::vector<std::string> words) {
            std::vector<std::string> command{"/usr/bin/setpriv", "--reuid=" + std::to_string(c.as), "--regid=" + std::to_string(c.as),
                                             "--clear-groups", "/usr/bin/env", "JOV_ROOT=" + state.string(), "HOME=" + state.string(),
                                             (tools / "jovsc").string()};
            command.insert(command.end(), words.begin(), words.end());
            return RunWords(command);
        };
        const Outcome sound = jovsc({"install", "ToySvc", (p / "toy").string()});
        ASSERT_EQ(sound.exit, 0) << sound.output;
        ASSERT_NO_FATAL_FAILURE(c.spoil(p));
        const Outcome started = jovsc({"start", "ToySvc"});
        if (!c.line) {
            EXPECT_EQ(started.exit, 0) << started.output;
            EXPECT_EQ(jovsc({"stop", "ToySvc"}).exit, 0);
            EXPECT_EQ(jovsc({"delete", "ToySvc"}).exit, 0);
            const Outcome again = jovsc({"install", "ToySvc", (p / "toy").string()});
            EXPECT_EQ(again.exit, 0) << again.output;
            EXPECT_EQ(jovsc({"delete", "ToySvc"}).exit, 0);
            continue;
        }
        const std::string line = c.line(p);
        EXPECT_EQ(started.exit, 3);
        EXPECT_EQ(started.output, "jovsc: start ToySvc: the program cannot be started (1069): " + line + "\n");
        EXPECT_EQ(jovsc({"delete", "ToySvc"}).exit, 0);
        const Outcome installed = jovsc({"install", "ToySvc", (p / "toy").string()});
        EXPECT_EQ(installed.exit, 3);
        EXPECT_EQ(installed.output, "jovsc: install ToySvc: access denied (5): " + line + "\n");
        EXPECT_FALSE(fs::exists(state / "scm" / "ToySvc"));
    }
}
