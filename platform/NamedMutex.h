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
// system writes through that address at the thread's next lock and at its end. So every object of one
// block in a process shares one mapping of it, the mutex is locked and unlocked at that one address,
// and what this process's threads hold is counted there, whichever object they went through. The
// mapping goes with the last object: dropping that releases what the dropping thread holds; when
// another thread of the process that still lives holds it, only the mapping stays (until that thread
// has ended), the block is given up as usual, and standard error says so.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/Event.h"
#include "platform/SharedMemory.h"

namespace Jov::Platform {

struct NamedMutexMapping; // NamedMutex.cpp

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

    const SharedMemory& Block() const;

    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

private:
    explicit NamedMutex(NamedMutexMapping& mapping) : m_mapping(mapping) {}

    NamedMutexMapping& m_mapping;
};

} // namespace Jov::Platform
