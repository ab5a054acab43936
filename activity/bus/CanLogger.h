// CAN trace files in the ".asc" text format (Vector ASCII logging, as CANalyzer-style tools and
// python-can read it): a header with comments and the start date, one line per frame in time order,
// and "End Triggerblock" at the end; every line ends in CR LF.
//
// Frames from several channels may arrive slightly out of time order, so records wait in a queue
// sorted by time; when 120 wait, the oldest two thirds are written. CJovCanLogger does the file
// writing; a derived class supplies the channels it reads the frames from.
//
// The writer has to stay far ahead of any bus: records are kept by value in a fixed ring, frame lines
// are formatted with tables instead of the printf family, and each batch leaves in one write.
#pragma once

#include "activity/bus/Thread.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

// One queued frame. The texts of a frame line (channel, identifier, direction) are made from these
// numbers when the line is written.
struct JovCanLoggerData {
    std::int32_t valid = 1;
    double time = 0.0;          // seconds since the start of the measurement
    double relativeTime = 0.0;  // seconds since the previous record written
    std::uint32_t channel = 0;  // channel label, written as a decimal number
    std::uint32_t canId = 0;
    bool extended = false;      // 29-bit identifier
    bool transmitted = false;   // "Tx" (the device's own frame), else "Rx"
    std::uint8_t length = 0;
    std::array<std::uint8_t, 8> data{};
};

namespace CanLoggerFormat {
inline constexpr std::int32_t kAsc = 0;
inline constexpr std::int32_t kLog = 1; // can-utils log lines
inline constexpr std::int32_t kAbsoluteTime = 0;
inline constexpr std::int32_t kRelativeTime = 1;
inline constexpr std::int32_t kCannotOpenFile = 0xB0009;
inline constexpr std::size_t kQueueLimit = 120;
// Longest ".asc" frame line, line end included (times of up to 40 characters, labels of up to 10).
inline constexpr std::size_t kMaxAscLine = 128;
} // namespace CanLoggerFormat

// The identifier text of a frame line: upper-case hex padded left to eight characters, then 'x' for
// 29-bit or ' ' for 11-bit identifiers.
std::string FormatAscIdentifier(std::uint32_t id, bool extended);
// One ".asc" frame line without its line end.
std::string FormatAscFrameLine(const JovCanLoggerData& record, bool relative);
// Writes the frame line with its CR LF into `out` (at least kMaxAscLine bytes); returns its length.
std::size_t AppendAscFrameLine(char* out, const JovCanLoggerData& record, bool relative);

// The records waiting to be written, oldest first, sorted by time: a fixed ring, so queuing and
// writing never move the heap.
class CanRecordQueue {
public:
    std::size_t Size() const { return m_count; }
    bool Full() const { return m_count == m_ring.size(); }
    // Inserts after every record with a time not greater (equal times keep their arrival order).
    // The queue must not be full.
    void Insert(const JovCanLoggerData& record);
    JovCanLoggerData& At(std::size_t i) { return m_ring[(m_head + i) % m_ring.size()]; }
    void DropOldest(std::size_t count);

private:
    std::array<JovCanLoggerData, CanLoggerFormat::kQueueLimit> m_ring{};
    std::size_t m_head = 0;
    std::size_t m_count = 0;
};

class CJovCanLogger : public CThread {
public:
    CJovCanLogger();
    ~CJovCanLogger() override;

    void Run() override;

    // Opens pathWithoutExtension + ".asc" (or ".log") and writes the header; 0, or 0xB0009 when the file
    // cannot be opened. Wide texts are UTF-16.
    virtual std::int32_t Open(const std::u16string& pathWithoutExtension, std::int32_t format, std::int32_t timeMode,
                              bool addDate, bool append, const std::u16string& comment1, const std::u16string& comment2);
    // Writes every queued record and the end line, closes the file; 1.
    virtual std::int32_t Close();
    // Queues a copy of the record in time order; false without an open file or for an invalid record.
    virtual bool QueueRecord(const JovCanLoggerData& record);
    // Writes and removes the oldest records: all, or two thirds.
    virtual void Flush(bool all);

    std::int32_t RecordCount() const { return m_nRecordCount.load(); }

protected:
    virtual void OpenChannels() = 0;
    // True when nothing was read.
    virtual bool ReadChannels() = 0;
    virtual void CloseChannels() = 0;

    virtual void WriteLogHeader();
    virtual void WriteAscHeader();
    virtual void BeginTriggerBlock();
    virtual void EndTriggerBlock();
    virtual void WriteLogRecord(const JovCanLoggerData& record);
    virtual void WriteAscRecord(const JovCanLoggerData& record);

    // Converts a frame's device time stamp (seconds) to the measurement's time: the first frame is placed
    // at the time the recorder has been running, every later one relative to it; never negative.
    double MeasurementTime(double deviceSeconds);
    // The measurement's first frame has been timed (recorder thread).
    bool FirstFrameSeen() const { return m_bFirstFrameSeen; }

    std::atomic<std::int32_t> m_nRecordCount{0};

private:
    // Text goes to the output buffer; WriteOut hands the buffer to the file in one write.
    void WriteText(const std::string& text);
    void WriteOut();
    void WriteComment(const std::u16string& comment);
    std::string DateText() const;
    void CloseFile(); // with m_queueLock held

    std::FILE* m_pFile = nullptr;         // guarded by m_queueLock once the recorder runs
    std::u16string m_strComment1;
    std::u16string m_strComment2;
    bool m_bFileOpen = false;
    std::int32_t m_nFormat = CanLoggerFormat::kAsc;
    std::int32_t m_nTimeMode = CanLoggerFormat::kAbsoluteTime;
    CanRecordQueue m_queue;  // guarded by m_queueLock
    std::string m_out;       // text not yet written; guarded by m_queueLock
    std::recursive_mutex m_queueLock;
    double m_dTimeOffset = 0.0;
    bool m_bFirstFrameSeen = false;
    std::uint32_t m_nStartTick = 0;
    double m_dLastWrittenTime = 0.0;
};
