// Waiting for a service that has just been started: its service block can be attached to and is valid.
// Without gtest, for the tests and the benchmarks alike.
#pragma once

#include <chrono>
#include <cstdint>

#include "maker/j2534/DaxServiceClient.h"
#include "tests/support/Eventually.h"

namespace Jov::Service::Testing {

// False after guardMs.
inline bool WaitForService(Maker::PassThru::CDaxServiceClient& client, std::uint32_t guardMs)
{
    return Jov::Test::Eventually(
        [&] { return client.Attach() == Maker::PassThru::DaxResult::Answered && client.BlockValid() == 1; },
        std::chrono::milliseconds(guardMs));
}

} // namespace Jov::Service::Testing
