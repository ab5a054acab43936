/*
 * Helpers for the archive tests that locate a root folder, read and write files, run outside
 * commands through a shell and check ZIP files with unzip and zipinfo. RunCommand underlies Tool,
 * UnzipTestPasses and ZipInfoNames: each builds a command line with Quote around every path, runs
 * it with standard error merged into the output, and Tool and ZipInfoNames split that output with
 * Lines. Their failures are reported through gtest without stopping the test, so callers still get
 * whatever output came back.
 */
#include "ArchiveTestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/wait.h>

namespace ArchiveTest {

std::filesystem::path Root()
{
    // Without JOV_ROOT the system temp folder is the root, so Sandbox then lies directly inside
    // it.
    const char* root = std::getenv("JOV_ROOT");
    return root != nullptr ? std::filesystem::path(root) : std::filesystem::temp_directory_path();
}

// Made when first asked for in a test: each test has a state folder of its own.
std::filesystem::path Sandbox()
{
    std::filesystem::path sandbox = Root() / "sandbox";
    std::filesystem::create_directories(sandbox);
    return sandbox;
}

void WriteFile(const std::filesystem::path& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good()) << path;
}

std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

CommandResult RunCommand(const std::string& command)
{
    CommandResult result;
    // Standard error is merged into the captured output so failure messages show both streams; if
    // popen fails the result keeps exitCode -1 and empty output.
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return result;
    std::array<char, 4096> buffer{};
    std::size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        result.output.append(buffer.data(), n);
    const int status = ::pclose(pipe);
    // A child ended by a signal has no exit status and is reported as -1.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string Quote(const std::filesystem::path& path)
{
    // POSIX single quoting: each embedded quote closes the string, adds an escaped quote and
    // reopens it, so a'b becomes 'a'\''b'.
    std::string quoted = "'";
    for (const char c : path.string()) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    // A final newline yields no empty last line, and empty text yields no lines.
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

std::vector<std::string> Tool(const std::string& arguments)
{
    const auto result = RunCommand("/usr/bin/python3 " + Quote(ARCHIVE_TOOL) + " " + arguments);
    EXPECT_EQ(result.exitCode, 0) << arguments << "\n" << result.output;
    return Lines(result.output);
}

bool UnzipTestPasses(const std::filesystem::path& zip)
{
    const auto result = RunCommand("unzip -tq " + Quote(zip));
    if (result.exitCode != 0)
        ADD_FAILURE() << "unzip -t " << zip << ":\n" << result.output;
    return result.exitCode == 0;
}

std::vector<std::string> ZipInfoNames(const std::filesystem::path& zip)
{
    const auto result = RunCommand("zipinfo -1 " + Quote(zip));
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return Lines(result.output);
}

std::set<std::filesystem::path> TreeOf(const std::filesystem::path& folder)
{
    std::set<std::filesystem::path> tree;
    std::error_code ec;
    // The error_code overloads stop the walk at the first error and return what was gathered, so a
    // missing folder gives an empty set instead of an exception.
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        tree.insert(it->path());
    return tree;
}

} // namespace ArchiveTest
