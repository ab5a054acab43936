// The settings every process of the system honours: JOV_ROOT, the folder that stands for the machine's
// state (registry, service configurations, sockets), and JOV_NS, the prefix of every named kernel object
// and shared-memory name, so that independent runs (and parallel tests) never meet by accident.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace Jov::Platform {

// The exit status of a process whose state folder cannot be used.
inline constexpr int kStateFolderRefused = 255;

// $JOV_ROOT, else $XDG_STATE_HOME/jov, else ~/.local/state/jov of $HOME or of the user's home folder;
// never a shared fallback. Created (mode 0700) on first use. Whatever the folder holds acts for this
// user, so it is used only when it is a folder (not a link) owned by the effective user and not
// writable by group or others, inside folders that nobody but this user and the superuser can change
// (each owned by one of them, and writable by group or others only with the sticky bit, as /tmp is),
// reached through symbolic links of this user's or the superuser's only; a missing folder above it is
// made only inside a folder that passed. Otherwise the process ends with one line on stderr naming the
// folder and the status kStateFolderRefused. The path returned has no links in the folders above the
// root.
std::filesystem::path StateRoot();
// The folder `name` (one path component) in the state root, checked as the root is, mode 0700 (set on
// the opened folder, never through a link).
std::filesystem::path StateFolder(std::string_view name);
// $JOV_ROOT/run, mode 0700: the folder of local sockets. Set to 0700 only when it is a folder of this
// user; anything else in its place is left as it is (never changed through a link) for the caller's
// check to refuse.
std::filesystem::path RuntimeFolder();
// $JOV_NS (only [A-Za-z0-9_-] are kept); without it "jov-<effective uid>", so that users of one
// machine never share names by default.
std::string NamespacePrefix();
// The POSIX name of a named object: "/<ns>.<name>", where every character of name outside
// [A-Za-z0-9_.-] (a backslash of "Global\\..." among them) becomes '_'.
std::string ObjectName(std::string_view name);

} // namespace Jov::Platform
