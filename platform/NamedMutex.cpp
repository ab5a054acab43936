#include "platform/NamedMutex.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <unistd.h>
#include <vector>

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

// Blocks of mutexes dropped while another thread held them: mapped until the process ends, past the
// destructors that run at exit while that thread may still run.
void KeepMapped(std::unique_ptr<SharedMemory> block)
{
    static std::mutex lock;
    static auto* const kept = new std::vector<std::unique_ptr<SharedMemory>>;
    std::lock_guard guard(lock);
    kept->push_back(std::move(block));
}

} // namespace

NamedMutex::NamedMutex(std::unique_ptr<SharedMemory> block) : m_block(std::move(block)) {}

NamedMutex::~NamedMutex()
{
    const int holder = m_holder.load();
    if (holder == 0)
        return;
    if (holder == ThisThread()) {
        while (m_depth > 0)
            if (!Unlock())
                break;
        if (m_depth == 0)
            return;
    }
    std::fprintf(stderr, "jov: named mutex %s dropped while thread %d holds it; its block stays mapped\n",
                 m_block->PosixName().c_str(), holder);
    std::fflush(stderr);
    KeepMapped(std::move(m_block));
}

void NamedMutex::TookIt()
{
    const int self = ThisThread();
    if (m_holder.load() == self) {
        ++m_depth;
    } else {
        m_depth = 1;
        m_holder.store(self);
    }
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
    std::unique_ptr<NamedMutex> mutex(new NamedMutex(std::move(block)));
    if (initiallyOwned)
        mutex->TookIt();
    return mutex;
}

std::unique_ptr<NamedMutex> NamedMutex::Open(std::string_view name, SharedMemoryError* error)
{
    auto block = OpenObjectBlock(name, kMutexKind, kBlockSize, error);
    if (!block)
        return nullptr;
    return std::unique_ptr<NamedMutex>(new NamedMutex(std::move(block)));
}

LockResult NamedMutex::Lock(std::uint32_t timeoutMs)
{
    pthread_mutex_t* mutex = MutexIn(*m_block);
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
        TookIt();
        return LockResult::Acquired;
    case EOWNERDEAD:
        // We hold it now; marking it consistent keeps it usable after our Unlock.
        ::pthread_mutex_consistent(mutex);
        TookIt();
        return LockResult::Abandoned;
    case ETIMEDOUT:
        return LockResult::Timeout;
    default:
        return LockResult::Failed;
    }
}

bool NamedMutex::Unlock()
{
    // What this object knows is put right before the release: the next owner writes its own.
    const bool mine = m_holder.load() == ThisThread() && m_depth > 0;
    if (mine && --m_depth == 0)
        m_holder.store(0);
    if (::pthread_mutex_unlock(MutexIn(*m_block)) == 0)
        return true;
    if (mine && m_depth++ == 0)
        m_holder.store(ThisThread());
    return false;
}

} // namespace Jov::Platform
