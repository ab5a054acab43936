// A mutex that processes share by name, in place of a Windows named mutex ("Global\\..."): a
// process-shared, robust, recursive pthread mutex in a SharedMemory block under ObjectName(name), so
// JOV_NS keeps independent runs apart and a block of a dead creator is stale (made anew by Create).
//
// As with Windows, the owning thread may lock it again (each Lock needs its Unlock), and a mutex whose
// owner ended while holding it is handed to the next locker as Abandoned: the data it guards may be
// half-written, and the new owner must check it. Blocks are made with mode 0600: only this user's
// processes can open them.
//
// A held robust mutex sits on its owning thread's robust list by its address in this process, and the
// system writes through that address at the thread's next lock and at its end. So the block is never
// unmapped while held through this object: dropping it releases what the dropping thread holds through
// it first; one that another thread still holds keeps its block mapped until the process ends, and says
// so on standard error.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/Event.h"
#include "platform/SharedMemory.h"

namespace Jov::Platform {

enum class LockResult {
    Acquired,
    Abandoned, // acquired; the previous owner ended without unlocking
    Timeout,
    Failed,    // the mutex can no longer be used
};

class NamedMutex {
public:
    // Makes the mutex; with initiallyOwned the calling thread holds it (once) on return. Fails with
    // AlreadyExists while a live object has the name.
    static std::unique_ptr<NamedMutex> Create(std::string_view name, bool initiallyOwned,
                                              SharedMemoryError* error = nullptr);
    // Opens a live mutex; NotFound when there is none (or its creator has not finished making it),
    // WrongKind when the name is another kind of object.
    static std::unique_ptr<NamedMutex> Open(std::string_view name, SharedMemoryError* error = nullptr);

    // Waits up to timeoutMs (0: a try; kInfinite: without limit).
    LockResult Lock(std::uint32_t timeoutMs);
    // False when the calling thread does not hold it.
    bool Unlock();

    const SharedMemory& Block() const { return *m_block; }

    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

private:
    explicit NamedMutex(std::unique_ptr<SharedMemory> block);
    void TookIt();

    std::unique_ptr<SharedMemory> m_block;
    std::atomic<int> m_holder{0}; // the thread that holds it through this object (its id), or 0
    std::uint32_t m_depth = 0;    // how often it holds it; changed by that thread only
};

} // namespace Jov::Platform
