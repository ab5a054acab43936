/*
 * Reads facts about this machine and system (host name, DNS domain, OS name and kernel release,
 * architecture, CPU clock) and keeps temp folders for the process. PrivateTempFolder makes a
 * folder with mkdtemp under the user's temp folder, holding g_tempLock. It records each one it
 * makes in g_tempFolders and registers RemoveTempFolders with atexit on the first, so all of them
 * are removed with their contents at normal exit. CreateTempFile makes its files inside that
 * folder.
 */
#include "platform/System.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <netdb.h>
#include <sstream>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

namespace Jov::Platform {
namespace {

std::mutex g_tempLock;
std::filesystem::path g_tempParent; // the user's temp folder that g_tempFolder was made in
std::filesystem::path g_tempFolder;
std::vector<std::filesystem::path> g_tempFolders; // every one made, for the removal at exit
// Shared by every CreateTempFile call; being atomic, concurrent callers never draw the same
// number.
std::atomic<unsigned> g_tempCounter{0};

void RemoveTempFolders()
{
    std::lock_guard lock(g_tempLock);
    std::error_code ec;
    for (const auto& folder : g_tempFolders)
        std::filesystem::remove_all(folder, ec);
}

std::string Unquote(std::string v)
{
    // Strips only a matching pair of the same quote, so "'a\"" stays as it is and a lone quote
    // character is left alone.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
    return v;
}

} // namespace

std::string ComputerName()
{
    char buf[256] = {};
    // Passing one byte less than the buffer keeps its last zero, so buf stays terminated even if
    // gethostname truncates without one.
    if (gethostname(buf, sizeof buf - 1) != 0)
        return {};
    std::string name(buf);
    // Keeps the first label, cut to 15 characters: "build01.example.org" becomes "build01"; a name
    // without a dot is kept whole.
    name = name.substr(0, name.find('.'));
    if (name.size() > 15)
        name.resize(15);
    return name;
}

std::string DnsDomainName()
{
    if (const char* v = std::getenv("JOV_DNS_DOMAIN"))
        return v;
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0)
        return {};
    const std::string host(buf);
    // A resolver without an answer can take seconds; ask it once per host name.
    static std::mutex lock;
    static std::string lastHost, lastDomain;
    std::lock_guard guard(lock);
    // The empty check keeps the first call from returning the unset lastDomain when gethostname
    // gave an empty name.
    if (host == lastHost && !lastHost.empty())
        return lastDomain;
    std::string fqdn = host;
    if (fqdn.find('.') == std::string::npos) {
        // A bare host name: the resolver knows the qualified form (hosts file or DNS).
        addrinfo hints{};
        hints.ai_flags = AI_CANONNAME;
        addrinfo* found = nullptr;
        if (getaddrinfo(buf, nullptr, &hints, &found) == 0) {
            if (found && found->ai_canonname)
                fqdn = found->ai_canonname;
            freeaddrinfo(found);
        }
    }
    // The domain is everything after the first dot: "h.corp.example" gives "corp.example". When
    // the resolver fails, the bare name gives an empty domain, and that result is cached too.
    const auto dot = fqdn.find('.');
    lastHost = host;
    lastDomain = dot == std::string::npos ? std::string() : fqdn.substr(dot + 1);
    return lastDomain;
}

OperatingSystemInfo OperatingSystem()
{
    OperatingSystemInfo info{"Linux", ""};
    std::ifstream in("/etc/os-release");
    std::string line;
    while (std::getline(in, line)) {
        // rfind at position 0 is a prefix test; 12 is the length of "PRETTY_NAME=".
        if (line.rfind("PRETTY_NAME=", 0) == 0) {
            info.name = Unquote(line.substr(12));
            break;
        }
    }
    utsname u{};
    if (uname(&u) == 0)
        info.version = u.release;
    return info;
}

std::string ProcessorArchitecture()
{
    utsname u{};
    return uname(&u) == 0 ? std::string(u.machine) : std::string();
}

int ProcessorSpeedMHz()
{
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("cpu MHz", 0) == 0) {
            const auto colon = line.find(':');
            if (colon == std::string::npos)
                return -1;
            // Only the first "cpu MHz" line is read, and the value is truncated: " 2394.998" gives
            // 2394.
            return static_cast<int>(std::strtod(line.c_str() + colon + 1, nullptr));
        }
    }
    return -1;
}

std::filesystem::path UserTempFolder()
{
    const char* base = std::getenv("TMPDIR");
    std::string folder = base && *base ? base : "/tmp";
    // The trailing slash lets PrivateTempFolder append its mkdtemp template directly.
    if (folder.back() != '/')
        folder.push_back('/');
    return folder;
}

std::filesystem::path PrivateTempFolder()
{
    std::lock_guard lock(g_tempLock);
    const std::filesystem::path parent = UserTempFolder();
    // A change of TMPDIR makes a fresh folder under the new parent; the earlier ones stay listed
    // for removal at exit.
    if (g_tempFolder.empty() || parent != g_tempParent) {
        std::string tmpl = parent.string() + "jov-run.XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr)
            return {};
        if (g_tempFolders.empty())
            std::atexit(RemoveTempFolders);
        g_tempParent = parent;
        g_tempFolder = tmpl + "/";
        g_tempFolders.push_back(g_tempFolder);
    }
    return g_tempFolder;
}

std::filesystem::path CreateTempFile(const std::string& prefix)
{
    const auto folder = PrivateTempFolder();
    if (folder.empty())
        return {};
    for (int attempt = 0; attempt < 1000; ++attempt) {
        char name[32];
        // Names are the counter in hex: prefix "log" with count 26 gives "log1A.tmp". O_EXCL skips
        // names already taken, and any error other than EEXIST gives an empty path.
        std::snprintf(name, sizeof name, "%X.tmp", ++g_tempCounter);
        const auto path = folder / (prefix + name);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            return path;
        }
        if (errno != EEXIST)
            return {};
    }
    return {};
}

bool WriteAll(int fd, const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        // A write that returns 0 also ends the loop with false instead of retrying.
        if (n <= 0)
            return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string OctalMode(std::uint32_t mode)
{
    char text[8];
    // Keeps the permission and special bits only: 0100644 gives "0644".
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

} // namespace Jov::Platform
