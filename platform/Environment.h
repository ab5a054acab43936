// The settings every process of the system honours: JOV_ROOT, the folder that stands for the machine's
// state (registry, service configurations, sockets), and JOV_NS, the prefix of every named kernel object
// and shared-memory name, so that independent runs (and parallel tests) never meet by accident.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace Jov::Platform {

// $JOV_ROOT, else $XDG_STATE_HOME/jov, else ~/.local/state/jov. Created on first use.
std::filesystem::path StateRoot();
// $JOV_ROOT/run, mode 0700: the folder of local sockets.
std::filesystem::path RuntimeFolder();
// $JOV_NS, default "jov"; only [A-Za-z0-9_-] are kept.
std::string NamespacePrefix();
// The POSIX name of a named object: "/<ns>.<name>", where every character of name outside
// [A-Za-z0-9_.-] (a backslash of "Global\\..." among them) becomes '_'.
std::string ObjectName(std::string_view name);

} // namespace Jov::Platform
