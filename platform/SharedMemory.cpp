#include "platform/SharedMemory.h"

#include "platform/Environment.h"

#include <cerrno>
#include <stdexcept>
#include <string>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Jov::Platform {
namespace {

// A few rounds are enough: a round is only repeated when another process removed a stale block or
// replaced the name in the same instant.
constexpr int kAttempts = 8;

std::unique_ptr<SharedMemory> Fail(SharedMemoryError* error, SharedMemoryError code)
{
    if (error)
        *error = code;
    return nullptr;
}

// True while `name` still refers to the object open as `fd`: a stale-block removal by another process
// may have unlinked it between our open and our lock.
bool StillNamed(const std::string& name, int fd)
{
    struct stat mine {};
    if (::fstat(fd, &mine) != 0)
        return false;
    const int other = ::shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (other < 0)
        return false;
    struct stat named {};
    const bool same = ::fstat(other, &named) == 0 && named.st_dev == mine.st_dev && named.st_ino == mine.st_ino;
    ::close(other);
    return same;
}

// With an exclusive lock held on `fd` nobody else maps the block, and nobody can take a lock on it
// until we close it; the creator of a block takes its lock before it checks its name, so a block
// being made is never mistaken for a live one that vanished.
bool RemoveIfUnheld(const std::string& name, int fd)
{
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return false;
    if (StillNamed(name, fd))
        ::shm_unlink(name.c_str());
    return true;
}

enum class Hold { Held, Renamed, Failed };

// Takes the shared lock that marks the block as in use and checks that the name still leads to it (it
// may have been removed and made anew meanwhile). Closes fd unless the block is held.
Hold HoldShared(const std::string& name, int fd)
{
    if (::flock(fd, LOCK_SH) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return Hold::Failed;
    }
    if (!StillNamed(name, fd)) {
        ::close(fd);
        return Hold::Renamed;
    }
    return Hold::Held;
}

} // namespace

std::unique_ptr<SharedMemory> SharedMemory::Create(std::string_view name, std::size_t size, SharedMemoryError* error)
{
    if (size == 0)
        return Fail(error, SharedMemoryError::InvalidSize);
    std::string posix = ObjectName(name);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const int fd = ::shm_open(posix.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno != EEXIST)
                return Fail(error, SharedMemoryError::SystemError);
            const int existing = ::shm_open(posix.c_str(), O_RDONLY | O_CLOEXEC, 0);
            if (existing < 0) {
                if (errno == ENOENT)
                    continue; // removed meanwhile
                return Fail(error, SharedMemoryError::SystemError);
            }
            const bool removed = RemoveIfUnheld(posix, existing);
            ::close(existing);
            if (removed)
                continue;
            return Fail(error, SharedMemoryError::AlreadyExists);
        }
        const Hold hold = HoldShared(posix, fd);
        if (hold == Hold::Failed)
            return Fail(error, SharedMemoryError::SystemError);
        if (hold == Hold::Renamed)
            continue;
        void* data = MAP_FAILED;
        if (::ftruncate(fd, static_cast<off_t>(size)) == 0)
            data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (data == MAP_FAILED) {
            const int saved = errno;
            ::shm_unlink(posix.c_str());
            ::close(fd);
            errno = saved;
            return Fail(error, SharedMemoryError::SystemError);
        }
        if (error)
            *error = SharedMemoryError::None;
        return std::unique_ptr<SharedMemory>(
            new SharedMemory(std::move(posix), fd, static_cast<std::uint8_t*>(data), size, true));
    }
    return Fail(error, SharedMemoryError::AlreadyExists);
}

std::unique_ptr<SharedMemory> SharedMemory::Open(std::string_view name, SharedMemoryError* error)
{
    std::string posix = ObjectName(name);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const int fd = ::shm_open(posix.c_str(), O_RDWR | O_CLOEXEC, 0);
        if (fd < 0)
            return Fail(error, errno == ENOENT ? SharedMemoryError::NotFound : SharedMemoryError::SystemError);
        // Nobody holding it means its creator is gone (or has not taken its lock yet): not a live block.
        if (RemoveIfUnheld(posix, fd)) {
            ::close(fd);
            return Fail(error, SharedMemoryError::NotFound);
        }
        const Hold hold = HoldShared(posix, fd);
        if (hold == Hold::Failed)
            return Fail(error, SharedMemoryError::SystemError);
        if (hold == Hold::Renamed)
            continue;
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            const int saved = errno;
            ::close(fd);
            errno = saved;
            return Fail(error, SharedMemoryError::SystemError);
        }
        if (st.st_size <= 0) { // its creator has not sized it yet
            ::close(fd);
            return Fail(error, SharedMemoryError::NotFound);
        }
        const auto size = static_cast<std::size_t>(st.st_size);
        void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (data == MAP_FAILED) {
            const int saved = errno;
            ::close(fd);
            errno = saved;
            return Fail(error, SharedMemoryError::SystemError);
        }
        if (error)
            *error = SharedMemoryError::None;
        return std::unique_ptr<SharedMemory>(
            new SharedMemory(std::move(posix), fd, static_cast<std::uint8_t*>(data), size, false));
    }
    return Fail(error, SharedMemoryError::NotFound);
}

static_assert(std::atomic_ref<std::uint32_t>::is_always_lock_free &&
              std::atomic_ref<std::uint32_t>::required_alignment == 4,
              "interlocked words of a shared block must work across processes");

std::atomic_ref<std::uint32_t> SharedMemory::Word(std::size_t offset) const
{
    if (offset % 4 != 0 || offset > m_size || m_size - offset < 4)
        throw std::out_of_range("shared word at " + std::to_string(offset) + " outside or misaligned in a block of " +
                                std::to_string(m_size) + " bytes");
    return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(m_data + offset));
}

constexpr std::size_t kObjectKindOffset = 0;

void PublishObjectKind(const SharedMemory& block, std::uint32_t kind)
{
    block.Word(kObjectKindOffset).store(kind, std::memory_order_release);
}

std::unique_ptr<SharedMemory> OpenObjectBlock(std::string_view name, std::uint32_t kind, std::size_t size,
                                              SharedMemoryError* error)
{
    auto block = SharedMemory::Open(name, error);
    if (!block)
        return nullptr;
    if (block->Size() < size)
        return Fail(error, SharedMemoryError::WrongKind);
    const std::uint32_t found = block->Word(kObjectKindOffset).load(std::memory_order_acquire);
    if (found == 0)
        return Fail(error, SharedMemoryError::NotFound);
    if (found != kind)
        return Fail(error, SharedMemoryError::WrongKind);
    return block;
}

SharedMemory::~SharedMemory()
{
    ::munmap(m_data, m_size);
    // Our shared lock keeps every other process from removing or replacing the name, so a name that
    // still refers to our block is ours to remove.
    if (m_creator && StillNamed(m_posixName, m_fd))
        ::shm_unlink(m_posixName.c_str());
    ::close(m_fd);
}

} // namespace Jov::Platform
