#include "activity/checking/bench/SequenceTableWidths.h"

#include "activity/checking/bench/RecordLines.h"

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
        // working-set maintenance and its refusals (tables 403, 404)
        {58894, 1}, {58895, 1}, {59393, 1}, {59394, 1}, {59395, 1}, {59396, 4},
        // language command (table 406)
        {2410, 2}, {2411, 1}, {2412, 1}, {2413, 1}, {2414, 1}, {2415, 1}, {2416, 1}, {2417, 1},
        {5194, 1}, {5195, 1}, {5196, 1}, {5197, 1},
        // text-font data and hardware (tables 408, 409)
        {58896, 1}, {58897, 1}, {58898, 1}, {58899, 1}, {58900, 1}, {58901, 1}, {58902, 2}, {58903, 2},
    };
    for (const auto& [parameter, width] : kWidths)
        SetRawValueWidth(parameter, width);
}

} // namespace CheckingBench
