// CClient: the connection table of the activity library, 16 slots each holding a used flag and the
// connection object that DLL_Connect created for it. A slot can be taken with no object, when creating
// the object failed; its calls then answer 128 until it is disconnected. The table is guarded by the
// table mutex of CSowlineApp; it does no locking of its own.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "activity/frame/Protocol.h"

class CClient {
public:
    static constexpr std::uint32_t kSlotCount = 16;

    CClient() = default;
    virtual ~CClient();
    CClient(const CClient&) = delete;
    CClient& operator=(const CClient&) = delete;

    // Takes the lowest free slot and marks it used; false when all 16 are taken.
    bool AllocateSlot(std::uint32_t& index);
    // Frees a slot that AllocateSlot took but that got no object.
    void FreeSlot(std::uint32_t index);
    // Stores the slot's object; NULL when creating it failed.
    void BindSlot(std::uint32_t index, std::unique_ptr<CProtocol> object);

    // True for an index below 16 whose slot is taken.
    bool IsTaken(std::uint32_t index) const;
    // The object of a taken slot (may be NULL).
    CProtocol* ObjectAt(std::uint32_t index) const;
    // Frees a taken slot and hands its object (possibly NULL) to the caller.
    std::unique_ptr<CProtocol> TakeOut(std::uint32_t index);

private:
    struct Entry {
        std::uint32_t used = 0;
        std::unique_ptr<CProtocol> object;
    };
    std::array<Entry, kSlotCount> m_entries;
};
