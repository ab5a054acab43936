/*
 * Writes ZIP archives through minizip's zip API, either to a file through the close-on-exec file
 * functions or to a ZipMemoryBuffer capped at a given size. A writer holds one minizip handle in
 * m_zip and, for memory archives, the buffer in m_memory; m_memory is reset only after zipClose,
 * so the buffer handed to FillZipMemoryFunctions lives as long as the handle. Each entry goes
 * through OpenEntry, any number of WriteEntry calls, then CloseEntry, and AddFile runs that
 * sequence over a file's bytes. Every minizip result passes through Kept, which turns a success
 * into kIoError once the memory buffer has dropped bytes. Close or TakeBytes then writes the
 * central directory and clears the handle.
 */
#include "activity/frame/ZipWriter.h"

#include "activity/frame/ZipResult.h"
#include "activity/frame/ZipStreams.h"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uLong kUtf8NameFlag = 0x0800;     // general purpose bit 11: name and comment are UTF-8
constexpr uLong kVersionMadeBy = 63;        // MS-DOS attributes, format version 6.3 (the UTF-8 flag's)
constexpr int kDeflateMemoryLevel = 8;      // zlib's default
constexpr std::size_t kCopyBlock = 64 * 1024;

// minizip takes the name as a C string, so anything after a zero byte would be cut off and the
// stored name would differ from the one given; an empty name is refused as well.
bool IsStorableName(const std::string& entryName)
{
    return !entryName.empty() && entryName.find('\0') == std::string::npos;
}

// Copies the date into minizip's tm_zip field by field. The month passes through unchanged, and
// EntryDate fills it from tm_mon, so it counts from 0.
zip_fileinfo InfoOf(const ZipEntryDate& date)
{
    zip_fileinfo info{};
    info.tmz_date.tm_sec = static_cast<uInt>(date.second);
    info.tmz_date.tm_min = static_cast<uInt>(date.minute);
    info.tmz_date.tm_hour = static_cast<uInt>(date.hour);
    info.tmz_date.tm_mday = static_cast<uInt>(date.day);
    info.tmz_date.tm_mon = static_cast<uInt>(date.month);
    info.tmz_date.tm_year = static_cast<uInt>(date.year);
    return info;
}

// The file's local modification time; 1 January 1980 (the format's first date) for an earlier one.
ZipEntryDate EntryDate(const struct stat& st)
{
    // A default-constructed date stands both for a time before 1980 and for a time localtime_r
    // could not convert.
    ZipEntryDate date;
    std::tm local{};
    const std::time_t mtime = st.st_mtime;
    // tm_year counts from 1900, so tm_year 80 gives 1980, the first year accepted; tm_year 79
    // keeps the default.
    if (::localtime_r(&mtime, &local) != nullptr && local.tm_year + 1900 >= 1980) {
        date.second = local.tm_sec;
        date.minute = local.tm_min;
        date.hour = local.tm_hour;
        date.day = local.tm_mday;
        date.month = local.tm_mon;
        date.year = local.tm_year + 1900;
    }
    return date;
}

} // namespace

ZipWriter::ZipWriter() = default;

ZipWriter::~ZipWriter()
{
    Close();
}

int ZipWriter::Create(const std::string& path)
{
    // Any archive that is already open is finished first, so one writer can be reused; Close's
    // result is not checked here.
    Close();
    zlib_filefunc64_def functions;
    FillZipFileFunctions(functions);
    // APPEND_STATUS_CREATE makes minizip start a new archive at the path instead of appending to
    // an existing one.
    m_zip = zipOpen2_64(path.c_str(), APPEND_STATUS_CREATE, nullptr, &functions);
    return m_zip != nullptr ? ZipResult::kOk : ZipResult::kIoError;
}

int ZipWriter::CreateInMemory(std::size_t capacity)
{
    Close();
    // The buffer moves into m_memory only after minizip has opened the archive; if the open fails,
    // the unique_ptr frees it on return and the writer stays closed.
    auto memory = std::make_unique<ZipMemoryBuffer>();
    memory->capacity = capacity;
    zlib_filefunc64_def functions;
    FillZipMemoryFunctions(functions, *memory);
    m_zip = zipOpen2_64("memory", APPEND_STATUS_CREATE, nullptr, &functions);
    if (m_zip == nullptr)
        return ZipResult::kIoError;
    m_memory = std::move(memory);
    return ZipResult::kOk;
}

int ZipWriter::AddFile(const std::string& entryName, const std::string& filePath)
{
    if (m_zip == nullptr || !IsStorableName(entryName))
        return ZipResult::kParameterError;
    struct stat st {};
    // The source is opened before the entry, so a file that cannot be opened adds nothing to the
    // archive.
    const int fd = OpenRegularFileForReading(filePath.c_str(), st);
    if (fd < 0)
        return ZipResult::kIoError;
    // ZIP64 headers are requested when the stat size is 0xFFFFFFFF bytes or more; a 5000-byte file
    // gives false.
    int rc = OpenEntry(entryName, EntryDate(st), static_cast<std::uint64_t>(st.st_size) >= 0xFFFFFFFFu);
    if (rc != ZIP_OK) {
        ::close(fd);
        return rc;
    }
    // Copies in 64 KiB blocks. A read interrupted by a signal (EINTR) is retried, and a read of
    // zero bytes marks the end of the file.
    std::vector<char> block(kCopyBlock);
    for (;;) {
        const ssize_t n = ::read(fd, block.data(), block.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            rc = ZipResult::kIoError;
            break;
        }
        if (n == 0)
            break;
        rc = WriteEntry(block.data(), static_cast<std::size_t>(n));
        if (rc != ZIP_OK)
            break;
    }
    ::close(fd);
    // The entry is closed even after a read or write failure, so the archive stays usable. The
    // first failure takes priority over the close's result.
    const int closeRc = CloseEntry();
    return rc != ZIP_OK ? rc : closeRc;
}

int ZipWriter::OpenEntry(const std::string& entryName, const ZipEntryDate& date, bool large)
{
    if (m_zip == nullptr || !IsStorableName(entryName))
        return ZipResult::kParameterError;
    const zip_fileinfo info = InfoOf(date);
    // Raw deflate (negative window bits, so no zlib header), as ZIP stores it, with no extra
    // fields, comment or password. The last argument turns on ZIP64 for large entries.
    const int rc = zipOpenNewFileInZip4_64(m_zip, entryName.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                           Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, kDeflateMemoryLevel,
                                           Z_DEFAULT_STRATEGY, nullptr, 0, kVersionMadeBy, kUtf8NameFlag, large ? 1 : 0);
    // The entry is open: the caller that sees a failure does not close it, so it is closed here.
    if (rc == ZIP_OK && Overflowed()) {
        zipCloseFileInZip(m_zip);
        return ZipResult::kIoError;
    }
    return rc;
}

int ZipWriter::WriteEntry(const char* data, std::size_t size)
{
    if (m_zip == nullptr)
        return ZipResult::kParameterError;
    while (size > 0) {
        // minizip takes an unsigned length, so data goes in pieces of at most kCopyBlock; 150000
        // bytes go as 65536, 65536 and 18928.
        const auto piece = static_cast<unsigned>(std::min<std::size_t>(size, kCopyBlock));
        // Checking after each piece means the first piece that overflows the memory buffer ends
        // the loop.
        const int rc = Kept(zipWriteInFileInZip(m_zip, data, piece));
        if (rc != ZIP_OK)
            return rc;
        data += piece;
        size -= piece;
    }
    return ZipResult::kOk;
}

int ZipWriter::CloseEntry()
{
    if (m_zip == nullptr)
        return ZipResult::kParameterError;
    return Kept(zipCloseFileInZip(m_zip));
}

int ZipWriter::TakeBytes(std::vector<std::uint8_t>& bytes)
{
    if (m_zip == nullptr || !m_memory)
        return ZipResult::kParameterError;
    // m_zip is cleared whatever zipClose answered. The bytes move out only when the close and
    // every earlier write succeeded; otherwise `bytes` is left as it was and the buffer is
    // discarded.
    const int rc = Kept(zipClose(m_zip, nullptr));
    m_zip = nullptr;
    if (rc == ZIP_OK)
        bytes = std::move(m_memory->bytes);
    m_memory.reset();
    return rc;
}

bool ZipWriter::Overflowed() const
{
    return m_memory && m_memory->failed;
}

// Only a success is rewritten: a minizip error passes through unchanged, while ZIP_OK becomes
// kIoError once the buffer has overflowed.
int ZipWriter::Kept(int rc) const
{
    return rc == ZIP_OK && Overflowed() ? ZipResult::kIoError : rc;
}

int ZipWriter::Close()
{
    if (m_zip == nullptr)
        return ZipResult::kOk;
    // For a memory archive the bytes are discarded here, so TakeBytes is the only way to keep
    // them.
    const int rc = Kept(zipClose(m_zip, nullptr));
    m_zip = nullptr;
    m_memory.reset();
    return rc;
}
