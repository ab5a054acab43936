// The trace connection's parameter block and device name as the exports pass them on: a block of any
// size and content, a device name that need not be terminated. Only the paths that start no recording
// run (a recording would write wherever the block's path points).
#include "activity/frame/Helpers.h"
#include "activity/frame/TraceParameters.h"
#include "activity/frame/TraceProt.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size >= TraceParameters::kSize) {
        const auto parameters = TraceParameters::Parse({data, TraceParameters::kSize});
        if (parameters.tracePath.size() > TraceParameters::kTracePathUnits)
            std::abort();
        // The next 256 bytes as the caller's device-name buffer, alone in an allocation of that size and
        // not necessarily terminated.
        if (size >= TraceParameters::kSize + 256) {
            auto name = std::make_unique<char[]>(256);
            std::memcpy(name.get(), data + TraceParameters::kSize, 256);
            if (GetCanDeviceName(name.get(), 1).size() > 255)
                std::abort();
        }
    }
    TraceProt trace;
    const std::int32_t action = size > 0 ? static_cast<std::int8_t>(data[0]) : 1;
    if (action == TraceProt::kActionStart && size == TraceParameters::kSize)
        return 0;
    (void)trace.StartAction(action, nullptr, 250000, nullptr, 0, 0, static_cast<std::int32_t>(size), size ? data : nullptr, 0,
                            nullptr, nullptr);
    return 0;
}
