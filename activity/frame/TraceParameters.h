// The parameter block of the CAN trace connection's action 0: 3084 bytes, texts in UTF-16,
// zero-terminated within zero-filled fields.
#pragma once

#include "platform/ByteOrder.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct TraceParameters {
    static constexpr std::size_t kSize = 3084;
    static constexpr std::size_t kTracePathOffset = 0;       // WCHAR[260], path without extension
    static constexpr std::size_t kTracePathUnits = 260;
    static constexpr std::size_t kNetNumberOffset = 520;     // int32
    static constexpr std::size_t kTraceComment1Offset = 524; // WCHAR[256]
    static constexpr std::size_t kTraceComment1Units = 256;
    static constexpr std::size_t kTraceComment2Offset = 1036; // WCHAR[1024]
    static constexpr std::size_t kTraceComment2Units = 1024;
    static_assert(kTraceComment2Offset + 2 * kTraceComment2Units == kSize);

    std::u16string tracePath;
    std::int32_t netNumber = 0;
    std::u16string traceComment1;
    std::u16string traceComment2;

    // block must hold kSize bytes.
    static TraceParameters Parse(std::span<const std::uint8_t> block)
    {
        Jov::Platform::LeReader r(block);
        TraceParameters p;
        p.tracePath = r.Utf16(kTracePathOffset, kTracePathUnits);
        p.netNumber = r.I32(kNetNumberOffset);
        p.traceComment1 = r.Utf16(kTraceComment1Offset, kTraceComment1Units);
        p.traceComment2 = r.Utf16(kTraceComment2Offset, kTraceComment2Units);
        return p;
    }

    // Texts longer than their fields are cut.
    std::vector<std::uint8_t> Serialize() const
    {
        std::vector<std::uint8_t> block(kSize, 0);
        Jov::Platform::LeWriter w(block);
        w.Utf16(kTracePathOffset, kTracePathUnits, tracePath);
        w.I32(kNetNumberOffset, netNumber);
        w.Utf16(kTraceComment1Offset, kTraceComment1Units, traceComment1);
        w.Utf16(kTraceComment2Offset, kTraceComment2Units, traceComment2);
        return block;
    }
};

