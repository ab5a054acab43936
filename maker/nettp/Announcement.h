// Announcement files, through which simulated LAN devices make themselves known to discovery: each
// device writes $JOV_ROOT/landev/<address> (one "key=value" line each for address, port, type, serial,
// name and pid), replacing it in one rename, and removes it when it ends. A reader takes only files
// whose every field reads cleanly and whose process still runs; a killed device leaves a stale file
// that is ignored.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Jov::NetworkTP {

inline constexpr const char* kAnnouncementFolder = "landev";
inline constexpr std::size_t kMaxAnnouncementBytes = 4096;
inline constexpr std::size_t kMaxDeviceNameBytes = 255;

struct Announcement {
    std::uint32_t address = 0; // IPv4, network order (127.0.0.2 is 0x0200007F)
    std::uint16_t port = 0;    // host order
    std::uint32_t type = 0;
    std::uint32_t serial = 0;
    std::string name; // UTF-8
    pid_t pid = 0;
};

std::filesystem::path AnnouncementFolder();
std::filesystem::path AnnouncementPath(std::uint32_t address);

bool WriteAnnouncement(const Announcement& announcement);
// Removes the file of `address` when it is this process's.
void RemoveAnnouncement(std::uint32_t address);

// The file's content, or nothing when a field is missing, malformed or out of range.
std::optional<Announcement> ParseAnnouncement(const std::string& text);
// Every well-formed announcement of a running process, in address order.
std::vector<Announcement> ReadAnnouncements();

std::string AddressText(std::uint32_t networkOrder);
std::optional<std::uint32_t> ParseAddress(const std::string& text);

} // namespace Jov::NetworkTP
