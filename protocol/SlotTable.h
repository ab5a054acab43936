// The per-slot state of the protocol library: host object, action values, the configuration last given
// and the one the host was made from, and the response stream. Entry = slot number minus 1. The exports
// take no lock: a host program calls one export at a time for a slot.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "protocol/ActivityConfig.h"
#include "protocol/ActivityDllHost.h"
#include "protocol/ProtocolCodes.h"

// A record being handed out in pieces. The buffer is allocated at the slot's first poll and grows for
// records that do not fit.
struct ResponseStream {
    static constexpr std::size_t kInitialSize = 262144;
    static constexpr std::size_t kLargestSize = 64u * 1024 * 1024;
    std::uint32_t offset = 0; // 0: no record being handed out
    std::uint32_t total = 0;  // bytes in the buffer
    std::vector<std::uint8_t> buffer;
};

struct ActionValues {
    std::uint32_t first = 0;
    std::uint32_t second = 0; // the bit rate of the actions
};

class SlotTable {
public:
    SlotTable() = default;
    // Slots still configured when the library unloads are closed as PClose does.
    ~SlotTable();

    static bool IsValidSlot(std::uint32_t slot) { return slot >= P_FIRST_SLOT && slot < P_FIRST_SLOT + P_SLOT_COUNT; }
    static std::size_t Entry(std::uint32_t slot) { return slot - P_FIRST_SLOT; }

    // Deletes the host (its library unloaded after the action ended) and frees the stream. 0, or what
    // the host's unload answered (a server that had to be ended as hung: P_ERR_EXCEPTION).
    std::uint32_t Close(std::size_t entry);

    std::array<std::unique_ptr<CActivityDllHost>, P_SLOT_COUNT> hosts;
    std::array<ActionValues, P_SLOT_COUNT> actionValues{};
    std::array<ActivityConfig, P_SLOT_COUNT> configurations;
    std::array<ActivityConfig, P_SLOT_COUNT> hostConfigurations;
    std::array<ResponseStream, P_SLOT_COUNT> streams;
};

SlotTable& Slots();
