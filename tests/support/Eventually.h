// Waiting in tests for something another thread or process brings about: looks every few milliseconds
// until the condition holds, for at most a guard that only keeps a broken test from hanging.
#pragma once

#include <chrono>
#include <thread>

namespace Jov::Test {

template <typename Cond>
bool Eventually(Cond cond, std::chrono::milliseconds guard = std::chrono::seconds(30))
{
    const auto end = std::chrono::steady_clock::now() + guard;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace Jov::Test
