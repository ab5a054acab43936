#include "activity/bus/CanLogger.h"

#include "platform/Clock.h"
#include "platform/Text.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

using namespace Jov::Platform;

namespace {

const char* const kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string Printf(const char* format, auto... args)
{
    char buf[256];
    const int n = std::snprintf(buf, sizeof buf, format, args...);
    return std::string(buf, n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1));
}

// The comment's lines: the escaped sequences "\r\n" and "\n" (backslash letters, as a user types them
// into a single-line field) break lines as real line ends do; empty lines are skipped.
std::vector<std::string> CommentLines(const std::u16string& comment)
{
    std::string text = Utf16ToUtf8(comment);
    std::string unified;
    for (std::size_t i = 0; i < text.size(); ++i) {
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
    while (start <= unified.size()) {
        const auto end = std::min(unified.find('\n', start), unified.size());
        if (end > start)
            lines.push_back(unified.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

} // namespace

std::string FormatAscIdentifier(std::uint32_t id, bool extended)
{
    return Printf("%8X", id) + (extended ? "x" : " ");
}

std::string FormatAscFrameLine(const JovCanLoggerData& record, bool relative)
{
    std::string line = Printf("%11.6f ", relative ? record.relativeTime : record.time);
    line += record.channel + "  " + record.identifier + "       " + record.direction + "   " + Printf("d %d", record.length);
    for (std::size_t i = 0; i < record.length && i < record.data.size(); ++i)
        line += Printf(" %02X", record.data[i]);
    return line;
}

CJovCanLogger::~CJovCanLogger()
{
    CThread::Stop();
    std::lock_guard lock(m_queueLock);
    CloseFile();
}

void CJovCanLogger::Run()
{
    m_dTimeOffset = 0.0;
    m_bFirstFrameSeen = false;
    m_nStartTick = Clock().TickMs();
    OpenChannels();
    while (IsRunning()) {
        if (ReadChannels())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    CloseChannels();
}

double CJovCanLogger::MeasurementTime(double deviceSeconds)
{
    if (!m_bFirstFrameSeen) {
        m_bFirstFrameSeen = true;
        m_dTimeOffset = static_cast<std::uint32_t>(Clock().TickMs() - m_nStartTick) / 1000.0 - deviceSeconds;
        std::lock_guard lock(m_queueLock);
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
        path += Printf("%04d-%02d-%02d_%02d_%02d_%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
    }
    path += format == CanLoggerFormat::kLog ? ".log" : ".asc";
    if (m_pFile)
        CloseFile();

    std::error_code ec;
    const bool existed = std::filesystem::exists(path, ec);
    m_pFile = std::fopen(path.c_str(), append ? "ab" : "wb");
    if (m_pFile == nullptr)
        return CanLoggerFormat::kCannotOpenFile;
    m_bFileOpen = true;
    m_dLastWrittenTime = 0.0;
    if (append && existed) {
        if (format == CanLoggerFormat::kAsc)
            BeginTriggerBlock();
    } else if (format == CanLoggerFormat::kAsc) {
        WriteAscHeader();
    } else {
        WriteLogHeader();
    }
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
    Flush(true);
    if (m_nFormat == CanLoggerFormat::kAsc)
        EndTriggerBlock();
    std::fclose(m_pFile);
    m_pFile = nullptr;
    m_bFileOpen = false;
}

bool CJovCanLogger::QueueRecord(const JovCanLoggerData& record)
{
    std::lock_guard lock(m_queueLock);
    if (!m_bFileOpen || record.valid == 0)
        return false;
    if (m_queue.empty() || !(m_queue.back().time > record.time)) {
        m_queue.push_back(record);
    } else {
        // Equal times keep their arrival order: insert before the first record with a greater time.
        const auto at = std::upper_bound(m_queue.begin(), m_queue.end(), record.time,
                                         [](double t, const JovCanLoggerData& r) { return t < r.time; });
        m_queue.insert(at, record);
    }
    if (m_queue.size() >= CanLoggerFormat::kQueueLimit)
        Flush(false);
    return true;
}

void CJovCanLogger::Flush(bool all)
{
    std::lock_guard lock(m_queueLock);
    const std::size_t n = m_queue.size();
    const std::size_t count = all ? n : 2 * n / 3;
    for (std::size_t i = 0; i < count; ++i) {
        JovCanLoggerData& record = m_queue[i];
        if (m_nFormat == CanLoggerFormat::kAsc) {
            record.relativeTime = record.time - m_dLastWrittenTime;
            m_dLastWrittenTime = record.time;
            WriteAscRecord(record);
        } else {
            WriteLogRecord(record);
        }
    }
    m_queue.erase(m_queue.begin(), m_queue.begin() + static_cast<std::ptrdiff_t>(count));
    if (m_pFile)
        std::fflush(m_pFile);
}

void CJovCanLogger::WriteText(const std::string& text)
{
    if (m_pFile)
        std::fwrite(text.data(), 1, text.size(), m_pFile);
}

void CJovCanLogger::WriteComment(const std::u16string& comment)
{
    for (const auto& line : CommentLines(comment))
        WriteText("//" + line + "\r\n");
}

std::string CJovCanLogger::DateText() const
{
    const LocalTime t = Clock().Now();
    return Printf("%s %s %02d %02d:%02d:%02d %s %d", kWeekdays[t.dayOfWeek % 7], kMonths[(t.month + 11) % 12], t.day, t.hour,
                  t.minute, t.second, t.hour < 12 ? "am" : "pm", t.year);
}

void CJovCanLogger::WriteAscHeader()
{
    if (m_strComment1.empty())
        WriteText("//Tavernik  -- ZUQ_Orvel - logger - file\r\n");
    else
        WriteComment(m_strComment1);
    WriteComment(m_strComment2);
    WriteText("\r\n");
    WriteText("date " + DateText() + "\r\n");
    WriteText(m_nTimeMode == CanLoggerFormat::kRelativeTime ? "base hex  timestamps relative\r\n" : "base hex  timestamps absolute\r\n");
    WriteText("internal events logged\r\n");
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
    WriteText(FormatAscFrameLine(record, m_nTimeMode == CanLoggerFormat::kRelativeTime) + "\r\n");
}

void CJovCanLogger::WriteLogHeader()
{
}

void CJovCanLogger::WriteLogRecord(const JovCanLoggerData& record)
{
    // can-utils log line: (seconds) can<label> ID#DATA, with eight hex digits for 29-bit identifiers.
    std::string line = Printf("(%.6f) can%s ", record.time, record.channel.c_str());
    line += record.extended ? Printf("%08X#", record.canId) : Printf("%03X#", record.canId);
    for (std::size_t i = 0; i < record.length && i < record.data.size(); ++i)
        line += Printf("%02X", record.data[i]);
    WriteText(line + "\n");
}
