// Child processes: what a started program finds (arguments, folder, environment, stdin, descriptors,
// process group), how it ended, and the alive check around a zombie.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <fstream>
#include <unistd.h>

#include "platform/Environment.h"
#include "platform/Event.h"
#include "platform/Process.h"

namespace {

using namespace Jov::Platform;
namespace fs = std::filesystem;

constexpr std::uint32_t kEndLimitMs = 30000; // a guard against a hanging child, not a measure

std::optional<ProcessExit> RunShell(const std::string& script, SpawnOptions options = {})
{
    options.arguments = {"-c", script};
    std::string error;
    const pid_t pid = SpawnProcess("/bin/sh", options, &error);
    EXPECT_GT(pid, 0) << error;
    return WaitProcess(pid, kEndLimitMs);
}

} // namespace

TEST(Process, ChildSeesWhatItWasGiven)
{
    const fs::path folder = fs::path(std::getenv("JOV_ROOT")) / "work";
    fs::create_directories(folder);
    // A descriptor that a careless library left inheritable must not reach the child.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    ASSERT_EQ(::dup2(pipeFds[0], 57), 57);

    struct Case {
        std::string script; // $1.. are the arguments
        std::vector<std::string> arguments;
        fs::path workingFolder;
        std::vector<std::string> environment;
    };
    const Case cases[] = {
        {"test $# = 2 && test \"$1\" = 'two words' && test \"$2\" = '*'", {"two words", "*"}, {}, {}},
        {"test \"$(pwd)\" = \"$1\"", {folder.string()}, folder, {}},
        {"test \"$JOVTEST_A\" = 'x=y' && test \"$HOME\" = /nowhere", {}, {}, {"JOVTEST_A=x=y", "HOME=/nowhere"}},
        {"test \"$(readlink /proc/$$/fd/0)\" = /dev/null", {}, {}, {}},
        {"test ! -e /proc/$$/fd/57 && test ! -e /proc/$$/fd/" + std::to_string(pipeFds[1]), {}, {}, {}},
    };
    for (const auto& c : cases) {
        SpawnOptions options;
        options.arguments = {"-c", c.script, "sh"};
        options.arguments.insert(options.arguments.end(), c.arguments.begin(), c.arguments.end());
        options.workingFolder = c.workingFolder;
        options.environment = c.environment;
        std::string error;
        const pid_t pid = SpawnProcess("/bin/sh", options, &error);
        ASSERT_GT(pid, 0) << error;
        const auto exit = WaitProcess(pid, kEndLimitMs);
        ASSERT_TRUE(exit) << c.script;
        EXPECT_TRUE(exit->Succeeded()) << c.script << " exited " << exit->code;
    }
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    ::close(57);
}

// The output file is emptied first, or kept and written at its end: also when another writer empties
// it meanwhile, the child's next line goes to its start, leaving no run of zero bytes before it.
TEST(Process, OutputFileIsEmptiedOrAppendedTo)
{
    const fs::path file = fs::path(std::getenv("JOV_ROOT")) / "output";
    struct Case {
        bool append;
        std::string script; // $1 is the output file
        std::string expected;
    };
    const Case cases[] = {
        {false, "echo new; echo err >&2", "new\nerr\n"},
        {true, "echo new; echo err >&2", "old\nnew\nerr\n"},
        {true, "echo new; : > \"$1\"; echo after", "after\n"},
    };
    for (const auto& c : cases) {
        std::ofstream(file, std::ios::trunc) << "old\n";
        SpawnOptions options;
        options.arguments = {"-c", c.script, "sh", file.string()};
        options.outputFile = file;
        options.appendOutput = c.append;
        const auto exit = WaitProcess(SpawnProcess("/bin/sh", options), kEndLimitMs);
        ASSERT_TRUE(exit && exit->Succeeded()) << c.script;
        std::ifstream in(file);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text, c.expected) << c.script;
    }
}

TEST(Process, ExitCodesAndSignals)
{
    auto exit = RunShell("exit 3");
    ASSERT_TRUE(exit);
    EXPECT_FALSE(exit->signaled);
    EXPECT_EQ(exit->code, 3);

    exit = RunShell("kill -TERM $$");
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->signaled);
    EXPECT_EQ(exit->signal, SIGTERM);
}

TEST(Process, RefusesWhatItCannotStartWithAReason)
{
    const char* programs[] = {"sh", "bin/sh", "/nonexistent/program", "/dev/null"};
    for (const char* program : programs) {
        std::string error;
        EXPECT_EQ(SpawnProcess(program, {}, &error), -1) << program;
        EXPECT_NE(error.find(program), std::string::npos) << error;
    }
    SpawnOptions missingFolder;
    missingFolder.workingFolder = "/nonexistent/folder";
    EXPECT_EQ(SpawnProcess("/bin/true", missingFolder), -1);
    // An output file that is no regular file is never waited on: a FIFO with no reader, or a folder.
    const fs::path fifo = StateRoot() / "output.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const auto& [output, what] : {std::pair{fifo, "is a FIFO"}, std::pair{StateRoot(), "is a folder"}}) {
        SpawnOptions options;
        options.outputFile = output;
        std::string error;
        EXPECT_EQ(SpawnProcess("/bin/true", options, &error), -1) << output;
        EXPECT_EQ(error, "the output file " + output.string() + " " + what + ", not a regular file");
    }
}

TEST(Process, AliveUntilItEndsAndAZombieCountsAsGone)
{
    SpawnOptions options;
    options.arguments = {"300"};
    options.ownProcessGroup = true;
    const pid_t pid = SpawnProcess("/bin/sleep", options);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(::getpgid(pid), pid);
    EXPECT_TRUE(IsProcessAlive(pid));
    EXPECT_FALSE(WaitProcess(pid, 0));  // a look
    EXPECT_FALSE(WaitProcess(pid, 20)); // a bounded wait that ends while it runs

    ASSERT_TRUE(SignalProcess(pid, SIGKILL));
    // Not reaped yet: a zombie, which is no running process.
    for (int i = 0; i < 3000 && IsProcessAlive(pid); ++i)
        ::usleep(1000);
    EXPECT_FALSE(IsProcessAlive(pid));
    const auto exit = WaitProcess(pid, kInfinite);
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->signaled);
    EXPECT_EQ(exit->signal, SIGKILL);
    // Reaped: no child of ours any more.
    EXPECT_FALSE(WaitProcess(pid, kInfinite));
    EXPECT_FALSE(IsProcessAlive(pid));
    EXPECT_FALSE(SignalProcess(pid, 0));
}
