// Threads of the calling process, for tests that check nothing is left running. A thread that was
// joined can still be listed under /proc for a moment while the kernel reaps it, so a check that
// threads went away waits for the count to come down before it reads it.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <thread>

namespace Jov::Test {

inline std::size_t ThreadsOfThisProcess()
{
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

// The thread count once it is at most `limit`, or the count after `patience` if it never gets there.
inline std::size_t ThreadsOnceAtMost(std::size_t limit, std::chrono::milliseconds patience = std::chrono::seconds(5))
{
    const auto end = std::chrono::steady_clock::now() + patience;
    std::size_t n = ThreadsOfThisProcess();
    while (n > limit && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        n = ThreadsOfThisProcess();
    }
    return n;
}

} // namespace Jov::Test
