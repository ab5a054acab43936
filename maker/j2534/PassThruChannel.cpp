/*
 * Keeps one pass-thru channel's receive filters, a growable ring of received messages and its
 * claim state, all under m_lock. m_changed wakes both blocked readers and claim waiters. The bus
 * side calls Receive, which filters and queues messages, and callers drain the ring with Read,
 * optionally waiting for a count. Close marks the channel closed, drops the queue and wakes every
 * waiter, and later messages are then dropped.
 */
#include "maker/j2534/PassThruChannel.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

namespace Jov::Maker::PassThru {

bool IsRawCanProtocol(std::uint32_t protocolId)
{
    return protocolId >= CAN_CH1 && protocolId <= CAN_CH128;
}

bool IsJ1939Protocol(std::uint32_t protocolId)
{
    return (protocolId >= J1939_PS && protocolId <= J1939_PS_LAST) || protocolId == J1939_PS_INTERNAL;
}

// Every protocol id that is not J1939 is treated as raw CAN.
PassThruChannel::PassThruChannel(std::uint32_t id, std::uint32_t deviceId, std::uint32_t protocolId, std::uint32_t flags)
    : m_id(id), m_deviceId(deviceId), m_protocolId(protocolId), m_flags(flags),
      m_kind(IsJ1939Protocol(protocolId) ? ChannelKind::J1939 : ChannelKind::RawCan)
{
}

bool PassThruChannel::Carries(bool extended) const
{
    // J1939 channels carry only 29-bit frames. A raw channel without CAN_ID_BOTH carries the width
    // its CAN_29BIT_ID flag names, so with that flag set an 11-bit frame is refused.
    if (m_kind == ChannelKind::J1939)
        return extended;
    if (m_flags & CAN_ID_BOTH)
        return true;
    return extended == ((m_flags & CAN_29BIT_ID) != 0);
}

std::int32_t PassThruChannel::StartFilter(std::uint32_t type, const PASSTHRU_MSG& mask, const PASSTHRU_MSG& pattern,
                                          std::uint32_t& filterId)
{
    if (type != PASS_FILTER && type != BLOCK_FILTER)
        return ERR_NOT_SUPPORTED; // flow control belongs to ISO 15765 channels
    if (mask.ProtocolID != m_protocolId || pattern.ProtocolID != m_protocolId)
        return ERR_MSG_PROTOCOL_ID;
    if (mask.DataSize != pattern.DataSize || mask.DataSize == 0 || mask.DataSize > kMaxFilterBytes)
        return ERR_INVALID_MSG;
    // Checks that need no shared state come first, and only the count limit needs the lock. Filter
    // ids count up per channel.
    std::lock_guard lock(m_lock);
    if (m_filters.size() >= kMaxFiltersPerChannel)
        return ERR_EXCEEDED_LIMIT;
    Filter filter{type, std::vector<std::uint8_t>(mask.Data, mask.Data + mask.DataSize),
                  std::vector<std::uint8_t>(pattern.Data, pattern.Data + pattern.DataSize)};
    filterId = m_nextFilterId++;
    m_filters.emplace(filterId, std::move(filter));
    return STATUS_NOERROR;
}

std::int32_t PassThruChannel::StopFilter(std::uint32_t filterId)
{
    std::lock_guard lock(m_lock);
    return m_filters.erase(filterId) ? STATUS_NOERROR : ERR_INVALID_FILTER_ID;
}

void PassThruChannel::ClearFilters()
{
    std::lock_guard lock(m_lock);
    m_filters.clear();
}

void ReceivedMessage::Assign(const std::uint8_t* bytes, std::size_t size)
{
    // An empty message only sets the size, so memcpy is never reached with a zero size.
    if (size != 0)
        std::memcpy(Resize(size), bytes, size);
    else
        m_size = 0;
}

std::uint8_t* ReceivedMessage::Resize(std::size_t size)
{
    m_size = size;
    if (size <= kInlineBytes)
        return m_inline.data();
    m_long.resize(size);
    return m_long.data();
}

bool PassThruChannel::PassesLocked(const ReceivedMessage& message) const
{
    const std::uint8_t* data = message.Data();
    auto matches = [&](const Filter& f) {
        // A message shorter than the mask never matches, and bytes past the mask are ignored. Mask
        // FF 00 with pattern 12 34 matches data 12 99.
        if (message.Size() < f.mask.size())
            return false;
        for (std::size_t i = 0; i < f.mask.size(); ++i)
            if ((data[i] & f.mask[i]) != (f.pattern[i] & f.mask[i]))
                return false;
        return true;
    };
    bool passed = false;
    for (const auto& [id, f] : m_filters) {
        if (!matches(f))
            continue;
        // Any matching block filter rejects the message, whatever its place among the pass
        // filters.
        if (f.type == BLOCK_FILTER)
            return false;
        passed = true;
    }
    return passed; // without a pass filter nothing is received
}

void PassThruChannel::Receive(const ReceivedMessage& message)
{
    bool wake = false;
    {
        std::lock_guard lock(m_lock);
        if (m_closed || !PassesLocked(message))
            return;
        // Past the limit the newest message is dropped, and the overflow flag is kept for the next
        // Read.
        if (m_receivedCount >= kReceiveQueueLimit) {
            m_overflowed = true;
            return;
        }
        if (m_receivedCount == m_received.size()) {
            // Full ring: grow it, oldest first again.
            std::vector<ReceivedMessage> grown;
            // An empty ring grows here too, since size 0 equals count 0, and reserves 64 slots. A
            // full ring of 64 asks for 128. Both are capped at kReceiveQueueLimit.
            grown.reserve(std::min(kReceiveQueueLimit, std::max<std::size_t>(64, m_received.size() * 2)));
            for (std::size_t i = 0; i < m_receivedCount; ++i)
                grown.push_back(std::move(m_received[(m_receivedHead + i) % m_received.size()]));
            grown.resize(grown.capacity());
            m_received.swap(grown);
            m_receivedHead = 0;
        }
        m_received[(m_receivedHead + m_receivedCount) % m_received.size()] = message;
        ++m_receivedCount;
        // Wakes readers only when some reader waits and the queue reaches the smallest count any
        // waiter wants.
        wake = m_waitingReaders > 0 && m_receivedCount >= m_readerWants;
    }
    // The notify and m_notify both run after the lock is released.
    if (wake)
        m_changed.notify_all();
    if (m_notify)
        m_notify();
}

std::int32_t PassThruChannel::Read(PASSTHRU_MSG* messages, std::uint32_t& count, std::uint32_t timeoutMs)
{
    std::uint32_t wanted = count;
    count = 0;
    std::unique_lock lock(m_lock);
    // A zero timeout never waits, and neither does a closed channel or a queue that already holds
    // enough.
    if (timeoutMs > 0 && m_receivedCount < wanted && !m_closed) {
        // m_readerWants is the smallest count among the waiting readers, so Receive wakes all of
        // them once the least demanding can be served. Each reader then rechecks its own count.
        m_readerWants = m_waitingReaders == 0 ? wanted : std::min<std::size_t>(m_readerWants, wanted);
        ++m_waitingReaders;
        // After a timeout the reader returns with fewer messages, taking whatever is queued.
        m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return m_closed || m_receivedCount >= wanted; });
        if (--m_waitingReaders == 0)
            m_readerWants = 0;
    }
    while (count < wanted && m_receivedCount > 0) {
        ReceivedMessage& m = m_received[m_receivedHead];
        PASSTHRU_MSG& out = messages[count];
        // Only the head: a reader of frames must not pay for clearing 4 KB of data each.
        out.ProtocolID = m_protocolId;
        out.RxStatus = m.rxStatus;
        out.TxFlags = 0;
        out.Timestamp = m.timestampUs;
        // Longer messages are cut to PASSTHRU_MSG_DATA_SIZE bytes.
        out.DataSize = static_cast<std::uint32_t>(std::min(m.Size(), PASSTHRU_MSG_DATA_SIZE));
        out.ExtraDataIndex = out.DataSize;
        std::memcpy(out.Data, m.Data(), out.DataSize);
        m_receivedHead = (m_receivedHead + 1) % m_received.size();
        --m_receivedCount;
        ++count;
    }
    // exchange reports an overflow to one Read only, and clears the flag.
    return ReadMsgsResult(std::exchange(m_overflowed, false), count, wanted, timeoutMs);
}

void PassThruChannel::ClearReceived()
{
    std::lock_guard lock(m_lock);
    // The ring storage is kept; only its contents are forgotten.
    m_receivedHead = 0;
    m_receivedCount = 0;
    m_overflowed = false;
}

void PassThruChannel::Close()
{
    {
        std::lock_guard lock(m_lock);
        m_closed = true;
        // With count 0, Read never indexes the emptied ring. Receive drops everything from now on
        // because m_closed stays set.
        m_received.clear();
        m_receivedHead = 0;
        m_receivedCount = 0;
    }
    m_changed.notify_all();
}

bool PassThruChannel::Closed() const
{
    std::lock_guard lock(m_lock);
    return m_closed;
}

void PassThruChannel::SetClaimState(Sim::ClaimState state)
{
    {
        std::lock_guard lock(m_lock);
        m_claimState = state;
    }
    m_changed.notify_all();
}

Sim::ClaimState PassThruChannel::WaitForClaimResult(std::uint32_t timeoutMs)
{
    std::unique_lock lock(m_lock);
    // Returns the state as it stands, which after a timeout may still be WaitForContention.
    m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                       [&] { return m_closed || m_claimState != Sim::ClaimState::WaitForContention; });
    return m_claimState;
}

} // namespace Jov::Maker::PassThru
