// The two rings built on the shared ring logic: CRingBuffer keeps its 10 slots in memory of its own
// (the message ring of a channel pair, the command ring of the checking-sequence engine); CRingBufferSM
// lives in a block shared with another process (the received-message ring of a device-service
// channel, emptied by the client process).
#pragma once

#include "common/RingBufferLogic.h"
#include "common/RingBufferProviders.h"

namespace Jov::Collection {

template <class T, class ARG_TYPE, class CopyProvider = CCopyProviderMem<T>>
class CRingBuffer : public CRingBufferLogicTempl<T, ARG_TYPE, CMemoryProviderInternal<T>, CopyProvider> {
public:
    static constexpr std::int32_t kSlots = 10;

    CRingBuffer() : CRingBufferLogicTempl<T, ARG_TYPE, CMemoryProviderInternal<T>, CopyProvider>(kSlots) {}
    ~CRingBuffer() override = default;
};

template <class T, class ARG_TYPE>
class CRingBufferSM
    : public CRingBufferLogicTempl<T, ARG_TYPE, CMemoryProviderShared<T>, CCopyProviderMem<T>> {
    using Logic = CRingBufferLogicTempl<T, ARG_TYPE, CMemoryProviderShared<T>, CCopyProviderMem<T>>;

public:
    // Unusable until attached to a block of at least BlockSize(capacity) bytes.
    explicit CRingBufferSM(std::int32_t capacity) : Logic(capacity) {}
    // The side that set the ring up empties it on the way out; a side that joined leaves it alone.
    ~CRingBufferSM() override
    {
        if (m_owner)
            this->Clear();
    }

    // Sets the ring up in `block`: the three words start at 0 whatever the block held before. False for
    // a null or misaligned block or a ring without slots; the ring then stays as it was.
    bool Attach(void* block)
    {
        if (!Bindable(block))
            return false;
        this->Bind(block);
        m_owner = true;
        this->Clear();
        return true;
    }

    // Joins a ring that the other side set up in `block` (in another process, through its own mapping),
    // leaving the words as they are.
    bool AttachExisting(void* block)
    {
        if (!Bindable(block))
            return false;
        this->Bind(block);
        m_owner = false;
        return true;
    }

private:
    bool Bindable(const void* block) const { return this->Capacity() > 0 && this->CanHold(block); }

    bool m_owner = false;
};

} // namespace Jov::Collection
