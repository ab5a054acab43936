// The nine fields of an ISO 11783 NAME, read from and packed into the 64-bit NAME that a control function
// claims its address with. This is the library's one copy of the NAME's bit layout (most significant
// first):
//   63 self-configurable address, 60-62 industry group, 56-59 device class instance,
//   49-55 device class, 40-48 function (40-47, with the reserved bit 48 above it),
//   35-39 function instance, 32-34 ECU instance, 21-31 manufacturer code, 0-20 identity number.
//
// Header only, so that the frame's setting lookups (which turn a NAME into texts) can read the fields
// without the frame linking the bus part that sits above it.
#pragma once

#include <cstdint>
#include <span>

struct NameFields {
    std::int32_t selfConfigurableAddress = 0;
    std::int32_t industryGroup = 0;
    std::int32_t deviceClassInstance = 0;
    std::int32_t deviceClass = 0;
    std::int32_t function = 0;
    std::int32_t functionInstance = 0;
    std::int32_t ecuInstance = 0;
    std::int32_t manufacturerCode = 0;
    std::int32_t identityNumber = 0;

    void Clear() { *this = NameFields(); }
    bool operator==(const NameFields&) const = default;

    // The fields of a 64-bit NAME. The reserved bit 48 is no field: `function` holds bits 40-47 alone.
    static constexpr NameFields Of(std::uint64_t name)
    {
        NameFields f;
        f.selfConfigurableAddress = Bits(name, 63, 1);
        f.industryGroup = Bits(name, 60, 3);
        f.deviceClassInstance = Bits(name, 56, 4);
        f.deviceClass = Bits(name, 49, 7);
        f.function = Bits(name, 40, 8);
        f.functionInstance = Bits(name, 35, 5);
        f.ecuInstance = Bits(name, 32, 3);
        f.manufacturerCode = Bits(name, 21, 11);
        f.identityNumber = Bits(name, 0, 21);
        return f;
    }

private:
    static constexpr std::int32_t Bits(std::uint64_t name, int first, int count)
    {
        return static_cast<std::int32_t>((name >> first) & ((std::uint64_t{1} << count) - 1));
    }
};

// The 64-bit NAME. Fields are not masked to their widths: a field out of range spills into the field
// above it, so callers keep them in range (a `function` of 0x100 up sets the reserved bit).
constexpr std::uint64_t NameValue(const NameFields& f)
{
    const auto at = [](std::int32_t field, int bit) { return std::uint64_t{static_cast<std::uint32_t>(field)} << bit; };
    return at(f.selfConfigurableAddress, 63) | at(f.industryGroup, 60) | at(f.deviceClassInstance, 56) |
           at(f.deviceClass, 49) | at(f.function, 40) | at(f.functionInstance, 35) | at(f.ecuInstance, 32) |
           at(f.manufacturerCode, 21) | at(f.identityNumber, 0);
}

// The NAME as it goes on the bus and into the claim record: least significant byte first.
inline void PackName(const NameFields& fields, std::span<std::uint8_t, 8> out)
{
    const std::uint64_t name = NameValue(fields);
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<std::uint8_t>(name >> (8 * i));
}
