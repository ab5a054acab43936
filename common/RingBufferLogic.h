// The logic of a fixed-capacity ring for exactly one producer and one consumer, without a lock: each
// side owns one index word and publishes it (release) only after its element copy is complete, and
// reads the other side's word with acquire, so a slot is never read before it is filled nor refilled
// before it is read. One slot always stays free to tell full from empty: a ring of n slots holds at
// most n - 1 elements. A push into a full ring stores nothing and raises the overflow word, which only
// Clear lowers again.
//
// Where the slots and the three words live is the memory provider's business (memory of the ring's
// own, or a block shared with another process). The words of a shared block can be written by the
// other process, so an index outside the ring is treated as an unusable ring rather than followed.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace Jov::Collection {

// Copies one element as a block of bytes; pointer elements are simply assigned.
template <class T>
class CCopyProviderMem {
public:
    static_assert(std::is_trivially_copyable_v<T>, "ring elements are copied as raw bytes");

    static void Copy(T& target, const T& source)
    {
        if constexpr (std::is_pointer_v<T>)
            target = source;
        else
            std::memcpy(&target, &source, sizeof(T));
    }
};

// MemoryProvider gives Slots(), ReadWord(), WriteWord() and OverflowWord(), any of them null while the
// ring has no memory.
template <class T, class ARG_TYPE, class MemoryProvider, class CopyProvider>
class CRingBufferLogicTempl : public MemoryProvider {
public:
    explicit CRingBufferLogicTempl(std::int32_t capacity) : MemoryProvider(capacity), m_capacity(capacity) {}
    ~CRingBufferLogicTempl() override = default;

    CRingBufferLogicTempl(const CRingBufferLogicTempl&) = delete;
    CRingBufferLogicTempl& operator=(const CRingBufferLogicTempl&) = delete;

    std::int32_t Capacity() const { return m_capacity; }

    // Producer side. False when the ring is full (the overflow word is raised) or has no memory.
    bool Push(ARG_TYPE element)
    {
        if (!HasMemory())
            return false;
        const std::int32_t write = Word(this->WriteWord()).load(std::memory_order_relaxed);
        const std::int32_t read = Word(this->ReadWord()).load(std::memory_order_acquire);
        if (!IsIndex(write) || !IsIndex(read))
            return false;
        const std::int32_t next = write + 1 == m_capacity ? 0 : write + 1;
        if (next == read) {
            Word(this->OverflowWord()).exchange(1, std::memory_order_relaxed);
            return false;
        }
        CopyProvider::Copy(this->Slots()[write], element);
        Word(this->WriteWord()).store(next, std::memory_order_release);
        return true;
    }

    // Consumer side. False when the ring is empty or has no memory.
    bool Pop(T& element)
    {
        if (!HasMemory())
            return false;
        const std::int32_t read = Word(this->ReadWord()).load(std::memory_order_relaxed);
        const std::int32_t write = Word(this->WriteWord()).load(std::memory_order_acquire);
        if (!IsIndex(write) || !IsIndex(read) || read == write)
            return false;
        CopyProvider::Copy(element, this->Slots()[read]);
        Word(this->ReadWord()).store(read + 1 == m_capacity ? 0 : read + 1, std::memory_order_release);
        return true;
    }

    // Elements waiting; a snapshot when the other side is running.
    int Size() const
    {
        if (!HasMemory())
            return 0;
        const std::int32_t write = Word(this->WriteWord()).load(std::memory_order_acquire);
        const std::int32_t read = Word(this->ReadWord()).load(std::memory_order_acquire);
        if (!IsIndex(write) || !IsIndex(read))
            return 0;
        return write >= read ? write - read : m_capacity + write - read;
    }

    bool Overflow() const
    {
        return HasMemory() && Word(this->OverflowWord()).load(std::memory_order_acquire) != 0;
    }

    // Consumer side: reports a raised overflow word once and lowers it, so the next overflow is
    // reported again. Only for a ring whose consumer is meant to see each loss (the shared ring).
    bool TakeOverflow()
    {
        return HasMemory() && Word(this->OverflowWord()).exchange(0, std::memory_order_acq_rel) != 0;
    }

    // Consumer side: drops every waiting element by catching the read index up with the write index.
    void DiscardAll()
    {
        if (!HasMemory())
            return;
        const std::int32_t write = Word(this->WriteWord()).load(std::memory_order_acquire);
        if (IsIndex(write))
            Word(this->ReadWord()).store(write, std::memory_order_release);
    }

    // Only while neither side is inside Push or Pop.
    void Clear()
    {
        if (!HasMemory())
            return;
        Word(this->WriteWord()).store(0, std::memory_order_release);
        Word(this->ReadWord()).store(0, std::memory_order_release);
        Word(this->OverflowWord()).store(0, std::memory_order_release);
    }

protected:
    bool HasMemory() const
    {
        return m_capacity > 0 && this->Slots() && this->ReadWord() && this->WriteWord() && this->OverflowWord();
    }

private:
    static_assert(std::atomic_ref<std::int32_t>::is_always_lock_free, "index words are shared between processes");

    static std::atomic_ref<std::int32_t> Word(std::int32_t* word) { return std::atomic_ref<std::int32_t>(*word); }
    bool IsIndex(std::int32_t index) const { return index >= 0 && index < m_capacity; }

    const std::int32_t m_capacity;
};

} // namespace Jov::Collection
