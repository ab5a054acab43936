#include "platform/Environment.h"
#include "platform/SharedMemory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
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
}
