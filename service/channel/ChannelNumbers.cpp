/*
 * Hands out channel numbers from one process-wide atomic counter, and formats a number into the
 * global names of its block, done event and receive event.
 */
#include "service/channel/ChannelNumbers.h"

#include <cstdio>

namespace Jov::Dax::ServiceExecutable {

std::uint32_t NextChannelNumber()
{
    static std::atomic<std::uint32_t> counter{0};
    std::uint32_t number;
    do
        number = counter.fetch_add(1, std::memory_order_relaxed) + 1;
    while (number == 0); // 0 is never a channel's number, also after the counter wraps
    return number;
}

ChannelObjectNames MakeChannelObjectNames(std::uint32_t channelNumber)
{
    const auto name = [channelNumber](const char* kind) {
        char text[64];
        // The number is written as eight upper-case hex digits, so channel 26 appears as 0000001A.
        std::snprintf(text, sizeof text, "Global\\JovDaxSE_%s_%08X_0x0001", kind, channelNumber);
        return std::string(text);
    };
    return {name("SM_CHANNEL"), name("ED_CHANNEL_DONE"), name("ED_CHANNEL_RECV")};
}

} // namespace Jov::Dax::ServiceExecutable
