// One CAN 2.0 frame as it travels on the simulated bus: an 11-bit or 29-bit identifier and up to eight
// data bytes. The bus fills in the time stamp and the sender when it carries the frame.
#pragma once

#include <array>
#include <cstdint>

namespace Jov::Sim {

using PortId = std::uint32_t;
inline constexpr PortId kNoPort = 0;

inline constexpr std::uint32_t kMaxStandardId = 0x7FFu;
inline constexpr std::uint32_t kMaxExtendedId = 0x1FFFFFFFu;
inline constexpr std::uint8_t kMaxFrameData = 8;

struct CanFrame {
    std::uint32_t id = 0;
    bool extended = true;
    std::uint8_t length = 0;
    std::array<std::uint8_t, kMaxFrameData> data{};
    // Set by the bus: end of the frame on the wire, microseconds, wrapping at 2^32 like J2534 time stamps.
    std::uint32_t timestampUs = 0;
    // Set by the bus: the port that sent the frame.
    PortId sender = kNoPort;
    // Chosen by the sender and carried unchanged, so a port that serves several users (the channels of
    // one pass-thru interface) can tell which of them sent a frame when it comes back.
    std::uint32_t senderTag = 0;
};

} // namespace Jov::Sim
