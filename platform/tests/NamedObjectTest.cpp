// Named mutexes, events and blocks between forked processes: who is released by a Set, the stop event
// of a service loop, the single-instance rule, stale objects of a killed creator, abandoned mutexes.
#include "platform/Environment.h"
#include "platform/NamedEvent.h"
#include "platform/NamedMutex.h"
#include "platform/Process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Jov::Platform;

namespace {

constexpr std::uint32_t kGuardMs = 20000; // a guard against a hang, never a measure
constexpr std::uint32_t kShortMs = 200;
// ThreadSanitizer reports an unlock by a thread that does not hold the mutex before the call can
// refuse it; the refusal is checked in the other builds.
#if defined(__SANITIZE_THREAD__)
constexpr bool kCheckForeignUnlock = false;
#else
constexpr bool kCheckForeignUnlock = true;
#endif   // long enough for a waiter that should not wake to not wake

// Runs body in a forked child; the child's exit code is body's result.
pid_t InChild(const std::function<int()>& body)
{
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(body());
    return pid;
}

int ExitCodeOf(pid_t pid)
{
    const auto exit = WaitProcess(pid, kGuardMs);
    if (!exit) {
        ::kill(pid, SIGKILL);
        WaitProcess(pid, kGuardMs);
        return -1;
    }
    return exit->signaled ? -exit->signal : exit->code;
}

// A child that says on `ready` that it waits, then waits on `name` and exits 0 when released, 1 when not.
pid_t Waiter(const char* name, NamedEvent& ready, std::uint32_t waitMs)
{
    return InChild([name, &ready, waitMs] {
        auto event = NamedEvent::Open(name);
        if (!event)
            return 3;
        ready.Set();
        return event->Wait(waitMs) ? 0 : 1;
    });
}

// "ready" comes just before the waiter's wait: a Set and Reset in that gap would find nobody asleep. The
// child sleeps nowhere else, so its first sleeping state is the wait itself.
void WaitUntilAsleep(pid_t pid)
{
    for (int turn = 0; turn < 4000; ++turn) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S')
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace

TEST(NamedEvent, AutoResetReleasesOneWaiterManualResetAll)
{
    struct Case {
        NamedEvent::Reset reset;
        int released;
    };
    for (const Case c : {Case{NamedEvent::Reset::Auto, 1}, Case{NamedEvent::Reset::Manual, 2}}) {
        auto event = NamedEvent::Create("Global\\JovTest_EV", c.reset);
        auto ready = NamedEvent::Create("Global\\JovTest_READY", NamedEvent::Reset::Auto);
        ASSERT_TRUE(event && ready);
        const pid_t a = Waiter("Global\\JovTest_EV", *ready, kGuardMs / 4);
        ASSERT_TRUE(ready->Wait(kGuardMs));
        const pid_t b = Waiter("Global\\JovTest_EV", *ready, kGuardMs / 4);
        ASSERT_TRUE(ready->Wait(kGuardMs));
        WaitUntilAsleep(a);
        WaitUntilAsleep(b);
        event->Set();
        if (c.reset == NamedEvent::Reset::Manual)
            event->ResetEvent(); // a waiter that was asleep at the Set is still released
        // The one left asleep by an auto-reset Set is released by a second one.
        int released = 0;
        std::vector<pid_t> waiting{a, b};
        const auto reap = [&](pid_t pid) { released += ExitCodeOf(pid) == 0; };
        if (c.reset == NamedEvent::Reset::Auto) {
            // Whichever woke has ended; the other still sleeps.
            pid_t first = -1;
            for (int turn = 0; first < 0 && turn < 2000; ++turn) {
                for (pid_t p : waiting)
                    if (!IsProcessAlive(p))
                        first = p;
                if (first < 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            ASSERT_GT(first, 0);
            reap(first);
            const pid_t other = first == a ? b : a;
            std::this_thread::sleep_for(std::chrono::milliseconds(kShortMs));
            EXPECT_TRUE(IsProcessAlive(other)) << "an auto-reset Set released both waiters";
            EXPECT_FALSE(event->Wait(0)) << "the released waiter left the event set";
            event->Set();
            reap(other);
            EXPECT_EQ(released, 2);
        } else {
            reap(a);
            reap(b);
            EXPECT_EQ(released, c.released);
            EXPECT_FALSE(event->Wait(0)); // reset stays reset
        }
    }
}

TEST(NamedEvent, WaitAnyReturnsOnEitherEventWithoutLooking)
{
    auto event = NamedEvent::Create("Global\\JovTest_REQ", NamedEvent::Reset::Auto);
    ASSERT_TRUE(event);
    Event stop(Event::Reset::Manual);
    EXPECT_EQ(WaitAny(*event, stop, 10), WaitAnyResult::Timeout);

    // Another process sets the named one.
    const pid_t setter = InChild([] {
        auto other = NamedEvent::Open("Global\\JovTest_REQ");
        if (!other)
            return 3;
        other->Set();
        return 0;
    });
    EXPECT_EQ(WaitAny(*event, stop, kGuardMs), WaitAnyResult::Event);
    EXPECT_EQ(ExitCodeOf(setter), 0);

    // A thread of ours sets the stop event while we sleep without limit; a manual stop stays set.
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop.Set();
    });
    EXPECT_EQ(WaitAny(*event, stop, kInfinite), WaitAnyResult::Stop);
    stopper.join();
    EXPECT_TRUE(stop.IsSet());
    // Both set: the named event is reported first, as the lower index is.
    event->Set();
    EXPECT_EQ(WaitAny(*event, stop, 0), WaitAnyResult::Event);
    EXPECT_EQ(WaitAny(*event, stop, 0), WaitAnyResult::Stop);
}

TEST(NamedObjects, SingleInstanceStaleAfterKillAndKindsApart)
{
    SharedMemoryError error = SharedMemoryError::None;
    auto mutex = NamedMutex::Create("Global\\JovDaxSE_MU_0x0001", true, &error);
    ASSERT_TRUE(mutex);
    EXPECT_FALSE(NamedMutex::Create("Global\\JovDaxSE_MU_0x0001", false, &error));
    EXPECT_EQ(error, SharedMemoryError::AlreadyExists);
    EXPECT_FALSE(NamedEvent::Open("Global\\JovDaxSE_MU_0x0001", &error));
    EXPECT_EQ(error, SharedMemoryError::WrongKind);
    EXPECT_FALSE(NamedMutex::Open("Global\\JovDaxSE_EW_0x0001", &error));
    EXPECT_EQ(error, SharedMemoryError::NotFound);

    // A child's live objects refuse us; once it is killed they are stale and made anew.
    auto ready = NamedEvent::Create("Global\\JovTest_READY", NamedEvent::Reset::Manual);
    ASSERT_TRUE(ready);
    const pid_t creator = InChild([] {
        auto m = NamedMutex::Create("Global\\JovTest_MU", true);
        auto e = NamedEvent::Create("Global\\JovTest_EW", NamedEvent::Reset::Auto);
        auto r = NamedEvent::Open("Global\\JovTest_READY");
        if (!m || !e || !r)
            return 3;
        r->Set();
        ::pause();
        return 0;
    });
    ASSERT_TRUE(ready->Wait(kGuardMs));
    EXPECT_FALSE(NamedMutex::Create("Global\\JovTest_MU", false, &error));
    EXPECT_EQ(error, SharedMemoryError::AlreadyExists);
    EXPECT_FALSE(NamedEvent::Create("Global\\JovTest_EW", NamedEvent::Reset::Auto, false, &error));
    EXPECT_EQ(error, SharedMemoryError::AlreadyExists);
    ::kill(creator, SIGKILL);
    EXPECT_EQ(ExitCodeOf(creator), -SIGKILL);
    auto mutexAgain = NamedMutex::Create("Global\\JovTest_MU", false, &error);
    ASSERT_TRUE(mutexAgain) << static_cast<int>(error);
    EXPECT_EQ(mutexAgain->Lock(0), LockResult::Acquired); // a fresh mutex, not the dead one's
    EXPECT_TRUE(NamedEvent::Create("Global\\JovTest_EW", NamedEvent::Reset::Auto));

    // An event that others may have made already is opened, and keeps its mode.
    bool existed = true;
    auto made = NamedEvent::CreateOrOpen("Global\\EV_J2534_DEV_x", NamedEvent::Reset::Manual, &existed);
    ASSERT_TRUE(made);
    EXPECT_FALSE(existed);
    auto again = NamedEvent::CreateOrOpen("Global\\EV_J2534_DEV_x", NamedEvent::Reset::Auto, &existed);
    ASSERT_TRUE(again);
    EXPECT_TRUE(existed);
    EXPECT_TRUE(again->IsManualReset());
}

TEST(NamedMutex, AbandonedByAKilledClientIsAcquiredWithTheFlag)
{
    auto mutex = NamedMutex::Create("Global\\JovDaxSE_MU_0x0001", true);
    auto ready = NamedEvent::Create("Global\\JovTest_READY", NamedEvent::Reset::Manual);
    ASSERT_TRUE(mutex && ready);
    // The owner may lock again; another process cannot have it meanwhile.
    EXPECT_EQ(mutex->Lock(0), LockResult::Acquired);
    EXPECT_TRUE(mutex->Unlock());
    const pid_t tryer = InChild([] {
        auto m = NamedMutex::Open("Global\\JovDaxSE_MU_0x0001");
        if (!m)
            return 3;
        return m->Lock(50) == LockResult::Timeout && (!kCheckForeignUnlock || !m->Unlock()) ? 0 : 1;
    });
    EXPECT_EQ(ExitCodeOf(tryer), 0);
    EXPECT_TRUE(mutex->Unlock());
    if (kCheckForeignUnlock) {
        EXPECT_FALSE(mutex->Unlock()) << "unlocked more often than locked";
    }

    // A client dies holding it.
    const pid_t client = InChild([] {
        auto m = NamedMutex::Open("Global\\JovDaxSE_MU_0x0001");
        auto r = NamedEvent::Open("Global\\JovTest_READY");
        if (!m || !r || m->Lock(kGuardMs) != LockResult::Acquired)
            return 3;
        r->Set();
        ::pause();
        return 0;
    });
    ASSERT_TRUE(ready->Wait(kGuardMs));
    EXPECT_EQ(mutex->Lock(50), LockResult::Timeout);
    ::kill(client, SIGKILL);
    EXPECT_EQ(ExitCodeOf(client), -SIGKILL);
    EXPECT_EQ(mutex->Lock(kGuardMs), LockResult::Abandoned);
    EXPECT_TRUE(mutex->Unlock());
    // Made consistent: the next owner finds an ordinary mutex.
    EXPECT_EQ(mutex->Lock(0), LockResult::Acquired);
    EXPECT_TRUE(mutex->Unlock());
}

// A held robust mutex is on its thread's robust list by its address here. Were its block unmapped and
// the place taken by another block, the thread's next lock would write a list pointer into that block,
// and its end would mark the word there that holds the thread's id as the mutex of a dead owner. A
// block with the thread's id in every word shows both.
std::unique_ptr<SharedMemory> BlockOfThreadIds(std::size_t size, pid_t thread)
{
    auto block = SharedMemory::Create("Global\\JovTest_SM_AFTER", size);
    if (block)
        for (std::size_t offset = 0; offset + 4 <= block->Size(); offset += 4)
            block->Word(offset).store(static_cast<std::uint32_t>(thread));
    return block;
}

bool HoldsOnlyThreadIds(const SharedMemory& block, pid_t thread)
{
    for (std::size_t offset = 0; offset + 4 <= block.Size(); offset += 4)
        if (block.Word(offset).load() != static_cast<std::uint32_t>(thread))
            return false;
    return true;
}

std::size_t OpenDescriptors()
{
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                  std::filesystem::directory_iterator()));
}

// How many mappings of this process are of the block made under `name`.
int MappingsOf(std::string_view name)
{
    const std::string label = "/memfd:" + ObjectName(name).substr(1) + " (deleted)";
    std::ifstream maps("/proc/self/maps");
    int count = 0;
    for (std::string line; std::getline(maps, line);)
        count += line.ends_with(label);
    return count;
}

constexpr const char* kDropped = "Global\\JovTest_MU_DROPPED";

TEST(NamedMutex, DroppedWhileItsThreadHoldsItIsReleasedFirst)
{
    auto held = NamedMutex::Create(kDropped, true);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->Lock(0), LockResult::Acquired); // held twice: both are released
    const std::size_t size = held->Block().Size();
    held.reset();
    auto block = BlockOfThreadIds(size, ::gettid());
    ASSERT_TRUE(block);
    auto next = NamedMutex::Create("Global\\JovTest_MU_NEXT", true);
    ASSERT_TRUE(next);
    EXPECT_TRUE(HoldsOnlyThreadIds(*block, ::gettid()));
    // Released, not left to a dead owner: another process takes it as an ordinary mutex.
    auto again = NamedMutex::Create(kDropped, false);
    ASSERT_TRUE(again);
    EXPECT_EQ(ExitCodeOf(InChild([] {
                  auto m = NamedMutex::Open(kDropped);
                  return m && m->Lock(0) == LockResult::Acquired ? 0 : 1;
              })),
              0);
}

// Another thread ends holding the mutex, before or after its last object is dropped. Either way the
// block is given up at once (its descriptors closed, its name removed, so it can be made again); only
// while the thread still lives is its mapping kept, and only until the thread has ended.
TEST(NamedMutex, DroppedWhileAnotherThreadHoldsItKeepsOnlyItsMappingAndOnlyWhileThatThreadLives)
{
    for (const bool endsFirst : {true, false}) {
        SCOPED_TRACE(endsFirst ? "the holder ended before the drop" : "the holder ends after the drop");
        const std::size_t descriptors = OpenDescriptors();
        auto held = NamedMutex::Create(kDropped, false);
        ASSERT_TRUE(held);
        const std::size_t size = held->Block().Size();
        // The thread ends holding it, when told to: the system marks the mutex as abandoned through the
        // thread's robust list.
        std::mutex step;
        std::condition_variable_any turn;
        LockResult took = LockResult::Failed;
        pid_t holderId = 0;
        bool locked = false;
        std::jthread holder([&](std::stop_token end) {
            std::unique_lock lock(step);
            holderId = ::gettid();
            took = held->Lock(0);
            locked = true;
            turn.notify_all();
            turn.wait(lock, end, [] { return false; });
        });
        {
            std::unique_lock lock(step);
            turn.wait(lock, [&] { return locked; });
        }
        ASSERT_EQ(took, LockResult::Acquired);
        const auto end = [&] {
            holder.request_stop();
            holder.join();
        };
        if (endsFirst)
            end();

        ::testing::internal::CaptureStderr();
        held.reset();
        const std::string said = ::testing::internal::GetCapturedStderr();
        const std::size_t descriptorsLeft = OpenDescriptors();
        // Mapped next, where a block unmapped too early lay.
        std::unique_ptr<SharedMemory> block = BlockOfThreadIds(size, holderId);
        ASSERT_TRUE(block);
        EXPECT_EQ(said.find("JovTest_MU_DROPPED") != std::string::npos, !endsFirst) << said;
        EXPECT_EQ(descriptorsLeft, descriptors);
        EXPECT_FALSE(std::filesystem::exists("/dev/shm" + ObjectName(kDropped)));
        EXPECT_EQ(MappingsOf(kDropped), endsFirst ? 0 : 1);
        auto again = NamedMutex::Create(kDropped, false);
        ASSERT_TRUE(again) << "the name stays taken";
        EXPECT_EQ(again->Lock(0), LockResult::Acquired);
        EXPECT_TRUE(again->Unlock());
        if (!endsFirst)
            end();
        EXPECT_TRUE(HoldsOnlyThreadIds(*block, holderId));
        again.reset();
        EXPECT_EQ(MappingsOf(kDropped), 0) << "a mapping outlives its holder";
    }
}

// Two objects of one name in one process: what a thread holds through one stays held, at the address
// it was locked through, when the other is dropped.
TEST(NamedMutex, HeldThroughAnotherObjectOfItsNameKeepsItsMapping)
{
    auto first = NamedMutex::Create(kDropped, false);
    ASSERT_TRUE(first);
    auto second = NamedMutex::Open(kDropped);
    ASSERT_TRUE(second);
    ASSERT_EQ(first->Lock(0), LockResult::Acquired);
    ASSERT_EQ(second->Lock(0), LockResult::Acquired);
    EXPECT_TRUE(first->Unlock());
    const std::size_t size = first->Block().Size();
    first.reset();
    auto block = BlockOfThreadIds(size, ::gettid());
    ASSERT_TRUE(block);
    auto next = NamedMutex::Create("Global\\JovTest_MU_NEXT", true);
    ASSERT_TRUE(next);
    EXPECT_TRUE(HoldsOnlyThreadIds(*block, ::gettid()));
    // Still held: another process cannot have it until the last hold is released.
    const auto childLocks = [] {
        return ExitCodeOf(InChild([] {
            auto m = NamedMutex::Open(kDropped);
            return !m ? 3 : m->Lock(0) == LockResult::Acquired ? 0 : 1;
        }));
    };
    EXPECT_EQ(childLocks(), 1);
    EXPECT_TRUE(second->Unlock());
    EXPECT_EQ(childLocks(), 0);
}

TEST(SharedMemory, WordsWrittenByOneProcessAreSeenByTheOther)
{
    auto block = SharedMemory::Create("Global\\JovDaxSE_SM_0x0001", 4096);
    auto done = NamedEvent::Create("Global\\JovTest_ED", NamedEvent::Reset::Auto);
    ASSERT_TRUE(block && done);
    block->Data()[100] = 0x5A;
    const pid_t child = InChild([] {
        auto b = SharedMemory::Open("Global\\JovDaxSE_SM_0x0001");
        auto d = NamedEvent::Open("Global\\JovTest_ED");
        if (!b || !d || b->Size() != 4096 || b->Data()[100] != 0x5A)
            return 3;
        for (int i = 0; i < 1000; ++i)
            b->Word(4).fetch_add(1);
        b->Data()[4095] = 0xA5;
        d->Set();
        return 0;
    });
    for (int i = 0; i < 1000; ++i)
        block->Word(4).fetch_add(1);
    ASSERT_TRUE(done->Wait(kGuardMs));
    EXPECT_EQ(ExitCodeOf(child), 0);
    EXPECT_EQ(block->Word(4).load(), 2000u);
    EXPECT_EQ(block->Data()[4095], 0xA5);
    // Offsets are checked, never read past the block or unaligned.
    for (std::size_t bad : {std::size_t{2}, std::size_t{4093}, std::size_t{4096}, std::size_t{1} << 40})
        EXPECT_THROW(block->Word(bad), std::out_of_range) << bad;
    EXPECT_NO_THROW(block->Word(4092));
}
