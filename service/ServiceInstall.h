// Installing and removing the device service "JovJ2534Svr" with the service control manager, and
// the extension of the machine-wide PATH that installing makes.
#pragma once

#include <filesystem>
#include <string>

namespace Jov::Service {

inline constexpr const char* kServiceName = "JovJ2534Svr";
inline constexpr const char* kLoadOrderGroup = "PNP_TDI";
inline constexpr const char* kProgramName = "JovDaxSE";

// Appends folder to the "PATH" value of the key "Environment" below HKLM
// "SYSTEM\CurrentControlSet\Control\Session Manager" unless its text is in it already; a missing key or value, or a value of 20000 bytes
// or more, is left alone.
void ExtendMachinePath(const std::string& folder);

// The folder made absolute (relative to the working folder) without a trailing '/'.
std::filesystem::path AbsoluteFolder(const std::filesystem::path& folder);

// Creates the service for folder/JovDaxSE, starts it and waits (100 polls of 100 ms) until it runs.
bool InstallService(const std::filesystem::path& folder);
// Marks the service for deletion and stops it, waiting as install does.
bool UninstallService();

} // namespace Jov::Service
