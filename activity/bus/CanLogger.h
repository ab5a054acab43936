// CAN trace files in the ".asc" text format (Vector ASCII logging, as CANalyzer-style tools and
// python-can read it): a header with comments and the start date, one line per frame in time order,
// and "End Triggerblock" at the end; every line ends in CR LF.
//
// Frames from several channels may arrive slightly out of time order, so records wait in a queue
// sorted by time; when 120 wait, the oldest two thirds are written. CJovCanLogger does the file
// writing; a derived class supplies the channels it reads the frames from.
#pragma once

#include "activity/bus/Thread.h"

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

struct JovCanLoggerData {
    std::int32_t valid = 1;
    double time = 0.0;          // seconds since the start of the measurement
    double relativeTime = 0.0;  // seconds since the previous record written
    std::string channel;         // channel label as text
    std::uint32_t canId = 0;
    bool extended = false;      // 29-bit identifier
    std::uint8_t length = 0;
    std::vector<std::uint8_t> data;
    std::string identifier;     // "%X" padded to 8, then 'x' (29-bit) or ' ' (11-bit)
    std::string direction;      // "Rx" or "Tx"
};

namespace CanLoggerFormat {
inline constexpr std::int32_t kAsc = 0;
inline constexpr std::int32_t kLog = 1; // can-utils log lines
inline constexpr std::int32_t kAbsoluteTime = 0;
inline constexpr std::int32_t kRelativeTime = 1;
inline constexpr std::int32_t kCannotOpenFile = 0xB0009;
inline constexpr std::size_t kQueueLimit = 120;
} // namespace CanLoggerFormat

// The identifier text of a frame line: upper-case hex padded left to eight characters, then 'x' for
// 29-bit or ' ' for 11-bit identifiers.
std::string FormatAscIdentifier(std::uint32_t id, bool extended);
// One ".asc" frame line without its line end.
std::string FormatAscFrameLine(const JovCanLoggerData& record, bool relative);

class CJovCanLogger : public CThread {
public:
    CJovCanLogger() = default;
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

    std::atomic<std::int32_t> m_nRecordCount{0};

private:
    void WriteText(const std::string& text);
    void WriteComment(const std::u16string& comment);
    std::string DateText() const;
    void CloseFile(); // with m_queueLock held

    std::FILE* m_pFile = nullptr;         // guarded by m_queueLock once the recorder runs
    std::u16string m_strComment1;
    std::u16string m_strComment2;
    bool m_bFileOpen = false;
    std::int32_t m_nFormat = CanLoggerFormat::kAsc;
    std::int32_t m_nTimeMode = CanLoggerFormat::kAbsoluteTime;
    std::vector<JovCanLoggerData> m_queue; // sorted by time; guarded by m_queueLock
    std::recursive_mutex m_queueLock;
    double m_dTimeOffset = 0.0;
    bool m_bFirstFrameSeen = false;
    std::uint32_t m_nStartTick = 0;
    double m_dLastWrittenTime = 0.0;
};
