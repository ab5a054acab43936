// The exports of libZUQ_Search+Install.so. No exception leaves them.
#include "maker/installer_search/ZuqSearchInstall.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "maker/installer_search/CommandLine.h"
#include "maker/installer_search/Journal.h"
#include "platform/Event.h"
#include "platform/Process.h"
#include "platform/Text.h"

namespace {

using namespace Jov::Platform::Registry;

// Windows keeps key trees at most 512 levels deep; a deeper store is damaged, and the walk must not
// exhaust the stack on it.
constexpr int kMaxDepth = 512;

// An empty part is no number, so names such as "1..2", ".1" or "1." are not versions.
bool IsDigits(std::u16string_view part)
{
    if (part.empty())
        return false;
    for (const char16_t c : part)
        if (c < u'0' || c > u'9')
            return false;
    return true;
}

// The dot-separated parts of a version name; empty when the name is not such a version.
std::vector<std::u16string_view> VersionParts(std::u16string_view name)
{
    std::vector<std::u16string_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t dot = name.find(u'.', start);
        // When there is no further dot, npos as the count takes the rest of the name.
        const auto part = name.substr(start, dot == std::u16string_view::npos ? dot : dot - start);
        // One part that is not all ASCII digits, as in "1.2a", makes the whole name a non-version.
        if (!IsDigits(part))
            return {};
        parts.push_back(part);
        if (dot == std::u16string_view::npos)
            return parts;
        start = dot + 1;
    }
}

// Numbers of any length, without converting them (so no overflow): without leading zeros the longer one
// is the larger, and equally long ones compare as texts.
int CompareNumber(std::u16string_view a, std::u16string_view b)
{
    // Leading zeros are dropped, so "007" equals "7", and an all-zero number becomes empty, equal
    // to "0".
    const auto strip = [](std::u16string_view n) {
        const auto first = n.find_first_not_of(u'0');
        return first == std::u16string_view::npos ? std::u16string_view{} : n.substr(first);
    };
    a = strip(a);
    b = strip(b);
    // Example: "10" against "9" has lengths 2 and 1, so "10" is larger without any conversion.
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

// True when name is a higher version than best; names that are no versions rank below all versions
// and equal to each other.
bool IsNewer(std::u16string_view name, std::u16string_view best)
{
    const auto a = VersionParts(name);
    const auto b = VersionParts(best);
    // When either name is not a version, name wins only if it is a version and best is not.
    if (a.empty() || b.empty())
        return !a.empty();
    // Missing parts count as 0, so "1.2" equals "1.2.0" and is not newer; "1.10" beats "1.9" at
    // the second part.
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const int c = CompareNumber(i < a.size() ? a[i] : u"0", i < b.size() ? b[i] : u"0");
        if (c != 0)
            return c > 0;
    }
    return false;
}

// The best match so far, shared by the whole recursive walk. found separates "none yet" from a
// match with an empty name.
struct Newest {
    bool found = false;
    std::u16string name;
    std::u16string path;
};

LSTATUS Walk(HKEY key, const std::u16string& path, std::u16string_view valueName, int depth, Newest& newest)
{
    if (depth > kMaxDepth)
        return ERROR_BADDB;
    // Subkeys are enumerated by index until ERROR_NO_MORE_ITEMS. Any other failure, at any depth,
    // ends the whole walk with that status.
    for (std::uint32_t index = 0;; ++index) {
        std::u16string name;
        LSTATUS rc = RegEnumKey(key, index, name);
        if (rc == ERROR_NO_MORE_ITEMS)
            return ERROR_SUCCESS;
        if (rc != ERROR_SUCCESS)
            return rc;
        HKEY sub{};
        if ((rc = RegOpenKeyEx(key, name, KEY_READ, &sub)) != ERROR_SUCCESS)
            return rc;
        const std::u16string subPath = path + u'\\' + name;
        // A key qualifies when it holds the value. The first one found is always taken, and later
        // ones replace it only when their own key name, not their path, is strictly newer, so ties
        // keep the earlier key.
        if (RegQueryValueEx(sub, valueName, nullptr, nullptr, nullptr) == ERROR_SUCCESS
            && (!newest.found || IsNewer(name, newest.name)))
            newest = {true, name, subPath};
        // The walk descends into every subkey, matched or not. sub is closed before the status is
        // checked, so an error deeper down does not leave it open.
        rc = Walk(sub, subPath, valueName, depth + 1, newest);
        RegCloseKey(sub);
        if (rc != ERROR_SUCCESS)
            return rc;
    }
}

// Matching ignores ASCII case. Any other name gives the null HKEY, which callers treat as failure.
HKEY RootByName(std::u16string_view name)
{
    const auto lower = Jov::Platform::AsciiLower(name);
    if (lower == u"hklm" || lower == u"hkey_local_machine")
        return HKEY_LOCAL_MACHINE;
    if (lower == u"hkcu" || lower == u"hkey_current_user")
        return HKEY_CURRENT_USER;
    return HKEY{};
}

std::int32_t FindNewest(const char16_t* rootName, const char16_t* keyPath, const char16_t* valueName,
                        std::uint32_t& found, char16_t* output, std::uint32_t& outputSize)
{
    // found and the output are cleared first, so every failing return leaves them empty.
    found = 0;
    if (output && outputSize > 0)
        output[0] = u'\0';
    if (!rootName || !keyPath || !valueName || !output)
        return ERROR_INVALID_PARAMETER;
    const HKEY root = RootByName(rootName);
    if (root == HKEY{})
        return ERROR_INVALID_PARAMETER;

    HKEY key{};
    LSTATUS rc = RegOpenKeyEx(root, keyPath, KEY_READ, &key);
    if (rc != ERROR_SUCCESS)
        return rc;
    Newest newest;
    // keyPath starts the reported path, so a match comes back as keyPath\a\b, written with
    // backslashes.
    rc = Walk(key, keyPath, valueName, 1, newest);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS)
        return rc;
    if (!newest.found)
        return ERROR_FILE_NOT_FOUND;
    // The size counts the terminator. Example: a 20-unit path needs 21; with a smaller outputSize
    // the call sets it to 21 and returns ERROR_MORE_DATA, so the caller can retry with that size.
    const auto needed = static_cast<std::uint32_t>(newest.path.size() + 1);
    if (needed > outputSize) {
        outputSize = needed;
        return ERROR_MORE_DATA;
    }
    newest.path.copy(output, newest.path.size());
    output[newest.path.size()] = u'\0';
    outputSize = needed;
    found = 1;
    return ERROR_SUCCESS;
}

std::filesystem::path ProgramFolder()
{
    std::error_code ec;
    // /proc/self/exe names the running executable, the host program rather than this library. If
    // the link cannot be read, the path is empty and so is its parent.
    return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
}

int Execute(const char16_t* commandLine)
{
    if (!commandLine)
        return -1;
    const std::u16string_view line(commandLine);
    // The request is journaled before any parsing, so even a command line that fails below is
    // recorded.
    Jov::Maker::AppendJournalLine("ExecuteFile", Jov::Maker::JsonString(Jov::Platform::Utf16ToUtf8(line)));

    const auto args = Jov::Maker::SplitCommandLine(line);
    if (args.empty() || args[0].empty())
        return -1;
    std::filesystem::path program = Jov::Platform::Utf16ToUtf8(args[0]);
    // A relative program name is resolved against the executable's folder, not the current
    // directory.
    if (!program.is_absolute()) {
        const auto folder = ProgramFolder();
        if (folder.empty())
            return -1;
        program = folder / program;
    }
    Jov::Platform::SpawnOptions options;
    for (std::size_t i = 1; i < args.size(); ++i)
        options.arguments.push_back(Jov::Platform::Utf16ToUtf8(args[i]));
    const pid_t pid = Jov::Platform::SpawnProcess(program, options);
    if (pid < 0)
        return -1;
    // Waits without limit for the child. A child ended by a signal gives -1, like a failed start.
    const auto exit = Jov::Platform::WaitProcess(pid, Jov::Platform::kInfinite);
    if (!exit || exit->signaled)
        return -1;
    return exit->code;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) std::int32_t FindNewestRecursive(
    const char16_t* rootName, std::uint32_t& /*rootWord*/, const char16_t* keyPath, std::uint32_t& /*keyWord*/,
    const char16_t* valueName, std::uint32_t& found, char16_t* output, std::uint32_t& outputSize)
{
    // Exceptions from the walk become ERROR_BADDB, and found is cleared again because a throw may
    // come after it was set.
    try {
        return FindNewest(rootName, keyPath, valueName, found, output, outputSize);
    } catch (...) {
        found = 0;
        return ERROR_BADDB;
    }
}

__attribute__((visibility("default"))) HKEY StringToHKEY(const char16_t* rootName, std::uint32_t& /*word*/)
{
    try {
        // A null name gives the null HKEY, the same answer as an unknown name.
        return rootName ? RootByName(rootName) : HKEY{};
    } catch (...) {
        return HKEY{};
    }
}

__attribute__((visibility("default"))) int ExecuteFile(const char16_t* commandLine)
{
    try {
        return Execute(commandLine);
    } catch (...) {
        return -1;
    }
}

} // extern "C"
