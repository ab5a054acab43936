/*
 * Sets up and checks the shared block that one channel is mapped into. The area sizes are
 * validated first; that result decides whether ChannelRing gets any slots at all. Create or Join
 * then find the ring at offset 16 + C of a mapped block. Header words that both processes change
 * are reached through atomic references. TakeReceivedMessage is the client's side of the ring.
 */
#include "common/ChannelBlock.h"

#include "common/TptMarker.h"
#include "platform/ByteOrder.h"

#include <cstring>
#include <stdexcept>

namespace Jov::Dax {

std::int32_t CheckChannelAreaSizes(std::uint32_t commandAreaSize, std::uint32_t ringAreaSize)
{
    // The smallest accepted pair is C 24 and R 4164 (12 ring words plus one slot); a C of 26 is
    // refused because it is not a whole number of words.
    if (ringAreaSize < ChannelBlockLayout::kMinRingAreaSize || commandAreaSize < ChannelBlockLayout::kMinCommandAreaSize ||
        commandAreaSize % 4 != 0 || !ChannelBlockLayout::BlockSize(commandAreaSize, ringAreaSize))
        return ERR_EXCEEDED_LIMIT;
    return STATUS_NOERROR;
}

std::atomic_ref<std::uint32_t> ChannelBlockWord(std::span<std::uint8_t> block, std::size_t offset)
{
    // Checking offset against the size first keeps the subtraction after it from wrapping.
    if (offset % 4 != 0 || offset > block.size() || block.size() - offset < 4 ||
        reinterpret_cast<std::uintptr_t>(block.data()) % alignof(std::uint32_t) != 0)
        throw std::out_of_range("channel block word outside the block");
    return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(block.data() + offset));
}

void InitChannelBlock(std::span<std::uint8_t> block, std::uint32_t commandAreaSize)
{
    std::memset(block.data(), 0, block.size());
    Platform::LeWriter w(block);
    w.U32(ChannelBlockLayout::kHeaderOneOffset, 1);
    w.U32(ChannelBlockLayout::kSizeOffset, commandAreaSize);
    // Valid is stored last, with release order, so a process that reads it with acquire order also
    // sees the header words written before it.
    ChannelBlockWord(block, ChannelBlockLayout::kValidOffset).store(1, std::memory_order_release);
}

bool TakeReceivedMessage(ChannelMessageRing& ring, PASSTHRU_MSG& message)
{
    if (!ring.Pop(message))
        return false;
    if (message.DataSize > PASSTHRU_MSG_DATA_SIZE)
        message.DataSize = PASSTHRU_MSG_DATA_SIZE;
    if (IsCanProtocol(message.ProtocolID))
        RemoveTptMarker(message); // the service's running number is not the caller's data
    return true;
}

ChannelRing::ChannelRing(std::uint32_t commandAreaSize, std::uint32_t ringAreaSize)
    : m_commandAreaSize(commandAreaSize)
    , m_ringAreaSize(ringAreaSize)
    , m_ring(CheckChannelAreaSizes(commandAreaSize, ringAreaSize) == STATUS_NOERROR ? ChannelBlockLayout::SlotCount(ringAreaSize) : 0)
{
}

std::uint8_t* ChannelRing::RingStart(std::span<std::uint8_t> block) const
{
    // BlockSize has a value here, because a positive capacity comes only from sizes that passed
    // the check.
    if (m_ring.Capacity() <= 0 || block.size() < *ChannelBlockLayout::BlockSize(m_commandAreaSize, m_ringAreaSize))
        return nullptr;
    return block.data() + ChannelBlockLayout::RingOffset(m_commandAreaSize);
}

bool ChannelRing::Create(std::span<std::uint8_t> block)
{
    std::uint8_t* start = RingStart(block);
    return start && m_ring.Attach(start);
}

bool ChannelRing::Join(std::span<std::uint8_t> block)
{
    std::uint8_t* start = RingStart(block);
    return start && m_ring.AttachExisting(start);
}

} // namespace Jov::Dax
