// The shared-memory block of one device-service channel, as the service makes it and the client's
// J2534 library maps it. C is the command area's size, R the ring area's size; little-endian:
//   0       16            header: Valid, RequestPosted, 1, Size = C
//   16      C             command area: one request record, answered in place
//   16 + C  12 + N x 4152 ring of received messages (read index, write index, overflow, N slots)
//   ...                   rest of the ring area and 4 spare bytes; the block is C + R + 20 bytes
// The service is the ring's producer, the client its consumer.
#pragma once

#include "common/J2534.h"
#include "common/RingBuffer.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace Jov::Dax {

struct ChannelBlockLayout {
    static constexpr std::size_t kValidOffset = 0;
    static constexpr std::size_t kRequestPostedOffset = 4;
    static constexpr std::size_t kHeaderOneOffset = 8; // always 1
    static constexpr std::size_t kSizeOffset = 12;     // C
    static constexpr std::size_t kCommandAreaOffset = 16;
    static constexpr std::uint32_t kExtraBytes = 20;  // header plus the spare bytes at the end
    static constexpr std::uint32_t kRingWordsSize = 12;
    static constexpr std::uint32_t kSlotSize = 4152;
    static constexpr std::uint32_t kMinCommandAreaSize = 24; // the largest fixed answer ends at 40
    static constexpr std::uint32_t kMinRingAreaSize = kRingWordsSize + kSlotSize;

    static constexpr std::size_t RingOffset(std::uint32_t commandAreaSize) { return kCommandAreaOffset + commandAreaSize; }
    static constexpr std::int32_t SlotCount(std::uint32_t ringAreaSize)
    {
        return ringAreaSize < kRingWordsSize ? 0 : static_cast<std::int32_t>((ringAreaSize - kRingWordsSize) / kSlotSize);
    }
    // C + R + 20, or nothing when that does not fit in 32 bits.
    static constexpr std::optional<std::uint32_t> BlockSize(std::uint32_t commandAreaSize, std::uint32_t ringAreaSize)
    {
        const std::uint64_t size = std::uint64_t{commandAreaSize} + ringAreaSize + kExtraBytes;
        if (size > 0xFFFFFFFFu)
            return std::nullopt;
        return static_cast<std::uint32_t>(size);
    }
};
static_assert(ChannelBlockLayout::kSlotSize == sizeof(PASSTHRU_MSG));

// The sizes a CONNECT CHANNEL asks for: STATUS_NOERROR, or ERR_EXCEEDED_LIMIT for a ring without a
// usable slot, a command area too small for the answers or not made of whole words (the words of the
// ring follow it and are used as atomics), or a block beyond 32 bits.
std::int32_t CheckChannelAreaSizes(std::uint32_t commandAreaSize, std::uint32_t ringAreaSize);

// Header words that the two processes change under each other are accessed as atomics.
std::atomic_ref<std::uint32_t> ChannelBlockWord(std::span<std::uint8_t> block, std::size_t offset);

// Zeroes the block and writes the header of a new channel: Valid 1, RequestPosted 0, 1, Size C.
void InitChannelBlock(std::span<std::uint8_t> block, std::uint32_t commandAreaSize);

using ChannelMessageRing = Collection::CRingBufferSM<PASSTHRU_MSG, const PASSTHRU_MSG&>;

// The client's take of the next received message off the ring: the service's marker word comes out of
// a CAN message, and a DataSize beyond the data array (only a write by another process leaves one in
// a slot) is cut at the array's end, so that no reader of the message goes past it. False when the
// ring is empty.
bool TakeReceivedMessage(ChannelMessageRing& ring, PASSTHRU_MSG& message);

// The ring of received messages in a mapped channel block. The service sets it up (its words start at
// 0 and are set to 0 again when the ring goes); the client joins it without touching its words.
class ChannelRing {
public:
    ChannelRing(std::uint32_t commandAreaSize, std::uint32_t ringAreaSize);

    // False when the sizes are refused or the block is too small for them.
    bool Create(std::span<std::uint8_t> block);
    bool Join(std::span<std::uint8_t> block);

    ChannelMessageRing& Ring() { return m_ring; }

private:
    std::uint8_t* RingStart(std::span<std::uint8_t> block) const;

    const std::uint32_t m_commandAreaSize;
    const std::uint32_t m_ringAreaSize;
    ChannelMessageRing m_ring;
};

} // namespace Jov::Dax
