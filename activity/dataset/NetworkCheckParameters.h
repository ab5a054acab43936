// The parameter block of the network check's action 0: 8225 bytes, byte-packed (ArchiveFileName starts
// at an odd offset), little-endian, texts in UTF-16 zero-terminated within zero-filled fields. A text
// that fills its field to the end has no terminator and ends there; nothing is read beyond its field.
// Shared with jov-host, which writes the block from its options.
#pragma once

#include "platform/ByteOrder.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// Holds the block as decoded values: Parse reads every field at its fixed offset, and Serialize
// writes them back at the same offsets, leaving the reserved word at 1036 zero.
struct NetworkCheckParameters {
    static constexpr std::size_t kSize = 8225;

    static constexpr std::size_t kResultFolderOffset = 0; // WCHAR[260]
    // Each unit is 2 bytes, so 260 units take 520 bytes, which is why the tool name starts at 520.
    static constexpr std::size_t kResultFolderUnits = 260;
    static constexpr std::size_t kToolNameOffset = 520; // WCHAR[64]
    static constexpr std::size_t kToolManufacturerOffset = 648;
    static constexpr std::size_t kToolVersionOffset = 776;
    static constexpr std::size_t kToolSerialNumberOffset = 904;
    // Each tool text takes 128 bytes: they start at 520, 648, 776 and 904, and the last ends at
    // 1032.
    static constexpr std::size_t kToolTextUnits = 64;
    static constexpr std::size_t kBootupTimeBaseOffset = 1032; // int32, seconds
    static constexpr std::size_t kReservedOffset = 1036;       // 4 bytes, not read
    static constexpr std::size_t kToolCommentOffset = 1040;    // WCHAR[1024]
    static constexpr std::size_t kUserCommentOffset = 3088;    // WCHAR[1024]
    // Both comments take 2048 bytes: 1040 + 2048 = 3088 and 3088 + 2048 = 5136.
    static constexpr std::size_t kCommentUnits = 1024;
    static constexpr std::size_t kNetNumberOffset = 5136;               // int32
    static constexpr std::size_t kUseGeneratedArchiveNameOffset = 5140; // u8
    // The one-byte flag at 5140 puts the archive name at the odd offset 5141; offsets are used as
    // they stand, so no alignment padding enters the layout.
    static constexpr std::size_t kArchiveFileNameOffset = 5141;         // WCHAR[260]
    static constexpr std::size_t kArchiveFileNameUnits = 260;
    static constexpr std::size_t kTraceComment1Offset = 5661; // WCHAR[256]
    static constexpr std::size_t kTraceComment1Units = 256;
    static constexpr std::size_t kTraceComment2Offset = 6173; // WCHAR[1024]
    static constexpr std::size_t kTraceComment2Units = 1024;
    // 5141 + 520 = 5661, then + 512 = 6173, + 2048 = 8221, and these last 4 bytes end at 8225.
    static constexpr std::size_t kObservationTimeOffset = 8221; // int32, seconds

    // Each check requires a field to end exactly where the next one begins, so changing one size
    // or offset without moving the later ones fails to compile.
    static_assert(kResultFolderOffset + 2 * kResultFolderUnits == kToolNameOffset);
    static_assert(kToolNameOffset + 2 * kToolTextUnits == kToolManufacturerOffset);
    static_assert(kToolManufacturerOffset + 2 * kToolTextUnits == kToolVersionOffset);
    static_assert(kToolVersionOffset + 2 * kToolTextUnits == kToolSerialNumberOffset);
    static_assert(kToolSerialNumberOffset + 2 * kToolTextUnits == kBootupTimeBaseOffset);
    static_assert(kBootupTimeBaseOffset + 4 == kReservedOffset && kReservedOffset + 4 == kToolCommentOffset);
    static_assert(kToolCommentOffset + 2 * kCommentUnits == kUserCommentOffset);
    static_assert(kUserCommentOffset + 2 * kCommentUnits == kNetNumberOffset);
    static_assert(kNetNumberOffset + 4 == kUseGeneratedArchiveNameOffset);
    static_assert(kUseGeneratedArchiveNameOffset + 1 == kArchiveFileNameOffset);
    static_assert(kArchiveFileNameOffset + 2 * kArchiveFileNameUnits == kTraceComment1Offset);
    static_assert(kTraceComment1Offset + 2 * kTraceComment1Units == kTraceComment2Offset);
    static_assert(kTraceComment2Offset + 2 * kTraceComment2Units == kObservationTimeOffset);
    static_assert(kObservationTimeOffset + 4 == kSize);
    static_assert(kSize == 8225);

    std::u16string resultFolder;
    std::u16string toolName;
    std::u16string toolManufacturer;
    std::u16string toolVersion;
    std::u16string toolSerialNumber;
    std::int32_t bootupTimeBase = 0; // seconds; 0 or negative: no time base
    std::u16string toolComment;
    std::u16string userComment;
    std::int32_t netNumber = 0;
    bool useGeneratedArchiveName = false;
    std::u16string archiveFileName;
    std::u16string traceComment1;
    std::u16string traceComment2;
    std::int32_t observationTime = 0; // seconds; 0: until stopped

    // block must hold kSize bytes (a shorter one raises std::out_of_range).
    static NetworkCheckParameters Parse(std::span<const std::uint8_t> block)
    {
        const Jov::Platform::LeReader r(block);
        NetworkCheckParameters p;
        p.resultFolder = r.Utf16(kResultFolderOffset, kResultFolderUnits);
        p.toolName = r.Utf16(kToolNameOffset, kToolTextUnits);
        p.toolManufacturer = r.Utf16(kToolManufacturerOffset, kToolTextUnits);
        p.toolVersion = r.Utf16(kToolVersionOffset, kToolTextUnits);
        p.toolSerialNumber = r.Utf16(kToolSerialNumberOffset, kToolTextUnits);
        // Read as signed little-endian: a stored 0xFFFFFFFF comes back as -1, which the member's
        // comment treats as no time base.
        p.bootupTimeBase = r.I32(kBootupTimeBaseOffset);
        p.toolComment = r.Utf16(kToolCommentOffset, kCommentUnits);
        p.userComment = r.Utf16(kUserCommentOffset, kCommentUnits);
        p.netNumber = r.I32(kNetNumberOffset);
        // Any nonzero byte reads as true, 0x02 included; Serialize writes it back as 1.
        p.useGeneratedArchiveName = r.U8(kUseGeneratedArchiveNameOffset) != 0;
        p.archiveFileName = r.Utf16(kArchiveFileNameOffset, kArchiveFileNameUnits);
        p.traceComment1 = r.Utf16(kTraceComment1Offset, kTraceComment1Units);
        p.traceComment2 = r.Utf16(kTraceComment2Offset, kTraceComment2Units);
        p.observationTime = r.I32(kObservationTimeOffset);
        return p;
    }

    // Texts longer than their fields are cut; the reserved word stays 0.
    std::vector<std::uint8_t> Serialize() const
    {
        // Zero-filled first, so text fields shorter than their space end in zeros, and the
        // reserved word at kReservedOffset, which nothing writes, stays 0.
        std::vector<std::uint8_t> block(kSize, 0);
        Jov::Platform::LeWriter w(block);
        w.Utf16(kResultFolderOffset, kResultFolderUnits, resultFolder);
        w.Utf16(kToolNameOffset, kToolTextUnits, toolName);
        w.Utf16(kToolManufacturerOffset, kToolTextUnits, toolManufacturer);
        w.Utf16(kToolVersionOffset, kToolTextUnits, toolVersion);
        w.Utf16(kToolSerialNumberOffset, kToolTextUnits, toolSerialNumber);
        w.I32(kBootupTimeBaseOffset, bootupTimeBase);
        w.Utf16(kToolCommentOffset, kCommentUnits, toolComment);
        w.Utf16(kUserCommentOffset, kCommentUnits, userComment);
        w.I32(kNetNumberOffset, netNumber);
        w.U8(kUseGeneratedArchiveNameOffset, useGeneratedArchiveName ? 1 : 0);
        w.Utf16(kArchiveFileNameOffset, kArchiveFileNameUnits, archiveFileName);
        w.Utf16(kTraceComment1Offset, kTraceComment1Units, traceComment1);
        w.Utf16(kTraceComment2Offset, kTraceComment2Units, traceComment2);
        w.I32(kObservationTimeOffset, observationTime);
        return block;
    }
};
