// One status record as one readable line. Typed records start with their record type; type 0 is shown
// field by field, other types (and the raw records of the checking-sequence connection) as bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace JovHost {

enum class RecordFrame {
    Typed, // an int32 record type, then the payload
    Raw,   // the payload alone, its first byte naming its kind (connection type 3)
};

// The frame of the records of a connection type.
RecordFrame FrameOfConnectionType(std::int32_t connectionType);

std::string FormatRecord(std::span<const std::uint8_t> record, RecordFrame frame);

// A UTF-16 text as a quoted one-line UTF-8 text: quotes, backslashes and control characters escaped.
std::string QuoteText(std::u16string_view text);

} // namespace JovHost
