// One producer and one consumer move numbered elements through a ring as fast as they can; the consumer
// must see every number once, in order, with its element intact. The shared ring is also driven from
// two processes, each with its own mapping of the block.
#include "common/J2534.h"
#include "common/RingBuffer.h"
#include "platform/SharedMemory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <type_traits>
#include <unistd.h>

using namespace Jov::Collection;
using Jov::Platform::SharedMemory;

namespace {

constexpr std::uint64_t kElements = 1000000;
constexpr std::uint64_t kMessages = 20000;
// Only a hung side ever gets near this; a healthy run takes seconds even under the thread sanitizer.
constexpr auto kGiveUp = std::chrono::seconds(240);

// The check word tells a torn element (half old, half new) from a whole one. 32-bit words, as the
// slots of a shared block after its three index words are only 4-aligned.
struct Numbered {
    std::uint32_t number;
    std::uint32_t check;
};
Numbered MakeNumbered(std::uint64_t n)
{
    const auto v = static_cast<std::uint32_t>(n);
    return {v, ~v * 0x9E3779B9u};
}
bool IsWhole(const Numbered& e, std::uint64_t n) { return e.number == n && e.check == MakeNumbered(n).check; }

PASSTHRU_MSG MakeMessage(std::uint64_t n)
{
    PASSTHRU_MSG m{};
    m.ProtocolID = CAN_CH1 + static_cast<std::uint32_t>(n % 128);
    m.Timestamp = static_cast<std::uint32_t>(n);
    m.DataSize = static_cast<std::uint32_t>(n % sizeof(m.Data)) + 1;
    std::memset(m.Data, static_cast<int>(n & 0xFF), m.DataSize);
    m.Data[sizeof(m.Data) - 1] = static_cast<unsigned char>(n >> 8);
    return m;
}
bool IsWhole(const PASSTHRU_MSG& m, std::uint64_t n)
{
    const PASSTHRU_MSG expected = MakeMessage(n);
    return std::memcmp(&m, &expected, sizeof m) == 0;
}

template <class Element>
Element Make(std::uint64_t n)
{
    if constexpr (std::is_same_v<Element, PASSTHRU_MSG>)
        return MakeMessage(n);
    else
        return MakeNumbered(n);
}

// Pushes 0 .. count-1; a full ring makes the producer try the same element again. Gives up when the
// other side has gone or stopped taking.
template <class Ring, class Element>
bool Produce(Ring& ring, std::uint64_t count, const std::function<bool()>& otherSideAlive)
{
    const auto deadline = std::chrono::steady_clock::now() + kGiveUp;
    std::uint64_t refused = 0;
    for (std::uint64_t n = 0; n < count;) {
        if (ring.Push(Make<Element>(n))) {
            ++n;
            continue;
        }
        if ((++refused & 0x3FF) == 0 && (!otherSideAlive() || std::chrono::steady_clock::now() > deadline))
            return false;
        std::this_thread::yield();
    }
    return true;
}

// Pops until count elements have arrived; answers the first number that was wrong, or count.
template <class Ring, class Element>
std::uint64_t Consume(Ring& ring, std::uint64_t count, const std::function<bool()>& otherSideAlive)
{
    const auto deadline = std::chrono::steady_clock::now() + kGiveUp;
    auto element = std::make_unique<Element>();
    std::uint64_t idle = 0;
    for (std::uint64_t n = 0; n < count;) {
        if (ring.Pop(*element)) {
            if (!IsWhole(*element, n))
                return n;
            ++n;
            continue;
        }
        if ((++idle & 0x3FF) == 0 && (!otherSideAlive() || std::chrono::steady_clock::now() > deadline))
            return n;
        std::this_thread::yield();
    }
    return count;
}

template <class Ring, class Element>
void RunThreads(Ring& ring, std::uint64_t count)
{
    std::atomic<bool> producerOk{true};
    std::atomic<bool> consuming{true};
    std::thread producer([&] {
        producerOk = Produce<Ring, Element>(ring, count, [&] { return consuming.load(); });
    });
    const std::uint64_t reached = Consume<Ring, Element>(ring, count, [&] { return producerOk.load(); });
    consuming = false;
    producer.join();
    EXPECT_TRUE(producerOk.load());
    EXPECT_EQ(reached, count) << "first element missing, doubled, reordered or torn";
    Element rest{};
    EXPECT_FALSE(ring.Pop(rest)) << "nothing beyond the last element";
}

// The producer is a child process that maps the block by its name itself (JOV_NS comes with the
// environment) and joins the ring the parent set up.
template <class Element>
void RunProcesses(const char* blockName, std::int32_t capacity, std::uint64_t count)
{
    using Ring = CRingBufferSM<Element, const Element&>;
    auto block = SharedMemory::Create(blockName, Ring::BlockSize(capacity));
    ASSERT_TRUE(block);
    Ring consumerRing(capacity);
    ASSERT_TRUE(consumerRing.Attach(block->Data()));

    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int rc = 3;
        if (auto mine = SharedMemory::Open(blockName); mine && mine->Size() == block->Size()) {
            Ring producerRing(capacity);
            if (producerRing.AttachExisting(mine->Data()) && mine->Data() != block->Data())
                rc = Produce<Ring, Element>(producerRing, count, [parent] { return ::getppid() == parent; }) ? 0 : 4;
        }
        ::_exit(rc);
    }

    int status = 0;
    bool reaped = false;
    const auto childRunning = [&] {
        if (!reaped && ::waitpid(child, &status, WNOHANG) == child)
            reaped = true;
        // A producer that has finished may already be gone with elements still waiting in the ring.
        return !reaped || consumerRing.Size() > 0;
    };
    const std::uint64_t reached = Consume<Ring, Element>(consumerRing, count, childRunning);
    if (!reaped) {
        if (reached != count)
            ::kill(child, SIGKILL);
        ASSERT_EQ(::waitpid(child, &status, 0), child);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "producer status " << status;
    EXPECT_EQ(reached, count) << "first element missing, doubled, reordered or torn";
}

} // namespace

TEST(RingStress, MillionElementsBetweenTwoThreadsThroughTheTenSlotRing)
{
    CRingBuffer<Numbered, const Numbered&> ring;
    RunThreads<decltype(ring), Numbered>(ring, kElements);
}

TEST(RingStress, MillionElementsBetweenTwoThreadsThroughASharedBlock)
{
    using Ring = CRingBufferSM<Numbered, const Numbered&>;
    auto block = SharedMemory::Create("stress_threads", Ring::BlockSize(16));
    ASSERT_TRUE(block);
    Ring ring(16);
    ASSERT_TRUE(ring.Attach(block->Data()));
    RunThreads<Ring, Numbered>(ring, kElements);
}

TEST(RingStress, MessagesBetweenTwoThreadsThroughTheTenSlotMessageRing)
{
    CRingBuffer<PASSTHRU_MSG, const PASSTHRU_MSG&> ring;
    RunThreads<decltype(ring), PASSTHRU_MSG>(ring, kMessages);
}

TEST(RingStress, MillionElementsBetweenTwoProcesses)
{
    RunProcesses<Numbered>("stress_processes", 16, kElements);
}

TEST(RingStress, MessagesBetweenTwoProcesses)
{
    RunProcesses<PASSTHRU_MSG>("stress_messages", 10, kMessages);
}
