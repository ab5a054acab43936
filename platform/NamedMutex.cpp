#include "platform/NamedMutex.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <linux/futex.h>
#include <span>
#include <sys/mman.h>
#include <unistd.h>

namespace Jov::Platform {
namespace {

// Block: the kind word (written last, so an opener never uses a half-made mutex), then the mutex.
constexpr std::uint32_t kMutexKind = 0x584D564Au; // "JVMX"
constexpr std::size_t kMutexOffset = 16;
constexpr std::size_t kBlockSize = kMutexOffset + sizeof(pthread_mutex_t);
static_assert(kMutexOffset % alignof(pthread_mutex_t) == 0);

// A timed lock waits in slices against the monotonic clock, so a change of the wall clock (which
// pthread_mutex_timedlock measures against) cannot stretch the wait by more than one slice.
constexpr long kSliceMs = 1000;

pthread_mutex_t* MutexIn(const SharedMemory& block)
{
    return reinterpret_cast<pthread_mutex_t*>(block.Data() + kMutexOffset);
}

std::unique_ptr<NamedMutex> Fail(SharedMemoryError* error, SharedMemoryError code)
{
    if (error)
        *error = code;
    return nullptr;
}

timespec WallClockIn(long ms)
{
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += (ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

int ThisThread()
{
    return static_cast<int>(::gettid());
}

// Whether `thread` still holds the robust mutex. Its lock word carries its owner's thread id, which the
// system takes out of it (marking the owner dead) at that thread's end, when it has done with the
// thread's robust list and before anything that waits for the thread's end is woken.
bool StillHeldBy(pthread_mutex_t* mutex, int thread)
{
    const int word = std::atomic_ref<int>(mutex->__data.__lock).load(std::memory_order_acquire);
    return (static_cast<unsigned>(word) & FUTEX_TID_MASK) == static_cast<unsigned>(thread);
}

} // namespace

struct NamedMutexMapping {
    explicit NamedMutexMapping(std::unique_ptr<SharedMemory> mapped)
        : block(std::move(mapped)), mutex(MutexIn(*block)), identity(block->Identity())
    {
    }

    void TookIt()
    {
        const int self = ThisThread();
        if (holder.load() == self) {
            ++depth;
        } else {
            depth = 1;
            holder.store(self);
        }
    }

    bool Release()
    {
        // What this process knows is put right before the release: the next owner writes its own.
        const bool mine = holder.load() == ThisThread() && depth > 0;
        if (mine && --depth == 0)
            holder.store(0);
        if (::pthread_mutex_unlock(mutex) == 0)
            return true;
        if (mine && depth++ == 0)
            holder.store(ThisThread());
        return false;
    }

    std::unique_ptr<SharedMemory> block; // none once only its memory is kept
    pthread_mutex_t* const mutex;
    const std::pair<std::uint64_t, std::uint64_t> identity;
    std::span<std::uint8_t> kept;        // the memory kept for a holding thread once its last object went
    unsigned objects = 1;                // how many NamedMutex objects use it; guarded by g_mappingsLock
    NamedMutexMapping* next = nullptr;   // in the list of the process's mappings; guarded by g_mappingsLock
    std::atomic<int> holder{0};          // the thread of this process that holds it (its id), or 0
    std::uint32_t depth = 0;             // how often it holds it; changed by that thread only
};

namespace {

// The mappings of the process's named mutexes, one per block, in a list of their own: nothing here is
// destroyed at exit or allocated beyond the mappings, so a mapping kept for a holding thread stays past
// the destructors that run at exit (while that thread may still run), and a library unloaded without a
// named mutex leaves nothing behind.
constinit std::mutex g_mappingsLock;
constinit NamedMutexMapping* g_mappings = nullptr;

// Frees the memory kept for holders that have ended: the system has done with their robust lists.
void UnmapEnded()
{
    for (NamedMutexMapping** link = &g_mappings; *link != nullptr;) {
        NamedMutexMapping* mapping = *link;
        if (mapping->block || StillHeldBy(mapping->mutex, mapping->holder.load())) {
            link = &mapping->next;
            continue;
        }
        *link = mapping->next;
        ::munmap(mapping->kept.data(), mapping->kept.size());
        delete mapping;
    }
}

// The mapping of the block for one more object; a block that is mapped here already is used as it is.
NamedMutexMapping& Adopt(std::unique_ptr<SharedMemory> block)
{
    const auto identity = block->Identity();
    std::lock_guard guard(g_mappingsLock);
    UnmapEnded();
    for (NamedMutexMapping* mapping = g_mappings; mapping != nullptr; mapping = mapping->next)
        if (mapping->block && mapping->identity == identity) {
            ++mapping->objects;
            return *mapping;
        }
    auto* mapping = new NamedMutexMapping(std::move(block));
    mapping->next = g_mappings;
    g_mappings = mapping;
    return *mapping;
}

void Drop(NamedMutexMapping& dropped)
{
    {
        std::lock_guard guard(g_mappingsLock);
        UnmapEnded();
        if (--dropped.objects > 0)
            return;
        NamedMutexMapping** link = &g_mappings;
        while (*link != &dropped)
            link = &(*link)->next;
        *link = dropped.next;
    }
    // No object reaches it any more: only its holder, through its robust list.
    std::unique_ptr<NamedMutexMapping> last(&dropped);
    if (last->holder.load() == ThisThread())
        while (last->depth > 0 && last->Release()) {
        }
    const int holder = last->holder.load();
    if (holder == 0 || !StillHeldBy(last->mutex, holder))
        return;
    std::fprintf(stderr,
                 "jov: named mutex %s dropped while thread %d holds it; its block stays mapped until that thread "
                 "ends\n",
                 last->block->PosixName().c_str(), holder);
    std::fflush(stderr);
    last->kept = SharedMemory::KeepOnlyMapping(std::move(last->block));
    std::lock_guard guard(g_mappingsLock);
    last->next = g_mappings;
    g_mappings = last.release();
}

} // namespace

NamedMutex::~NamedMutex()
{
    Drop(m_mapping);
}

const SharedMemory& NamedMutex::Block() const
{
    return *m_mapping.block;
}

std::unique_ptr<NamedMutex> NamedMutex::Create(std::string_view name, bool initiallyOwned, SharedMemoryError* error)
{
    auto block = SharedMemory::Create(name, kBlockSize, error);
    if (!block)
        return nullptr;
    pthread_mutexattr_t attr;
    ::pthread_mutexattr_init(&attr);
    ::pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    ::pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    ::pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    const int rc = ::pthread_mutex_init(MutexIn(*block), &attr);
    ::pthread_mutexattr_destroy(&attr);
    if (rc != 0)
        return Fail(error, SharedMemoryError::SystemError);
    if (initiallyOwned && ::pthread_mutex_lock(MutexIn(*block)) != 0)
        return Fail(error, SharedMemoryError::SystemError);
    PublishObjectKind(*block, kMutexKind);
    NamedMutexMapping& mapping = Adopt(std::move(block));
    if (initiallyOwned)
        mapping.TookIt();
    return std::unique_ptr<NamedMutex>(new NamedMutex(mapping));
}

std::unique_ptr<NamedMutex> NamedMutex::Open(std::string_view name, SharedMemoryError* error)
{
    auto block = OpenObjectBlock(name, kMutexKind, kBlockSize, error);
    if (!block)
        return nullptr;
    return std::unique_ptr<NamedMutex>(new NamedMutex(Adopt(std::move(block))));
}

LockResult NamedMutex::Lock(std::uint32_t timeoutMs)
{
    pthread_mutex_t* mutex = m_mapping.mutex;
    int rc = 0;
    if (timeoutMs == kInfinite) {
        rc = ::pthread_mutex_lock(mutex);
    } else if (rc = ::pthread_mutex_trylock(mutex); rc != EBUSY) {
        // Free, or abandoned by an owner that is gone already: taken without a timed wait.
    } else {
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                rc = ::pthread_mutex_trylock(mutex);
                if (rc == EBUSY)
                    rc = ETIMEDOUT;
                break;
            }
            const timespec until = WallClockIn(std::min<long>(static_cast<long>(left), kSliceMs));
            rc = ::pthread_mutex_timedlock(mutex, &until);
            if (rc != ETIMEDOUT)
                break;
        }
    }
    switch (rc) {
    case 0:
        m_mapping.TookIt();
        return LockResult::Acquired;
    case EOWNERDEAD:
        // We hold it now; marking it consistent keeps it usable after our Unlock.
        ::pthread_mutex_consistent(mutex);
        m_mapping.TookIt();
        return LockResult::Abandoned;
    case ETIMEDOUT:
        return LockResult::Timeout;
    default:
        return LockResult::Failed;
    }
}

bool NamedMutex::Unlock()
{
    return m_mapping.Release();
}

} // namespace Jov::Platform
