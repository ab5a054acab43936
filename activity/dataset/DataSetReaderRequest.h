// The data block of every action of the data-set reader (connection type 2), and the extra blocks that
// single actions take: 2568 bytes of UTF-16 text in zero-filled fixed fields, filled by the host.
#pragma once

#include "platform/ByteOrder.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// Results of the reader's actions.
namespace ReaderResult {
inline constexpr std::int32_t kOk = 0;
inline constexpr std::int32_t kNullParameter = 3;
inline constexpr std::int32_t kUnsupportedAction = 6;
inline constexpr std::int32_t kWrongBlockSize = 12;
inline constexpr std::int32_t kXmlError = 192;     // the file could not be loaded or parsed
inline constexpr std::int32_t kDataError = 198;    // any other failure: a missing attribute, a bad number
inline constexpr std::int32_t kArchiveUpdateFailed = 199;
inline constexpr std::int32_t kFileNotFound = 404;
} // namespace ReaderResult

struct DataSetReaderRequest {
    static constexpr std::size_t kSize = 2568;
    static constexpr std::size_t kFilePathOffset = 0; // WCHAR[260]: data-set XML file or result archive (".zip")
    static constexpr std::size_t kFilePathUnits = 260;
    static constexpr std::size_t kNodePathOffset = 520; // WCHAR[1024]: node path of actions 2 and 3
    static constexpr std::size_t kNodePathUnits = 1024;
    static_assert(kNodePathOffset == kFilePathOffset + 2 * kFilePathUnits);
    static_assert(kNodePathOffset + 2 * kNodePathUnits == kSize);

    std::u16string filePath;
    std::u16string nodePath;

    // block must hold kSize bytes. A field without terminator ends at the field's end.
    static DataSetReaderRequest Parse(std::span<const std::uint8_t> block)
    {
        Jov::Platform::LeReader r(block);
        DataSetReaderRequest request;
        request.filePath = r.Utf16(kFilePathOffset, kFilePathUnits);
        request.nodePath = r.Utf16(kNodePathOffset, kNodePathUnits);
        return request;
    }

    // Texts longer than their fields are cut.
    std::vector<std::uint8_t> Serialize() const
    {
        std::vector<std::uint8_t> block(kSize, 0);
        Jov::Platform::LeWriter w(block);
        w.Utf16(kFilePathOffset, kFilePathUnits, filePath);
        w.Utf16(kNodePathOffset, kNodePathUnits, nodePath);
        return block;
    }
};

// Extra blocks of the actions that take one.
namespace DataSetReaderExtra {
inline constexpr std::size_t kCommentUnits = 2048;             // action 3: WCHAR[2048], the user comment
inline constexpr std::size_t kCommentSize = 2 * kCommentUnits; // 4096
inline constexpr std::size_t kSelectorSize = 4;                // action 6: int32 source-address selector
inline constexpr std::size_t kManufacturerIndexSize = 4;       // action 12: u32 manufacturer index
inline constexpr std::size_t kEcuIndexSize = 8;                // action 13: u32 manufacturer index, u32 ECU index
static_assert(kCommentSize == 4096);

inline std::vector<std::uint8_t> Comment(std::u16string_view text)
{
    std::vector<std::uint8_t> block(kCommentSize, 0);
    Jov::Platform::LeWriter(block).Utf16(0, kCommentUnits, text);
    return block;
}

inline std::vector<std::uint8_t> Selector(std::int32_t selector)
{
    std::vector<std::uint8_t> block(kSelectorSize, 0);
    Jov::Platform::LeWriter(block).I32(0, selector);
    return block;
}

inline std::vector<std::uint8_t> ManufacturerIndex(std::uint32_t manufacturer)
{
    std::vector<std::uint8_t> block(kManufacturerIndexSize, 0);
    Jov::Platform::LeWriter(block).U32(0, manufacturer);
    return block;
}

inline std::vector<std::uint8_t> EcuIndex(std::uint32_t manufacturer, std::uint32_t ecu)
{
    std::vector<std::uint8_t> block(kEcuIndexSize, 0);
    Jov::Platform::LeWriter w(block);
    w.U32(0, manufacturer);
    w.U32(4, ecu);
    return block;
}
} // namespace DataSetReaderExtra
