/*
 * Formats CAN frames as ".asc" or can-utils log text and writes them from a recorder thread. Run
 * opens the derived class's channels and polls them; each frame's device time becomes measurement
 * time, and the frame goes into a time-sorted ring through QueueRecord. Once the ring holds
 * kQueueLimit records, Flush formats the oldest two thirds into m_out and writes them in one
 * fwrite. Open must come first, because QueueRecord refuses records while no file is open. The
 * file, the queue and m_out share one recursive lock, so Flush can run both inside QueueRecord and
 * inside CloseFile.
 */
#include "activity/bus/CanLogger.h"

#include "platform/Clock.h"
#include "platform/Text.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <thread>
#include <vector>

using namespace Jov::Platform;

namespace {

const char* const kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string Printf(const char* format, auto... args)
{
    char buf[256];
    const int n = std::snprintf(buf, sizeof buf, format, args...);
    // snprintf returns the length it wanted to write, so the result is clamped to the buffer less
    // its terminator; longer text is cut at 255 characters and an error gives an empty string.
    return std::string(buf, n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1));
}

// The comment's lines: the escaped sequences "\r\n" and "\n" (backslash letters, as a user types them
// into a single-line field) break lines as real line ends do; empty lines are skipped.
std::vector<std::string> CommentLines(const std::u16string& comment)
{
    std::string text = Utf16ToUtf8(comment);
    std::string unified;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The four-character "\r\n" escape is tested before "\n" so that it gives one break, not a
        // stray backslash-r; a real CR is dropped, so "a\r\nb" (escaped or real) yields the lines
        // "a" and "b".
        if (text.compare(i, 4, "\\r\\n") == 0) {
            unified.push_back('\n');
            i += 3;
        } else if (text.compare(i, 2, "\\n") == 0) {
            unified.push_back('\n');
            i += 1;
        } else if (text[i] != '\r') {
            unified.push_back(text[i]);
        }
    }
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Runs until start passes the end, so the text after the last break still counts; empty
    // segments, as in "a\n\nb", are skipped.
    while (start <= unified.size()) {
        const auto end = std::min(unified.find('\n', start), unified.size());
        if (end > start)
            lines.push_back(unified.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr char kLineEnd[] = "\r\n";

// Seconds below this are written from integer microseconds; above it (over eleven days) the double's
// precision no longer decides the sixth decimal safely, and printf does it.
constexpr double kFastTimeLimit = 1e6;
// How close to a half microsecond the scaled time may come before printf decides the rounding: far
// above the error of one multiplication at these magnitudes (below 2^-12).
constexpr double kRoundingMargin = 1e-2;

std::size_t PutDecimal(char* out, std::uint64_t value)
{
    char digits[20];
    std::size_t n = 0;
    // The do-while writes "0" for zero; twenty digits cover the largest 64-bit value, and no
    // terminator is written.
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = digits[n - 1 - i];
    return n;
}

// "%11.6f" of a time in seconds, exactly as printf writes it.
std::size_t PutSeconds(char* out, double seconds)
{
    // Example: 1.5 s scales to 1500000.0 with fraction 0, giving "1.500000" padded to "
    // 1.500000". Negative times, huge times and fractions within 0.01 of a half microsecond fall
    // through to snprintf.
    if (seconds >= 0.0 && seconds < kFastTimeLimit) {
        const double scaled = seconds * 1e6;
        const double whole = std::floor(scaled);
        const double fraction = scaled - whole;
        if (std::fabs(fraction - 0.5) > kRoundingMargin) {
            const std::uint64_t us = static_cast<std::uint64_t>(whole) + (fraction > 0.5 ? 1 : 0);
            char text[32];
            std::size_t n = PutDecimal(text, us / 1000000u);
            text[n++] = '.';
            std::uint64_t micro = us % 1000000u;
            // Fills the six decimals from the right with leading zeros, so 1000005 us becomes
            // "1.000005".
            for (int i = 5; i >= 0; --i, micro /= 10)
                text[n + static_cast<std::size_t>(i)] = static_cast<char>('0' + micro % 10);
            n += 6;
            const std::size_t pad = n < 11 ? 11 - n : 0;
            std::memset(out, ' ', pad);
            std::memcpy(out + pad, text, n);
            return pad + n;
        }
    }
    char text[64];
    const int n = std::snprintf(text, sizeof text, "%11.6f", seconds);
    // Capped at 40 characters so that a frame line stays within kMaxAscLine.
    const std::size_t length = n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), 40);
    std::memcpy(out, text, length);
    return length;
}

// "%8X" and the 29-bit mark.
std::size_t PutIdentifier(char* out, std::uint32_t id, bool extended)
{
    char digits[8];
    std::size_t n = 0;
    // Collects hex digits lowest first and then writes them reversed, right-aligned in eight
    // columns: 0x123 as 11-bit gives "     123 ".
    do {
        digits[n++] = kHexDigits[id & 0xF];
        id >>= 4;
    } while (id != 0);
    std::memset(out, ' ', 8 - n);
    for (std::size_t i = 0; i < n; ++i)
        out[8 - n + i] = digits[n - 1 - i];
    out[8] = extended ? 'x' : ' ';
    return 9;
}

std::size_t Put(char* out, std::string_view text)
{
    std::memcpy(out, text.data(), text.size());
    return text.size();
}

} // namespace

std::string FormatAscIdentifier(std::uint32_t id, bool extended)
{
    // Nine bytes suffice because PutIdentifier always writes exactly nine.
    char text[9];
    return std::string(text, PutIdentifier(text, id, extended));
}

std::size_t AppendAscFrameLine(char* out, const JovCanLoggerData& record, bool relative)
{
    std::size_t n = PutSeconds(out, relative ? record.relativeTime : record.time);
    out[n++] = ' ';
    n += PutDecimal(out + n, record.channel);
    n += Put(out + n, "  ");
    n += PutIdentifier(out + n, record.canId, record.extended);
    n += Put(out + n, record.transmitted ? "       Tx   d " : "       Rx   d ");
    n += PutDecimal(out + n, record.length);
    // The printed length is record.length as given, but at most eight data bytes are written. The
    // longest line is 40+1+10+2+9+14+3+24+2 = 105 bytes.
    const std::size_t bytes = std::min<std::size_t>(record.length, record.data.size());
    for (std::size_t i = 0; i < bytes; ++i) {
        out[n++] = ' ';
        out[n++] = kHexDigits[record.data[i] >> 4];
        out[n++] = kHexDigits[record.data[i] & 0xF];
    }
    n += Put(out + n, kLineEnd);
    return n;
}

std::string FormatAscFrameLine(const JovCanLoggerData& record, bool relative)
{
    char line[CanLoggerFormat::kMaxAscLine];
    const std::size_t n = AppendAscFrameLine(line, record, relative);
    // n - 2 drops the CR LF.
    return std::string(line, n - 2);
}

void CanRecordQueue::Insert(const JovCanLoggerData& record)
{
    // Binary search for the first record with a greater time; usually that is the end.
    std::size_t low = 0, high = m_count;
    // Frames mostly arrive in order, so a record not older than the last is appended without a
    // search; otherwise this is an upper-bound search. Inserting 2 into times 1, 2, 2, 3 gives
    // position 3.
    if (m_count > 0 && At(m_count - 1).time > record.time) {
        while (low < high) {
            const std::size_t mid = (low + high) / 2;
            if (record.time < At(mid).time)
                high = mid;
            else
                low = mid + 1;
        }
    } else {
        low = m_count;
    }
    // Shifts the later records one slot toward the tail; At wraps around the ring, and slot
    // m_count is free because the queue is not full.
    for (std::size_t i = m_count; i > low; --i)
        At(i) = At(i - 1);
    At(low) = record;
    ++m_count;
}

void CanRecordQueue::DropOldest(std::size_t count)
{
    count = std::min(count, m_count);
    m_head = (m_head + count) % m_ring.size();
    m_count -= count;
}

CJovCanLogger::CJovCanLogger()
{
    // Enough for a full queue of longest lines, so writing a batch does not grow the buffer.
    m_out.reserve(CanLoggerFormat::kQueueLimit * CanLoggerFormat::kMaxAscLine);
}

CJovCanLogger::~CJovCanLogger()
{
    // The thread is stopped first, so nothing queues while CloseFile writes out the remaining
    // records.
    CThread::Stop();
    std::lock_guard lock(m_queueLock);
    CloseFile();
}

void CJovCanLogger::Run()
{
    // Reset on every run, so each start times its frames afresh.
    m_dTimeOffset = 0.0;
    m_bFirstFrameSeen = false;
    m_nStartTick = Clock().TickMs();
    OpenChannels();
    while (IsRunning()) {
        // ReadChannels returns true when nothing was read; the thread then sleeps 10 ms instead of
        // polling again at once.
        if (ReadChannels())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    CloseChannels();
}

double CJovCanLogger::MeasurementTime(double deviceSeconds)
{
    if (!m_bFirstFrameSeen) {
        m_bFirstFrameSeen = true;
        // The tick difference is taken in 32 bits. Example: started 250 ms ago, first stamp 5000.0
        // s gives offset -4999.75, so a frame stamped 5000.1 s lands at 0.35 s.
        m_dTimeOffset = static_cast<std::uint32_t>(Clock().TickMs() - m_nStartTick) / 1000.0 - deviceSeconds;
        std::lock_guard lock(m_queueLock);
        // Under the lock because Flush reads this value; the first written record's relative time
        // becomes 0.
        m_dLastWrittenTime = std::max(0.0, deviceSeconds + m_dTimeOffset);
    }
    return std::max(0.0, deviceSeconds + m_dTimeOffset);
}

std::int32_t CJovCanLogger::Open(const std::u16string& pathWithoutExtension, std::int32_t format, std::int32_t timeMode,
                                 bool addDate, bool append, const std::u16string& comment1, const std::u16string& comment2)
{
    std::lock_guard lock(m_queueLock);
    m_strComment1 = comment1;
    m_strComment2 = comment2;
    m_nFormat = format;
    m_nTimeMode = timeMode;
    std::string path = Utf16ToUtf8(pathWithoutExtension);
    if (addDate) {
        const LocalTime t = Clock().Now();
        // The stamp is appended straight to the path, with no separator.
        path += Printf("%04d-%02d-%02d_%02d_%02d_%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
    }
    path += format == CanLoggerFormat::kLog ? ".log" : ".asc";
    if (m_pFile)
        CloseFile();

    std::error_code ec;
    // Checked before fopen, which in "ab" mode creates the file.
    const bool existed = std::filesystem::exists(path, ec);
    m_pFile = std::fopen(path.c_str(), append ? "ab" : "wb");
    if (m_pFile == nullptr)
        return CanLoggerFormat::kCannotOpenFile;
    // The writer collects each batch itself and hands it over in one piece.
    std::setvbuf(m_pFile, nullptr, _IONBF, 0);
    m_out.clear();
    m_bFileOpen = true;
    m_dLastWrittenTime = 0.0;
    // Appending to an existing file adds only a trigger block for ".asc" and nothing for a log; a
    // new file gets its header.
    if (append && existed) {
        if (format == CanLoggerFormat::kAsc)
            BeginTriggerBlock();
    } else if (format == CanLoggerFormat::kAsc) {
        WriteAscHeader();
    } else {
        WriteLogHeader();
    }
    WriteOut();
    return 0;
}

std::int32_t CJovCanLogger::Close()
{
    std::lock_guard lock(m_queueLock);
    CloseFile();
    return 1;
}

void CJovCanLogger::CloseFile()
{
    if (!m_pFile)
        return;
    // Every queued record goes out before the end line, which only ".asc" files get.
    Flush(true);
    if (m_nFormat == CanLoggerFormat::kAsc)
        EndTriggerBlock();
    WriteOut();
    std::fclose(m_pFile);
    m_pFile = nullptr;
    m_bFileOpen = false;
}

bool CJovCanLogger::QueueRecord(const JovCanLoggerData& record)
{
    std::lock_guard lock(m_queueLock);
    if (!m_bFileOpen || record.valid == 0)
        return false;
    if (m_queue.Full())
        CJovCanLogger::Flush(false); // only when an override of Flush left the queue full
    m_queue.Insert(record);
    if (m_queue.Size() >= CanLoggerFormat::kQueueLimit)
        Flush(false);
    return true;
}

void CJovCanLogger::Flush(bool all)
{
    std::lock_guard lock(m_queueLock);
    const std::size_t n = m_queue.Size();
    // Example: 120 queued gives 80 written, leaving 40 for late frames from other channels.
    const std::size_t count = all ? n : 2 * n / 3;
    for (std::size_t i = 0; i < count; ++i) {
        JovCanLoggerData& record = m_queue.At(i);
        if (m_nFormat == CanLoggerFormat::kAsc) {
            // Relative time counts from the last record written in any flush, not from the
            // channel's own previous frame.
            record.relativeTime = record.time - m_dLastWrittenTime;
            m_dLastWrittenTime = record.time;
            WriteAscRecord(record);
        } else {
            WriteLogRecord(record);
        }
    }
    m_queue.DropOldest(count);
    WriteOut();
}

void CJovCanLogger::WriteText(const std::string& text)
{
    if (m_pFile)
        m_out += text;
}

void CJovCanLogger::WriteOut()
{
    if (m_pFile && !m_out.empty())
        std::fwrite(m_out.data(), 1, m_out.size(), m_pFile);
    // Cleared even without a file, so text does not pile up.
    m_out.clear();
}

void CJovCanLogger::WriteComment(const std::u16string& comment)
{
    for (const auto& line : CommentLines(comment))
        WriteText("//" + line + "\r\n");
}

std::string CJovCanLogger::DateText() const
{
    const LocalTime t = Clock().Now();
    // Month 1 to 12 maps to index 0 to 11, and weekday 0 is Sunday; the hour stays 24-hour,
    // followed by am or pm.
    return Printf("%s %s %02d %02d:%02d:%02d %s %d", kWeekdays[t.dayOfWeek % 7], kMonths[(t.month + 11) % 12], t.day, t.hour,
                  t.minute, t.second, t.hour < 12 ? "am" : "pm", t.year);
}

void CJovCanLogger::WriteAscHeader()
{
    // A fixed first line when no first comment is given.
    if (m_strComment1.empty())
        WriteText("//Tavernik  -- ZUQ_Orvel - logger - file\r\n");
    else
        WriteComment(m_strComment1);
    WriteComment(m_strComment2);
    WriteText("\r\n");
    WriteText("date " + DateText() + "\r\n");
    WriteText(m_nTimeMode == CanLoggerFormat::kRelativeTime ? "base hex  timestamps relative\r\n" : "base hex  timestamps absolute\r\n");
    WriteText("internal events logged\r\n");
    // The start line appears only in absolute time mode.
    if (m_nTimeMode == CanLoggerFormat::kAbsoluteTime)
        WriteText("   0.000000 Start of measurement\r\n");
}

void CJovCanLogger::BeginTriggerBlock()
{
    WriteText("Begin Triggerblock " + DateText() + "\r\n");
}

void CJovCanLogger::EndTriggerBlock()
{
    WriteText("End Triggerblock\r\n");
}

void CJovCanLogger::WriteAscRecord(const JovCanLoggerData& record)
{
    if (!m_pFile)
        return;
    char line[CanLoggerFormat::kMaxAscLine];
    m_out.append(line, AppendAscFrameLine(line, record, m_nTimeMode == CanLoggerFormat::kRelativeTime));
}

void CJovCanLogger::WriteLogHeader()
{
}

void CJovCanLogger::WriteLogRecord(const JovCanLoggerData& record)
{
    // can-utils log line: (seconds) can<label> ID#DATA, with eight hex digits for 29-bit identifiers.
    std::string line = Printf("(%.6f) can%u ", record.time, record.channel);
    line += record.extended ? Printf("%08X#", record.canId) : Printf("%03X#", record.canId);
    for (std::size_t i = 0; i < record.length && i < record.data.size(); ++i)
        line += Printf("%02X", record.data[i]);
    WriteText(line + "\n");
}
