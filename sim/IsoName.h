// The 64-bit ISO 11783-5 NAME of a control function and its fields. A numerically lower NAME has the
// higher priority when two control functions claim the same address.
//
// The library has its own NAME type (activity/bus/NameFields.h); this one is kept apart on purpose: the
// simulated control functions stand for other makers' devices, which pack their NAMEs without our code,
// and a second copy written from the standard checks the library's packing and decoding independently.
#pragma once

#include <cstdint>

namespace Jov::Sim {

struct IsoNameFields {
    bool selfConfigurableAddress = false; // bit 63
    std::uint8_t industryGroup = 0;       // bits 60-62
    std::uint8_t deviceClassInstance = 0; // bits 56-59
    std::uint8_t deviceClass = 0;         // bits 49-55
    std::uint8_t function = 0;            // bits 40-47 (bit 48 reserved)
    std::uint8_t functionInstance = 0;    // bits 35-39
    std::uint8_t ecuInstance = 0;         // bits 32-34
    std::uint16_t manufacturerCode = 0;   // bits 21-31
    std::uint32_t identityNumber = 0;     // bits 0-20
};

inline constexpr std::uint64_t PackIsoName(const IsoNameFields& f)
{
    return (static_cast<std::uint64_t>(f.selfConfigurableAddress ? 1 : 0) << 63) |
           (static_cast<std::uint64_t>(f.industryGroup & 0x7u) << 60) |
           (static_cast<std::uint64_t>(f.deviceClassInstance & 0xFu) << 56) |
           (static_cast<std::uint64_t>(f.deviceClass & 0x7Fu) << 49) |
           (static_cast<std::uint64_t>(f.function) << 40) |
           (static_cast<std::uint64_t>(f.functionInstance & 0x1Fu) << 35) |
           (static_cast<std::uint64_t>(f.ecuInstance & 0x7u) << 32) |
           (static_cast<std::uint64_t>(f.manufacturerCode & 0x7FFu) << 21) |
           (static_cast<std::uint64_t>(f.identityNumber & 0x1FFFFFu));
}

inline constexpr IsoNameFields UnpackIsoName(std::uint64_t name)
{
    IsoNameFields f;
    f.selfConfigurableAddress = (name >> 63) & 1u;
    f.industryGroup = static_cast<std::uint8_t>((name >> 60) & 0x7u);
    f.deviceClassInstance = static_cast<std::uint8_t>((name >> 56) & 0xFu);
    f.deviceClass = static_cast<std::uint8_t>((name >> 49) & 0x7Fu);
    f.function = static_cast<std::uint8_t>((name >> 40) & 0xFFu);
    f.functionInstance = static_cast<std::uint8_t>((name >> 35) & 0x1Fu);
    f.ecuInstance = static_cast<std::uint8_t>((name >> 32) & 0x7u);
    f.manufacturerCode = static_cast<std::uint16_t>((name >> 21) & 0x7FFu);
    f.identityNumber = static_cast<std::uint32_t>(name & 0x1FFFFFu);
    return f;
}

inline constexpr bool IsSelfConfigurable(std::uint64_t name)
{
    return (name >> 63) & 1u;
}

} // namespace Jov::Sim
