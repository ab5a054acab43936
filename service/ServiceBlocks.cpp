/*
 * Reads requests from, and writes answers into, a service block that clients also write, one
 * little-endian field at a time at its fixed offset. OPEN DEVICE and discovery answers are built
 * in a zeroed 1608-byte frame whose offsets are block offsets less 16. That frame is then copied
 * over bytes 16..1623, leaving the header as it was. The CLOSE DEVICE answer is written straight
 * over its request.
 */
#include "service/ServiceBlocks.h"

#include <algorithm>
#include <chrono>
#include <string_view>

#include "platform/ByteOrder.h"
#include "platform/NamedEvent.h"
#include "platform/NamedMutex.h"
#include "platform/SharedMemory.h"

namespace Jov::Service {

namespace {

using Platform::LeReader;
using Platform::LeWriter;

// A length word (unless lengthOffset is 0) and a zero-terminated text in a field of 260 bytes.
void PutText(LeWriter& w, std::size_t lengthOffset, std::size_t textOffset, std::string_view text)
{
    // At most 259 characters, so the 260-byte field keeps room for a zero terminator; the length
    // word holds the cut size, e.g. 259 for a 300-character text.
    const std::string_view cut = text.substr(0, std::min(text.size(), kAnswerTextField - 1));
    // Block offsets become frame offsets by taking off 16: version length 40 goes to frame offset
    // 24, and its text at 44 goes to 28.
    const std::size_t base = kRecordOffset;
    // Offset 0 lies before the frame, so it marks a field that has no length word (the channel
    // event).
    if (lengthOffset != 0)
        w.U32(lengthOffset - base, static_cast<std::uint32_t>(cut.size()));
    w.Narrow(textOffset - base, kAnswerTextField, cut);
}

} // namespace

void WriteBlockHeader(std::span<std::uint8_t> block, std::uint32_t size)
{
    LeWriter w(block);
    w.U32(kHeaderValidOffset, 1);
    w.U32(kHeaderCounterOffset, 0);
    w.U16(kHeaderOneOffset, 1);
    w.U16(kHeaderZeroOffset, 0);
    w.U32(kHeaderSizeOffset, size);
}

bool InvalidateAndTakeBlockMutex(Platform::SharedMemory& block, Platform::NamedMutex& mutex, Platform::NamedEvent& done,
                                 std::uint32_t boundMs)
{
    using Clock = std::chrono::steady_clock;
    // Stored before the first wake, so a client woken by the done event already finds Valid 0.
    block.Word(kHeaderValidOffset).store(0);
    const auto end = Clock::now() + std::chrono::milliseconds(boundMs);
    for (;;) {
        done.Set();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        // Each wait is the time left, at most 20 ms: with boundMs 50 that is 20, 20, about 10,
        // then one try with 0 ms after the deadline before returning false.
        const auto turn = static_cast<std::uint32_t>(std::clamp<long long>(left, 0, kClosingWakeIntervalMs));
        const Platform::LockResult r = mutex.Lock(turn);
        // An abandoned mutex is owned by the caller just the same, so it counts as taken.
        if (r == Platform::LockResult::Acquired || r == Platform::LockResult::Abandoned)
            return true;
        if (r == Platform::LockResult::Failed || left <= 0)
            return false;
    }
}

std::uint32_t ReadCode(std::span<const std::uint8_t> block)
{
    return LeReader(block).U32(kCodeOffset);
}

std::uint16_t ReadState(std::span<const std::uint8_t> block)
{
    return LeReader(block).U16(kStateOffset);
}

OpenDeviceRequest ReadOpenDeviceRequest(std::span<const std::uint8_t> block)
{
    const LeReader r(block);
    OpenDeviceRequest q;
    // Fields are taken as stored; the network-order ones are not swapped here.
    q.deviceAddress = r.U32(kOpenDeviceAddressOffset);
    q.deviceSerial = r.U32(kOpenDeviceSerialOffset);
    q.localAddress = r.U32(kOpenLocalAddressOffset);
    q.port = r.U16(kOpenPortOffset);
    q.port2 = r.U16(kOpenPort2Offset);
    q.clientProcessId = r.U32(kOpenClientProcessIdOffset);
    q.deviceType = r.U32(kOpenDeviceTypeOffset);
    return q;
}

CloseDeviceRequest ReadCloseDeviceRequest(std::span<const std::uint8_t> block)
{
    const LeReader r(block);
    return {r.U32(kCloseDeviceIdOffset), r.U32(kCloseClientProcessIdOffset)};
}

std::array<std::uint8_t, kOpenDeviceAnswerSize> EncodeOpenDeviceAnswer(const OpenDeviceAnswer& answer)
{
    // Zeroed, so the word at 28, the unused text bytes and every terminator need no write.
    std::array<std::uint8_t, kOpenDeviceAnswerSize> frame{};
    LeWriter w(frame);
    const std::size_t base = kRecordOffset;
    w.U32(kCodeOffset - base, kCodeOpenDeviceAnswer);
    w.U16(kStateOffset - base, kStateReady);
    w.U32(kAnswerStatusOffset - base, answer.status);
    w.U32(kAnswerDeviceIdOffset - base, answer.deviceId);
    w.U32(kAnswerUsersOffset - base, answer.users);
    PutText(w, kAnswerVersionLengthOffset, kAnswerVersionOffset, answer.versionText);
    PutText(w, kAnswerMutexLengthOffset, kAnswerMutexOffset, answer.deviceMutex);
    PutText(w, kAnswerCommandEventLengthOffset, kAnswerCommandEventOffset, answer.deviceCommandEvent);
    PutText(w, 0, kAnswerChannelEventOffset, answer.deviceChannelEvent);
    PutText(w, kAnswerDoneEventLengthOffset, kAnswerDoneEventOffset, answer.deviceDoneEvent);
    // The size 4096 is written only when a command block name is given; otherwise the word stays
    // 0.
    if (!answer.deviceCommandBlock.empty())
        w.U32(kAnswerBlockSizeOffset - base, kCommandBlockSize);
    PutText(w, kAnswerBlockLengthOffset, kAnswerBlockOffset, answer.deviceCommandBlock);
    return frame;
}

void WriteOpenDeviceAnswer(std::span<std::uint8_t> block, const OpenDeviceAnswer& answer)
{
    LeWriter(block).Bytes(kRecordOffset, EncodeOpenDeviceAnswer(answer));
}

void WriteDiscoveryAnswer(std::span<std::uint8_t> block, std::uint32_t status, std::string_view reason)
{
    std::array<std::uint8_t, kOpenDeviceAnswerSize> frame{};
    LeWriter w(frame);
    w.U32(kCodeOffset - kRecordOffset, kCodeOpenDeviceAnswer);
    w.U16(kStateOffset - kRecordOffset, kStateReady);
    w.U32(kAnswerStatusOffset - kRecordOffset, status);
    if (!reason.empty())
        PutText(w, kAnswerVersionLengthOffset, kAnswerVersionOffset, reason);
    LeWriter(block).Bytes(kRecordOffset, frame);
}

void WriteCloseDeviceAnswer(std::span<std::uint8_t> block, std::uint32_t status)
{
    LeWriter w(block);
    w.U32(kCodeOffset, kCodeCloseDeviceAnswer);
    w.U16(kStateOffset, kStateReady);
    // The status takes the DeviceId slot and 0 takes the process id slot; the header is not
    // touched.
    w.U32(kCloseDeviceIdOffset, status);
    w.U32(kCloseClientProcessIdOffset, 0);
}

} // namespace Jov::Service
