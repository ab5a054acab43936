// The configuration a host gives PConfig for a slot: which activity library, which versions of it are
// accepted, whether the activity connection is kept between actions and whether the library runs in
// the server program. 548 bytes, integers little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/ByteOrder.h"

struct ActivityConfig {
    static constexpr std::size_t kSize = 548;
    static constexpr std::size_t kPathOffset = 0; // WCHAR[260], zero-terminated unless full
    static constexpr std::size_t kPathUnits = 260;
    static constexpr std::size_t kCheckVersionOffset = 520;
    static constexpr std::size_t kMinorLowOffset = 524;
    static constexpr std::size_t kMinorHighOffset = 528; // exclusive
    static constexpr std::size_t kMajorLowOffset = 532;
    static constexpr std::size_t kMajorHighOffset = 536; // exclusive
    static constexpr std::size_t kKeepConnectionOffset = 540;
    static constexpr std::size_t kOutOfProcessOffset = 544;
    static_assert(kPathOffset + 2 * kPathUnits == kCheckVersionOffset);
    static_assert(kOutOfProcessOffset + 4 == kSize);
    static_assert(kSize == 548);

    std::u16string path; // read up to its first zero unit or the field's end
    std::uint32_t checkVersion = 0;
    std::uint32_t minorLow = 0;
    std::uint32_t minorHigh = 0;
    std::uint32_t majorLow = 0;
    std::uint32_t majorHigh = 0;
    std::uint32_t keepConnection = 0;
    std::uint32_t outOfProcess = 0;

    // block must hold kSize bytes.
    static ActivityConfig Parse(std::span<const std::uint8_t> block)
    {
        const Jov::Platform::LeReader r(block);
        ActivityConfig c;
        c.path = r.Utf16(kPathOffset, kPathUnits);
        c.checkVersion = r.U32(kCheckVersionOffset);
        c.minorLow = r.U32(kMinorLowOffset);
        c.minorHigh = r.U32(kMinorHighOffset);
        c.majorLow = r.U32(kMajorLowOffset);
        c.majorHigh = r.U32(kMajorHighOffset);
        c.keepConnection = r.U32(kKeepConnectionOffset);
        c.outOfProcess = r.U32(kOutOfProcessOffset);
        return c;
    }

    // A path longer than the field is cut.
    std::vector<std::uint8_t> Serialize() const
    {
        std::vector<std::uint8_t> block(kSize, 0);
        Jov::Platform::LeWriter w(block);
        w.Utf16(kPathOffset, kPathUnits, path);
        w.U32(kCheckVersionOffset, checkVersion);
        w.U32(kMinorLowOffset, minorLow);
        w.U32(kMinorHighOffset, minorHigh);
        w.U32(kMajorLowOffset, majorLow);
        w.U32(kMajorHighOffset, majorHigh);
        w.U32(kKeepConnectionOffset, keepConnection);
        w.U32(kOutOfProcessOffset, outOfProcess);
        return block;
    }
};
