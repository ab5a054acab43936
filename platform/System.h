// Information about this machine for the data set and the result names, and the private temp folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace Jov::Platform {

// The host name up to its first dot, at most 15 characters (a NetBIOS-length computer name); empty
// when it cannot be read.
std::string ComputerName();
// The DNS domain of this machine: what follows the first dot of its fully qualified name ("lab.example"
// for "bench1.lab.example"); empty when the machine has none. $JOV_DNS_DOMAIN, when set (even empty),
// stands for it, so tests do not depend on the machine's resolver.
std::string DnsDomainName();

struct OperatingSystemInfo {
    std::string name;     // "Debian GNU/Linux 12 (bookworm)", from os-release; "Linux" without it
    std::string version;  // kernel release, e.g. "6.1.0-18-amd64"
};
OperatingSystemInfo OperatingSystem();

// Processor architecture as the kernel names it ("x86_64"); empty when unknown.
std::string ProcessorArchitecture();
// Clock speed of the first processor in MHz, from /proc/cpuinfo; -1 when it cannot be read.
int ProcessorSpeedMHz();

// The user's temp folder: $TMPDIR when set and not empty, else /tmp; with a trailing '/'.
std::filesystem::path UserTempFolder();
// A folder private to this process run, created on first use (mode 0700) in the user's temp folder, with
// a trailing '/'; made anew there when the user's temp folder changes (as a test program gives each of
// its tests its own). Removed with its content when the process exits normally.
std::filesystem::path PrivateTempFolder();
// Creates a new empty file "<prefix><hex>.tmp" in the private temp folder (O_EXCL) and returns its
// path; empty on failure.
std::filesystem::path CreateTempFile(const std::string& prefix);

// Writes all bytes to the descriptor, going on after short writes and interrupted calls; false when a
// write fails.
bool WriteAll(int fd, const void* data, std::size_t size);

// A file's permission bits (with set-uid, set-gid and sticky) as four octal digits, "0644", for the
// lines that say why a file or folder is refused.
std::string OctalMode(std::uint32_t mode);

} // namespace Jov::Platform
