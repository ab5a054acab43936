#include "protocol/SlotTable.h"

#include "protocol/ActivityServerTable.h"

namespace {

// Created when the library loads, destroyed when it unloads, in this order: the slots close first
// (releasing their servers), then the table goes, then the reaper waits for the servers still ending.
std::recursive_mutex g_moduleMutex;
ActivityServerReaper g_serverReaper;
ActivityServerTable g_activityServerTable;
SlotTable g_slots;

} // namespace

std::recursive_mutex& ModuleMutex()
{
    return g_moduleMutex;
}

ActivityServerTable& ServerTable()
{
    return g_activityServerTable;
}

ActivityServerReaper& ServerReaper()
{
    return g_serverReaper;
}

SlotTable& Slots()
{
    return g_slots;
}

SlotTable::~SlotTable()
{
    for (std::size_t entry = 0; entry < P_SLOT_COUNT; ++entry) {
        try {
            Close(entry);
        } catch (...) {
            // nothing may leave the unload
        }
    }
}

std::uint32_t SlotTable::Close(std::size_t entry)
{
    std::uint32_t result = 0;
    if (hosts[entry])
        result = hosts[entry]->Unload();
    hosts[entry].reset();
    auto& stream = streams[entry];
    stream.offset = 0;
    stream.total = 0;
    std::vector<std::uint8_t>().swap(stream.buffer);
    return result;
}
