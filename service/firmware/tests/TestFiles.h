// Files and folders the flash-order, image and firmware tests make, each with the mode it is meant to
// have whatever the umask of the process: an order, an image file or a program folder that others may
// write is refused, so a mode left to the umask would change what a test checks.
#pragma once

#include <filesystem>
#include <fstream>
#include <string_view>

namespace Jov::Dax::ServiceExecutable::Testing {

// `bytes` in a file of `mode`, made or emptied first.
inline void WriteWithMode(const std::filesystem::path& path, std::string_view bytes,
                          std::filesystem::perms mode = std::filesystem::perms(0600))
{
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::filesystem::permissions(path, mode);
}

// A folder of `mode` (below a folder of the test's own, which the shared test main makes).
inline void MakeFolder(const std::filesystem::path& path, std::filesystem::perms mode = std::filesystem::perms(0755))
{
    std::filesystem::create_directories(path);
    std::filesystem::permissions(path, mode);
}

} // namespace Jov::Dax::ServiceExecutable::Testing
