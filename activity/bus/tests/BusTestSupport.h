// Small helpers of the bus tests: waiting for a condition with a generous limit, and messages in the
// pass-thru library's J1939 form built like lines of a bus trace.
#pragma once

#include "activity/bus/J1939Message.h"
#include "common/J2534.h"
#include "tests/support/Eventually.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace BusTest {

// False when the limit passed first.
inline bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    return Jov::Test::Eventually(condition, limit);
}

inline PASSTHRU_MSG Frame(const std::vector<std::uint8_t>& data, std::uint32_t protocol = J1939_PS)
{
    PASSTHRU_MSG m{};
    m.ProtocolID = protocol;
    m.DataSize = static_cast<std::uint32_t>(data.size());
    std::copy(data.begin(), data.end(), m.Data);
    return m;
}

// A J1939-form frame: PF, PS, priority 6, source, destination (255 for PDU2), then the data.
inline PASSTHRU_MSG J1939Frame(std::uint8_t pf, std::uint8_t ps, std::uint8_t source, std::uint8_t destination,
                               const std::vector<std::uint8_t>& data)
{
    std::vector<std::uint8_t> d{pf >= 0xF0 ? ps : std::uint8_t{0}, pf, 0, 6, source, pf >= 0xF0 ? std::uint8_t{0xFF} : destination};
    d.insert(d.end(), data.begin(), data.end());
    return Frame(d);
}

// A numbered broadcast: PGN 0xFF00 + n from source 0x26, first data byte n.
inline PASSTHRU_MSG Numbered(std::uint8_t n) { return J1939Frame(0xFF, n, 0x26, 0xFF, {n, 1, 2, 3}); }

} // namespace BusTest
