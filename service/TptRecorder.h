// The timing recorder: time-stamped records of the CAN traffic through the service, for measuring
// latencies. Records are kept in memory and reach the file only when a client asks with a marker word
// in a written CAN message, so the traffic paths never wait for the disk:
//   0x80000000  (re)create the file and write its header
//   0xFFFFFFFF  write every kept record to the file (or drop them when no file is open)
//   any other   keep one record of the caller's kind with that value
//
// File (little-endian): i64 counter frequency (counts per second), then the records one after another,
// each 24 bytes plus its data. The folder of the file is never created: a machine without it gets no
// file, and the records are dropped at each flush.
//
// At most kMaxRecords are kept between flushes; beyond that new records are dropped and counted, so a
// service that receives traffic for days without a flush marker does not grow without end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <vector>

namespace Jov::TPT {

// Record kinds.
inline constexpr std::uint32_t kKindIoThreadWrite = 1; // channel I/O thread, leading CAN message of a write
inline constexpr std::uint32_t kKindReceivedFrame = 3; // received CAN frame, with its running number
inline constexpr std::uint32_t kKindLanWrite = 4;      // LAN channel WriteMsgs, each CAN message

inline constexpr std::uint32_t kMarkerOpenFile = 0x80000000u;
inline constexpr std::uint32_t kMarkerFlush = 0xFFFFFFFFu;

inline constexpr std::size_t kMaxRecords = 1000000;
// The counter is the monotonic clock in nanoseconds.
inline constexpr std::int64_t kCounterFrequency = 1000000000;

// File layout.
inline constexpr std::size_t kFileHeaderSize = 8;
inline constexpr std::size_t kRecordOffsetZero = 0;
inline constexpr std::size_t kRecordOffsetCounter = 4;
inline constexpr std::size_t kRecordOffsetKind = 12;
inline constexpr std::size_t kRecordOffsetValue = 16;
inline constexpr std::size_t kRecordOffsetDataLength = 20;
inline constexpr std::size_t kRecordHeaderSize = 24;
static_assert(kRecordOffsetDataLength + 4 == kRecordHeaderSize);

struct CRecord {
    std::int64_t Counter = 0;
    std::uint32_t Kind = 0;
    std::uint32_t Value = 0;
    std::vector<std::uint8_t> Data; // none for the records the service makes
};

class CRecorder {
public:
    // The process-wide recorder on $JOV_ROOT/TargetData/JovDaxSE.TPT.dat; flushed at exit.
    static CRecorder& Instance();
    static std::filesystem::path DefaultFilePath();

    explicit CRecorder(std::filesystem::path file, std::size_t maxRecords = kMaxRecords);
    ~CRecorder(); // flushes and closes
    CRecorder(const CRecorder&) = delete;
    CRecorder& operator=(const CRecorder&) = delete;

    // What a marker word of a caller of `kind` asks for (see above).
    void OnMarker(std::uint32_t kind, std::uint32_t marker);

    void AddRecord(std::uint32_t kind, std::uint32_t value);
    void OpenFile();
    // Writes and drops every kept record: 0, or the errno of the first failed write (the records after
    // it are dropped unwritten).
    int Flush();

    // Records kept now, and records dropped so far because the limit was reached.
    std::size_t PendingRecords() const;
    std::uint64_t DroppedRecords() const;

private:
    const std::filesystem::path m_file;
    const std::size_t m_maxRecords;

    // Flushing holds m_fileLock while writing, but m_recordsLock only to take the list, so the
    // traffic threads adding records never wait for the disk. Order: m_fileLock before m_recordsLock.
    std::mutex m_fileLock;
    int m_fd = -1; // guarded by m_fileLock

    mutable std::mutex m_recordsLock;
    std::vector<CRecord> m_records; // guarded by m_recordsLock, oldest first
    std::uint64_t m_dropped = 0;    // guarded by m_recordsLock
};

} // namespace Jov::TPT
