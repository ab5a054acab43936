// What both ways of running a network check (directly and through the activity protocol library)
// share: the parameter block built from the options and the result path taken from its record.
#pragma once

#include "activity/dataset/NetworkCheckParameters.h"
#include "tools/jov-host/CheckReport.h"
#include "tools/jov-host/HostOptions.h"
#include "tools/jov-host/RecordFormat.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace JovHost {

// The result folder of --check, made absolute and created where missing; nothing (the reason on
// standard error) when it cannot be.
std::optional<std::filesystem::path> MakeResultFolder(const std::string& folder);
// The block of action 0; toolVersion stands in where the options name none.
NetworkCheckParameters MakeCheckParameters(const HostOptions& options, const std::string& resultFolder,
                                           const std::string& toolVersion);
// The path of the network check's result path record (type 7: UTF-16, zero-terminated within its
// field); nothing for any other record.
std::optional<std::string> ResultPathOfRecord(std::span<const std::uint8_t> record);

// What a network check prints, on either road: its records as readable event lines (or, verbose, as
// raw lines with their meaning), its result path taken from its record, and at the end the summary of
// the saved data set and the archive's path.
class CheckOutput {
public:
    // Readable lines unless verbose; a progress line only when standard output is a terminal.
    explicit CheckOutput(bool verbose);

    void Record(std::span<const std::uint8_t> record, RecordFrame frame);
    // A line of the host's own (an interrupt), kept apart from the progress line.
    void Note(const std::string& line);
    // A call on the way that failed (a refused action): shown among the check's lines unless a line of
    // its own already showed it, and named at the end if the archive's path is missing because of it.
    void Failure(const std::string& line, bool alreadyShown = false);
    // The summary and the archive's path; false (reason on standard error) when the path is missing or
    // the archive does not exist. "Named no result archive" only when the check itself said it wrote none.
    bool Finish();

private:
    std::optional<CheckReport> m_report;
    std::string m_resultPath;
    std::string m_firstFailure;
};

// A call that failed: during a check (`check` set) one of its lines, else an error line on standard error.
void ReportFailure(std::optional<CheckOutput>& check, const std::string& line);

} // namespace JovHost
