// The programs of the system on a state folder that is not safely theirs: each refuses it with one line
// naming the folder and the status 255, and uses nothing in it. The folder of another user is made by a
// child process that changes to that user (as root only).
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/Environment.h"
#include "platform/Process.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Eventually.h"
#include "tests/support/FolderOthersReach.h"

namespace {

namespace fs = std::filesystem;
using Jov::Test::ChildProcess;

constexpr uid_t kStranger = 65534;
constexpr std::uint32_t kGuardMs = 60000; // a guard against a hanging child, not a measure

struct Program {
    const char* name;
    std::vector<std::string> words;
};

// Every program that keeps state, each with a command that needs it.
std::vector<Program> Programs(const fs::path& scratch)
{
    return {
        {"Pellmor", {PELLMOR_PROGRAM}},
        {"jovsc", {JOVSC_PROGRAM, "start", "Planted"}},
        {"JOVActi1Sv", {JOVACTI1SV_PROGRAM}},
        {"jovreg", {JOVREG_PROGRAM, "get", "HKLM\\SOFTWARE\\Planted", "v"}},
        {"JovDaxSE", {JOVDAXSE_PROGRAM, "-i", scratch.string()}},
    };
}

struct Outcome {
    int exit = -1;
    std::string output; // stdout and stderr together
};

// Runs the program with JOV_ROOT set to root; one that does not end in time is stopped (exit -1).
Outcome RunOn(const fs::path& root, const Program& program, const fs::path& output)
{
    const std::string saved = std::getenv("JOV_ROOT");
    ::setenv("JOV_ROOT", root.c_str(), 1);
    ChildProcess child(program.words, output);
    ::setenv("JOV_ROOT", saved.c_str(), 1);
    Jov::Test::Eventually([&] { return child.Exited(); }, std::chrono::milliseconds(kGuardMs));
    Outcome outcome;
    outcome.exit = child.Stop(SIGKILL);
    outcome.output = ChildProcess::ReadText(output);
    return outcome;
}

std::set<std::string> Tree(const fs::path& folder)
{
    std::set<std::string> paths;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        paths.insert(it->path().string());
    return paths;
}

std::string Refusal(const char* program, const fs::path& folder, const std::string& reason)
{
    return std::string(program) + ": state folder " + folder.string() + " " + reason + "; refusing to use it\n";
}

mode_t Mode(const fs::path& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A python program started as the stranger (os and sys imported); its process, -1 when it did not start.
pid_t StartAsStranger(const std::string& script, const std::vector<std::string>& arguments)
{
    Jov::Platform::SpawnOptions options;
    options.arguments = {"-c", "import os, sys\nos.setgroups([])\nos.setgid(" + std::to_string(kStranger) +
                                   ")\nos.setuid(" + std::to_string(kStranger) + ")\n" + script};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    return Jov::Platform::SpawnProcess("/usr/bin/python3", options);
}

// The same, run to its end: its exit status, -1 when it did not exit.
int AsStranger(const std::string& script, const std::vector<std::string>& arguments)
{
    const pid_t pid = StartAsStranger(script, arguments);
    if (pid < 0)
        return -1;
    const auto exit = Jov::Platform::WaitProcess(pid, kGuardMs);
    return exit && !exit->signaled ? exit->code : -1;
}

} // namespace

// Another user made the state folder first, with a service and a registry of theirs in it.
TEST(StateFolder, AFolderOfAnotherUserIsRefusedByEveryProgram)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make a folder as another user";
    const Jov::Test::FolderOthersReach others;
    const fs::path base = others.Path();
    // A folder everyone may create in, as /tmp is.
    const fs::path shared = base / "shared";
    fs::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const fs::path planted = shared / "jov";
    const fs::path marker = shared / "planted-ran";
    const fs::path program = shared / "planted.sh";
    const fs::path package = shared / "planted.msi";
    // The stranger runs a copy of jovreg (under its own name): the build may lie in a folder that only its
    // owner can enter.
    const fs::path strangersJovreg = base / "tools" / "jovreg";
    fs::create_directories(strangersJovreg.parent_path());
    fs::copy_file(JOVREG_PROGRAM, strangersJovreg);
    fs::permissions(strangersJovreg, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);

    // The stranger's own tools accept the folder: it is theirs.
    const std::string plant = R"(
root, program, marker, package, jovreg = sys.argv[1:6]
os.umask(0o022)
os.mkdir(root)
with open(program, "w") as f:
    f.write("#!/bin/sh\ntouch '" + marker + "'\n")
os.chmod(program, 0o755)
open(package, "w").write("package")
os.makedirs(root + "/scm/Planted")
with open(root + "/scm/Planted/config", "w") as f:
    f.write("type=16\nstart=3\nerror_control=1\nprogram=" + program + "\ngroup=\ndisplay_name=Planted\ndelete_pending=0\n")
with open(root + "/planted.reg", "w") as f:
    f.write("[HKEY_LOCAL_MACHINE\\SOFTWARE\\JavaSoft\\Prefs\\Tavernik\\zuq\\9.0]\n\"ZUQ_MS_MSI\"=\"" + package + "\"\n")
os.environ["JOV_ROOT"] = root
os.execv(jovreg, [jovreg, "import", root + "/planted.reg"])
)";
    ASSERT_EQ(AsStranger(plant, {planted.string(), program.string(), marker.string(), package.string(),
                                 strangersJovreg.string()}),
              0);
    ASSERT_TRUE(fs::exists(planted / "registry.db"));
    const auto before = Tree(planted);

    const std::string reason = "is owned by uid " + std::to_string(kStranger) + ", not by uid 0";
    for (const auto& p : Programs(shared)) {
        SCOPED_TRACE(p.name);
        const Outcome outcome = RunOn(planted, p, base / (std::string(p.name) + ".out"));
        EXPECT_EQ(outcome.exit, Jov::Platform::kStateFolderRefused);
        EXPECT_EQ(outcome.output, Refusal(p.name, planted, reason));
        EXPECT_EQ(Tree(planted), before);
        EXPECT_FALSE(fs::exists(marker));
    }

    // Without any setting the user's own home folder is taken, never a folder shared with others.
    const passwd* stranger = ::getpwuid(kStranger);
    ASSERT_NE(stranger, nullptr);
    const fs::path home = fs::path(stranger->pw_dir) / ".local/state/jov";
    const fs::path output = shared / "unset.out";
    const std::string unset = R"(
out, jovreg = sys.argv[1:3]
for name in ("JOV_ROOT", "XDG_STATE_HOME", "HOME"):
    os.environ.pop(name, None)
fd = os.open(out, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
os.dup2(fd, 1)
os.dup2(fd, 2)
os.execv(jovreg, [jovreg, "get", "HKLM\\SOFTWARE\\Planted", "v"])
)";
    const int exit = AsStranger(unset, {output.string(), strangersJovreg.string()});
    const std::string said = ChildProcess::ReadText(output);
    if (fs::is_directory(home)) {
        EXPECT_EQ(exit, 1) << said; // the value is not in the stranger's own registry
    } else {
        EXPECT_EQ(exit, Jov::Platform::kStateFolderRefused);
        EXPECT_EQ(said.rfind("jovreg: state folder " + home.string() + " cannot be created: ", 0), 0u) << said;
    }
}

// A folder of ours that others could change, or a link in place of the folder or one in it: nothing is
// followed or changed there.
TEST(StateFolder, AnOpenFolderOrALinkIsRefusedAndLeftAsItWas)
{
    const fs::path base = Jov::Platform::StateRoot();
    const fs::path open = base / "open";
    fs::create_directories(open);
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    struct Case {
        const char* what;
        fs::path root;
        const char* link; // made in root, pointing at the open folder
        fs::path refused;
        std::string reason;
    };
    const Case cases[] = {
        {"writable by others", open, nullptr, open, "is writable by group or others (mode 0777)"},
        {"the root a link", base / "rootlink", "", base / "rootlink", "is a symbolic link"},
        // The local RPC refuses it with its own line.
        {"run a link", base / "runlink", "run", base / "runlink" / "run", ""},
        {"scm a link", base / "scmlink", "scm", base / "scmlink" / "scm", "is a symbolic link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.link && !*c.link) {
            fs::create_directory_symlink(open, c.root);
        } else if (c.link) {
            fs::create_directory(c.root);
            fs::create_directory_symlink(open, c.root / c.link);
        }
        const bool rootRefused = c.refused == c.root;
        for (const auto& p : Programs(base)) {
            // A link in the root stops only the programs that need that folder.
            const std::string name = p.name;
            if (!rootRefused && std::string(c.link) == "scm" && name != "jovsc" && name != "JovDaxSE")
                continue;
            if (!rootRefused && std::string(c.link) == "run" && name != "JOVActi1Sv")
                continue;
            SCOPED_TRACE(p.name);
            const Outcome outcome = RunOn(c.root, p, base / (std::string(p.name) + ".out"));
            if (c.reason.empty()) {
                EXPECT_EQ(outcome.exit, 1);
                EXPECT_EQ(outcome.output, std::string(p.name) + ": run folder " + c.refused.string() +
                                              " is not a folder of this user with mode 0700\n");
            } else {
                EXPECT_EQ(outcome.exit, Jov::Platform::kStateFolderRefused);
                EXPECT_EQ(outcome.output, Refusal(p.name, c.refused, c.reason));
            }
            EXPECT_EQ(Mode(open), 0777u);
            EXPECT_TRUE(fs::is_empty(open));
        }
    }
}

// A root of ours in a folder that another user may write: they could swap it with a link to a folder of
// theirs between our check of the root and our use of it, again and again until a start of ours ran the
// program that their folder names. Such a root is refused before anything in it is used.
TEST(StateFolder, ARootInAFolderThatAnotherUserMayWriteIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a program as another user";
    const Jov::Test::FolderOthersReach others;
    const fs::path base = others.Path();
    const fs::path shared = base / "swap";
    fs::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0); // no sticky bit: anybody may move what is in it
    const fs::path victim = shared / "victim";
    fs::create_directories(victim / "scm" / "S");
    for (const fs::path& folder : {victim, victim / "scm", victim / "scm" / "S"})
        ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    std::ofstream(victim / "scm" / "S" / "config")
        << "type=16\nstart=3\nerror_control=1\nprogram=/bin/true\ngroup=\ndisplay_name=S\ndelete_pending=0\n";
    const fs::path marker = shared / "planted-ran";
    const fs::path stop = base / "stop-swapping";

    const std::string swap = R"(
import ctypes, time
shared, marker, stop = sys.argv[1:4]
os.umask(0o022)
theirs = shared + "/theirs"
os.makedirs(theirs + "/scm/S")
program = shared + "/planted.sh"
with open(program, "w") as f:
    f.write("#!/bin/sh\ntouch '" + marker + "'\n")
os.chmod(program, 0o755)
with open(theirs + "/scm/S/config", "w") as f:
    f.write("type=16\nstart=3\nerror_control=1\nprogram=" + program + "\ngroup=\ndisplay_name=S\ndelete_pending=0\n")
os.symlink(theirs, shared + "/link")
renameat2 = ctypes.CDLL(None, use_errno=True).renameat2
link, victim = (shared + "/link").encode(), (shared + "/victim").encode()
open(shared + "/swapping", "w").close()
end = time.time() + 120
while not os.path.exists(stop) and time.time() < end:
    for _ in range(1000):
        renameat2(-100, link, -100, victim, 2)  # AT_FDCWD, RENAME_EXCHANGE
)";
    const pid_t swapper = StartAsStranger(swap, {shared.string(), marker.string(), stop.string()});
    ASSERT_GT(swapper, 0);
    ASSERT_TRUE(Jov::Test::Eventually([&] { return fs::exists(shared / "swapping"); },
                                      std::chrono::milliseconds(kGuardMs)));

    const Program start{"jovsc", {JOVSC_PROGRAM, "start", "S"}};
    const std::string refusal =
        Refusal("jovsc", victim, "is inside " + shared.string() +
                                     ", which group or others may write without the sticky bit (mode 0777)");
    for (int round = 0; round < 40 && !fs::exists(marker); ++round) {
        SCOPED_TRACE("start " + std::to_string(round));
        const Outcome outcome = RunOn(victim, start, base / "start.out");
        EXPECT_EQ(outcome.exit, Jov::Platform::kStateFolderRefused);
        EXPECT_EQ(outcome.output, refusal);
    }
    std::ofstream(stop).close();
    const auto exit = Jov::Platform::WaitProcess(swapper, kGuardMs);
    EXPECT_TRUE(exit && !exit->signaled && exit->code == 0);
    EXPECT_FALSE(fs::exists(marker)) << "the other user's program ran as us";
}

// The way to the root: a symbolic link is followed only when it is ours or root's (another user's link in
// a sticky folder, as /tmp is, would let them choose which of our folders is the state root), and no
// folder is made beneath one that is refused.
TEST(StateFolder, TheWayToTheRootIsCheckedBeforeItIsFollowedOrMade)
{
    const Jov::Test::FolderOthersReach others;
    const fs::path base = others.Path();
    const fs::path sticky = base / "sticky";
    const fs::path open = base / "open";
    const fs::path ours = base / "ours";
    for (const fs::path& folder : {sticky, open, ours})
        fs::create_directories(folder);
    ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(ours.c_str(), 0700), 0);
    fs::create_directory_symlink(ours, sticky / "mine");
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(AsStranger("os.symlink(sys.argv[1], sys.argv[2])", {ours.string(), (sticky / "theirs").string()}), 0);
    }

    struct Case {
        const char* what;
        fs::path root;
        std::string reason; // empty: the root is used
        fs::path untouched; // a folder that stays empty
        bool needsRoot;
    };
    const Case cases[] = {
        {"a link of another user", sticky / "theirs" / "jov",
         "is reached through " + (sticky / "theirs").string() + ", a symbolic link of uid " + std::to_string(kStranger),
         ours, true},
        {"folders beneath a refused one", open / "new" / "deep" / "jov",
         "is inside " + open.string() + ", which group or others may write without the sticky bit (mode 0777)", open,
         false},
        {"a link of ours", sticky / "mine" / "made" / "jov", "", {}, false},
    };
    const Program jovreg{"jovreg", {JOVREG_PROGRAM, "get", "HKLM\\SOFTWARE\\Planted", "v"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && !root)
            continue;
        const Outcome outcome = RunOn(c.root, jovreg, base / "jovreg.out");
        if (c.reason.empty()) {
            EXPECT_EQ(outcome.exit, 1) << outcome.output; // no such value in a registry of its own
            EXPECT_TRUE(fs::is_directory(ours / "made" / "jov"));
            EXPECT_EQ(Mode(ours / "made"), 0700u);
        } else {
            EXPECT_EQ(outcome.exit, Jov::Platform::kStateFolderRefused);
            EXPECT_EQ(outcome.output, Refusal("jovreg", c.root, c.reason));
            EXPECT_TRUE(fs::is_empty(c.untouched));
        }
    }
}
