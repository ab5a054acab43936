/*
 * Builds the network check's parameter block from the options, prepares the result folder, and
 * turns the check's status records into output. CheckOutput works in one of two modes: verbose
 * prints each record raw with its code's meaning, otherwise statuses go to a CheckReport and other
 * records become lines. In both modes it keeps the last result path record seen and the first
 * failure. Finish comes after the last record: it clears any progress line, then prints the
 * summary read back from the archive, or says on standard error why it cannot.
 */
#include "tools/jov-host/CheckSupport.h"

#include "activity/dataset/NetworkCheckStatus.h"
#include "activity/frame/StatusRecord.h"
#include "platform/ByteOrder.h"
#include "platform/Text.h"
#include "tools/jov-host/CheckCodes.h"
#include "tools/jov-host/CheckSummary.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace JovHost {

NetworkCheckParameters MakeCheckParameters(const HostOptions& options, const std::string& resultFolder,
                                           const std::string& toolVersion)
{
    using Jov::Platform::Utf8ToUtf16;
    NetworkCheckParameters p;
    p.resultFolder = Utf8ToUtf16(resultFolder);
    p.toolName = Utf8ToUtf16(options.toolName);
    p.toolManufacturer = Utf8ToUtf16(options.toolManufacturer);
    // A --tool-version given on the command line wins; otherwise the caller's toolVersion is used.
    p.toolVersion = Utf8ToUtf16(options.toolVersion.empty() ? toolVersion : options.toolVersion);
    p.toolSerialNumber = Utf8ToUtf16(options.toolSerialNumber);
    p.bootupTimeBase = options.bootupSeconds;
    p.toolComment = Utf8ToUtf16(options.toolComment);
    p.userComment = Utf8ToUtf16(options.userComment);
    p.netNumber = options.traceNet;
    // An empty archive name asks the check for a generated one; the empty name is still passed
    // along in archiveFileName.
    p.useGeneratedArchiveName = options.archiveName.empty();
    p.archiveFileName = Utf8ToUtf16(options.archiveName);
    p.traceComment1 = Utf8ToUtf16(options.traceComment1);
    p.traceComment2 = Utf8ToUtf16(options.traceComment2);
    p.observationTime = options.observationSeconds;
    return p;
}

std::optional<std::filesystem::path> MakeResultFolder(const std::string& folder)
{
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
    // create_directories returns false both for a folder that already exists (ec clear, accepted)
    // and on failure (ec set); only the second is an error, as is a failed absolute().
    if (ec || (!std::filesystem::create_directories(absolute, ec) && ec)) {
        std::fprintf(stderr, "jov-host: cannot create %s: %s\n", folder.c_str(), ec.message().c_str());
        return std::nullopt;
    }
    return absolute;
}

std::optional<std::string> ResultPathOfRecord(std::span<const std::uint8_t> record)
{
    const auto type = StatusRecord::TypeOf(record);
    if (!type || *type != NetworkCheckRecord::kTypeResultPath)
        return std::nullopt;
    // The field after the type is read as two-byte UTF-16 units, and integer division drops an odd
    // trailing byte: a record of kTypeSize + 9 bytes gives 4 units.
    const auto units = (record.size() - StatusRecord::kTypeSize) / 2;
    return Jov::Platform::Utf16ToUtf8(Jov::Platform::LeReader(record).Utf16(StatusRecord::kTypeSize, units));
}

CheckOutput::CheckOutput(bool verbose)
{
    // The report writes to stdout; the second argument is whether stdout is a terminal, which
    // decides on a progress line.
    if (!verbose)
        m_report.emplace(stdout, ::isatty(STDOUT_FILENO) == 1);
}

void CheckOutput::Record(std::span<const std::uint8_t> record, RecordFrame frame)
{
    // Taken before the mode split, so the result path is kept in verbose mode too.
    const auto path = ResultPathOfRecord(record);
    if (path)
        m_resultPath = *path;
    const auto status = StatusRecord::ParseStatus(record);
    if (!m_report) {
        std::string line = FormatRecord(record, frame);
        // A meaning is appended only when the record parses as a status and its code has a known
        // meaning.
        if (const char* meaning = status ? NetworkCheckCodeMeaning(status->code) : nullptr)
            line += std::string(" (") + meaning + ")";
        std::printf("%s\n", line.c_str());
    } else if (status) {
        m_report->Take(*status);
    } else if (!path) {
        m_report->Line(FormatRecord(record, frame));
    }
}

void CheckOutput::Note(const std::string& line)
{
    if (m_report)
        m_report->Line(line);
    else
        std::printf("%s\n", line.c_str());
}

void CheckOutput::Failure(const std::string& line, bool alreadyShown)
{
    if (!alreadyShown)
        Note(line);
    // Only the first failure is kept for Finish; later ones are shown but not named at the end.
    if (m_firstFailure.empty())
        m_firstFailure = line;
}

void ReportFailure(std::optional<CheckOutput>& check, const std::string& line)
{
    if (check)
        check->Failure(line);
    else
        std::fprintf(stderr, "jov-host: %s\n", line.c_str());
}

bool CheckOutput::Finish()
{
    // The progress line is cleared first, so the lines below do not mix with it.
    if (m_report)
        m_report->ClearProgress();
    std::error_code ec;
    if (m_resultPath.empty()) {
        if (m_firstFailure.empty())
            std::fprintf(stderr, "jov-host: the check named no result archive\n");
        else
            std::fprintf(stderr, "jov-host: the result archive's path is unknown: %s\n", m_firstFailure.c_str());
        return false;
    }
    // With the error_code overload, a path that cannot be checked counts as missing instead of
    // throwing.
    if (!std::filesystem::is_regular_file(m_resultPath, ec)) {
        std::fprintf(stderr, "jov-host: the result archive %s does not exist\n", m_resultPath.c_str());
        return false;
    }
    std::fputs(CheckSummaryText(m_resultPath).c_str(), stdout);
    std::printf("Result archive: %s\n", m_resultPath.c_str());
    return true;
}

} // namespace JovHost
