/*
 * Passes each listed parameter number with its byte width to SetRawValueWidth, once per entry,
 * with the entries grouped by the tables their comments name.
 */
#include "activity/checking/tests/SequenceTableWidths.h"

#include "activity/checking/tests/RecordLines.h"

#include <cstddef>
#include <cstdint>
#include <utility>

namespace CheckingBench {

void TeachSequenceTableWidths()
{
    static constexpr std::pair<std::int32_t, std::size_t> kWidths[] = {
        // wheel-based speed (tables 21, 9996)
        {1862, 2}, {1863, 4}, {1866, 1}, {5244, 1}, {5203, 1}, {1865, 1}, {1864, 1},
        // PGN 0xFE47 (table 22)
        {1867, 1}, {1868, 1}, {1869, 1}, {1870, 1}, {1871, 1},
        // terminal status (table 23)
        {58883, 1}, {58884, 4}, {58885, 4}, {58886, 1}, {58893, 1},
    };
    // Each pair is unpacked as parameter and width; no parameter appears twice in the list.
    for (const auto& [parameter, width] : kWidths)
        SetRawValueWidth(parameter, width);
}

} // namespace CheckingBench
