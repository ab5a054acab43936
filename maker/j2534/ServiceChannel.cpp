/*
 * Runs the client side of the device service's shared-memory protocol for one device and its
 * channels. A device command is written into the device block from offset 16 under the device's
 * named mutex, signalled with the command event and answered through the done event. A channel
 * request goes into the channel's own block: code and state are written, the request is posted
 * through the device link (RequestPosted, device counter, channel event), and the answer is
 * recognised by the answer bit on the code word. Received messages are taken straight from the
 * ring in the channel block without any request. m_requestLock keeps one request in the command
 * area at a time, and m_readLock keeps one reader on the ring.
 */
#include "maker/j2534/ServiceChannel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include "common/ChannelRequests.h"
#include "common/TptMarker.h"
#include "platform/ByteOrder.h"

namespace Jov::Maker::PassThru {

namespace {

using Platform::LeReader;
using Platform::LeWriter;
using Platform::LockResult;
using Layout = ::Jov::Dax::ChannelBlockLayout;
using Off = ::Jov::Dax::ChannelRecordOffset;

constexpr std::size_t kDeviceCounter = 4; // PendingChannelRequests in the device block
constexpr std::uint32_t kStatusLost = ERR_DEVICE_NOT_CONNECTED;

// Writes the six 4-byte little-endian header words at `at`. The data size is passed separately
// because a marker makes the stored message longer than m.DataSize.
void PutMessage(LeWriter& w, std::size_t at, const PASSTHRU_MSG& m, std::uint32_t dataSize)
{
    w.U32(at, m.ProtocolID);
    w.U32(at + 4, m.RxStatus);
    w.U32(at + 8, m.TxFlags);
    w.U32(at + 12, m.Timestamp);
    w.U32(at + 16, dataSize);
    w.U32(at + 20, m.ExtraDataIndex);
}

// Writes a message into the block; a CAN message gets `marker` after its identifier on the way.
std::int32_t PutMessageWithMarker(std::span<std::uint8_t> block, std::size_t at, const PASSTHRU_MSG& m,
                                  std::optional<std::uint32_t> marker)
{
    // Rejected before any byte of this message reaches the block.
    if (m.DataSize > PASSTHRU_MSG_DATA_SIZE)
        return ERR_INVALID_MSG;
    LeWriter w(block);
    const std::size_t data = at + Off::kMessageData;
    // Without a marker, or for a non-CAN protocol, the message is stored exactly as given.
    if (!marker || !::Jov::Dax::IsCanProtocol(m.ProtocolID)) {
        PutMessage(w, at, m, m.DataSize);
        w.Bytes(data, {m.Data, m.DataSize});
        return STATUS_NOERROR;
    }
    // The marker goes in at kTptMarkerOffset, so the data must reach at least that far. At most
    // kMaxCanDataBeforeMarker bytes are allowed, so the message still fits once kTptMarkerSize
    // bytes are added.
    if (m.DataSize < ::Jov::Dax::kTptMarkerOffset || m.DataSize > ::Jov::Dax::kMaxCanDataBeforeMarker)
        return ERR_INVALID_MSG;
    // Stored layout: the first kTptMarkerOffset data bytes, then the marker word, then the rest of
    // the data. A message of d bytes is recorded as d + kTptMarkerSize.
    PutMessage(w, at, m, m.DataSize + ::Jov::Dax::kTptMarkerSize);
    w.Bytes(data, {m.Data, ::Jov::Dax::kTptMarkerOffset});
    w.U32(data + ::Jov::Dax::kTptMarkerOffset, *marker);
    w.Bytes(data + ::Jov::Dax::kTptMarkerOffset + ::Jov::Dax::kTptMarkerSize,
            {m.Data + ::Jov::Dax::kTptMarkerOffset, m.DataSize - ::Jov::Dax::kTptMarkerOffset});
    return STATUS_NOERROR;
}

} // namespace

// One relaxed atomic counter serves every channel and thread. Clearing the top bit makes the
// sequence run 0 … 0x7FFFFFFF and then start again at 0.
std::uint32_t NextWriteMarker()
{
    static std::atomic<std::uint32_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) & 0x7FFFFFFFu;
}

// ---- Device level ----

bool ServiceDeviceLink::Valid() const
{
    // The service writes 0 here when the device is no longer usable.
    return m_objects.commandBlock->Word(Dax::kValid).load() != 0;
}

std::int32_t ServiceDeviceLink::Command(std::span<const std::uint8_t> record, std::size_t answerBytes,
                                        std::vector<std::uint8_t>& answer, std::uint32_t waitMs)
{
    const auto block = m_objects.commandBlock->Bytes();
    // Both the record and the answer must fit after the 16-byte head of the block; otherwise
    // ERR_FAILED is returned before the mutex is touched.
    if (16 + record.size() > block.size() || 16 + answerBytes > block.size())
        return ERR_FAILED;
    // Checked before locking, so a lost device fails at once instead of waiting for the mutex.
    if (!Valid())
        return kStatusLost;
    // An abandoned mutex (its holder ended while holding it) is still used. A lock timeout or
    // error gives ERR_FAILED.
    const LockResult locked = m_objects.deviceMutex->Lock(waitMs);
    if (locked != LockResult::Acquired && locked != LockResult::Abandoned)
        return ERR_FAILED;
    std::int32_t result = STATUS_NOERROR;
    // Checked again under the lock, because the service may have invalidated the block while this
    // call waited.
    if (!Valid()) {
        result = kStatusLost;
    } else {
        // Order matters: the record is complete before the event fires, and the done event is
        // reset before signalling so a leftover done from an earlier command cannot end this wait
        // early.
        LeWriter(block).Bytes(16, record);
        m_objects.doneEvent->ResetEvent();
        m_objects.commandEvent->Set();
        const bool done = m_objects.doneEvent->Wait(waitMs);
        // Loss wins over timeout: an invalidated block or a lost Status reports
        // ERR_DEVICE_NOT_CONNECTED even when done fired. The answer is copied only for a finished
        // command.
        if (!Valid() || LeReader(block).U32(Dax::kStatus) == kStatusLost)
            result = kStatusLost;
        else if (!done)
            result = ERR_TIMEOUT;
        else
            answer.assign(block.begin() + 16, block.begin() + 16 + static_cast<std::ptrdiff_t>(answerBytes));
    }
    // Reached on every path that took the lock, including loss and timeout.
    m_objects.deviceMutex->Unlock();
    return result;
}

void ServiceDeviceLink::PostChannelRequest(std::span<std::uint8_t> channelBlock)
{
    // RequestPosted first: the service's I/O thread may take the unit as soon as the count is up.
    ::Jov::Dax::ChannelBlockWord(channelBlock, Layout::kRequestPostedOffset).store(1, std::memory_order_release);
    // One counter per device, shared by all of its channels.
    m_objects.commandBlock->Word(kDeviceCounter).fetch_add(1);
    m_objects.channelEvent->Set();
}

// ---- Channel level ----

ServiceChannel::ServiceChannel(std::shared_ptr<ServiceDeviceLink> device, std::uint32_t protocolId, std::uint32_t ownerTag)
    : m_device(std::move(device)), m_protocolId(protocolId), m_ownerTag(ownerTag)
{
}

bool ServiceChannel::Join(const ::Jov::Dax::ConnectChannelAnswer& answer)
{
    // Opens the block and both events by the names in the connect answer.
    auto block = Platform::SharedMemory::Open(answer.BlockName);
    auto done = Platform::NamedEvent::Open(answer.DoneEventName);
    auto receive = Platform::NamedEvent::Open(answer.ReceiveEventName);
    // The answer must echo the command area size this library asked for. The block must hold the
    // layout computed from both sizes; value_or(~0u) makes a size that cannot be computed fail the
    // check.
    if (!block || !done || !receive || answer.CommandAreaSize != kServiceCommandAreaSize ||
        block->Size() < Layout::BlockSize(kServiceCommandAreaSize, kServiceRingAreaSize).value_or(~0u))
        return false;
    auto ring = std::make_unique<::Jov::Dax::ChannelRing>(kServiceCommandAreaSize, kServiceRingAreaSize);
    // The service set the ring up; joining leaves its words as they are.
    if (!ring->Join(block->Bytes()))
        return false;
    // Members are set only after every check has passed, so a failed Join leaves the channel
    // without a block.
    m_serviceChannelId = answer.ChannelId;
    m_commandAreaSize = answer.CommandAreaSize;
    m_block = std::move(block);
    m_doneEvent = std::move(done);
    m_receiveEvent = std::move(receive);
    m_ring = std::move(ring);
    return true;
}

bool ServiceChannel::Valid() const
{
    // The channel is usable only while both its device block and its own block are valid.
    return m_device->Valid() && ::Jov::Dax::ChannelBlockWord(Block(), Layout::kValidOffset).load() != 0;
}

std::uint32_t ServiceChannel::Status() const
{
    return LeReader(Block()).U32(Off::kStatus);
}

std::int32_t ServiceChannel::Exchange(std::uint32_t code, std::uint32_t waitMs)
{
    LeWriter w(Block());
    w.U32(Off::kCode, code);
    // Code first, then the Posted state; the service reads them once the device link has posted
    // the request.
    w.U16(Off::kState, ::Jov::Dax::kRequestStatePosted);
    // Reset before posting, so a stale done signal cannot be taken for this answer.
    m_doneEvent->ResetEvent();
    m_device->PostChannelRequest(Block());
    const bool done = m_doneEvent->Wait(waitMs);
    if (!Valid() || Status() == kStatusLost)
        return kStatusLost;
    // A done signal whose code does not carry kChannelAnswerBit is treated as no answer.
    if (!done || LeReader(Block()).U32(Off::kCode) != (code | ::Jov::Dax::kChannelAnswerBit))
        return ERR_TIMEOUT;
    return STATUS_NOERROR;
}

std::int32_t ServiceChannel::WriteMsgs(const PASSTHRU_MSG* messages, std::uint32_t& count, std::uint32_t timeoutMs)
{
    const std::uint32_t wanted = count;
    count = 0;
    // Messages go in batches of perRequest. With 16 per request, 40 messages go as 16, 16 and 8.
    const std::uint32_t perRequest = (m_commandAreaSize - 16) / Off::kMessageSize;
    std::lock_guard lock(m_requestLock);
    // `count` grows only by what the service reports sent, so after an error it holds the number
    // already delivered. A short answer makes the next batch start at the first unsent message.
    while (count < wanted) {
        if (!Valid())
            return kStatusLost;
        const std::uint32_t n = std::min(perRequest, wanted - count);
        LeWriter w(Block());
        // Request words: the caller's timeout at 24 and the batch size at 28.
        w.U32(24, timeoutMs);
        w.U32(28, n);
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::size_t at = Off::kWriteMessages + std::size_t{i} * Off::kMessageSize;
            // Each written message gets a fresh marker.
            if (const std::int32_t r = PutMessageWithMarker(Block(), at, messages[count + i], NextWriteMarker()))
                return r;
        }
        // Each batch waits its own timeout plus kDaxWaitMs for the round trip to the service.
        if (const std::int32_t r = Exchange(::Jov::Dax::kChannelWriteMsgs, timeoutMs + kDaxWaitMs))
            return r;
        const LeReader answer(Block());
        if (const std::int32_t status = answer.I32(Off::kStatus))
            return status;
        // Capped at n, so a larger value from the service cannot push count past the batch.
        count += std::min(n, answer.U32(Off::kAnswerValue));
    }
    return STATUS_NOERROR;
}

// Reads need no request: messages are taken from the ring until `wanted` is reached or the
// deadline passes.
std::int32_t ServiceChannel::ReadMsgs(PASSTHRU_MSG* messages, std::uint32_t& count, std::uint32_t timeoutMs)
{
    const std::uint32_t wanted = count;
    count = 0;
    std::lock_guard lock(m_readLock);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (!Valid())
            return kStatusLost;
        while (count < wanted && ::Jov::Dax::TakeReceivedMessage(m_ring->Ring(), messages[count]))
            ++count;
        // A zero timeout makes one pass and returns whatever was already waiting.
        if (count >= wanted || timeoutMs == 0)
            break;
        const auto now = std::chrono::steady_clock::now();
        if (now >= end)
            break;
        // The +1 rounds up: with 0.4 ms left the cast gives 0, and the wait becomes 1 ms instead
        // of a zero wait that would spin.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count() + 1;
        m_receiveEvent->Wait(static_cast<std::uint32_t>(left));
    }
    // The service sets Overflow and never clears it: reported once, then cleared here.
    auto overflow = ::Jov::Dax::ChannelBlockWord(Block(), Layout::RingOffset(m_commandAreaSize) + 8);
    return ReadMsgsResult(overflow.exchange(0) != 0, count, wanted, timeoutMs);
}

// Drops everything waiting by moving the read index up to the write index. Messages the service
// writes after that load stay in the ring.
void ServiceChannel::ClearReceived()
{
    std::lock_guard lock(m_readLock);
    const std::size_t ring = Layout::RingOffset(m_commandAreaSize);
    auto read = ::Jov::Dax::ChannelBlockWord(Block(), ring);
    auto write = ::Jov::Dax::ChannelBlockWord(Block(), ring + 4);
    read.store(write.load(std::memory_order_acquire), std::memory_order_release);
}

std::int32_t ServiceChannel::StartPeriodicMsg(const PASSTHRU_MSG& message, std::uint32_t intervalMs, std::uint32_t& messageId)
{
    std::lock_guard lock(m_requestLock);
    if (!Valid())
        return kStatusLost;
    LeWriter w(Block());
    // The interval goes at 24, and the present flag marks the periodic message area as filled.
    w.U32(24, intervalMs);
    w.U32(Off::kPeriodicMsgPresent, 1);
    // Periodic messages travel without a marker word: the service does not take one out.
    if (const std::int32_t r = PutMessageWithMarker(Block(), Off::kPeriodicMessage, message, std::nullopt))
        return r;
    if (const std::int32_t r = Exchange(::Jov::Dax::kChannelStartPeriodicMsg, kDaxWaitMs))
        return r;
    const LeReader answer(Block());
    // messageId is set from the answer even when Status holds an error.
    messageId = answer.U32(Off::kAnswerValue);
    return answer.I32(Off::kStatus);
}

std::int32_t ServiceChannel::StopPeriodicMsg(std::uint32_t messageId)
{
    std::lock_guard lock(m_requestLock);
    if (!Valid())
        return kStatusLost;
    LeWriter(Block()).U32(24, messageId);
    if (const std::int32_t r = Exchange(::Jov::Dax::kChannelStopPeriodicMsg, kDaxWaitMs))
        return r;
    return LeReader(Block()).I32(Off::kStatus);
}

std::int32_t ServiceChannel::StartMsgFilter(std::uint32_t type, const PASSTHRU_MSG& mask, const PASSTHRU_MSG& pattern,
                                            const PASSTHRU_MSG* flowControl, std::uint32_t& filterId)
{
    std::lock_guard lock(m_requestLock);
    if (!Valid())
        return kStatusLost;
    LeWriter w(Block());
    w.U32(24, type);
    // Mask and pattern are always present; flowControl may be null.
    const PASSTHRU_MSG* parts[3] = {&mask, &pattern, flowControl};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::size_t at = Off::kFilterParts[i];
        w.U32(at, parts[i] ? 1 : 0);
        if (!parts[i]) {
            // An absent part is zeroed, so bytes left by an earlier request are not read as a
            // message.
            w.Zero(at + 4, Off::kMessageSize);
            continue;
        }
        // The service takes a CAN message's marker word out of each part, as from a write.
        if (const std::int32_t r = PutMessageWithMarker(Block(), at + 4, *parts[i], 0u))
            return r;
    }
    if (const std::int32_t r = Exchange(::Jov::Dax::kChannelStartMsgFilter, kDaxWaitMs))
        return r;
    const LeReader answer(Block());
    filterId = answer.U32(Off::kAnswerValue);
    return answer.I32(Off::kStatus);
}

std::int32_t ServiceChannel::StopMsgFilter(std::uint32_t filterId)
{
    std::lock_guard lock(m_requestLock);
    if (!Valid())
        return kStatusLost;
    LeWriter(Block()).U32(24, filterId);
    if (const std::int32_t r = Exchange(::Jov::Dax::kChannelStopMsgFilter, kDaxWaitMs))
        return r;
    return LeReader(Block()).I32(Off::kStatus);
}

std::int32_t ServiceChannel::Ioctl(std::uint32_t ioctlId, std::span<const std::uint8_t> input, std::vector<std::uint8_t>* output,
                                   std::uint32_t waitMs)
{
    // The command area begins at offset 16, so the input must end within 16 + m_commandAreaSize.
    // This is checked before taking the lock.
    if (Off::kIoctlInput + input.size() > 16 + std::size_t{m_commandAreaSize})
        return ERR_EXCEEDED_LIMIT;
    std::lock_guard lock(m_requestLock);
    if (!Valid())
        return kStatusLost;
    LeWriter w(Block());
    w.U32(24, ioctlId);
    w.U32(Off::kIoctlInputLength, static_cast<std::uint32_t>(input.size()));
    w.Bytes(Off::kIoctlInput, input);
    if (const std::int32_t r = Exchange(::Jov::Dax::kChannelIoctl, waitMs))
        return r;
    const LeReader answer(Block());
    const std::int32_t status = answer.I32(Off::kStatus);
    if (status == STATUS_NOERROR && output) {
        const std::uint32_t length = answer.U32(Off::kIoctlOutputLength);
        // The reported output length is cut at the room left in the command area, so it never
        // reads past it.
        const std::size_t room = 16 + std::size_t{m_commandAreaSize} - Off::kIoctlOutput;
        const auto bytes = answer.Bytes(Off::kIoctlOutput, std::min<std::size_t>(length, room));
        output->assign(bytes.begin(), bytes.end());
    }
    return status;
}

} // namespace Jov::Maker::PassThru
