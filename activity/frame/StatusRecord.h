// The record frame of the status queue. A typed record is an int32 record type followed by its payload;
// a raw record is the payload alone, whose first byte names its own kind (only the checking-sequence
// connection posts those). The host tells the two apart by the connection type of the slot.
//
// Record type 0, the status record, carries a status code, a progress value, a text and one extra value
// whose meaning belongs to the connection type. Its layout is fixed, since hosts read it byte by byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ByteOrder.h"

namespace StatusRecord {

inline constexpr std::int32_t kTypeStatus = 0;

// Offsets from the start of the typed record (record type included).
inline constexpr std::size_t kTypeOffset = 0;
inline constexpr std::size_t kCodeOffset = 4;
inline constexpr std::size_t kProgressOffset = 8;
inline constexpr std::size_t kTextOffset = 12;
inline constexpr std::size_t kTextUnits = 512;
inline constexpr std::size_t kExtraOffset = 1036;
inline constexpr std::size_t kSize = 1040;

// The size of the record-type word in front of every typed payload.
inline constexpr std::size_t kTypeSize = 4;
inline constexpr std::size_t kPayloadSize = kSize - kTypeSize;

static_assert(kTextOffset + kTextUnits * 2 == kExtraOffset);
static_assert(kExtraOffset + 4 == kSize);
static_assert(kSize == 1040);

struct Status {
    std::int32_t code = 0;
    std::int32_t progress = 0;
    std::u16string text;     // as it arrives: cut at 512 units
    std::int32_t extra = 0;
};

// The payload of a status record (everything after the record type): the text is cut at 512 units and
// the rest of its field zero-filled, so a text of 512 units or more keeps no terminator.
inline std::vector<std::uint8_t> BuildStatusPayload(std::int32_t code, std::int32_t progress, std::u16string_view text,
                                                    std::int32_t extra)
{
    std::vector<std::uint8_t> payload(kPayloadSize);
    Jov::Platform::LeWriter w(payload);
    w.I32(kCodeOffset - kTypeSize, code);
    w.I32(kProgressOffset - kTypeSize, progress);
    w.Utf16(kTextOffset - kTypeSize, kTextUnits, text);
    w.I32(kExtraOffset - kTypeSize, extra);
    return payload;
}

// The record type of a typed record; nothing when the record is shorter than the type word.
inline std::optional<std::int32_t> TypeOf(std::span<const std::uint8_t> record)
{
    if (record.size() < kTypeSize)
        return std::nullopt;
    return Jov::Platform::LeReader(record).I32(kTypeOffset);
}

// Reads a whole typed status record; nothing when it is not one (other type or other size).
inline std::optional<Status> ParseStatus(std::span<const std::uint8_t> record)
{
    if (record.size() != kSize || TypeOf(record) != kTypeStatus)
        return std::nullopt;
    const Jov::Platform::LeReader r(record);
    Status s;
    s.code = r.I32(kCodeOffset);
    s.progress = r.I32(kProgressOffset);
    s.text = r.Utf16(kTextOffset, kTextUnits);
    s.extra = r.I32(kExtraOffset);
    return s;
}

} // namespace StatusRecord
