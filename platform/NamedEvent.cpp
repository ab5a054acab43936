#include "platform/NamedEvent.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Jov::Platform {
namespace {

// Block: kind (written last), reset mode, the futex word (bit 0 set; the rest a count that changes on
// every Set and every stop-event wake, so a sleeper never misses one), and the number of manual Sets
// (a waiter that sees it change was released, even when a Reset followed at once).
constexpr std::uint32_t kEventKind = 0x45564A4Au; // "JJVE"
constexpr std::size_t kModeOffset = 4;
constexpr std::size_t kStateOffset = 8;
constexpr std::size_t kSetCountOffset = 12;
constexpr std::size_t kBlockSize = 16;
constexpr std::uint32_t kSignalled = 1;
constexpr std::uint32_t kChange = 2;
constexpr int kCreateAttempts = 8;

std::unique_ptr<NamedEvent> Fail(SharedMemoryError* error, SharedMemoryError code)
{
    if (error)
        *error = code;
    return nullptr;
}

// Shared (not private) futex calls: the word lives in memory that other processes map.
void FutexWake(std::uint32_t* word, int count)
{
    ::syscall(SYS_futex, word, FUTEX_WAKE, count, nullptr, nullptr, 0);
}

// Sleeps while *word == expected, until woken or the monotonic `deadline` (null: no limit).
void FutexWait(std::uint32_t* word, std::uint32_t expected, const timespec* deadline)
{
    ::syscall(SYS_futex, word, FUTEX_WAIT_BITSET, expected, deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
}

timespec MonotonicIn(std::uint32_t ms)
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

bool Passed(const timespec& deadline)
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

void WakeAllWaiters(void* block)
{
    auto* memory = static_cast<SharedMemory*>(block);
    memory->Word(kStateOffset).fetch_add(kChange, std::memory_order_acq_rel);
    FutexWake(reinterpret_cast<std::uint32_t*>(memory->Data() + kStateOffset), INT_MAX);
}

} // namespace

std::unique_ptr<NamedEvent> NamedEvent::Create(std::string_view name, Reset reset, bool initiallySet,
                                               SharedMemoryError* error)
{
    auto block = SharedMemory::Create(name, kBlockSize, error);
    if (!block)
        return nullptr;
    const bool manual = reset == Reset::Manual;
    block->Word(kModeOffset).store(manual ? 1 : 0, std::memory_order_relaxed);
    block->Word(kStateOffset).store(initiallySet ? kSignalled : 0, std::memory_order_relaxed);
    PublishObjectKind(*block, kEventKind);
    return std::unique_ptr<NamedEvent>(new NamedEvent(std::move(block), manual));
}

std::unique_ptr<NamedEvent> NamedEvent::CreateOrOpen(std::string_view name, Reset reset, bool* existed,
                                                     SharedMemoryError* error)
{
    SharedMemoryError code = SharedMemoryError::None;
    // A round repeats only when the other event vanished between our two tries.
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        if (auto made = Create(name, reset, false, &code)) {
            if (existed)
                *existed = false;
            if (error)
                *error = code;
            return made;
        }
        if (code != SharedMemoryError::AlreadyExists)
            break;
        if (auto opened = Open(name, &code)) {
            if (existed)
                *existed = true;
            if (error)
                *error = code;
            return opened;
        }
        if (code != SharedMemoryError::NotFound)
            break;
    }
    return Fail(error, code);
}

std::unique_ptr<NamedEvent> NamedEvent::Open(std::string_view name, SharedMemoryError* error)
{
    auto block = OpenObjectBlock(name, kEventKind, kBlockSize, error);
    if (!block)
        return nullptr;
    const bool manual = block->Word(kModeOffset).load(std::memory_order_relaxed) != 0;
    return std::unique_ptr<NamedEvent>(new NamedEvent(std::move(block), manual));
}

void NamedEvent::Set()
{
    auto state = m_block->Word(kStateOffset);
    if (m_manual)
        m_block->Word(kSetCountOffset).fetch_add(1, std::memory_order_acq_rel);
    std::uint32_t seen = state.load(std::memory_order_relaxed);
    do {
        if (seen & kSignalled)
            return; // whoever set it woke the sleepers; none sleeps on a set event
    } while (!state.compare_exchange_weak(seen, (seen + kChange) | kSignalled, std::memory_order_acq_rel));
    FutexWake(reinterpret_cast<std::uint32_t*>(m_block->Data() + kStateOffset), m_manual ? INT_MAX : 1);
}

void NamedEvent::ResetEvent()
{
    m_block->Word(kStateOffset).fetch_and(~kSignalled, std::memory_order_acq_rel);
}

bool NamedEvent::Wait(std::uint32_t timeoutMs)
{
    bool stopped = false;
    return WaitFor(timeoutMs, nullptr, &stopped);
}

bool NamedEvent::WaitFor(std::uint32_t timeoutMs, Event* stop, bool* stopped)
{
    auto state = m_block->Word(kStateOffset);
    auto sets = m_block->Word(kSetCountOffset);
    auto* word = reinterpret_cast<std::uint32_t*>(m_block->Data() + kStateOffset);
    const bool unlimited = timeoutMs == kInfinite;
    const timespec deadline = unlimited ? timespec{} : MonotonicIn(timeoutMs);
    const std::uint32_t setsAtStart = sets.load(std::memory_order_acquire);
    for (;;) {
        std::uint32_t seen = state.load(std::memory_order_acquire);
        if (seen & kSignalled) {
            if (m_manual)
                return true;
            if (state.compare_exchange_strong(seen, seen & ~kSignalled, std::memory_order_acq_rel))
                return true;
            continue; // another waiter took it, or the word changed meanwhile
        }
        if (m_manual && sets.load(std::memory_order_acquire) != setsAtStart)
            return true;
        if (stop && stop->Wait(0)) {
            *stopped = true;
            return false;
        }
        if (!unlimited && Passed(deadline))
            return false;
        FutexWait(word, seen, unlimited ? nullptr : &deadline);
    }
}

WaitAnyResult WaitAny(NamedEvent& event, Event& stop, std::uint32_t timeoutMs)
{
    // Attached before the first look at the stop event, so a Set after that look changes the futex
    // word and the sleep below cannot begin on a stale value.
    Event::SetHook hook(stop, &WakeAllWaiters, event.m_block.get());
    bool stopped = false;
    if (event.WaitFor(timeoutMs, &stop, &stopped))
        return WaitAnyResult::Event;
    return stopped ? WaitAnyResult::Stop : WaitAnyResult::Timeout;
}

} // namespace Jov::Platform
