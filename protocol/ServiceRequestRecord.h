// The request record a host gives POnServiceRequest: the connection type and action for the activity
// library, the action's path, its third value and up to two data blocks. Integers are little-endian at
// odd offsets, so the record is read byte-wise, never cast to a struct.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ServiceRequestRecord {

inline constexpr std::size_t kFormatOffset = 0; // u8, must be 0
inline constexpr std::size_t kConnectionTypeOffset = 1;
inline constexpr std::size_t kActionOffset = 5;
inline constexpr std::size_t kPathOffset = 9; // WCHAR[260]
inline constexpr std::size_t kPathUnits = 260;
inline constexpr std::size_t kValue6Offset = 529;
inline constexpr std::size_t kDataLengthOffset = 533; // L1
inline constexpr std::size_t kDataOffset = 537;       // L1 bytes, then u32 L2 and L2 bytes
inline constexpr std::size_t kMinimumSize = kDataOffset;
inline constexpr std::size_t kSecondLengthSize = 4;
// A block length of this value takes the rest of the record.
inline constexpr std::uint32_t kRestOfRecord = 0xFFFFFFFF;
static_assert(kPathOffset + 2 * kPathUnits == kValue6Offset);
static_assert(kValue6Offset + 4 == kDataLengthOffset && kDataLengthOffset + 4 == kDataOffset);

} // namespace ServiceRequestRecord

// A request record taken apart. The blocks point into the record.
struct ServiceRequest {
    std::uint32_t connectionType = 0;
    std::uint32_t action = 0;
    std::u16string path; // up to its first zero unit or the field's end
    std::uint32_t value6 = 0;
    bool hasData = false;
    std::span<const std::uint8_t> data;
    bool hasSecond = false;
    std::span<const std::uint8_t> second;
};

// 0, P_ERR_LENGTH (too short, or block lengths that do not fit the record) or P_ERR_FORMAT.
std::uint32_t ParseServiceRequest(std::span<const std::uint8_t> record, ServiceRequest& request);

// A request record with the data block and, when given, the second block with its length.
std::vector<std::uint8_t> BuildServiceRequest(std::uint32_t connectionType, std::uint32_t action,
                                              std::u16string_view path, std::uint32_t value6,
                                              std::span<const std::uint8_t> data,
                                              std::span<const std::uint8_t> second = {});
