// The two homes of a ring's slots and index words: memory of the ring's own, or a block shared with
// another process.
//
// A shared ring block, little-endian, offsets from its start:
//   0  read index (int32)   4  write index (int32)   8  overflow flag (int32, 0 or 1)
//   12 capacity slots of sizeof(T) bytes each
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Jov::Collection {

template <class T>
class CMemoryProviderInternal {
public:
    // Slots are value-initialised, so a ring of plain records starts zero-filled.
    explicit CMemoryProviderInternal(std::int32_t capacity)
        : m_slots(capacity > 0 ? new T[static_cast<std::size_t>(capacity)]() : nullptr)
    {
    }
    virtual ~CMemoryProviderInternal() = default;

    CMemoryProviderInternal(const CMemoryProviderInternal&) = delete;
    CMemoryProviderInternal& operator=(const CMemoryProviderInternal&) = delete;

protected:
    T* Slots() const { return m_slots.get(); }
    std::int32_t* ReadWord() const { return m_pRead; }
    std::int32_t* WriteWord() const { return m_pWrite; }
    std::int32_t* OverflowWord() const { return m_pOverflow; }

private:
    std::unique_ptr<T[]> m_slots;
    std::int32_t m_read = 0;
    std::int32_t m_write = 0;
    std::int32_t m_overflow = 0;
    std::int32_t* const m_pRead = &m_read;
    std::int32_t* const m_pWrite = &m_write;
    std::int32_t* const m_pOverflow = &m_overflow;
};

template <class T>
class CMemoryProviderShared {
public:
    static constexpr std::size_t kReadOffset = 0;
    static constexpr std::size_t kWriteOffset = 4;
    static constexpr std::size_t kOverflowOffset = 8;
    static constexpr std::size_t kSlotsOffset = 12;

    // Bytes a block needs for a ring of `capacity` slots.
    static constexpr std::size_t BlockSize(std::int32_t capacity)
    {
        return kSlotsOffset + (capacity > 0 ? static_cast<std::size_t>(capacity) : 0) * sizeof(T);
    }

    explicit CMemoryProviderShared(std::int32_t /*capacity*/) {}
    // Only forgets the block; the block belongs to whoever mapped it.
    virtual ~CMemoryProviderShared() = default;

    CMemoryProviderShared(const CMemoryProviderShared&) = delete;
    CMemoryProviderShared& operator=(const CMemoryProviderShared&) = delete;

protected:
    T* Slots() const { return m_pSlots; }
    std::int32_t* ReadWord() const { return m_pRead; }
    std::int32_t* WriteWord() const { return m_pWrite; }
    std::int32_t* OverflowWord() const { return m_pOverflow; }

    // The words are used as atomics and the slots as T, so the block must suit both alignments.
    static bool CanHold(const void* block)
    {
        const auto at = reinterpret_cast<std::uintptr_t>(block);
        return block && at % alignof(std::int32_t) == 0 && (at + kSlotsOffset) % alignof(T) == 0;
    }
    void Bind(void* block)
    {
        auto* bytes = static_cast<std::uint8_t*>(block);
        m_pRead = reinterpret_cast<std::int32_t*>(bytes + kReadOffset);
        m_pWrite = reinterpret_cast<std::int32_t*>(bytes + kWriteOffset);
        m_pOverflow = reinterpret_cast<std::int32_t*>(bytes + kOverflowOffset);
        m_pSlots = reinterpret_cast<T*>(bytes + kSlotsOffset);
    }

private:
    T* m_pSlots = nullptr;
    std::int32_t* m_pRead = nullptr;
    std::int32_t* m_pWrite = nullptr;
    std::int32_t* m_pOverflow = nullptr;
};

} // namespace Jov::Collection
