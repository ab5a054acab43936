/*
 * Builds the 64-bit NAME by shifting each of the nine fields to its bit position and ORing them
 * together, then writes it out least significant byte first.
 */
#include "activity/bus/NameFields.h"

namespace {

std::uint64_t At(std::int32_t field, int bit)
{
    // Casting to uint32 before widening stops a negative field from sign-extending into every bit
    // above it.
    return std::uint64_t{static_cast<std::uint32_t>(field)} << bit;
}

} // namespace

std::uint64_t NameValue(const NameFields& f)
{
    return At(f.selfConfigurableAddress, 63) | At(f.industryGroup, 60) | At(f.deviceClassInstance, 56) |
           At(f.deviceClass, 49) | At(f.function, 40) | At(f.functionInstance, 35) | At(f.ecuInstance, 32) |
           At(f.manufacturerCode, 21) | At(f.identityNumber, 0);
}

void PackName(const NameFields& fields, std::span<std::uint8_t, 8> out)
{
    const std::uint64_t name = NameValue(fields);
    // Byte i takes bits 8i to 8i+7, so out[0] holds the identity number's low byte.
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<std::uint8_t>(name >> (8 * i));
}
