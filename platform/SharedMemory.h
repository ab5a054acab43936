// A named block of memory shared between processes, in place of a Windows file mapping. As there, no
// process but the creator can change a block's size: the block is a sealed memfd (it can neither
// shrink nor grow), so a client that truncates a block it serves never pulls memory from under the
// service that maps it. Its name is a POSIX shared-memory object under ObjectName(name), so JOV_NS
// keeps independent runs apart; that object holds no data, only where the creator's sealed file is
// reached (/proc/<pid>/fd/<n>, open to processes of the same user only). Nobody maps the name object,
// so its contents, whoever writes them, can only make an Open fail.
//
// Every user of the machine can make names in /dev/shm. A name is taken, by an opener and by a creator
// that finds it made already, superuser included, only when it is a regular file of the effective user
// that group and others cannot write, and only when it leads to a file of that same user; anything else
// (another user's object, a FIFO, a link) is refused at once, never mapped, locked or waited on.
//
// Windows removes a mapping with its last handle; a POSIX name outlives a process that dies without
// removing it. So every process that maps a block holds a shared lock (flock) on its name for as long
// as it does, and a name that nobody holds any more is stale: Create removes it and makes a fresh one,
// Open treats it as missing. The creator removes the name when it closes its block; processes that
// still have the block mapped keep their mapping.
#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/FileDescriptor.h"

namespace Jov::Platform {

enum class SharedMemoryError {
    None,
    AlreadyExists, // Create: a live block of that name exists
    NotFound,      // Open: no live block of that name (or its creator has not finished making it)
    InvalidSize,   // Create with size 0
    SystemError,   // the system refused (errno tells why)
    WrongKind,     // Open of a named mutex or event: the name belongs to an object of another kind
    Unsealed,      // Open: the file behind the name could change its size under the mapping
    Foreign,       // the name, or the file it leads to, is another user's, or others may write it: refused
    NotABlock,     // the name is no block at all (a FIFO, a folder, a link, ...): refused
};

// One line that says why the named object could not be made or opened with `error`, naming it by its
// POSIX name, and for a refused one what it is and who owns it (as the calling thread found it), in the
// short form "<name>: uid 65534's, not ours". Within `limit` characters (a pass-thru error text holds 79)
// a refused one's reason stays whole and the middle of the name gives way, however long the namespace.
std::string DescribeSharedMemoryError(std::string_view name, SharedMemoryError error,
                                      std::size_t limit = std::string::npos);

class SharedMemory {
public:
    // Makes a new zero-filled block of `size` bytes. Fails with AlreadyExists while another live
    // block has the name.
    static std::unique_ptr<SharedMemory> Create(std::string_view name, std::size_t size,
                                                SharedMemoryError* error = nullptr);
    // Maps an existing live block, with the size its creator gave it.
    static std::unique_ptr<SharedMemory> Open(std::string_view name, SharedMemoryError* error = nullptr);

    ~SharedMemory();
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    std::uint8_t* Data() const { return m_data; }
    std::size_t Size() const { return m_size; }
    std::span<std::uint8_t> Bytes() const { return {m_data, m_size}; }
    // The POSIX name, "/<ns>.<name>".
    const std::string& PosixName() const { return m_posixName; }
    bool IsCreator() const { return m_creator; }
    // Which block this is: the same for every mapping of it that is open in this process.
    std::pair<std::uint64_t, std::uint64_t> Identity() const;

    // Gives the block up as its destruction does (descriptors closed, the name removed by its creator)
    // but leaves its memory mapped where it is, for memory that the system may still write through its
    // address. The mapping is the caller's to unmap.
    static std::span<std::uint8_t> KeepOnlyMapping(std::unique_ptr<SharedMemory> block);

    // Interlocked access to the 32-bit word at `offset`, for counters and flags that other processes
    // change too. Throws std::out_of_range for an offset that is not a multiple of 4 or not inside the
    // block (the block itself starts on a page).
    std::atomic_ref<std::uint32_t> Word(std::size_t offset) const;

private:
    SharedMemory(std::string posixName, FileDescriptor nameFd, FileDescriptor fileFd, std::uint8_t* data, std::size_t size,
                 bool creator)
        : m_posixName(std::move(posixName)), m_nameFd(std::move(nameFd)), m_fileFd(std::move(fileFd)), m_data(data), m_size(size),
          m_creator(creator)
    {
    }

    std::string m_posixName;
    FileDescriptor m_nameFd; // the name object, with our shared lock on it
    FileDescriptor m_fileFd; // the creator's sealed file, reached by others through /proc; none in an opener
    std::uint8_t* m_data;
    std::size_t m_size;
    bool m_creator;
};

// A named mutex or event lives in a block whose first word names its kind. The creator writes that word
// last, so an opener that sees it finds the object made.
void PublishObjectKind(const SharedMemory& block, std::uint32_t kind);
// Maps the block of a named object of `kind`, at least `size` bytes long. Fails with NotFound while its
// creator has not finished it, and with WrongKind for a shorter block or one of another kind.
std::unique_ptr<SharedMemory> OpenObjectBlock(std::string_view name, std::uint32_t kind, std::size_t size,
                                              SharedMemoryError* error = nullptr);

// The file behind a live named block, opened for reading and writing as any process of this user can
// open it; -1 when there is none. Its size is sealed: ftruncate on it fails with EPERM.
int OpenSharedMemoryFile(std::string_view name);

} // namespace Jov::Platform
