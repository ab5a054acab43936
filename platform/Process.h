// Child processes in place of CreateProcessW: a program is started by its absolute path only (no shell,
// no search path, so no planted program of the same name can run), with stdin on the null device and
// no descriptor of ours but stdout and stderr (or, when asked, not even those). The caller reaps what it started with WaitProcess.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace Jov::Platform {

struct SpawnOptions {
    std::vector<std::string> arguments;   // argv[1..]; argv[0] is the program's path
    std::filesystem::path workingFolder;  // empty: the caller's
    // "NAME=value" entries set in the child's environment on top of the caller's.
    std::vector<std::string> environment;
    bool ownProcessGroup = false;         // a group of its own, so a signal to the caller's group misses it
    // A session of its own (so also a group of its own): no controlling terminal, so neither the
    // caller's terminal nor its hang-up reaches it.
    bool newSession = false;
    // Not empty: stdout and stderr go to this file (created mode 0600, never through a symbolic link)
    // instead of the caller's, so the child holds none of the caller's streams open. It is opened by the
    // caller before the child starts, without waiting, and must be a regular file: anything else at its
    // name (a FIFO, a folder, a device) fails the spawn with a reason that names it.
    std::filesystem::path outputFile;
    // false: the file is emptied first. true: what it holds stays, and every write of the child goes
    // to its end wherever that is then.
    bool appendOutput = false;
};

// The process id, or -1 with a one-line reason in *error (program not absolute, not found, not
// executable, working folder missing, output file refused).
pid_t SpawnProcess(const std::filesystem::path& program, const SpawnOptions& options = {},
                   std::string* error = nullptr);

struct ProcessExit {
    bool signaled = false; // ended by signal `signal`; else exited with `code`
    int code = 0;
    int signal = 0;
    bool Succeeded() const { return !signaled && code == 0; }
};

// Waits up to timeoutMs (0: a look; kInfinite: until it ends) for a child of this process to end and
// reaps it. Empty when it still runs after the time or is no child of ours (already reaped).
std::optional<ProcessExit> WaitProcess(pid_t pid, std::uint32_t timeoutMs);

// Whether the process runs. A zombie (ended, not yet reaped by its parent) counts as gone, since a
// caller's own children stay zombies until it waits for them.
bool IsProcessAlive(pid_t pid);

// Sends a signal; false when the process does not exist (or is not ours to signal).
bool SignalProcess(pid_t pid, int signal);

} // namespace Jov::Platform
