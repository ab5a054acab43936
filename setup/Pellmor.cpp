// Pellmor: the installer's custom action that replaces the installed server package. It has msiexec
// remove the installed package by its product code, asks the installer search library for the key of
// the newest recorded package version, has msiexec install the package file named there, and deletes
// the two RunOnce values that scheduled these steps. Progress goes to stdout; the exit status is 0 once
// the install command has run and succeeded, else -1 (255).
//
// The machine must never be left without its server package: the newest package is found, its value
// read and its file, the temp folder for the logs and both command lines checked before the uninstall
// command runs; when any of these fails nothing runs. A failed install keeps the RunOnce values, so the
// installer tries again. Each failure is one line on stderr.
//
// Command lines are built to any length (TEMP and the package path have no limit here). The package path
// comes from the registry and is pasted between quotes, so a quote or a control character in it, or in
// the temp folder, could add msiexec options: such a command is not run.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "maker/installer_search/ZuqSearchInstall.h"
#include "platform/Registry.h"
#include "platform/Text.h"

namespace {

using namespace Jov::Platform::Registry;
using Jov::Platform::Utf16ToUtf8;
using Jov::Platform::Utf8ToUtf16;

// Product code of the installed server package.
constexpr std::u16string_view kProductCode = u"{6A1C3E52-94B7-4F0D-8E21-5C7D3B9A0F14}";
static_assert(kProductCode.size() == 38);

constexpr char16_t kSearchRoot[] = u"HKLM";
constexpr char16_t kSearchKey[] = u"SOFTWARE\\JavaSoft\\Prefs\\Tavernik\\zuq";
constexpr char16_t kPackageValue[] = u"ZUQ_MS_MSI";
constexpr std::u16string_view kRunOnceKey = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
constexpr std::u16string_view kUninstallRunOnce = u"UninstallZUQ_MS";
constexpr std::u16string_view kInstallRunOnce = u"InstallZUQ_MS";

// The found key path, then the package path, share this buffer; the package value is read with a limit
// of 500 bytes, so a path of 249 characters and its terminator is the longest that fits.
constexpr std::size_t kPathBufferChars = 500;
constexpr std::uint32_t kPackageValueBytes = 500;

constexpr int kFailed = -1;

void Print(const char* text)
{
    std::fputs(text, stdout);
}

// A text pasted between quotes must neither close them nor break the line.
bool FitsBetweenQuotes(std::u16string_view text)
{
    for (const char16_t c : text)
        if (c == u'"' || c < 0x20 || c == 0x7F)
            return false;
    return true;
}

// Quoted for the Windows command-line rules: backslashes right before the closing quote are doubled,
// so a text ending in a backslash does not escape the quote.
std::u16string Quoted(std::u16string_view text)
{
    std::u16string quoted = u"\"" + std::u16string(text);
    for (auto i = text.size(); i > 0 && text[i - 1] == u'\\'; --i)
        quoted += u'\\';
    return quoted + u'"';
}

// "msiexec.exe /<operation>"<target>" /passive /norestart /l*v "<temp>/<log>.log"", or nothing when the
// target or the temp folder cannot be quoted safely.
std::optional<std::u16string> MsiexecCommand(char16_t operation, std::u16string_view target,
                                             std::u16string_view temp, std::u16string_view logName)
{
    if (!FitsBetweenQuotes(target) || !FitsBetweenQuotes(temp))
        return std::nullopt;
    return u"msiexec.exe /" + std::u16string(1, operation) + Quoted(target) + u" /passive /norestart /l*v "
        + Quoted(std::u16string(temp) + u"/" + std::u16string(logName) + u".log");
}

// TEMP as given; when it is unset or empty, TMPDIR, then the system's temp folder.
std::u16string TempFolder()
{
    for (const char* name : {"TEMP", "TMPDIR"})
        if (const char* value = std::getenv(name); value && *value)
            return Utf8ToUtf16(value);
    return u"/tmp";
}

// Runs a command line through the search library; true when it succeeded, else the failure is told on
// stderr.
bool Run(const char* what, const std::u16string& command)
{
    std::fflush(stdout);
    const int status = ExecuteFile(command.c_str());
    if (status != 0)
        std::fprintf(stderr, "Pellmor: %s command failed with exit status %d: %s\n", what, status,
                     Utf16ToUtf8(command).c_str());
    return status == 0;
}

int NothingRun(std::u16string_view reason)
{
    std::fprintf(stderr, "Pellmor: nothing run: %s\n", Utf16ToUtf8(reason).c_str());
    return kFailed;
}

// The package path recorded under the newest version's key, or nothing with the reason.
std::optional<std::u16string> NewestPackage(std::uint32_t& rootWord, std::u16string& reason)
{
    char16_t buffer[kPathBufferChars] = {};
    rootWord = 4;
    std::uint32_t keyWord = 4;
    std::uint32_t found = 5;
    std::uint32_t bufferChars = kPathBufferChars;
    FindNewestRecursive(kSearchRoot, rootWord, kSearchKey, keyWord, kPackageValue, found, buffer, bufferChars);
    buffer[kPathBufferChars - 1] = u'\0';
    if (buffer[0] == u'\0' || found == 0) {
        reason = u"no package version recorded under HKLM\\" + std::u16string(kSearchKey);
        return std::nullopt;
    }
    const std::u16string keyPath = u"HKLM\\" + std::u16string(buffer);
    reason = u"the value ZUQ_MS_MSI of " + keyPath + u" is missing, not a text or longer than 249 characters";

    const HKEY root = StringToHKEY(kSearchRoot, rootWord);
    HKEY key{};
    if (RegOpenKeyEx(root, buffer, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
        return std::nullopt;
    std::uint32_t type = REG_NONE;
    LSTATUS rc = RegQueryValueEx(key, kPackageValue, &type, nullptr, nullptr);
    if (rc != ERROR_SUCCESS || type != REG_SZ) {
        RegCloseKey(key);
        return std::nullopt;
    }
    // The buffer still holds the key path and the stored text need not end in a terminator.
    std::fill(std::begin(buffer), std::end(buffer), u'\0');
    std::uint32_t bytes = kPackageValueBytes;
    rc = RegQueryValueEx(key, kPackageValue, nullptr, reinterpret_cast<std::uint8_t*>(buffer), &bytes);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS)
        return std::nullopt;
    buffer[bytes / sizeof(char16_t)] = u'\0';
    return std::u16string(buffer);
}

bool IsRegularFile(std::u16string_view path)
{
    struct stat st {};
    return ::stat(Utf16ToUtf8(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether msiexec can write its logs there: a file is made and removed again.
bool CanWriteIn(std::u16string_view folder)
{
    std::string probe = Utf16ToUtf8(folder) + "/.Pellmor.XXXXXX";
    const int fd = ::mkostemp(probe.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
}

int UpdateServerPackage()
{
    const std::u16string temp = TempFolder();

    std::uint32_t rootWord = 4;
    std::u16string reason;
    const auto package = NewestPackage(rootWord, reason);
    if (!package)
        return NothingRun(reason);
    const auto uninstall = MsiexecCommand(u'X', kProductCode, temp, kUninstallRunOnce);
    if (!uninstall)
        return NothingRun(u"the temp folder holds a quote or a control character: " + temp);
    const auto install = MsiexecCommand(u'I', *package, temp, kInstallRunOnce);
    if (!install)
        return NothingRun(u"the package path holds a quote or a control character: " + *package);
    if (!IsRegularFile(*package))
        return NothingRun(u"the package file does not exist: " + *package);
    if (!CanWriteIn(temp))
        return NothingRun(u"the temp folder cannot be written: " + temp);

    Print("Uninstall old ZUQ_MS_MSI installation.\n");
    // An uninstall that fails (the package was not installed, say) does not stop the install.
    Run("uninstall", *uninstall);
    Print("Search for the newest KEVRA version\n");
    Print("Install new found ZUQ_MS_MSI.\n");
    if (!Run("install", *install))
        return kFailed;

    HKEY runOnce{};
    if (RegOpenKeyEx(StringToHKEY(kSearchRoot, rootWord), kRunOnceKey, KEY_ALL_ACCESS, &runOnce) == ERROR_SUCCESS) {
        RegDeleteValue(runOnce, kUninstallRunOnce);
        RegDeleteValue(runOnce, kInstallRunOnce);
        RegCloseKey(runOnce);
    }
    return 0;
}

} // namespace

// The arguments are not used: the installer passes none.
int main()
{
    const int code = UpdateServerPackage();
    std::fflush(stdout);
    return code;
}
