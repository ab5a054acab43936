// What the protocol library's tests look at besides the exports: the test activity library's journal,
// and the activity server processes this test process started (children named JOVActi1Sv, zombies
// included) with their sockets in the run folder.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/Eventually.h"

namespace ProtocolTest {

inline constexpr std::uint32_t kGuardMs = 30000; // a guard against a hang, not a measure

inline std::vector<std::string> Journal(const std::string& name)
{
    std::vector<std::string> lines;
    std::ifstream in(std::filesystem::path(std::getenv("JOV_ROOT")) / (name + ".journal"));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

inline int Count(const std::vector<std::string>& lines, const std::string& prefix)
{
    int n = 0;
    for (const auto& l : lines)
        n += l.rfind(prefix, 0) == 0;
    return n;
}

// Looks every few milliseconds until cond holds, for at most kGuardMs.
using Jov::Test::Eventually;

struct ChildProcess {
    pid_t pid = 0;
    char state = '?'; // 'Z': ended, not reaped
};

// This process's children running (or left as zombies by) the activity server program.
inline std::vector<ChildProcess> ServerChildren()
{
    std::vector<ChildProcess> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || line.substr(open + 1, close - open - 1) != "JOVActi1Sv")
            continue;
        std::istringstream rest(line.substr(close + 2));
        char state = '?';
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == ::getpid())
            found.push_back({static_cast<pid_t>(std::stol(name)), state});
    }
    return found;
}

// The endpoints in this test process's run folder (one per server that listens or left its socket).
inline std::vector<std::string> ServerSockets()
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(std::getenv("JOV_ROOT")) / "run", ec))
        if (entry.path().filename().string().rfind("JOV_ACTIVITY_PROCID_", 0) == 0)
            names.push_back(entry.path().filename().string());
    return names;
}

// Waits until every server of ours has ended and been reaped.
inline bool ServersGone()
{
    return Eventually([] { return ServerChildren().empty(); });
}

} // namespace ProtocolTest
