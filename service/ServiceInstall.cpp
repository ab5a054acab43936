#include "service/ServiceInstall.h"

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "platform/Registry.h"
#include "platform/ServiceControl.h"
#include "platform/Text.h"

namespace Jov::Service {
namespace {

namespace Reg = Platform::Registry;
namespace Scm = Platform::ServiceControl;

constexpr const char16_t* kEnvironmentKey = u"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
constexpr const char16_t* kPathValue = u"PATH";
constexpr std::uint32_t kPathBufferBytes = 20000;
constexpr int kStatePolls = 100;
constexpr int kStatePollMs = 100;

bool IsTrailingBlank(char16_t c)
{
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f';
}

// Polls until the service is in `state`: false when all polls were used or the service vanished
// (a stopped service marked for deletion is gone: that counts as stopped). A service that stopped
// while it was waited for to run will not run: no use waiting on.
bool WaitForState(std::uint32_t state)
{
    for (int poll = 0; poll < kStatePolls; ++poll) {
        Scm::SERVICE_STATUS_PROCESS status;
        const auto rc = Scm::QueryServiceStatusEx(kServiceName, status);
        if (rc == Scm::ERROR_SERVICE_DOES_NOT_EXIST)
            return state == Scm::SERVICE_STOPPED;
        if (rc != Scm::ERROR_SUCCESS)
            return false;
        if (state == Scm::SERVICE_RUNNING && status.status.currentState == Scm::SERVICE_STOPPED)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(kStatePollMs));
        if (status.status.currentState == state)
            return true;
    }
    return false;
}

} // namespace

void ExtendMachinePath(const std::string& folder)
{
    Reg::HKEY key{};
    if (Reg::RegOpenKeyEx(Reg::HKEY_LOCAL_MACHINE, kEnvironmentKey, Reg::KEY_READ | Reg::KEY_WRITE, &key) !=
        Reg::ERROR_SUCCESS)
        return;
    std::vector<std::uint8_t> buffer(kPathBufferBytes, 0);
    std::uint32_t type = 0;
    std::uint32_t size = kPathBufferBytes;
    const auto rc = Reg::RegQueryValueEx(key, kPathValue, &type, buffer.data(), &size);
    // A value that fills the whole buffer has no room for its terminator: left alone like a larger one.
    if (rc != Reg::ERROR_SUCCESS || size >= kPathBufferBytes) {
        Reg::RegCloseKey(key);
        return;
    }
    // Only the bytes stored count, up to the first zero character: never past what was read.
    std::u16string path;
    for (std::uint32_t i = 0; i + 1 < size; i += 2) {
        const char16_t c = static_cast<char16_t>(buffer[i] | buffer[i + 1] << 8);
        if (c == 0)
            break;
        path.push_back(c);
    }
    const std::u16string entry = Platform::Utf8ToUtf16(folder);
    if (path.find(entry) == std::u16string::npos) {
        while (!path.empty() && IsTrailingBlank(path.back()))
            path.pop_back();
        while (!path.empty() && path.back() == u';')
            path.pop_back();
        path += u";" + entry + u";";
        Reg::RegSetString(key, kPathValue, path, Reg::REG_SZ);
    }
    Reg::RegCloseKey(key);
}

std::filesystem::path AbsoluteFolder(const std::filesystem::path& folder)
{
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(folder, ec).lexically_normal();
    std::string text = absolute.string();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

bool InstallService(const std::filesystem::path& folder)
{
    // The manager starts programs by absolute path only.
    const std::filesystem::path directory = AbsoluteFolder(folder);
    // Code that may not run as the service is refused before anything changes, the machine's PATH too;
    // a state folder that is refused is said before that, as it always is.
    Scm::ManagerFolder();
    if (std::string why; Scm::CheckServiceCode(directory / kProgramName, &why) != Scm::ERROR_SUCCESS) {
        std::fprintf(stderr, "%s: the service is not installed: %s\n", kProgramName, why.c_str());
        return false;
    }
    ExtendMachinePath(directory.string());
    Scm::ServiceConfig config;
    config.serviceType = Scm::SERVICE_WIN32_OWN_PROCESS;
    config.startType = Scm::SERVICE_AUTO_START;
    config.errorControl = Scm::SERVICE_ERROR_NORMAL;
    config.program = directory / kProgramName;
    config.loadOrderGroup = kLoadOrderGroup;
    config.displayName = kServiceName;
    if (std::string why; Scm::CreateService(kServiceName, config, &why) != Scm::ERROR_SUCCESS) {
        if (!why.empty())
            std::fprintf(stderr, "%s: the service is not installed: %s\n", kProgramName, why.c_str());
        return false;
    }
    if (std::string why; Scm::StartService(kServiceName, &why) != Scm::ERROR_SUCCESS) {
        if (!why.empty())
            std::fprintf(stderr, "%s: the service did not start: %s\n", kProgramName, why.c_str());
        return false;
    }
    Scm::SERVICE_STATUS_PROCESS status;
    if (Scm::QueryServiceStatusEx(kServiceName, status) != Scm::ERROR_SUCCESS)
        return false;
    if (status.status.currentState == Scm::SERVICE_RUNNING || WaitForState(Scm::SERVICE_RUNNING))
        return true;
    // Whoever installs is told why it did not run.
    if (const std::string line = Scm::LastLogLine(kServiceName); !line.empty())
        std::fprintf(stderr, "%s: the service did not start; its log ends: %s\n", kProgramName, line.c_str());
    return false;
}

bool UninstallService()
{
    if (Scm::DeleteService(kServiceName) != Scm::ERROR_SUCCESS)
        return false;
    Scm::SERVICE_STATUS_PROCESS status;
    const auto rc = Scm::QueryServiceStatusEx(kServiceName, status);
    if (rc == Scm::ERROR_SERVICE_DOES_NOT_EXIST)
        return true; // it was stopped, so the deletion took effect at once
    if (rc != Scm::ERROR_SUCCESS)
        return false;
    if (status.status.currentState == Scm::SERVICE_STOPPED)
        return true;
    Scm::SERVICE_STATUS after;
    if (Scm::ControlService(kServiceName, Scm::SERVICE_CONTROL_STOP, 0, after) != Scm::ERROR_SUCCESS)
        return false;
    return WaitForState(Scm::SERVICE_STOPPED);
}

} // namespace Jov::Service
