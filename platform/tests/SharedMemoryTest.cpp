#include "platform/Environment.h"
#include "platform/NamedEvent.h"
#include "platform/SharedMemory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <functional>
#include <memory>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Jov::Platform;

namespace {

bool AllZero(const SharedMemory& block)
{
    return std::all_of(block.Bytes().begin(), block.Bytes().end(), [](std::uint8_t b) { return b == 0; });
}

// Runs `body` in a child process that then dies without any clean-up, as a crashed process would.
void InDyingChild(const std::function<void()>& body)
{
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        body();
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace

TEST(SharedMemory, NewBlockIsZeroedAndSharedWithItsOpeners)
{
    SharedMemoryError error = SharedMemoryError::SystemError;
    auto creator = SharedMemory::Create("Global\\JovDaxSE_SM_0x0001", 5000, &error);
    ASSERT_TRUE(creator) << static_cast<int>(error);
    EXPECT_EQ(error, SharedMemoryError::None);
    EXPECT_TRUE(creator->IsCreator());
    EXPECT_EQ(creator->PosixName(), ObjectName("Global\\JovDaxSE_SM_0x0001"));
    EXPECT_EQ(creator->PosixName().rfind("/" + NamespacePrefix() + ".", 0), 0u);
    EXPECT_EQ(creator->Size(), 5000u);
    EXPECT_TRUE(AllZero(*creator));

    auto opener = SharedMemory::Open("Global\\JovDaxSE_SM_0x0001", &error);
    ASSERT_TRUE(opener) << static_cast<int>(error);
    EXPECT_FALSE(opener->IsCreator());
    EXPECT_EQ(opener->Size(), 5000u);
    EXPECT_NE(opener->Data(), creator->Data());
    creator->Data()[4999] = 0x5A;
    opener->Data()[0] = 0xA5;
    EXPECT_EQ(opener->Data()[4999], 0x5A);
    EXPECT_EQ(creator->Data()[0], 0xA5);
}

TEST(SharedMemory, RefusesWhatCannotBeMadeOrFound)
{
    SharedMemoryError error = SharedMemoryError::None;
    EXPECT_FALSE(SharedMemory::Create("empty", 0, &error));
    EXPECT_EQ(error, SharedMemoryError::InvalidSize);

    EXPECT_FALSE(SharedMemory::Open("missing", &error));
    EXPECT_EQ(error, SharedMemoryError::NotFound);

    auto live = SharedMemory::Create("single", 16);
    ASSERT_TRUE(live);
    EXPECT_FALSE(SharedMemory::Create("single", 16, &error));
    EXPECT_EQ(error, SharedMemoryError::AlreadyExists);
    // Another process holding the block keeps it live as well.
    InDyingChild([] {
        SharedMemoryError childError = SharedMemoryError::None;
        if (SharedMemory::Create("single", 16, &childError) || childError != SharedMemoryError::AlreadyExists)
            ::_exit(1);
    });
}

TEST(SharedMemory, CreatorRemovesTheNameWhileOpenersKeepTheirMapping)
{
    auto creator = SharedMemory::Create("channel", 64);
    ASSERT_TRUE(creator);
    auto opener = SharedMemory::Open("channel");
    ASSERT_TRUE(opener);
    creator->Data()[10] = 42;
    creator.reset();

    SharedMemoryError error = SharedMemoryError::None;
    EXPECT_FALSE(SharedMemory::Open("channel", &error));
    EXPECT_EQ(error, SharedMemoryError::NotFound);
    EXPECT_EQ(opener->Data()[10], 42);

    // The opener never removes the name, and a new creator gets a fresh block.
    auto next = SharedMemory::Create("channel", 32);
    ASSERT_TRUE(next);
    opener.reset();
    EXPECT_TRUE(SharedMemory::Open("channel"));
    EXPECT_EQ(next->Size(), 32u);
    EXPECT_TRUE(AllZero(*next));
}

TEST(SharedMemory, BlockLeftByADeadProcessIsStale)
{
    const auto leaveBlock = [] {
        auto block = SharedMemory::Create("leftover", 64);
        if (!block)
            ::_exit(1);
        std::fill(block->Bytes().begin(), block->Bytes().end(), std::uint8_t{0xEE});
        ::_exit(0); // no destructor: the name stays behind
    };

    InDyingChild(leaveBlock);
    SharedMemoryError error = SharedMemoryError::None;
    EXPECT_FALSE(SharedMemory::Open("leftover", &error));
    EXPECT_EQ(error, SharedMemoryError::NotFound);

    InDyingChild(leaveBlock);
    auto fresh = SharedMemory::Create("leftover", 128, &error);
    ASSERT_TRUE(fresh) << static_cast<int>(error);
    EXPECT_EQ(fresh->Size(), 128u);
    EXPECT_TRUE(AllZero(*fresh));
}

TEST(SharedMemory, OneCreatorWinsARaceAndOpenersSeeOnlyAFinishedBlock)
{
    constexpr int kRounds = 40;
    constexpr int kThreads = 6;
    for (int round = 0; round < kRounds; ++round) {
        std::atomic<int> created{0};
        std::atomic<int> badOpen{0};
        std::vector<std::unique_ptr<SharedMemory>> kept(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                if (t % 2 == 0) {
                    SharedMemoryError error = SharedMemoryError::None;
                    kept[t] = SharedMemory::Create("race", 256, &error);
                    if (kept[t])
                        ++created;
                    else if (error != SharedMemoryError::AlreadyExists)
                        ++badOpen;
                } else {
                    SharedMemoryError error = SharedMemoryError::None;
                    kept[t] = SharedMemory::Open("race", &error);
                    if (kept[t] ? kept[t]->Size() != 256 : error != SharedMemoryError::NotFound)
                        ++badOpen;
                }
            });
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(created.load(), 1) << "round " << round;
        EXPECT_EQ(badOpen.load(), 0) << "round " << round;
        kept.clear();
        SharedMemoryError error = SharedMemoryError::None;
        EXPECT_FALSE(SharedMemory::Open("race", &error)) << "round " << round;
    }
}

TEST(SharedMemory, ObjectBlockOpensOnlyWhenMadeWholeAndOfItsKind)
{
    constexpr std::uint32_t kKind = 0x4B545345u;
    auto block = SharedMemory::Create("object", 64);
    ASSERT_TRUE(block);
    SharedMemoryError error = SharedMemoryError::None;
    // Not published yet: as if there were none.
    EXPECT_FALSE(OpenObjectBlock("object", kKind, 64, &error));
    EXPECT_EQ(error, SharedMemoryError::NotFound);

    PublishObjectKind(*block, kKind);
    auto opened = OpenObjectBlock("object", kKind, 64, &error);
    ASSERT_TRUE(opened);
    EXPECT_EQ(error, SharedMemoryError::None);
    EXPECT_EQ(opened->Word(0).load(), kKind);
    // Another kind, or a block too short for the object, is not one.
    EXPECT_FALSE(OpenObjectBlock("object", kKind + 1, 64, &error));
    EXPECT_EQ(error, SharedMemoryError::WrongKind);
    EXPECT_FALSE(OpenObjectBlock("object", kKind, 65, &error));
    EXPECT_EQ(error, SharedMemoryError::WrongKind);
    EXPECT_FALSE(OpenObjectBlock("missing", kKind, 64, &error));
    EXPECT_EQ(error, SharedMemoryError::NotFound);
}

TEST(SharedMemory, NoOtherProcessCanChangeTheSizeOfABlock)
{
    auto creator = SharedMemory::Create("sealed", 8192);
    ASSERT_TRUE(creator);
    auto opener = SharedMemory::Open("sealed");
    ASSERT_TRUE(opener);
    // The file behind the block refuses a new size; the name holds no memory, so cutting it takes
    // nothing from the mappings (only later openers find nothing there).
    InDyingChild([] {
        const int file = OpenSharedMemoryFile("sealed");
        if (file < 0 || ::ftruncate(file, 0) == 0 || errno != EPERM || ::ftruncate(file, 1 << 20) == 0)
            ::_exit(1);
        const int named = ::shm_open(ObjectName("sealed").c_str(), O_RDWR, 0);
        if (named < 0 || ::ftruncate(named, 0) != 0)
            ::_exit(2);
    });
    creator->Data()[8191] = 7;
    EXPECT_EQ(opener->Data()[8191], 7);
    EXPECT_EQ(creator->Word(8188).load(), 7u << 24);
    SharedMemoryError error = SharedMemoryError::None;
    EXPECT_FALSE(SharedMemory::Open("sealed", &error));
    EXPECT_EQ(error, SharedMemoryError::NotFound);
}

TEST(SharedMemory, NameLockedByAnotherProcessIsNotWaitedForWithoutEnd)
{
    // Only a stale name's removal takes the exclusive lock, and only for a moment: a process that holds
    // it on and on must not hold up an Open of that name.
    InDyingChild([] {
        auto block = SharedMemory::Create("locked", 64);
        ::_exit(block ? 0 : 1); // no destructor: the name stays behind
    });
    const int named = ::shm_open(ObjectName("locked").c_str(), O_RDONLY, 0);
    ASSERT_GE(named, 0);
    ASSERT_EQ(::flock(named, LOCK_EX | LOCK_NB), 0);
    SharedMemoryError error = SharedMemoryError::None;
    EXPECT_FALSE(SharedMemory::Open("locked", &error));
    EXPECT_NE(error, SharedMemoryError::None);
    ::close(named);
    ::shm_unlink(ObjectName("locked").c_str()); // its process ended without removing it
}

namespace {

constexpr uid_t kStranger = 65534;
constexpr unsigned kGuardSeconds = 10; // a guard against a hang, never a measure

// The file under a name in /dev/shm, for making what a block's name must never be.
std::string NamePath(const char* name)
{
    return "/dev/shm" + ObjectName(name);
}

// Every way of taking a name, each of which must refuse it with `expected` at once.
void ExpectEveryTakeRefused(const char* name, SharedMemoryError expected)
{
    SharedMemoryError error = SharedMemoryError::None;
    EXPECT_FALSE(SharedMemory::Open(name, &error));
    EXPECT_EQ(error, expected);
    error = SharedMemoryError::None;
    EXPECT_FALSE(SharedMemory::Create(name, 64, &error));
    EXPECT_EQ(error, expected);
    error = SharedMemoryError::None;
    EXPECT_FALSE(OpenObjectBlock(name, 1, 16, &error));
    EXPECT_EQ(error, expected);
    EXPECT_EQ(OpenSharedMemoryFile(name), -1);
}

// A process of another user that makes the block `name` with `fill` in it, holds it until told on `go`,
// then exits 0 when its bytes are as it left them.
struct StrangersBlock {
    pid_t pid = -1;
    int go = -1;

    explicit StrangersBlock(const char* name, std::uint8_t fill)
    {
        int ready[2];
        int wait[2];
        if (::pipe(ready) != 0 || ::pipe(wait) != 0)
            return;
        pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            ::close(wait[1]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(kStranger) != 0 || ::setuid(kStranger) != 0)
                ::_exit(10);
            auto block = SharedMemory::Create(name, 4096);
            if (!block)
                ::_exit(11);
            std::fill(block->Bytes().begin(), block->Bytes().end(), fill);
            char byte = 1;
            if (::write(ready[1], &byte, 1) != 1 || ::read(wait[0], &byte, 1) < 0)
                ::_exit(12);
            const bool untouched = std::all_of(block->Bytes().begin(), block->Bytes().end(),
                                               [fill](std::uint8_t b) { return b == fill; });
            ::_exit(untouched ? 0 : 13);
        }
        ::close(ready[1]);
        ::close(wait[0]);
        go = wait[1];
        char byte = 0;
        if (::read(ready[0], &byte, 1) != 1)
            go = -1;
        ::close(ready[0]);
    }

    // The stranger's exit code.
    int End()
    {
        ::close(go);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

} // namespace

// What lies under a name and is no block of ours is refused at once: never opened for waiting, locked or
// mapped. A FIFO held every opener until a writer came.
TEST(SharedMemory, WhatIsNoBlockOfOursIsRefusedAtOnce)
{
    ASSERT_EQ(::mkfifo(NamePath("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(NamePath("folder").c_str(), 0700), 0);
    auto target = SharedMemory::Create("target", 64);
    ASSERT_TRUE(target);
    ASSERT_EQ(::symlink(NamePath("target").c_str(), NamePath("link").c_str()), 0);
    auto open = SharedMemory::Create("open", 64);
    ASSERT_TRUE(open);
    ASSERT_EQ(::chmod(NamePath("open").c_str(), 0666), 0);

    const struct {
        const char* name;
        SharedMemoryError expected;
        const char* said;
    } cases[] = {
        {"fifo", SharedMemoryError::NotABlock, "is a FIFO"},
        {"folder", SharedMemoryError::NotABlock, "is a folder"},
        {"link", SharedMemoryError::NotABlock, "is a symbolic link"},
        {"open", SharedMemoryError::Foreign, "others may write (0666)"},
    };
    InDyingChild([&] {
        ::alarm(kGuardSeconds); // a hang ends the child, and so fails the test
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            ExpectEveryTakeRefused(c.name, c.expected);
            EXPECT_EQ(DescribeSharedMemoryError(c.name, c.expected),
                      ObjectName(c.name) + ": " + c.said);
        }
        if (::testing::Test::HasFailure())
            ::_exit(1);
    });
    for (const char* name : {"fifo", "folder", "link"}) {
        ::unlink(NamePath(name).c_str());
        ::rmdir(NamePath(name).c_str());
    }
}

// Another user's objects under our names, made before we come: nothing of theirs is mapped or changed,
// whoever we are (the superuser's opens pass every access check, so the owner is what refuses them).
TEST(SharedMemory, AnotherUsersObjectsAreRefusedAndLeftAsTheyAre)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a process as another user";
    StrangersBlock theirs("theirs", 0x5A);
    ASSERT_GE(theirs.go, 0);
    ExpectEveryTakeRefused("theirs", SharedMemoryError::Foreign);
    EXPECT_EQ(DescribeSharedMemoryError("theirs", SharedMemoryError::Foreign),
              ObjectName("theirs") + ": uid 65534's, not ours");
    SharedMemoryError error = SharedMemoryError::None;
    EXPECT_FALSE(NamedEvent::Open("theirs", &error));
    EXPECT_EQ(error, SharedMemoryError::Foreign);

    // A name of ours that leads to their file (its record copied from theirs) is refused as well.
    {
        const int from = ::open(NamePath("theirs").c_str(), O_RDONLY);
        ASSERT_GE(from, 0);
        char record[32];
        ASSERT_EQ(::read(from, record, sizeof record), static_cast<ssize_t>(sizeof record));
        ::close(from);
        auto ours = SharedMemory::Create("ours", 64);
        ASSERT_TRUE(ours);
        const int to = ::shm_open(ObjectName("ours").c_str(), O_RDWR, 0);
        ASSERT_GE(to, 0);
        ASSERT_EQ(::pwrite(to, record, sizeof record, 0), static_cast<ssize_t>(sizeof record));
        ::close(to);
        EXPECT_FALSE(SharedMemory::Open("ours", &error));
        EXPECT_EQ(error, SharedMemoryError::Foreign);
        EXPECT_EQ(DescribeSharedMemoryError("ours", error),
                  ObjectName("ours") + ": its file: uid 65534's, not ours");
    }
    EXPECT_EQ(theirs.End(), 0);
    ::unlink(NamePath("theirs").c_str()); // its process ended without removing it
}
