// One owner of a file descriptor: move-only, closed once when it goes, so no path can leak or close one
// twice.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace Jov::Platform {

class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) noexcept : m_fd(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept
    {
        if (this != &other)
            Reset(std::exchange(other.m_fd, -1));
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { Reset(); }

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    // Gives the descriptor up to the caller, who closes it.
    int Release() { return std::exchange(m_fd, -1); }
    // Closes the one held (keeping errno, which a failed call before may have set) and holds fd.
    void Reset(int fd = -1) noexcept
    {
        if (const int old = std::exchange(m_fd, fd); old >= 0) {
            const int saved = errno;
            ::close(old);
            errno = saved;
        }
    }
    // Closes now, for the close's own result.
    bool Close()
    {
        const int fd = std::exchange(m_fd, -1);
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int m_fd = -1;
};

} // namespace Jov::Platform
