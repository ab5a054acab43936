/*
 * Keeps the slot bookkeeping: the used flag marks a slot taken by itself, so a slot can be
 * reserved before its object exists and filled later by BindSlot.
 */
#include "activity/frame/Client.h"

#include <utility>

// Remaining objects go with the table; DLL_Cleanup normally has retired them before.
CClient::~CClient() = default;

bool CClient::AllocateSlot(std::uint32_t& index)
{
    // The linear scan makes the lowest free index win; index is left unchanged when none is free.
    for (std::uint32_t i = 0; i < kSlotCount; ++i) {
        if (m_entries[i].used == 0) {
            m_entries[i].used = 1;
            index = i;
            return true;
        }
    }
    return false;
}

void CClient::FreeSlot(std::uint32_t index)
{
    if (index >= kSlotCount)
        return;
    m_entries[index].used = 0;
    // Resetting destroys any object the slot held; an index of 16 or more is ignored.
    m_entries[index].object.reset();
}

void CClient::BindSlot(std::uint32_t index, std::unique_ptr<CProtocol> object)
{
    // The used flag is not checked here, and an earlier object is destroyed when replaced.
    if (index < kSlotCount)
        m_entries[index].object = std::move(object);
}

bool CClient::IsTaken(std::uint32_t index) const
{
    return index < kSlotCount && m_entries[index].used != 0;
}

CProtocol* CClient::ObjectAt(std::uint32_t index) const
{
    return IsTaken(index) ? m_entries[index].object.get() : nullptr;
}

std::unique_ptr<CProtocol> CClient::TakeOut(std::uint32_t index)
{
    if (!IsTaken(index))
        return nullptr;
    // The moved-from pointer is left empty, so the freed slot holds no object.
    m_entries[index].used = 0;
    return std::move(m_entries[index].object);
}
