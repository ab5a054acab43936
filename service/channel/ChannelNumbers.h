// Service-wide counters of the channel side: the running marker that every received CAN frame
// carries to its client, and the numbers that name a channel's kernel objects.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace Jov::Dax::ServiceExecutable {

// Values run 0, 1, ..., 0x7FFFFFFF, 0, ...: bit 31 stays clear, so a marker never reads as one of the
// recorder's control values. Each device's receive thread takes values, hence the atomic.
class RunningMarker {
public:
    std::uint32_t Next() { return m_counter.fetch_add(1, std::memory_order_relaxed) & 0x7FFFFFFFu; }
    void Reset(std::uint32_t next = 0) { m_counter.store(next, std::memory_order_relaxed); }

private:
    std::atomic<std::uint32_t> m_counter{0};
};

// Channel numbers come from a counter (object addresses do not fit 32 bits), starting at 1.
std::uint32_t NextChannelNumber();

struct ChannelObjectNames {
    std::string Block;        // "Global\JovDaxSE_SM_CHANNEL_%08X_0x0001"
    std::string DoneEvent;    // "Global\JovDaxSE_ED_CHANNEL_DONE_%08X_0x0001"
    std::string ReceiveEvent; // "Global\JovDaxSE_ED_CHANNEL_RECV_%08X_0x0001"
};
ChannelObjectNames MakeChannelObjectNames(std::uint32_t channelNumber);

} // namespace Jov::Dax::ServiceExecutable
