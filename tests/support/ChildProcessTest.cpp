// The child process of tests: its output file, its exit status, and its end by a signal.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "tests/support/ChildProcess.h"

namespace {

using Jov::Test::ChildProcess;

std::filesystem::path OutputFile(const char* name)
{
    return std::filesystem::path(std::getenv("JOV_ROOT")) / name;
}

void WaitUntilExited(ChildProcess& child)
{
    while (!child.Exited())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(ChildProcess, OutputAndErrorGoToTheFile)
{
    const auto output = OutputFile("both.out");
    ChildProcess child({"/bin/sh", "-c", "echo out; echo err >&2"}, output);
    ASSERT_GT(child.Pid(), 0);
    WaitUntilExited(child);
    EXPECT_EQ(ChildProcess::ReadText(output), "out\nerr\n");
}

// A child that ended by itself keeps its exit status once it has been reaped, and Stop signals no
// process id that is no longer its own.
TEST(ChildProcess, ExitStatusStaysOnceReaped)
{
    ChildProcess child({"/bin/sh", "-c", "exit 3"}, OutputFile("exit.out"));
    ASSERT_GT(child.Pid(), 0);
    WaitUntilExited(child);
    EXPECT_EQ(child.Pid(), -1);
    EXPECT_EQ(child.Stop(), 3);
    EXPECT_EQ(child.Stop(), 3);
}

// Killed by the signal, it has no exit status.
TEST(ChildProcess, StopEndsARunningChild)
{
    ChildProcess child({"/bin/sh", "-c", "exec sleep 100"}, OutputFile("stop.out"));
    ASSERT_GT(child.Pid(), 0);
    EXPECT_FALSE(child.Exited());
    EXPECT_EQ(child.Stop(), -1);
    EXPECT_TRUE(child.Exited());
    EXPECT_EQ(child.Pid(), -1);
}

TEST(ChildProcess, AProgramThatCannotStartHasNoProcess)
{
    ChildProcess child({"/nonexistent/program"}, OutputFile("none.out"));
    EXPECT_EQ(child.Pid(), -1);
    EXPECT_TRUE(child.Exited());
    EXPECT_EQ(child.Stop(), -1);
}

} // namespace
