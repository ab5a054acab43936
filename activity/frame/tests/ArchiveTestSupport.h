// Shared pieces of the archive tests: a sandbox that holds the private temp folder, files, outside tools
// (unzip, zipinfo, and Python's zipfile and zlib through archive_tool.py) and a recording Archive element.
#pragma once

#include "activity/frame/ResultArchive.h"

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace ArchiveTest {

// The test's own folder ($JOV_ROOT/sandbox). The private temp folder lies beside it, in the temp folder
// the test main gives each test ($JOV_ROOT/tmp/...), so a test can see every file the code under test
// writes.
std::filesystem::path Sandbox();
std::filesystem::path Root();

void WriteFile(const std::filesystem::path& path, const std::string& content);
std::string ReadFile(const std::filesystem::path& path);

struct CommandResult {
    int exitCode = -1;
    std::string output;
};
// Runs a shell command line and collects its standard output.
CommandResult RunCommand(const std::string& command);
std::string Quote(const std::filesystem::path& path);
std::vector<std::string> Lines(const std::string& text);
// Runs archive_tool.py with /usr/bin/python3 and answers its output lines; a failing run fails the test.
std::vector<std::string> Tool(const std::string& arguments);

bool UnzipTestPasses(const std::filesystem::path& zip);
std::vector<std::string> ZipInfoNames(const std::filesystem::path& zip);

// Every file, link and folder below the folder, as paths.
std::set<std::filesystem::path> TreeOf(const std::filesystem::path& folder);

struct IndexEntry {
    std::string kind;   // "aefCheckSumFile" or "Documents"
    std::u16string fileName;
    std::u16string timeStamp;
    std::u16string status;
};

class RecordingArchiveIndex final : public IArchiveIndex {
public:
    void AppendCheckSumFile(std::u16string_view fileName, std::u16string_view timeStamp,
                            std::u16string_view status) override
    {
        entries.push_back({"aefCheckSumFile", std::u16string(fileName), std::u16string(timeStamp), std::u16string(status)});
    }
    void AppendDocument(std::u16string_view fileName, std::u16string_view timeStamp, std::u16string_view status) override
    {
        entries.push_back({"Documents", std::u16string(fileName), std::u16string(timeStamp), std::u16string(status)});
    }
    std::vector<IndexEntry> entries;
};

} // namespace ArchiveTest
