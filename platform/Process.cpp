#include "platform/Process.h"

#include <cerrno>
#include <csignal>
#include <fstream>
#include <string>

namespace Jov::Platform {

bool IsProcessAlive(pid_t pid)
{
    if (pid <= 0)
        return false;
    if (::kill(pid, 0) != 0 && errno != EPERM)
        return false;
    // /proc/<pid>/stat: "pid (comm) S ...": the state follows the last ')' (comm may hold one).
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return true; // no /proc: trust kill
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size())
        return true;
    char state = line[close + 2];
    return state != 'Z' && state != 'X';
}

} // namespace Jov::Platform
