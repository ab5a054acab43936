/*
 * Implements the recorder. AddRecord appends to an in-memory list under the records lock, and
 * OpenFile truncates the file and writes the 8-byte frequency header. Flush swaps the list out and
 * writes it record by record to the open descriptor; a flush before any successful OpenFile
 * discards the records. Instance builds the process-wide recorder on first use with the default
 * path, and its destructor flushes and closes it.
 */
#include "service/TptRecorder.h"

#include "platform/ByteOrder.h"
#include "platform/Clock.h"
#include "platform/Environment.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <span>
#include <unistd.h>

namespace Jov::TPT {
namespace {

// One write for one part, as a reader of a half-written file expects whole parts; 0 or the errno.
int WritePart(int fd, std::span<const std::uint8_t> part)
{
    for (;;) {
        const ssize_t n = ::write(fd, part.data(), part.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        // A short write is reported as ENOSPC: if 5 of 8 bytes are written, the part fails.
        return static_cast<std::size_t>(n) == part.size() ? 0 : ENOSPC;
    }
}

int WriteRecord(int fd, const CRecord& record)
{
    std::array<std::uint8_t, kRecordHeaderSize> header{};
    Platform::LeWriter out(header);
    // The first 4 bytes of each record are always zero.
    out.U32(kRecordOffsetZero, 0);
    out.U64(kRecordOffsetCounter, static_cast<std::uint64_t>(record.Counter));
    out.U32(kRecordOffsetKind, record.Kind);
    out.U32(kRecordOffsetValue, record.Value);
    out.U32(kRecordOffsetDataLength, static_cast<std::uint32_t>(record.Data.size()));
    const std::span<const std::uint8_t> bytes(header);
    // The 24-byte header goes out as five writes of 4+8+4+4+4 bytes, followed by the data; empty
    // data is skipped by the loop.
    const std::array<std::span<const std::uint8_t>, 6> parts = {
        bytes.subspan(kRecordOffsetZero, 4),      bytes.subspan(kRecordOffsetCounter, 8),
        bytes.subspan(kRecordOffsetKind, 4),      bytes.subspan(kRecordOffsetValue, 4),
        bytes.subspan(kRecordOffsetDataLength, 4), std::span<const std::uint8_t>(record.Data)};
    for (const auto& part : parts) {
        if (part.empty())
            continue;
        if (const int error = WritePart(fd, part))
            return error;
    }
    return 0;
}

} // namespace

CRecorder& CRecorder::Instance()
{
    static CRecorder recorder(DefaultFilePath());
    return recorder;
}

std::filesystem::path CRecorder::DefaultFilePath()
{
    return Platform::StateRoot() / "TargetData" / "JovDaxSE.TPT.dat";
}

CRecorder::CRecorder(std::filesystem::path file, std::size_t maxRecords)
    : m_file(std::move(file)), m_maxRecords(maxRecords)
{
}

CRecorder::~CRecorder()
{
    // The result of Flush is ignored here; the descriptor is closed under the file lock
    // afterwards.
    Flush();
    std::lock_guard lock(m_fileLock);
    if (m_fd >= 0)
        ::close(m_fd);
}

void CRecorder::OnMarker(std::uint32_t kind, std::uint32_t marker)
{
    if (marker == kMarkerFlush)
        Flush();
    else if (marker == kMarkerOpenFile)
        OpenFile();
    else
        AddRecord(kind, marker);
}

void CRecorder::AddRecord(std::uint32_t kind, std::uint32_t value)
{
    std::lock_guard lock(m_recordsLock);
    // With maxRecords 2, a third AddRecord before a flush only raises m_dropped and takes no time
    // stamp.
    if (m_records.size() >= m_maxRecords) {
        ++m_dropped;
        return;
    }
    const auto counter = static_cast<std::int64_t>(Platform::Clock().MonotonicNs());
    m_records.push_back(CRecord{counter, kind, value, {}});
}

void CRecorder::OpenFile()
{
    std::lock_guard lock(m_fileLock);
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    // O_TRUNC means each open marker discards the records already in the file.
    const int fd = ::open(m_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    std::array<std::uint8_t, kFileHeaderSize> header{};
    Platform::LeWriter(header).U64(0, static_cast<std::uint64_t>(kCounterFrequency));
    WritePart(fd, header); // a failed header shows as a short file; the handle stays for the records
    m_fd = fd;
}

int CRecorder::Flush()
{
    // The file lock is taken first, keeping the lock order, so two flushes cannot interleave their
    // records in the file.
    std::lock_guard fileLock(m_fileLock);
    std::vector<CRecord> records;
    {
        std::lock_guard lock(m_recordsLock);
        // After the swap the list is empty, so AddRecord can go on while the records are written;
        // if a write fails, the records after it are lost.
        records.swap(m_records);
    }
    if (m_fd < 0)
        return 0;
    for (const auto& record : records) {
        if (const int error = WriteRecord(m_fd, record))
            return error;
    }
    return 0;
}

std::size_t CRecorder::PendingRecords() const
{
    std::lock_guard lock(m_recordsLock);
    return m_records.size();
}

std::uint64_t CRecorder::DroppedRecords() const
{
    std::lock_guard lock(m_recordsLock);
    return m_dropped;
}

} // namespace Jov::TPT
