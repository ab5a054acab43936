#include "activity/frame/ZipReader.h"

#include "activity/frame/ZipResult.h"
#include "platform/System.h"
#include "activity/frame/ZipStreams.h"

#include <unzip.h>

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t kCopyBlock = 64 * 1024;

void SetFileTime(int fd, const ZipEntryDate& date)
{
    std::tm local{};
    local.tm_sec = date.second;
    local.tm_min = date.minute;
    local.tm_hour = date.hour;
    local.tm_mday = date.day;
    local.tm_mon = date.month;
    local.tm_year = date.year - 1900;
    local.tm_isdst = -1;
    const std::time_t t = std::mktime(&local);
    if (t == static_cast<std::time_t>(-1))
        return;
    const struct timespec times[2] = {{t, 0}, {t, 0}};
    ::futimens(fd, times);
}

} // namespace

ZipReader::~ZipReader()
{
    Close();
}

int ZipReader::Open(const std::string& path)
{
    Close();
    zlib_filefunc64_def functions;
    FillZipFileFunctions(functions);
    unzFile unz = unzOpen2_64(path.c_str(), &functions);
    if (unz == nullptr)
        return ZipResult::kBadZipFile;
    unz_global_info64 info{};
    const int rc = unzGetGlobalInfo64(unz, &info);
    if (rc != UNZ_OK) {
        unzClose(unz);
        return rc;
    }
    m_unz = unz;
    m_count = info.number_entry;
    m_positioned = false;
    return ZipResult::kOk;
}

int ZipReader::GetEntryCount(std::uint64_t& count) const
{
    if (m_unz == nullptr)
        return ZipResult::kParameterError;
    count = m_count;
    return ZipResult::kOk;
}

int ZipReader::MoveTo(std::uint64_t index, unz_file_info64& info)
{
    if (m_unz == nullptr)
        return ZipResult::kParameterError;
    if (index >= m_count)
        return ZipResult::kEndOfEntries;
    if (!m_positioned || index < m_current) {
        const int rc = unzGoToFirstFile(m_unz);
        if (rc != UNZ_OK)
            return rc;
        m_positioned = true;
        m_current = 0;
    }
    while (m_current < index) {
        const int rc = unzGoToNextFile(m_unz);
        if (rc != UNZ_OK) {
            // The directory ended before the count it declared, or is damaged: start over next time.
            m_positioned = false;
            return rc == UNZ_END_OF_LIST_OF_FILE ? ZipResult::kBadZipFile : rc;
        }
        ++m_current;
    }
    return unzGetCurrentFileInfo64(m_unz, &info, nullptr, 0, nullptr, 0, nullptr, 0);
}

int ZipReader::GetEntryName(std::uint64_t index, std::string& name)
{
    unz_file_info64 info{};
    int rc = MoveTo(index, info);
    if (rc != ZipResult::kOk)
        return rc;
    // All stored bytes, a zero byte included, so that callers judge the name as it really is.
    std::vector<char> buffer(info.size_filename + 1, '\0');
    rc = unzGetCurrentFileInfo64(m_unz, &info, buffer.data(), static_cast<uLong>(buffer.size()), nullptr, 0, nullptr, 0);
    if (rc != UNZ_OK)
        return rc;
    name.assign(buffer.data(), info.size_filename);
    return ZipResult::kOk;
}

int ZipReader::GetEntryInfo(std::uint64_t index, std::uint64_t& size, ZipEntryDate& date)
{
    unz_file_info64 info{};
    int rc = MoveTo(index, info);
    if (rc != ZipResult::kOk)
        return rc;
    size = info.uncompressed_size;
    date.year = static_cast<int>(info.tmu_date.tm_year);
    date.month = static_cast<int>(info.tmu_date.tm_mon);
    date.day = static_cast<int>(info.tmu_date.tm_mday);
    date.hour = static_cast<int>(info.tmu_date.tm_hour);
    date.minute = static_cast<int>(info.tmu_date.tm_min);
    date.second = static_cast<int>(info.tmu_date.tm_sec);
    return ZipResult::kOk;
}

int ZipReader::ReadEntry(std::uint64_t index, std::uint64_t maxBytes, const Sink& sink)
{
    unz_file_info64 info{};
    int rc = MoveTo(index, info);
    if (rc != ZipResult::kOk)
        return rc;
    // An entry that says it is too large is not inflated at all.
    if (info.uncompressed_size > maxBytes)
        return ZipResult::kTooLarge;
    rc = unzOpenCurrentFile(m_unz);
    if (rc != UNZ_OK)
        return rc;
    std::vector<char> block(kCopyBlock);
    std::uint64_t read = 0;
    for (;;) {
        const int n = unzReadCurrentFile(m_unz, block.data(), static_cast<unsigned>(block.size()));
        if (n < 0) {
            rc = n;
            break;
        }
        if (n == 0)
            break;
        read += static_cast<std::uint64_t>(n);
        // Content beyond the stored size is a damaged entry, beyond the caller's limit one too large.
        if (read > maxBytes) {
            rc = ZipResult::kTooLarge;
            break;
        }
        if (read > info.uncompressed_size) {
            rc = ZipResult::kBadZipFile;
            break;
        }
        rc = sink(block.data(), static_cast<std::size_t>(n));
        if (rc != ZipResult::kOk)
            break;
    }
    // minizip checks the CRC-32 only when the whole stored size was read; a deflate stream that ends
    // early would otherwise pass as a shorter file.
    if (rc == UNZ_OK && read != info.uncompressed_size)
        rc = ZipResult::kBadZipFile;
    const int closeRc = unzCloseCurrentFile(m_unz);
    return rc != UNZ_OK ? rc : closeRc;
}

int ZipReader::ExtractEntry(std::uint64_t index, const std::string& filePath, Target target, std::uint64_t maxBytes)
{
    std::uint64_t size = 0;
    ZipEntryDate date;
    int rc = GetEntryInfo(index, size, date);
    if (rc != ZipResult::kOk)
        return rc;
    if (size > maxBytes)
        return ZipResult::kTooLarge;

    // O_NONBLOCK: a FIFO planted under the name must not block the open; regular files ignore it.
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    flags |= target == Target::CreateNew ? O_EXCL : O_TRUNC;
    const int fd = ::open(filePath.c_str(), flags, 0600);
    if (fd < 0)
        return ZipResult::kIoError;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // Not a file we may fill (a FIFO or device planted under the name): leave it alone.
        ::close(fd);
        return ZipResult::kIoError;
    }

    rc = ReadEntry(index, maxBytes, [fd](const char* data, std::size_t n) {
        return Jov::Platform::WriteAll(fd, data, n) ? ZipResult::kOk : ZipResult::kIoError;
    });
    if (rc == UNZ_OK)
        SetFileTime(fd, date);
    if (::close(fd) != 0 && rc == UNZ_OK)
        rc = ZipResult::kIoError;
    if (rc != UNZ_OK)
        ::unlink(filePath.c_str());
    return rc;
}

int ZipReader::Close()
{
    if (m_unz == nullptr)
        return ZipResult::kOk;
    const int rc = unzClose(m_unz);
    m_unz = nullptr;
    m_count = 0;
    m_positioned = false;
    return rc;
}
