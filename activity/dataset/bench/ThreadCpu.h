// Per-thread CPU of this process, for the benchmarks that tell the check's threads from the others.
#pragma once

#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <sys/types.h>

namespace BenchThreads {

// The ids of this process's threads now.
inline std::set<pid_t> Threads()
{
    std::set<pid_t> tids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        tids.insert(static_cast<pid_t>(std::stol(entry.path().filename().string())));
    return tids;
}

// Seconds of a CPU-time clock (CLOCK_PROCESS_CPUTIME_ID, CLOCK_THREAD_CPUTIME_ID, a thread's clock).
inline double CpuSeconds(clockid_t clock)
{
    timespec ts{};
    if (clock_gettime(clock, &ts) != 0)
        return 0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CPU seconds of one thread of this process, through its CPU-time clock (Linux encodes the thread id
// in the clock id: per thread, scheduler clock); 0 for a thread that has ended.
inline double ThreadCpuSeconds(pid_t tid)
{
    return CpuSeconds(static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6u));
}

} // namespace BenchThreads
