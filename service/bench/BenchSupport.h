// What the service's benchmarks share: tools run to their end, and a run in a state folder and object
// namespace of its own, removed afterwards.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/Process.h"

namespace Jov::Service::Bench {

inline bool Tool(const char* program, std::vector<std::string> arguments)
{
    Platform::SpawnOptions options;
    options.arguments = std::move(arguments);
    const pid_t pid = Platform::SpawnProcess(program, options);
    const auto exit = Platform::WaitProcess(pid, 60000);
    return exit && !exit->signaled && exit->code == 0;
}

// run() with JOV_ROOT a fresh temporary folder and JOV_NS this process's own; its result, or 1 when
// the folder cannot be made.
template <class Run>
int InOwnState(const char* folderPrefix, Run run)
{
    std::string root = (std::filesystem::temp_directory_path() / (std::string(folderPrefix) + ".XXXXXX")).string();
    if (!::mkdtemp(root.data()))
        return 1;
    ::setenv("JOV_ROOT", root.c_str(), 1);
    ::setenv("JOV_NS", ("bench" + std::to_string(::getpid())).c_str(), 1);
    const int status = run();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return status;
}

} // namespace Jov::Service::Bench
