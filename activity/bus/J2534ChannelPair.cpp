#include "activity/bus/J2534ChannelPair.h"

#include "platform/ByteOrder.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstring>

namespace {

// The pair's NAME until a claim finds it taken: self-configurable, function 129, identity number 256.
constexpr std::int32_t kOwnSelfConfigurable = 1;
constexpr std::int32_t kOwnFunction = 129;
constexpr std::int32_t kOwnIdentityNumber = 256;
constexpr std::uint32_t kIdentityNumberMask = 0x1FFFFF; // NAME bits 0-20

// Address-claim record: address, NAME (least significant byte first), three zero bytes, time-out.
constexpr std::size_t kClaimAddressOffset = 0;
constexpr std::size_t kClaimNameOffset = 1;
constexpr std::size_t kClaimReservedOffset = 9;
constexpr std::size_t kClaimReservedSize = 3;
constexpr std::size_t kClaimTimeoutOffset = 12;
static_assert(J2534ChannelPair::kClaimRecordSize == sizeof(J1939_ADDRESS_CLAIM));

// Heads of the two message forms: the 29-bit identifier, or PS PF DP priority SA DA.
constexpr std::uint32_t kRawCanHead = 4;
constexpr std::uint32_t kJ1939Head = 6;

// The Address Claimed message in the J1939 form: PS 0, PF 0xEE, data page 0, priority 6, then source
// and destination, then the 8 NAME bytes.
constexpr std::array<std::uint8_t, 4> kAddressClaimedHead{0x00, 0xEE, 0x00, 0x06};
constexpr std::uint32_t kClaimNameDataOffset = kJ1939Head;
constexpr std::uint32_t kAddressClaimedSize = kJ1939Head + 8;
constexpr std::uint32_t kSourceOffset = 4;

// The reader's pause while the ring is full, and its poll of a library whose reads do not wait.
constexpr auto kReaderTurn = std::chrono::milliseconds(1);
// Its pause while the receiver is not ready: nothing can arrive, and setting the filter ends it.
constexpr auto kIdleReaderTurn = std::chrono::milliseconds(10);

bool IsJ1939Protocol(std::uint32_t protocolId) { return protocolId >= J1939_PS && protocolId <= J1939_PS_LAST; }
bool IsRawCanProtocol(std::uint32_t protocolId) { return protocolId >= CAN_CH1 && protocolId <= CAN_CH128; }

bool IsAddressLost(std::int32_t result)
{
    return result == ERR_J1939_ADDRESS_NOT_AVAILABLE || result == ERR_J1939_ADDRESS_LOST;
}

// A message whose data size cannot even hold its form's head, or more than the record holds, is not
// a message: the library handed out garbage, and nothing of it is read.
bool HasValidSize(const PASSTHRU_MSG& message)
{
    const std::uint32_t head = IsRawCanProtocol(message.ProtocolID) ? kRawCanHead : kJ1939Head;
    return message.DataSize >= head && message.DataSize <= PASSTHRU_MSG_DATA_SIZE;
}

std::uint64_t WithoutIdentityNumber(std::uint64_t name) { return name & ~std::uint64_t{kIdentityNumberMask}; }

// Back to all zero, for a slot whose message (of a checked size) has gone on.
void ClearSlot(PASSTHRU_MSG& slot)
{
    std::memset(&slot, 0, offsetof(PASSTHRU_MSG, Data) + slot.DataSize);
}

} // namespace

J2534ChannelPair::J2534ChannelPair() : m_receiveQueue(kReceiveQueueSlots)
{
    m_ownName.selfConfigurableAddress = kOwnSelfConfigurable;
    m_ownName.function = kOwnFunction;
    m_ownName.identityNumber = kOwnIdentityNumber;
    UpdateEchoName();
}

J2534ChannelPair::~J2534ChannelPair()
{
    Disconnect();
}

std::int32_t J2534ChannelPair::Connect(std::string_view deviceName, std::uint32_t protocolId, std::uint32_t bitRate,
                                       std::uint8_t mode)
{
    std::lock_guard operation(m_operationLock);
    m_mode = mode;
    // One reader per ring: a repeated Connect keeps the reader that runs.
    if (!m_readerThread.joinable()) {
        m_readerState.store(ReaderState::Running, std::memory_order_release);
        m_readerExitCode.store(kNoReader, std::memory_order_relaxed);
        m_readerThread = std::thread([this] { ReaderLoop(); });
    }

    if (ReceiverConnectResult() != 0) {
        std::lock_guard receiver(m_receiverLock);
        if (m_oJ2534ReceiverChannel.LoadFunctions() == 0)
            return kNotDone;
        const std::int32_t r = m_oJ2534ReceiverChannel.Connect(deviceName, protocolId, kConnectFlags, bitRate);
        if (r != 0) {
            m_oJ2534ReceiverChannel.Disconnect();
            // A pair that cannot receive is not connected, whatever the transmitter would answer.
            return r;
        }
        m_protocolId = protocolId;
        m_receiverResult.store(0, std::memory_order_release);
    }

    if (TransmitterConnectResult() != 0 && m_mode == kModeReceiveAndTransmit) {
        if (m_oJ2534TransmitterChannel.LoadFunctions() == 0)
            return kNotDone;
        const std::int32_t r = m_oJ2534TransmitterChannel.Connect(deviceName, protocolId, kConnectFlags, bitRate);
        if (r != 0) {
            m_oJ2534TransmitterChannel.Disconnect();
            return r;
        }
        m_transmitterResult.store(0, std::memory_order_release);
    }
    return 0;
}

std::int32_t J2534ChannelPair::SetPassAllFilter()
{
    std::lock_guard operation(m_operationLock);
    return SetPassAllFilterLocked();
}

std::int32_t J2534ChannelPair::SetPassAllFilterLocked()
{
    if (ReceiverConnectResult() != 0)
        return kNotDone;
    std::lock_guard receiver(m_receiverLock);
    std::int32_t result = 0;
    if (FilterResult() != 0) {
        PASSTHRU_MSG mask{};
        mask.ProtocolID = m_protocolId;
        mask.TxFlags = CAN_29BIT_ID;
        mask.DataSize = IsJ1939Protocol(m_protocolId) ? kJ1939Head : IsRawCanProtocol(m_protocolId) ? kRawCanHead : 0;
        const PASSTHRU_MSG pattern = mask;
        result = m_oJ2534ReceiverChannel.StartMsgFilter(&mask, &pattern, &m_filterId);
        m_filterResult.store(result, std::memory_order_release);
        if (result == 0)
            NudgeReader();
    }
    // Whatever arrived before the filter is dropped; a failure here changes nothing that matters.
    if (FilterResult() == 0 && m_oJ2534ReceiverChannel.IsLoaded() && m_oJ2534ReceiverChannel.IsConnected())
        m_oJ2534ReceiverChannel.Ioctl(CLEAR_RX_BUFFER, nullptr, nullptr);
    return result;
}

std::int32_t J2534ChannelPair::Configure()
{
    std::lock_guard operation(m_operationLock);
    if ((m_mode == kModeReceiveAndTransmit && TransmitterConnectResult() != 0) || ReceiverConnectResult() != 0)
        return kNotDone;
    const std::int32_t filter = SetPassAllFilterLocked();
    if (filter != 0)
        return filter;
    if (ConfigurationResult() == 0 || m_mode != kModeReceiveAndTransmit)
        return 0;

    std::array<std::uint8_t, 8> name{};
    PackName(m_ownName, name);
    std::uint32_t claiming = 1;
    EXT_PARAM items[2] = {
        {EXT_PARAM_J1939_NAME, static_cast<std::uint32_t>(name.size()), name.data()},
        {EXT_PARAM_J1939_ADDRESS_CLAIMING, sizeof(claiming), &claiming},
    };
    EXT_PARAM_LIST list{2, items};
    const std::int32_t result = m_oJ2534TransmitterChannel.Ioctl(SET_CONFIG_EXT, &list, nullptr);
    m_configurationResult.store(result, std::memory_order_release);
    return result;
}

std::int32_t J2534ChannelPair::ClaimAddress(std::uint8_t startAddress)
{
    std::lock_guard operation(m_operationLock);
    return ClaimAddressLocked(startAddress);
}

std::int32_t J2534ChannelPair::ClaimAddressLocked(std::uint8_t startAddress)
{
    if (TransmitterConnectResult() != 0 || ConfigurationResult() != 0 || m_mode == kModeReceiveOnly)
        return kNotDone;
    m_startAddress = startAddress;
    if (AddressClaimResult() == 0)
        return 0;

    alignas(8) std::array<std::uint8_t, kClaimRecordSize> record{};
    Jov::Platform::LeWriter writer(record);
    const auto putName = [&] {
        std::array<std::uint8_t, 8> name{};
        PackName(m_ownName, name);
        writer.Bytes(kClaimNameOffset, name);
    };
    std::uint8_t address = startAddress;
    writer.U8(kClaimAddressOffset, address);
    putName();
    writer.Zero(kClaimReservedOffset, kClaimReservedSize);
    writer.U32(kClaimTimeoutOffset, kClaimTimeoutMs);

    std::int32_t result = kNotDone;
    for (int attempt = 0; attempt < kMaxClaimTries; ++attempt) {
        result = m_oJ2534TransmitterChannel.Ioctl(IOCTL_ID_J1939_ADDRESS_CLAIM, record.data(), nullptr);
        if (result == ERR_J1939_NAME_NOT_AVAILABLE) {
            // Kept inside its 21 bits, so a raised number never changes the manufacturer code.
            m_ownName.identityNumber = static_cast<std::int32_t>((m_ownName.identityNumber + 1u) & kIdentityNumberMask);
            UpdateEchoName();
            putName();
        } else if (IsAddressLost(result)) {
            address = address >= kHighestClaimableAddress ? 0 : static_cast<std::uint8_t>(address + 1);
            writer.U8(kClaimAddressOffset, address);
        } else {
            break;
        }
    }
    if (result == 0) {
        m_claimedAddress.store(address, std::memory_order_release);
        m_claimResult.store(0, std::memory_order_release);
    }
    return result;
}

std::int32_t J2534ChannelPair::Write(const PASSTHRU_MSG& message)
{
    std::lock_guard operation(m_operationLock);
    if (TransmitterConnectResult() != 0 || ConfigurationResult() != 0 || AddressClaimResult() != 0)
        return kNotDone;
    std::uint32_t count = 1;
    std::int32_t result = m_oJ2534TransmitterChannel.WriteMsgs(&message, &count);
    if (IsAddressLost(result)) {
        m_claimedAddress.store(kNoAddress, std::memory_order_release);
        m_claimResult.store(kNotDone, std::memory_order_release);
        if (ClaimAddressLocked(m_startAddress) == 0) {
            count = 1;
            result = m_oJ2534TransmitterChannel.WriteMsgs(&message, &count);
        }
    }
    return result;
}

std::int32_t J2534ChannelPair::ReadMessage(PASSTHRU_MSG& message)
{
    if (!IsReceiving())
        return kNotDone;
    if (m_ring.Pop(message))
        return 0;
    // The ring ran dry while messages wait behind it: they move up now, not at the reader's next turn.
    return MoveToRing(false) && m_ring.Pop(message) ? 0 : ERR_BUFFER_EMPTY;
}

std::int32_t J2534ChannelPair::StopReader()
{
    std::lock_guard operation(m_operationLock);
    return StopReaderLocked();
}

std::int32_t J2534ChannelPair::StopReaderLocked()
{
    if (!m_readerThread.joinable())
        return kNoReader;
    {
        std::lock_guard lock(m_readerWakeLock);
        m_readerState.store(ReaderState::StopRequested, std::memory_order_release);
    }
    m_readerWake.notify_all();
    m_readerThread.join();
    m_readerState.store(ReaderState::Stopped, std::memory_order_release);
    return m_readerExitCode.load(std::memory_order_acquire);
}

std::int32_t J2534ChannelPair::Disconnect()
{
    std::lock_guard operation(m_operationLock);
    StopReaderLocked();
    std::int32_t receiver = 0;
    {
        std::lock_guard lock(m_receiverLock);
        receiver = m_oJ2534ReceiverChannel.Disconnect();
    }
    const std::int32_t transmitter = m_oJ2534TransmitterChannel.Disconnect();
    m_receiverResult.store(kNotDone, std::memory_order_release);
    m_transmitterResult.store(kNotDone, std::memory_order_release);
    m_filterResult.store(kNotDone, std::memory_order_release);
    m_configurationResult.store(kNotDone, std::memory_order_release);
    m_claimResult.store(kNotDone, std::memory_order_release);
    m_claimedAddress.store(kNoAddress, std::memory_order_release);
    m_ownClaimStamp.store(0, std::memory_order_release);
    m_startAddress = 0;
    m_filterId = 0;
    m_protocolId = 0;
    {
        std::lock_guard queue(m_queueLock);
        m_ring.Clear();
    }
    EmptyReceiveQueue();
    return std::max(receiver, transmitter);
}

void J2534ChannelPair::NoteOwnClaim(const PASSTHRU_MSG& message)
{
    // Cannot Claim (from the null address) claims nothing.
    if (message.Data[kSourceOffset] > kHighestClaimableAddress)
        return;
    m_ownClaimStamp.store(kOwnClaimSeen | message.Timestamp, std::memory_order_release);
}

std::optional<std::uint32_t> J2534ChannelPair::OwnClaimStamp() const
{
    const std::uint64_t stamp = m_ownClaimStamp.load(std::memory_order_acquire);
    if ((stamp & kOwnClaimSeen) == 0)
        return std::nullopt;
    return static_cast<std::uint32_t>(stamp);
}

std::optional<std::uint8_t> J2534ChannelPair::ClaimedAddress() const
{
    const std::int32_t address = m_claimedAddress.load(std::memory_order_acquire);
    if (address == kNoAddress)
        return std::nullopt;
    return static_cast<std::uint8_t>(address);
}

std::uint8_t J2534ChannelPair::StartAddress() const
{
    std::lock_guard operation(m_operationLock);
    return m_startAddress;
}

NameFields J2534ChannelPair::OwnName() const
{
    std::lock_guard operation(m_operationLock);
    return m_ownName;
}

std::uint32_t J2534ChannelPair::ProtocolId() const
{
    std::lock_guard operation(m_operationLock);
    return m_protocolId;
}

std::uint8_t J2534ChannelPair::Mode() const
{
    std::lock_guard operation(m_operationLock);
    return m_mode;
}

std::uint32_t J2534ChannelPair::FilterId() const
{
    std::lock_guard operation(m_operationLock);
    return m_filterId;
}

void J2534ChannelPair::UpdateEchoName()
{
    m_echoName.store(WithoutIdentityNumber(NameValue(m_ownName)), std::memory_order_release);
}

void J2534ChannelPair::ReaderLoop()
{
    using Clock = std::chrono::steady_clock;
    while (m_readerState.load(std::memory_order_acquire) == ReaderState::Running) {
        if (!IsReceiving()) {
            MoveToRing(true);
            PauseReader(kIdleReaderTurn);
            continue;
        }
        // What waits already; with nothing waiting here either, wait in the library for the next message.
        std::int32_t read = ReadWaiting();
        if (read == 0 && !QueueHoldsMessages()) {
            const auto start = Clock::now();
            read = ReadFromReceiver(kReceiveWaitMs);
            // A library that answers a waiting read at once is polled, as a library without waiting reads.
            if (read == 0 && Clock::now() - start < kReaderTurn)
                PauseReader(kReaderTurn);
        }
        MoveToRing(true);
        const bool prompt = m_prompt.load(std::memory_order_acquire);
        // A full ring: the owner has to catch up, and moves the waiting messages up itself as it reads.
        if (QueueHoldsMessages())
            PauseReader(prompt ? kReaderTurn : kGatherTime);
        else if (read > 0 && !prompt) // the bus is busy: let a batch gather
            PauseReader(kGatherTime);
    }
    m_readerExitCode.store(0, std::memory_order_release);
}

std::int32_t J2534ChannelPair::ReadWaiting()
{
    std::int32_t total = 0;
    for (int turn = 0; turn < kMaxReadsPerTurn; ++turn) {
        bool filled = false;
        const std::int32_t read = ReadFromReceiver(0, &filled);
        if (read < 0)
            return total > 0 ? total : read;
        total += read;
        if (!filled) // the library has nothing more for now
            break;
    }
    return total;
}

bool J2534ChannelPair::QueueHoldsMessages()
{
    std::lock_guard queue(m_queueLock);
    return m_queueCount > 0;
}

void J2534ChannelPair::PauseReader(std::chrono::milliseconds duration)
{
    std::unique_lock lock(m_readerWakeLock);
    m_readerWake.wait_for(lock, duration, [this] {
        return m_readerNudged || m_readerState.load(std::memory_order_acquire) != ReaderState::Running;
    });
    m_readerNudged = false;
}

void J2534ChannelPair::SetPrompt(bool prompt)
{
    m_prompt.store(prompt, std::memory_order_release);
    if (prompt)
        NudgeReader();
}

void J2534ChannelPair::NudgeReader()
{
    {
        std::lock_guard lock(m_readerWakeLock);
        m_readerNudged = true;
    }
    m_readerWake.notify_all();
}

std::int32_t J2534ChannelPair::ReadFromReceiver(std::uint32_t timeoutMs, bool* filled)
{
    PASSTHRU_MSG* first = nullptr;
    std::size_t room = 0;
    {
        std::lock_guard queue(m_queueLock);
        if (m_queueCount == m_receiveQueue.size())
            GrowReceiveQueue();
        // The free slots up to the end of the queue's storage: one read never wraps. They stay free
        // while the library fills them, whatever the owner moves up from the head meanwhile.
        const std::size_t slots = m_receiveQueue.size();
        const std::size_t tail = (m_queueHead + m_queueCount) % slots;
        room = std::min({slots - m_queueCount, slots - tail, kMessagesPerRead});
        first = &m_receiveQueue[tail];
    }
    if (room == 0)
        return 0;
    // Free slots are all zero (see ClearSlot): a slot that the library counts but leaves unfilled holds
    // no message.
    // A waiting read asks for one message: a library waits until it has as many as asked for.
    const std::uint32_t asked = timeoutMs > 0 ? 1 : static_cast<std::uint32_t>(room);

    std::lock_guard receiver(m_receiverLock);
    if (!IsReceiving()) // the owner may have disconnected meanwhile
        return 0;
    std::uint32_t count = asked;
    const std::int32_t result = m_oJ2534ReceiverChannel.ReadMsgs(first, &count, timeoutMs);
    if (result == ERR_BUFFER_EMPTY)
        return 0;
    const bool delivered = result == STATUS_NOERROR || result == ERR_BUFFER_OVERFLOW || (result == ERR_TIMEOUT && count > 0);
    if (!delivered) {
        // The device is gone or the library broke: reception ends until the owner connects anew.
        m_oJ2534ReceiverChannel.Disconnect();
        m_receiverResult.store(kNotDone, std::memory_order_release);
        m_filterResult.store(kNotDone, std::memory_order_release);
        return -1;
    }
    count = std::min(count, asked);
    if (filled != nullptr)
        *filled = count == asked;
    // The messages stay where the library put them; those not handed on leave gaps that later ones close.
    std::uint32_t kept = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        PASSTHRU_MSG& message = first[i];
        const bool ownClaim = HasValidSize(message) && IsOwnClaimEcho(message);
        if (ownClaim)
            NoteOwnClaim(message);
        if (!HasValidSize(message) || ownClaim) {
            message = PASSTHRU_MSG{}; // its size cannot say how much of the slot the library wrote
            continue;
        }
        if (kept != i) {
            MessageCopy::Copy(first[kept], message);
            ClearSlot(message);
        }
        ++kept;
    }
    // Slots the library was offered but did not count.
    for (std::uint32_t i = count; i < asked; ++i)
        if (first[i].DataSize != 0)
            first[i] = PASSTHRU_MSG{};
    std::lock_guard queue(m_queueLock);
    m_queueCount += kept;
    return static_cast<std::int32_t>(count);
}

void J2534ChannelPair::EmptyReceiveQueue()
{
    std::lock_guard queue(m_queueLock);
    for (; m_queueCount > 0; --m_queueCount) {
        ClearSlot(m_receiveQueue[m_queueHead]);
        m_queueHead = (m_queueHead + 1) % m_receiveQueue.size();
    }
    m_queueHead = 0;
}

void J2534ChannelPair::GrowReceiveQueue()
{
    std::vector<PASSTHRU_MSG> larger(m_receiveQueue.size() * 2);
    for (std::size_t i = 0; i < m_queueCount; ++i)
        MessageCopy::Copy(larger[i], m_receiveQueue[(m_queueHead + i) % m_receiveQueue.size()]);
    m_receiveQueue.swap(larger);
    m_queueHead = 0;
}

bool J2534ChannelPair::MoveToRing(bool notice)
{
    // A full ring raises its overflow flag and keeps the message waiting here for the next turn.
    bool moved = false;
    {
        std::lock_guard queue(m_queueLock);
        while (m_queueCount > 0) {
            if (!m_ring.Push(m_receiveQueue[m_queueHead]))
                break;
            ClearSlot(m_receiveQueue[m_queueHead]);
            m_queueHead = (m_queueHead + 1) % m_receiveQueue.size();
            --m_queueCount;
            moved = true;
        }
    }
    if (moved && notice && m_arrivalNotice)
        m_arrivalNotice();
    return moved;
}

// The library hands the transmitter's Address Claimed back to the receiver; the owner has no use for
// it. Another node's claim with the same NAME but for the identity number looks the same and goes too.
bool J2534ChannelPair::IsOwnClaimEcho(const PASSTHRU_MSG& message) const
{
    if (message.DataSize < kAddressClaimedSize)
        return false;
    if (!std::equal(kAddressClaimedHead.begin(), kAddressClaimedHead.end(), message.Data))
        return false;
    const Jov::Platform::LeReader reader({message.Data, message.DataSize});
    return WithoutIdentityNumber(reader.U64(kClaimNameDataOffset)) == m_echoName.load(std::memory_order_acquire);
}
