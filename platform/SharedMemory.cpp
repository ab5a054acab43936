#include "platform/SharedMemory.h"

#include "platform/Environment.h"
#include "platform/OwnPath.h"
#include "platform/System.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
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
// The exclusive lock on a name is only ever held for a moment (a stale name's removal). One held for
// longer belongs to a process that means harm, and must not hold up a thread of the service: the
// shared lock is tried this many times, a millisecond apart.
constexpr int kLockTries = 200;

constexpr unsigned kSizeSeals = F_SEAL_SHRINK | F_SEAL_GROW;

// What the name object holds: where the creator's sealed file is reached. The file's identity guards
// against a process id or descriptor that came to mean another file.
struct PublishedFile {
    std::uint32_t magic = 0; // written last
    std::uint32_t pid = 0;
    std::int32_t fd = -1;
    std::uint32_t reserved = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};
static_assert(sizeof(PublishedFile) == 32, "the published record has one layout in every process");
constexpr std::uint32_t kPublishedMagic = 0x4D53564Au; // "JVSM"

std::unique_ptr<SharedMemory> Fail(SharedMemoryError* error, SharedMemoryError code)
{
    if (error)
        *error = code;
    return nullptr;
}

// What the calling thread found when it last refused a name: the POSIX name and why.
thread_local std::string t_refusedName;
thread_local std::string t_refusal;

SharedMemoryError Refuse(const std::string& posix, SharedMemoryError code, std::string why)
{
    t_refusedName = posix;
    t_refusal = std::move(why);
    return code;
}

// Where the system keeps the names of shared-memory objects.
constexpr const char* kShmFolder = "/dev/shm";

// Opens the name object the one way: without following a link or waiting (a FIFO under the name would hold
// a plain open until some writer came), and only as a regular file of ours that nobody else can write.
// Another user may give our name a second name where hard links are not protected: that costs nothing,
// so it does not refuse the object. `extra`: OwnRule::Exclusive to make it. Empty with `code` set
// otherwise; a refused one is described. The reasons are short: with the object's name they fit the 79
// characters of a pass-thru error text for device object names of the usual namespaces.
FileDescriptor OpenName(const std::string& posix, int access, unsigned extra, SharedMemoryError& code)
{
    PathRefusal refusal;
    FileDescriptor fd = OpenOwnPath(kShmFolder + posix, {OwnRule::ManyNames | extra, access, 0600}, refusal);
    if (fd)
        return fd;
    if (refusal.why == PathRefusal::Why::Failed) {
        code = refusal.error == ENOENT ? SharedMemoryError::NotFound
             : refusal.error == EEXIST ? SharedMemoryError::AlreadyExists
                                       : SharedMemoryError::SystemError;
        errno = refusal.error;
        return {};
    }
    code = Refuse(posix, refusal.why == PathRefusal::Why::Kind ? SharedMemoryError::NotABlock : SharedMemoryError::Foreign,
                  DescribeRefusal(refusal, RefusalWording::Short));
    errno = EPERM;
    return {};
}

// True while `name` still refers to the object open as `fd`: a stale-block removal by another process
// may have unlinked it between our open and our lock.
bool StillNamed(const std::string& name, int fd)
{
    struct stat mine {};
    if (::fstat(fd, &mine) != 0)
        return false;
    const FileDescriptor other(::shm_open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0));
    struct stat named {};
    return other && ::fstat(other.get(), &named) == 0 && named.st_dev == mine.st_dev && named.st_ino == mine.st_ino;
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
// may have been removed and made anew meanwhile).
Hold HoldShared(const std::string& name, int fd)
{
    int tries = 0;
    while (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || ++tries >= kLockTries)
            return Hold::Failed;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return StillNamed(name, fd) ? Hold::Held : Hold::Renamed;
}

// A memfd of `size` zero bytes whose size nobody can change any more, not even its creator.
FileDescriptor MakeSealedFile(const std::string& name, std::size_t size)
{
    // The memfd's own name only shows in /proc/<pid>/maps; it need not be unique.
    const std::string label = name.substr(1, 200);
    FileDescriptor fd(::memfd_create(label.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (fd && (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0 ||
               ::fcntl(fd.get(), F_ADD_SEALS, kSizeSeals | F_SEAL_SEAL) != 0))
        fd.Reset();
    return fd;
}

// Writes where the sealed file is reached into the name object; the magic word last, so an opener
// that reads it reads the whole record.
bool Publish(int nameFd, int fileFd)
{
    struct stat st {};
    if (::fstat(fileFd, &st) != 0)
        return false;
    PublishedFile record;
    record.pid = static_cast<std::uint32_t>(::getpid());
    record.fd = fileFd;
    record.device = st.st_dev;
    record.inode = st.st_ino;
    const auto* bytes = reinterpret_cast<const char*>(&record);
    constexpr std::size_t kBody = sizeof record - sizeof record.magic;
    if (::pwrite(nameFd, bytes + sizeof record.magic, kBody, sizeof record.magic) != static_cast<ssize_t>(kBody))
        return false;
    return ::pwrite(nameFd, &kPublishedMagic, sizeof kPublishedMagic, 0) == sizeof kPublishedMagic;
}

enum class Reach { Opened, Missing, Unsealed, Foreign, Failed };

bool SameFile(const struct stat& st, const PublishedFile& record)
{
    return st.st_dev == record.device && st.st_ino == record.inode;
}

// The file a name leads to is a memfd (mode 0777 as made, with no name in a folder); it is taken only as
// a regular file of ours. False, with the refusal recorded, otherwise.
bool LeadsToOurFile(const std::string& posix, const struct stat& st)
{
    PathRefusal refusal;
    refusal.flags = OwnRule::ManyNames | OwnRule::OthersMayWrite;
    refusal.why = CheckOwn(st, refusal.flags);
    if (refusal.why == PathRefusal::Why::None)
        return true;
    refusal.found = st;
    Refuse(posix, SharedMemoryError::Foreign, "its file: " + DescribeRefusal(refusal, RefusalWording::Short));
    return false;
}

// Opens the sealed file that the name object at nameFd leads to. Missing: no finished record, or its
// creator (and so the file) is gone. Foreign: it leads to something that is not a file of ours.
Reach OpenPublishedFile(const std::string& posix, int nameFd, FileDescriptor& file)
{
    PublishedFile record;
    if (::pread(nameFd, &record, sizeof record, 0) != static_cast<ssize_t>(sizeof record) ||
        record.magic != kPublishedMagic || record.fd < 0)
        return Reach::Missing;
    const std::string path = "/proc/" + std::to_string(record.pid) + "/fd/" + std::to_string(record.fd);
    // Looked at before it is opened: whatever else that descriptor may lead to now is left alone.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return errno == ENOENT ? Reach::Missing : Reach::Failed;
    if (!SameFile(st, record))
        return Reach::Missing;
    if (!LeadsToOurFile(posix, st))
        return Reach::Foreign;
    FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd)
        return errno == ENOENT ? Reach::Missing : Reach::Failed;
    const int seals = ::fcntl(fd.get(), F_GET_SEALS);
    if (::fstat(fd.get(), &st) != 0 || !SameFile(st, record))
        return Reach::Missing;
    if (!LeadsToOurFile(posix, st))
        return Reach::Foreign;
    if (seals < 0 || (static_cast<unsigned>(seals) & kSizeSeals) != kSizeSeals)
        return Reach::Unsealed;
    file = std::move(fd);
    return Reach::Opened;
}

} // namespace

std::unique_ptr<SharedMemory> SharedMemory::Create(std::string_view name, std::size_t size, SharedMemoryError* error)
{
    if (size == 0)
        return Fail(error, SharedMemoryError::InvalidSize);
    std::string posix = ObjectName(name);
    SharedMemoryError code = SharedMemoryError::None;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        FileDescriptor fd = OpenName(posix, O_RDWR, OwnRule::Exclusive, code);
        if (!fd) {
            if (code != SharedMemoryError::AlreadyExists)
                return Fail(error, code);
            // Somebody's object has the name: a stale one of ours goes, anything else is refused.
            const FileDescriptor existing = OpenName(posix, O_RDONLY, 0, code);
            if (!existing) {
                if (code == SharedMemoryError::NotFound)
                    continue; // removed meanwhile
                return Fail(error, code);
            }
            if (RemoveIfUnheld(posix, existing.get()))
                continue;
            return Fail(error, SharedMemoryError::AlreadyExists);
        }
        const Hold hold = HoldShared(posix, fd.get());
        if (hold == Hold::Failed)
            return Fail(error, SharedMemoryError::SystemError);
        if (hold == Hold::Renamed)
            continue;
        FileDescriptor file = MakeSealedFile(posix, size);
        void* data = !file ? MAP_FAILED : ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, file.get(), 0);
        if (data != MAP_FAILED && !Publish(fd.get(), file.get())) {
            const int saved = errno;
            ::munmap(data, size);
            errno = saved;
            data = MAP_FAILED;
        }
        if (data == MAP_FAILED) {
            const int saved = errno;
            ::shm_unlink(posix.c_str());
            errno = saved;
            return Fail(error, SharedMemoryError::SystemError);
        }
        if (error)
            *error = SharedMemoryError::None;
        return std::unique_ptr<SharedMemory>(
            new SharedMemory(std::move(posix), std::move(fd), std::move(file), static_cast<std::uint8_t*>(data), size, true));
    }
    return Fail(error, SharedMemoryError::AlreadyExists);
}

std::unique_ptr<SharedMemory> SharedMemory::Open(std::string_view name, SharedMemoryError* error)
{
    std::string posix = ObjectName(name);
    SharedMemoryError code = SharedMemoryError::None;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        FileDescriptor fd = OpenName(posix, O_RDONLY, 0, code);
        if (!fd)
            return Fail(error, code);
        // Nobody holding it means its creator is gone (or has not taken its lock yet): not a live block.
        if (RemoveIfUnheld(posix, fd.get()))
            return Fail(error, SharedMemoryError::NotFound);
        const Hold hold = HoldShared(posix, fd.get());
        if (hold == Hold::Failed)
            return Fail(error, SharedMemoryError::SystemError);
        if (hold == Hold::Renamed)
            continue;
        FileDescriptor file;
        switch (OpenPublishedFile(posix, fd.get(), file)) {
        case Reach::Opened:
            break;
        case Reach::Missing: // its creator has not finished it, or is gone
            return Fail(error, SharedMemoryError::NotFound);
        case Reach::Unsealed:
            return Fail(error, SharedMemoryError::Unsealed);
        case Reach::Foreign:
            return Fail(error, SharedMemoryError::Foreign);
        case Reach::Failed:
            return Fail(error, SharedMemoryError::SystemError);
        }
        // The size is sealed: what fstat says now holds for as long as the mapping lives; the mapping
        // keeps the memory once the file is closed.
        struct stat st {};
        void* data = MAP_FAILED;
        if (::fstat(file.get(), &st) == 0 && st.st_size > 0)
            data = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, file.get(), 0);
        if (data == MAP_FAILED)
            return Fail(error, SharedMemoryError::SystemError);
        if (error)
            *error = SharedMemoryError::None;
        return std::unique_ptr<SharedMemory>(new SharedMemory(std::move(posix), std::move(fd), FileDescriptor(),
                                                              static_cast<std::uint8_t*>(data),
                                                              static_cast<std::size_t>(st.st_size), false));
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
    if (m_data != nullptr)
        ::munmap(m_data, m_size);
    // Our shared lock keeps every other process from removing or replacing the name, so a name that
    // still refers to our block is ours to remove.
    if (m_creator && StillNamed(m_posixName, m_nameFd.get()))
        ::shm_unlink(m_posixName.c_str());
}

std::span<std::uint8_t> SharedMemory::KeepOnlyMapping(std::unique_ptr<SharedMemory> block)
{
    const std::span<std::uint8_t> mapping = block->Bytes();
    block->m_data = nullptr;
    return mapping;
}

std::pair<std::uint64_t, std::uint64_t> SharedMemory::Identity() const
{
    struct stat st {};
    ::fstat(m_nameFd.get(), &st);
    return {st.st_dev, st.st_ino};
}

int OpenSharedMemoryFile(std::string_view name)
{
    const std::string posix = ObjectName(name);
    SharedMemoryError code = SharedMemoryError::None;
    const FileDescriptor nameFd = OpenName(posix, O_RDONLY, 0, code);
    FileDescriptor file;
    if (!nameFd || OpenPublishedFile(posix, nameFd.get(), file) != Reach::Opened)
        return -1;
    return file.Release();
}

std::string DescribeSharedMemoryError(std::string_view name, SharedMemoryError error, std::size_t limit)
{
    const std::string posix = ObjectName(name);
    const std::string object = "shared object " + posix;
    switch (error) {
    case SharedMemoryError::None:
        return object + " is in order";
    case SharedMemoryError::AlreadyExists:
        return object + " is in use by another process of uid " + std::to_string(::geteuid()) + " (namespace " +
               NamespacePrefix() + ")";
    case SharedMemoryError::NotFound:
        return object + " does not exist";
    case SharedMemoryError::InvalidSize:
        return object + " cannot have the size 0";
    case SharedMemoryError::WrongKind:
        return object + " is an object of another kind";
    case SharedMemoryError::Unsealed:
        return object + " leads to a file whose size is not fixed";
    case SharedMemoryError::Foreign:
    case SharedMemoryError::NotABlock:
        if (t_refusedName == posix && !t_refusal.empty())
            return FitRefusal(posix, t_refusal, limit);
        return FitRefusal(posix, error == SharedMemoryError::Foreign ? "another user's" : "not a shared block", limit);
    case SharedMemoryError::SystemError:
        break;
    }
    // The system's reason, as long as errno is still what the failed call left.
    return object + " cannot be used: " + std::strerror(errno);
}

} // namespace Jov::Platform
