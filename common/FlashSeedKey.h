// Device access for flashing: the key a device's firmware expects for the seed it gave. The service and
// the simulated device share this one fixed transformation. It is there so that flashing cannot start by
// accident; it protects nothing, since anyone can read it here.
#pragma once

#include <bit>
#include <cstdint>

namespace Jov::Flash {

inline constexpr std::uint32_t kSeedKeyMask = 0x4A4F5644; // "JOVD"
inline constexpr int kSeedKeyRotation = 7;

inline constexpr std::uint32_t KeyFromSeed(std::uint32_t seed)
{
    return std::rotl(seed, kSeedKeyRotation) ^ kSeedKeyMask;
}

} // namespace Jov::Flash
