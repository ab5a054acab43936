// The nine fields of an ISO 11783 NAME and their packing into the 64-bit NAME that a control function
// claims its address with. Bit positions (most significant first):
//   63 self-configurable address, 60-62 industry group, 56-59 device class instance,
//   49-55 device class, 40-48 function (40-47, with the reserved bit 48 above it),
//   35-39 function instance, 32-34 ECU instance, 21-31 manufacturer code, 0-20 identity number.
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
};

// The 64-bit NAME. Fields are not masked to their widths: a field out of range spills into the field
// above it, so callers keep them in range.
std::uint64_t NameValue(const NameFields& fields);
// The NAME as it goes on the bus and into the claim record: least significant byte first.
void PackName(const NameFields& fields, std::span<std::uint8_t, 8> out);
