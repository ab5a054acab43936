/*
 * Derives 32-bit keys from the bytes of CPH requests and answers, and keeps, under one mutex, the
 * tick at which each key's write was last let through. A write check either marks its key or
 * suppresses the write. An answer removes its keys, so the next write goes out at once. Entries
 * older than the window are swept whenever the map reaches a size threshold.
 */
#include "service/channel/CphDuplicateTable.h"

#include <algorithm>

namespace Jov::Dax::ServiceExecutable {

namespace {

constexpr std::uint8_t kRequestPending = 0x70; // high nibble of the service byte of a tracked request
constexpr std::uint8_t kAnswerNotTracked = 0x75;

std::uint32_t Key(std::uint8_t b24, std::uint8_t b16, std::uint8_t b8, std::uint8_t b0)
{
    return static_cast<std::uint32_t>(b24) << 24 | static_cast<std::uint32_t>(b16) << 16 | static_cast<std::uint32_t>(b8) << 8 | b0;
}

} // namespace

std::optional<std::uint32_t> CphWriteKey(std::span<const std::uint8_t> d)
{
    if (d.empty())
        return std::nullopt;
    // Byte 0 picks the layout. Type 1 keeps its pending marker in byte 10 and ends its key in
    // 0xFF; types 2 to 4 keep it in byte 7 and end the key in byte 6. Both layouts need byte 2 to
    // be 1.
    if (d[0] == 1) {
        if (d.size() > 10 && (d[10] & 0xF0) == kRequestPending && d[2] == 1)
            return Key(d[3], d[4], d[5], 0xFF);
    } else if (d[0] >= 2 && d[0] <= 4) {
        if (d.size() > 7 && (d[7] & 0xF0) == kRequestPending && d[2] == 1)
            return Key(d[3], d[4], d[5], d[6]);
    }
    return std::nullopt;
}

std::optional<std::array<std::uint32_t, 2>> CphAnswerKeys(std::span<const std::uint8_t> d)
{
    if (d.size() <= 10 || d[2] != 0 || (d[10] & 0xF0) != kRequestPending || d[10] == kAnswerNotTracked)
        return std::nullopt;
    // Both layouts' keys are built with bytes 4 and 5 swapped, so one answer clears a request of
    // either layout.
    return std::array<std::uint32_t, 2>{Key(d[3], d[5], d[4], 0xFF), Key(d[3], d[5], d[4], d[6])};
}

CphDuplicateTable::CphDuplicateTable(const Platform::IClock& clock) : m_clock(clock) {}

bool CphDuplicateTable::CheckAndMark(std::uint32_t key)
{
    const std::uint32_t now = m_clock.TickMs();
    std::lock_guard lock(m_lock);
    auto [it, added] = m_markedAt.try_emplace(key, now);
    if (!added) {
        // The unsigned difference stays right across a tick wrap: marked at 0xFFFFFF00 with now at
        // 0x100 gives 0x200, that is 512 ms, still inside 3000.
        if (static_cast<std::uint32_t>(now - it->second) < kCphRepeatWindowMs)
            return true;
        it->second = now;
    }
    // An entry older than the window acts as no entry, so dropping such entries changes nothing but
    // keeps the table from growing with every key a client ever wrote.
    if (m_markedAt.size() >= m_sweepAt)
        SweepExpired(now);
    return false;
}

void CphDuplicateTable::SweepExpired(std::uint32_t now)
{
    std::erase_if(m_markedAt, [now](const auto& entry) { return static_cast<std::uint32_t>(now - entry.second) >= kCphRepeatWindowMs; });
    // The next sweep waits until the map holds twice what survived, but never fewer than 1024
    // entries; with 1500 survivors the next sweep comes at 3000.
    m_sweepAt = std::max<std::size_t>(1024, 2 * m_markedAt.size());
}

void CphDuplicateTable::Remove(std::uint32_t key)
{
    std::lock_guard lock(m_lock);
    m_markedAt.erase(key);
}

std::size_t CphDuplicateTable::Size() const
{
    std::lock_guard lock(m_lock);
    return m_markedAt.size();
}

} // namespace Jov::Dax::ServiceExecutable
