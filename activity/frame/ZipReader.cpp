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

void SetFileTime(int fd, const tm_unz& date)
{
    std::tm local{};
    local.tm_sec = static_cast<int>(date.tm_sec);
    local.tm_min = static_cast<int>(date.tm_min);
    local.tm_hour = static_cast<int>(date.tm_hour);
    local.tm_mday = static_cast<int>(date.tm_mday);
    local.tm_mon = static_cast<int>(date.tm_mon);
    local.tm_year = static_cast<int>(date.tm_year) - 1900;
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

int ZipReader::MoveTo(std::uint64_t index)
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
    return ZipResult::kOk;
}

int ZipReader::GetEntryName(std::uint64_t index, std::string& name)
{
    int rc = MoveTo(index);
    if (rc != ZipResult::kOk)
        return rc;
    unz_file_info64 info{};
    rc = unzGetCurrentFileInfo64(m_unz, &info, nullptr, 0, nullptr, 0, nullptr, 0);
    if (rc != UNZ_OK)
        return rc;
    // All stored bytes, a zero byte included, so that callers judge the name as it really is.
    std::vector<char> buffer(info.size_filename + 1, '\0');
    rc = unzGetCurrentFileInfo64(m_unz, &info, buffer.data(), static_cast<uLong>(buffer.size()), nullptr, 0, nullptr, 0);
    if (rc != UNZ_OK)
        return rc;
    name.assign(buffer.data(), info.size_filename);
    return ZipResult::kOk;
}

int ZipReader::ExtractEntry(std::uint64_t index, const std::string& filePath, Target target)
{
    int rc = MoveTo(index);
    if (rc != ZipResult::kOk)
        return rc;
    unz_file_info64 info{};
    rc = unzGetCurrentFileInfo64(m_unz, &info, nullptr, 0, nullptr, 0, nullptr, 0);
    if (rc != UNZ_OK)
        return rc;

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

    rc = unzOpenCurrentFile(m_unz);
    if (rc == UNZ_OK) {
        std::vector<char> block(kCopyBlock);
        std::uint64_t written = 0;
        for (;;) {
            const int n = unzReadCurrentFile(m_unz, block.data(), static_cast<unsigned>(block.size()));
            if (n < 0) {
                rc = n;
                break;
            }
            if (n == 0)
                break;
            if (!Jov::Platform::WriteAll(fd, block.data(), static_cast<std::size_t>(n))) {
                rc = ZipResult::kIoError;
                break;
            }
            written += static_cast<std::uint64_t>(n);
        }
        // minizip checks the CRC-32 only when the whole stored size was read; a deflate stream that ends
        // early would otherwise pass as a shorter file.
        if (rc == UNZ_OK && written != info.uncompressed_size)
            rc = ZipResult::kBadZipFile;
        const int closeRc = unzCloseCurrentFile(m_unz);
        if (rc == UNZ_OK)
            rc = closeRc;
    }
    if (rc == UNZ_OK)
        SetFileTime(fd, info.tmu_date);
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
