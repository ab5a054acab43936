/*
 * Moves the marker word in and out of a pass-thru message's data. Both directions work in place on
 * the fixed-size data array and adjust DataSize to match. The marker is always read and written
 * least significant byte first, whatever the host's byte order.
 */
#include "common/TptMarker.h"

#include <cstring>

namespace Jov::Dax {

namespace {

// Assembles the four bytes at `at` into a word, byte 0 lowest, so bytes 04 05 06 07 give
// 0x07060504.
std::uint32_t ReadMarker(const std::uint8_t* at)
{
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

} // namespace

std::optional<std::uint32_t> RemoveTptMarker(std::uint32_t& dataSize, std::span<std::uint8_t, PASSTHRU_MSG_DATA_SIZE> data)
{
    if (dataSize > PASSTHRU_MSG_DATA_SIZE)
        return std::nullopt;
    // The four bytes are read even when DataSize is below 8; they lie inside the fixed data array
    // either way.
    const std::uint32_t marker = ReadMarker(data.data() + kTptMarkerOffset);
    constexpr std::uint32_t kAfterMarker = kTptMarkerOffset + kTptMarkerSize;
    // With at least 8 bytes, everything after the marker moves down by four: 12 bytes become 8,
    // and byte 8 becomes byte 4.
    if (dataSize >= kAfterMarker) {
        std::memmove(data.data() + kTptMarkerOffset, data.data() + kAfterMarker, dataSize - kAfterMarker);
        dataSize -= kTptMarkerSize;
    } else {
        // Below 8 bytes only the identifier remains, so sizes 6, 4 and 2 all end at 4.
        dataSize = kTptMarkerOffset;
    }
    return marker;
}

std::optional<std::uint32_t> RemoveTptMarker(PASSTHRU_MSG& msg)
{
    return RemoveTptMarker(msg.DataSize, std::span<std::uint8_t, PASSTHRU_MSG_DATA_SIZE>(msg.Data));
}

bool InsertTptMarker(std::uint32_t& dataSize, std::span<std::uint8_t, PASSTHRU_MSG_DATA_SIZE> data, std::uint32_t marker)
{
    if (dataSize > kMaxCanDataBeforeMarker)
        return false;
    // From 4 bytes on, the bytes from offset 4 move up by four to make the gap; a shorter message
    // is padded with zeros up to offset 4 instead, so 2 bytes become 6.
    if (dataSize >= kTptMarkerOffset)
        std::memmove(data.data() + kTptMarkerOffset + kTptMarkerSize, data.data() + kTptMarkerOffset, dataSize - kTptMarkerOffset);
    else
        std::memset(data.data() + dataSize, 0, kTptMarkerOffset - dataSize);
    for (std::size_t i = 0; i < kTptMarkerSize; ++i)
        data[kTptMarkerOffset + i] = static_cast<std::uint8_t>(marker >> (8 * i));
    dataSize += kTptMarkerSize;
    return true;
}

bool InsertTptMarker(PASSTHRU_MSG& msg, std::uint32_t marker)
{
    return InsertTptMarker(msg.DataSize, std::span<std::uint8_t, PASSTHRU_MSG_DATA_SIZE>(msg.Data), marker);
}

} // namespace Jov::Dax
