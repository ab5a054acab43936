// jov-host's protocol road: the same runs (actions, CAN trace, network check) driven through the
// activity protocol library libJOVActi1.so, the way a host program does: a slot configured with the
// activity library and its bit rate, each action sent as a request record, its responses polled and
// joined from their pieces.
#pragma once

#include <csignal>
#include <cstdint>
#include <vector>

#include "tools/jov-host/HostOptions.h"

namespace JovHost {

struct ProtocolAction {
    std::int32_t action = 0;
    std::vector<std::uint8_t> params;
    std::vector<std::uint8_t> second;
};

// Returns jov-host's exit status. interrupted is set by the signal handler.
int RunProtocolHost(const HostOptions& options, const std::vector<ProtocolAction>& actions,
                    const volatile std::sig_atomic_t& interrupted);

} // namespace JovHost
