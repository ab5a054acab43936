/*
 * Gives minizip two sets of I/O callbacks. The file set runs stdio streams over descriptors opened
 * here, and reads only regular files. In the memory set, the opaque pointer and the stream are the
 * same ZipMemoryBuffer. That buffer can only be created, which makes it a target for writing
 * archives, and it grows up to its capacity. A write past the capacity sets a failed flag that
 * stays set, and MemoryError reports it. The Fill functions load one set into a
 * zlib_filefunc64_def before an archive is opened.
 */
#include "activity/frame/ZipStreams.h"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Files: stdio streams over descriptors opened here, so they carry O_CLOEXEC.

voidpf ZCALLBACK OpenFile(voidpf, const void* filename, int mode)
{
    if (filename == nullptr)
        return nullptr;
    int flags = O_CLOEXEC;
    const char* streamMode = nullptr;
    // Read-only mode opens the file as "rb". EXISTING opens an existing file for update, and
    // CREATE truncates the file or creates it. Any other mode is refused.
    if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) == ZLIB_FILEFUNC_MODE_READ) {
        flags |= O_RDONLY;
        streamMode = "rb";
    } else if (mode & ZLIB_FILEFUNC_MODE_EXISTING) {
        flags |= O_RDWR;
        streamMode = "r+b";
    } else if (mode & ZLIB_FILEFUNC_MODE_CREATE) {
        flags |= O_RDWR | O_CREAT | O_TRUNC;
        streamMode = "w+b";
    } else {
        return nullptr;
    }
    // Only a regular file is read as an archive: a device or a folder is refused as well.
    struct stat st {};
    // Reading goes through the regular-file check. Writing opens with mode 0666, which the process
    // umask then narrows.
    const int fd = (flags & O_ACCMODE) == O_RDONLY ? OpenRegularFileForReading(static_cast<const char*>(filename), st)
                                                     : ::open(static_cast<const char*>(filename), flags, 0666);
    if (fd < 0)
        return nullptr;
    // On success the FILE owns the descriptor and fclose closes it. On failure the descriptor is
    // closed here instead.
    FILE* file = ::fdopen(fd, streamMode);
    if (file == nullptr)
        ::close(fd);
    return file;
}

uLong ZCALLBACK ReadFile(voidpf, voidpf stream, void* buf, uLong size)
{
    return static_cast<uLong>(std::fread(buf, 1, size, static_cast<FILE*>(stream)));
}

uLong ZCALLBACK WriteFile(voidpf, voidpf stream, const void* buf, uLong size)
{
    return static_cast<uLong>(std::fwrite(buf, 1, size, static_cast<FILE*>(stream)));
}

ZPOS64_T ZCALLBACK TellFile(voidpf, voidpf stream)
{
    const off_t pos = ::ftello(static_cast<FILE*>(stream));
    // A failing ftello (-1) is returned as the all-ones ZPOS64_T value.
    return pos < 0 ? static_cast<ZPOS64_T>(-1) : static_cast<ZPOS64_T>(pos);
}

int Whence(int origin)
{
    // An unknown origin gives -1, so SeekFile fails without touching the stream.
    switch (origin) {
    case ZLIB_FILEFUNC_SEEK_CUR: return SEEK_CUR;
    case ZLIB_FILEFUNC_SEEK_END: return SEEK_END;
    case ZLIB_FILEFUNC_SEEK_SET: return SEEK_SET;
    default: return -1;
    }
}

long ZCALLBACK SeekFile(voidpf, voidpf stream, ZPOS64_T offset, int origin)
{
    const int whence = Whence(origin);
    if (whence < 0)
        return -1;
    return ::fseeko(static_cast<FILE*>(stream), static_cast<off_t>(offset), whence) == 0 ? 0 : -1;
}

int ZCALLBACK CloseFile(voidpf, voidpf stream)
{
    // A write error that shows only when the buffer is flushed surfaces here, and minizip passes it on.
    return std::fclose(static_cast<FILE*>(stream)) == 0 ? 0 : -1;
}

int ZCALLBACK FileError(voidpf, voidpf stream)
{
    return std::ferror(static_cast<FILE*>(stream));
}

// Memory: the opaque pointer is the buffer, and the stream is the buffer too.

voidpf ZCALLBACK OpenMemory(voidpf opaque, const void*, int mode)
{
    auto* buffer = static_cast<ZipMemoryBuffer*>(opaque);
    // Only creation is allowed. Opening clears any earlier content, so the same buffer can be used
    // again.
    if ((mode & ZLIB_FILEFUNC_MODE_CREATE) == 0)
        return nullptr;
    buffer->bytes.clear();
    buffer->position = 0;
    buffer->failed = false;
    return buffer;
}

uLong ZCALLBACK ReadMemory(voidpf, voidpf stream, void* buf, uLong size)
{
    auto* buffer = static_cast<ZipMemoryBuffer*>(stream);
    // Position never passes the written size, because writes and seeks keep it within it. Example:
    // with 10 bytes at position 8, a read of 5 copies 2 and returns 2.
    const std::size_t available = buffer->bytes.size() - buffer->position;
    const std::size_t n = size < available ? size : available;
    std::copy_n(buffer->bytes.data() + buffer->position, n, static_cast<std::uint8_t*>(buf));
    buffer->position += n;
    return static_cast<uLong>(n);
}

uLong ZCALLBACK WriteMemory(voidpf, voidpf stream, const void* buf, uLong size)
{
    auto* buffer = static_cast<ZipMemoryBuffer*>(stream);
    // Example: with capacity 100, position 90 and a write of 20, the write sets failed. It and
    // every later write report the full size as written but keep nothing.
    if (buffer->failed || size > buffer->capacity - buffer->position) {
        buffer->failed = true;
        return size;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(buf);
    const std::size_t end = buffer->position + size;
    // A write after a seek back overwrites bytes in place. The buffer grows only when the write
    // runs past its end.
    if (end > buffer->bytes.size())
        buffer->bytes.resize(end);
    std::copy_n(bytes, size, buffer->bytes.data() + buffer->position);
    buffer->position = end;
    return size;
}

ZPOS64_T ZCALLBACK TellMemory(voidpf, voidpf stream)
{
    return static_cast<ZipMemoryBuffer*>(stream)->position;
}

long ZCALLBACK SeekMemory(voidpf, voidpf stream, ZPOS64_T offset, int origin)
{
    auto* buffer = static_cast<ZipMemoryBuffer*>(stream);
    if (buffer->failed)
        return 0; // nothing more is kept: where minizip would write makes no difference
    ZPOS64_T base = 0;
    switch (origin) {
    case ZLIB_FILEFUNC_SEEK_CUR: base = buffer->position; break;
    case ZLIB_FILEFUNC_SEEK_END: base = buffer->bytes.size(); break;
    case ZLIB_FILEFUNC_SEEK_SET: base = 0; break;
    default: return -1;
    }
    // Positions are never beyond what was written: a gap would be bytes nobody wrote.
    if (offset > buffer->bytes.size() - base)
        return -1;
    // Example: with 100 bytes written, SEEK_END with offset 0 gives position 100, and SEEK_SET
    // with offset 150 returns -1.
    buffer->position = static_cast<std::size_t>(base + offset);
    return 0;
}

int ZCALLBACK CloseMemory(voidpf, voidpf)
{
    return 0;
}

int ZCALLBACK MemoryError(voidpf, voidpf stream)
{
    return static_cast<ZipMemoryBuffer*>(stream)->failed ? 1 : 0;
}

} // namespace

void FillZipFileFunctions(zlib_filefunc64_def& functions)
{
    functions.zopen64_file = OpenFile;
    functions.zread_file = ReadFile;
    functions.zwrite_file = WriteFile;
    functions.ztell64_file = TellFile;
    functions.zseek64_file = SeekFile;
    functions.zclose_file = CloseFile;
    functions.zerror_file = FileError;
    functions.opaque = nullptr;
}

void FillZipMemoryFunctions(zlib_filefunc64_def& functions, ZipMemoryBuffer& buffer)
{
    functions.zopen64_file = OpenMemory;
    functions.zread_file = ReadMemory;
    functions.zwrite_file = WriteMemory;
    functions.ztell64_file = TellMemory;
    functions.zseek64_file = SeekMemory;
    functions.zclose_file = CloseMemory;
    functions.zerror_file = MemoryError;
    // The buffer must outlive the minizip handle opened with these functions.
    functions.opaque = &buffer;
}

int OpenRegularFileForReading(const char* path, struct stat& st)
{
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // Back to blocking reads once it is known to be a regular file.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fcntl(fd, F_SETFL, 0) != 0) {
        ::close(fd);
        // F_SETFL with 0 clears O_NONBLOCK. O_CLOEXEC is a descriptor flag, so it stays set.
        return -1;
    }
    return fd;
}
