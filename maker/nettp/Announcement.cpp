/*
 * Reads and writes the announcement files in the state root's announcement folder, one file per
 * device named by its dotted address. A writer fills a temporary file unique to its process and
 * renames it over the target, so a reader sees either the old content or the new;
 * ReadAnnouncements skips those .tmp names. ParseAnnouncement decides whether any content is
 * acceptable. RemoveAnnouncement uses it to delete only a file whose pid is this process, and
 * ReadAnnouncements also requires the file name to match the parsed address and the pid to be
 * alive, then sorts by host-order address.
 */
#include "maker/nettp/Announcement.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/Environment.h"
#include "platform/Process.h"

namespace Jov::NetworkTP {

namespace {

// Accepts only a complete decimal string that fits T: "80" gives 80, while "", " 80", "80x" and,
// for uint16_t, "70000" give nothing, through from_chars' error code or the end-of-text check.
template <typename T>
std::optional<T> ParseNumber(const std::string& text)
{
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace

std::string AddressText(std::uint32_t networkOrder)
{
    in_addr a{};
    a.s_addr = networkOrder;
    // INET_ADDRSTRLEN holds the longest dotted quad and its terminator, so the zeroed buffer
    // always ends up a C string.
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

std::optional<std::uint32_t> ParseAddress(const std::string& text)
{
    in_addr a{};
    // inet_pton returns 1 only for a valid dotted quad, and the result stays in network order like
    // Announcement::address.
    if (::inet_pton(AF_INET, text.c_str(), &a) != 1)
        return std::nullopt;
    return a.s_addr;
}

std::filesystem::path AnnouncementFolder()
{
    return Platform::StateRoot() / kAnnouncementFolder;
}

std::filesystem::path AnnouncementPath(std::uint32_t address)
{
    return AnnouncementFolder() / AddressText(address);
}

bool WriteAnnouncement(const Announcement& a)
{
    std::error_code ec;
    // A failure here is not checked; a missing folder shows up as a failed write below.
    std::filesystem::create_directories(AnnouncementFolder(), ec);
    auto target = AnnouncementPath(a.address);
    auto temporary = target;
    // Gives names such as 127.0.0.2.4242.tmp, so two processes writing one address never share a
    // temporary, and the ".tmp" extension makes readers skip it.
    temporary += "." + std::to_string(::getpid()) + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << "address=" << AddressText(a.address) << "\nport=" << a.port << "\ntype=" << a.type << "\nserial=" << a.serial
            << "\nname=" << a.name << "\npid=" << a.pid << "\n";
        // Fails when the stream could not be opened or written, before the rename can touch the
        // target.
        if (!out.flush())
            return false;
    }
    // The rename replaces the target in one step, so a reader never sees a half-written file.
    std::filesystem::rename(temporary, target, ec);
    if (ec)
        std::filesystem::remove(temporary, ec);
    return !ec;
}

void RemoveAnnouncement(std::uint32_t address)
{
    auto path = AnnouncementPath(address);
    // A missing file reads as empty text, which ParseAnnouncement rejects, so nothing is removed.
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto parsed = ParseAnnouncement(text);
    // A file rewritten by another process for the same address is left in place.
    if (parsed && parsed->pid == ::getpid()) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
}

std::optional<Announcement> ParseAnnouncement(const std::string& text)
{
    // The size cap is checked before any parsing.
    if (text.size() > kMaxAnnouncementBytes)
        return std::nullopt;
    std::map<std::string, std::string> fields;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        auto eq = line.find('=');
        if (eq == std::string::npos)
            return std::nullopt;
        // The split is at the first '=', so a value may contain '='. A line without '=' (a blank
        // line included) rejects the whole text, and emplace keeps the first value of a repeated
        // key.
        fields.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    auto field = [&](const char* key) -> const std::string* {
        auto it = fields.find(key);
        return it == fields.end() ? nullptr : &it->second;
    };
    const std::string* address = field("address");
    const std::string* port = field("port");
    const std::string* type = field("type");
    const std::string* serial = field("serial");
    const std::string* name = field("name");
    const std::string* pid = field("pid");
    // The name is checked only for its byte length; an empty name passes.
    if (!address || !port || !type || !serial || !name || !pid || name->size() > kMaxDeviceNameBytes)
        return std::nullopt;
    Announcement a;
    auto parsedAddress = ParseAddress(*address);
    auto parsedPort = ParseNumber<std::uint16_t>(*port);
    auto parsedType = ParseNumber<std::uint32_t>(*type);
    auto parsedSerial = ParseNumber<std::uint32_t>(*serial);
    auto parsedPid = ParseNumber<pid_t>(*pid);
    // Port 0 and a pid of zero or less are rejected, so every accepted announcement names a usable
    // port and process.
    if (!parsedAddress || !parsedPort || *parsedPort == 0 || !parsedType || !parsedSerial || !parsedPid || *parsedPid <= 0)
        return std::nullopt;
    a.address = *parsedAddress;
    a.port = *parsedPort;
    a.type = *parsedType;
    a.serial = *parsedSerial;
    a.name = *name;
    a.pid = *parsedPid;
    return a;
}

std::vector<Announcement> ReadAnnouncements()
{
    std::vector<Announcement> found;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(AnnouncementFolder(), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file(ec) || it->path().extension() == ".tmp")
            continue;
        // The size is checked before reading, so an oversized file is never loaded. An error from
        // either call skips the entry.
        if (it->file_size(ec) > kMaxAnnouncementBytes || ec)
            continue;
        std::ifstream in(it->path());
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto a = ParseAnnouncement(text);
        // The file name is the address: a file copied under another name is not believed.
        if (!a || AddressText(a->address) != it->path().filename().string() || !Platform::IsProcessAlive(a->pid))
            continue;
        found.push_back(std::move(*a));
    }
    std::sort(found.begin(), found.end(), [](const Announcement& x, const Announcement& y) { return ntohl(x.address) < ntohl(y.address); });
    return found;
}

} // namespace Jov::NetworkTP
