// Keeps a CPH channel from sending the same request again while the device is still busy with it: a
// write whose key was sent less than 3000 ms ago is answered at once and not sent, until a matching
// answer frame comes in or the time has passed. One table per device, shared by its CPH channels; the
// write check runs on the channel I/O thread, the removal on the receive thread.
#pragma once

#include "platform/Clock.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>

namespace Jov::Dax::ServiceExecutable {

inline constexpr std::uint32_t kCphRepeatWindowMs = 3000;

// The key of a written CPH request (the first message's data), or nothing when the message is not a
// request that the table tracks or is too short to hold the bytes the key is made of.
std::optional<std::uint32_t> CphWriteKey(std::span<const std::uint8_t> data);
// The two keys that a received answer frame clears (its bytes 4 and 5 lie the other way round than
// in the request), or nothing when the frame answers no tracked request.
std::optional<std::array<std::uint32_t, 2>> CphAnswerKeys(std::span<const std::uint8_t> data);

class CphDuplicateTable {
public:
    // `clock` must outlive the table.
    explicit CphDuplicateTable(const Platform::IClock& clock = Platform::Clock());

    // True when the key was marked less than 3000 ms ago: the write is suppressed. Otherwise the key
    // is marked now and the write goes on.
    bool CheckAndMark(std::uint32_t key);
    void Remove(std::uint32_t key);
    std::size_t Size() const;

private:
    void SweepExpired(std::uint32_t now);

    const Platform::IClock& m_clock;
    mutable std::mutex m_lock;
    std::unordered_map<std::uint32_t, std::uint32_t> m_markedAt; // key -> tick of its last sent write; guarded by m_lock
    std::size_t m_sweepAt = 1024;                                // guarded by m_lock
};

} // namespace Jov::Dax::ServiceExecutable
