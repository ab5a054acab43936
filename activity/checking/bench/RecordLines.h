// Checking-sequence status records as a client receives them (raw bytes) turned into short lines:
// "S2 1.2 3 1000" step status, "U1 9998" operator message, "C1008" status code, "T25 | 'Source' p2845 |
// v38 r2845:0807060504030201" table (empty cell "-"), texts in UTF-8. Raw table values carry no
// length: like a client, the decoder knows the width of each parameter number it shows.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace CheckingBench {

// Width in bytes of the raw values of a parameter number; 0 when unknown.
std::size_t RawValueWidth(std::int32_t parameter);
// Teaches the decoder another parameter's width (the sequences' own tables).
void SetRawValueWidth(std::int32_t parameter, std::size_t width);

// The line of one record; a record that does not decode gives "? " and its bytes in hex.
std::string RecordLine(std::span<const std::uint8_t> record);

} // namespace CheckingBench
