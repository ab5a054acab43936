// One bus connection of the activity library on one J2534 device: a receiving channel and, in mode 1,
// a transmitting channel on the same device and protocol, a reader thread that reads the receiver
// and hands the messages through a queue into a 10-slot ring, and, for J1939, the pair's own ISO 11783
// NAME with which the transmitter claims a source address through the pass-thru library.
//
// The steps build on each other: Connect, Configure (pass-all filter; mode 1 also the NAME), then
// ClaimAddress (mode 1). Each keeps a result word that is kNotDone until the step has succeeded, and a
// step done once answers 0 without being repeated until Disconnect resets the words. The library sends
// from the address it claimed; the pair keeps that address too (a peer's acknowledgement names the
// requester by its address) and the address its last claim started from.
//
// Threads: the reader thread fills the ring; the owner pops it (ReadMessage, or Ring() directly) on one
// thread of its choice. The other operations are serialised by the pair itself. The reader hands on
// everything it reads except the pair's own Address Claimed echo, and never drops a message for lack of
// room: while the ring is full, the queue in front of it grows. The queue is a ring too, which the
// library reads into and which keeps its slots, so a message costs no allocation. A ReadMessage that
// finds the ring empty moves the oldest waiting messages of the queue up into it itself, so that a
// batch larger than the ring reaches the owner in one go. An owner that would otherwise poll the ring
// can have the reader tell it when messages wait (SetArrivalNotice).
//
// The reader sleeps in the library's read until a message arrives, at most kReceiveWaitMs so that a
// stop is seen soon; once messages come, it reads on without waiting while the library fills every
// read. It polls every millisecond only while the ring is full and the owner wants messages at once,
// and when the library answers a waiting read at once without messages. An owner that does not need
// every message at once can let messages gather on a busy bus (SetPrompt(false)): after a turn that
// read messages the reader then pauses up to kGatherTime before it reads again, so both sides wake for
// batches instead of single messages; the first message after a quiet spell still goes on at once.
#pragma once

#include "activity/bus/ChannelPort.h"
#include "activity/bus/NameFields.h"
#include "common/J2534.h"
#include "common/JOV44J32Wrapper.h"
#include "common/RingBuffer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

class J2534ChannelPair : public IChannelPort {
public:
    // A message moves with its head and the data bytes in use (its size checked by the reader), not as
    // the whole 4 KB record: what a popped record holds past DataSize is not defined.
    struct MessageCopy {
        static void Copy(PASSTHRU_MSG& target, const PASSTHRU_MSG& source)
        {
            std::memcpy(&target, &source,
                        offsetof(PASSTHRU_MSG, Data) + std::min<std::size_t>(source.DataSize, PASSTHRU_MSG_DATA_SIZE));
        }
    };
    using MessageRing = Jov::Collection::CRingBuffer<PASSTHRU_MSG, const PASSTHRU_MSG&, MessageCopy>;

    // A step that the operation depends on has not succeeded.
    static constexpr std::int32_t kNotDone = 0x7FFFFFFF;
    // StopReader without a reader (the Windows STILL_ACTIVE exit code).
    static constexpr std::int32_t kNoReader = 259;
    static constexpr std::uint8_t kModeReceiveOnly = 0;
    static constexpr std::uint8_t kModeReceiveAndTransmit = 1;
    static constexpr std::uint32_t kConnectFlags = CAN_29BIT_ID | CAN_ID_BOTH;
    static constexpr std::uint32_t kClaimTimeoutMs = 300;
    static constexpr int kMaxClaimTries = 255;
    static constexpr std::uint8_t kHighestClaimableAddress = 253;
    static constexpr std::size_t kMessagesPerRead = 10;
    // Reads without waiting in one turn of the reader, while each comes back full.
    static constexpr int kMaxReadsPerTurn = 32;
    // Slots of the receive queue at first; it doubles whenever it is full.
    static constexpr std::size_t kReceiveQueueSlots = 16;
    // Longest wait in one read of the library.
    static constexpr std::uint32_t kReceiveWaitMs = 10;
    // Longest pause in which messages gather while the owner does not need them at once.
    static constexpr std::chrono::milliseconds kGatherTime{20};
    static constexpr std::size_t kClaimRecordSize = 16;

    enum class ReaderState : std::int32_t { NeverStarted = -1, Running = 0, StopRequested = 1, Stopped = 2 };

    J2534ChannelPair();
    ~J2534ChannelPair() override;
    J2534ChannelPair(const J2534ChannelPair&) = delete;
    J2534ChannelPair& operator=(const J2534ChannelPair&) = delete;

    // Starts the reader (unless one runs) and connects the receiver and, in mode 1, the transmitter.
    std::int32_t Connect(std::string_view deviceName, std::uint32_t protocolId, std::uint32_t bitRate, std::uint8_t mode) override;
    // The pass-all receive filter, and in mode 1 the NAME configuration of the transmitter.
    std::int32_t Configure() override;
    std::int32_t SetPassAllFilter();
    // Claims an address from startAddress on, walking on while the address is taken (never 254 or
    // 255) and raising the NAME's identity number while the NAME is taken; at most kMaxClaimTries tries.
    std::int32_t ClaimAddress(std::uint8_t startAddress) override;
    // Writes one message through the transmitter; when the address turns out lost, claims again from
    // the start address and writes once more.
    std::int32_t Write(const PASSTHRU_MSG& message) override;
    // 0 with the oldest received message, ERR_BUFFER_EMPTY, or kNotDone when the pair cannot receive.
    std::int32_t ReadMessage(PASSTHRU_MSG& message) override;
    // Stops the reader, disconnects both channels and resets every step; the larger of the two
    // disconnect results. Mode and NAME (with a raised identity number) stay.
    std::int32_t Disconnect() override;
    // The reader's exit code, or kNoReader when none runs.
    std::int32_t StopReader();
    // Called on the reader thread after each turn that moved messages into the ring, so that the owner
    // can wait for them instead of polling. Set before the first Connect; it must not block.
    void SetArrivalNotice(std::function<void()> notice) { m_arrivalNotice = std::move(notice); }
    // Whether each message goes on as soon as it has been read (true at first), or may gather for up to
    // kGatherTime on a busy bus. Any thread; switching to prompt ends a gathering pause at once.
    void SetPrompt(bool prompt);

    std::int32_t ReceiverConnectResult() const { return m_receiverResult.load(std::memory_order_acquire); }
    std::int32_t TransmitterConnectResult() const { return m_transmitterResult.load(std::memory_order_acquire); }
    std::int32_t FilterResult() const { return m_filterResult.load(std::memory_order_acquire); }
    std::int32_t ConfigurationResult() const { return m_configurationResult.load(std::memory_order_acquire); }
    std::int32_t AddressClaimResult() const { return m_claimResult.load(std::memory_order_acquire); }
    // The address the library sends from: the one the last claim took, while it stands (none before a
    // claim, after Disconnect, and from a write that found it lost until a claim takes one again).
    std::optional<std::uint8_t> ClaimedAddress() const;
    // The time stamp of the last Address Claimed of the pair's own NAME read from the bus (the
    // library's claim or its defence of the address; the reader drops these echoes), none before one.
    std::optional<std::uint32_t> OwnClaimStamp() const;
    // Receiver connected and filtered: the ring can fill.
    bool IsReceiving() const override { return ReceiverConnectResult() == 0 && FilterResult() == 0; }
    // Receiving, with the reader that fills the ring still running.
    bool IsUp() const override { return IsReceiving() && IsReaderRunning(); }
    // After a fatal read the transmitter stays connected and the reader runs on, though the pair is
    // no longer up.
    bool HasConnectedParts() const override
    {
        return ReceiverConnectResult() == 0 || TransmitterConnectResult() == 0 || IsReaderRunning();
    }
    bool IsReaderRunning() const { return m_readerState.load(std::memory_order_acquire) == ReaderState::Running; }
    ReaderState GetReaderState() const { return m_readerState.load(std::memory_order_acquire); }

    // For the one consumer of the received messages.
    MessageRing& Ring() { return m_ring; }
    std::uint8_t StartAddress() const;
    NameFields OwnName() const;
    std::uint32_t ProtocolId() const;
    std::uint8_t Mode() const;
    std::uint32_t FilterId() const;
    const CJOV44J32Wrapper& ReceiverChannel() const { return m_oJ2534ReceiverChannel; }
    const CJOV44J32Wrapper& TransmitterChannel() const { return m_oJ2534TransmitterChannel; }

private:
    static constexpr std::int32_t kNoAddress = -1;

    std::int32_t SetPassAllFilterLocked();
    std::int32_t StopReaderLocked();
    std::int32_t ClaimAddressLocked(std::uint8_t startAddress);
    void ReaderLoop();
    // One read into the free slots of the receive queue, waiting up to timeoutMs for the first message;
    // the number of messages read (before any are dropped), or -1 when the receiver was lost. *filled
    // tells whether the library filled every slot it was offered.
    std::int32_t ReadFromReceiver(std::uint32_t timeoutMs, bool* filled = nullptr);
    // Reads without waiting for as long as the library fills every slot offered (at most
    // kMaxReadsPerTurn reads): the messages read, or -1 when the receiver was lost before any.
    std::int32_t ReadWaiting();
    // Moves the oldest waiting messages into the ring while it has room; true when any moved. The
    // reader then tells the owner (notice true), a ReadMessage that found the ring empty does not.
    bool MoveToRing(bool notice);
    // Messages that wait in the receive queue behind a full ring.
    bool QueueHoldsMessages();
    void GrowReceiveQueue();
    void EmptyReceiveQueue();
    // The reader's pause: ends after `duration`, at once when a stop is requested, or when nudged.
    void PauseReader(std::chrono::milliseconds duration);
    // Ends the reader's pause: the receiver has become ready, or the owner wants messages at once.
    void NudgeReader();
    bool IsOwnClaimEcho(const PASSTHRU_MSG& message) const;
    // Keeps the time stamp of an own claim echo from a claimable address.
    void NoteOwnClaim(const PASSTHRU_MSG& message);
    void UpdateEchoName();

    // Serialises the owner's operations (everything but the ring pop). Taken before m_receiverLock.
    mutable std::mutex m_operationLock;
    // Guards the receiver wrapper between the owner and the reader thread, which disconnects it after
    // a fatal read.
    std::mutex m_receiverLock;

    std::thread m_readerThread; // started and joined under m_operationLock
    std::atomic<ReaderState> m_readerState{ReaderState::NeverStarted};
    std::mutex m_readerWakeLock; // with m_readerWake: a stop ends the reader's pauses
    std::condition_variable m_readerWake;
    bool m_readerNudged = false; // guarded by m_readerWakeLock
    std::atomic<bool> m_prompt{true};
    std::atomic<std::int32_t> m_readerExitCode{kNoReader};

    CJOV44J32Wrapper m_oJ2534ReceiverChannel;
    CJOV44J32Wrapper m_oJ2534TransmitterChannel;

    std::atomic<std::int32_t> m_receiverResult{kNotDone};
    std::atomic<std::int32_t> m_transmitterResult{kNotDone};
    std::atomic<std::int32_t> m_filterResult{kNotDone};
    std::atomic<std::int32_t> m_configurationResult{kNotDone};
    std::atomic<std::int32_t> m_claimResult{kNotDone};
    std::atomic<std::int32_t> m_claimedAddress{kNoAddress}; // what ClaimedAddress answers
    // What OwnClaimStamp answers: the stamp in the low 32 bits, kOwnClaimSeen once one was seen.
    static constexpr std::uint64_t kOwnClaimSeen = std::uint64_t{1} << 32;
    std::atomic<std::uint64_t> m_ownClaimStamp{0};

    std::uint8_t m_startAddress = 0;         // guarded by m_operationLock
    // The receive queue, a ring that the library reads into directly. m_queueLock guards its head, count
    // and storage: the reader appends and grows it, and whoever pops the ring may move its oldest
    // messages up (ReadMessage). The reader reads into the free slots behind the last message without
    // the lock: nobody else touches free slots, and only the reader grows the queue.
    std::mutex m_queueLock;
    std::vector<PASSTHRU_MSG> m_receiveQueue;
    std::size_t m_queueHead = 0;  // guarded by m_queueLock
    std::size_t m_queueCount = 0; // guarded by m_queueLock
    std::function<void()> m_arrivalNotice;   // set before the reader starts, then only read by it
    MessageRing m_ring;
    NameFields m_ownName;                    // guarded by m_operationLock
    // The own NAME without its identity number, as the reader compares the claim echo with it.
    std::atomic<std::uint64_t> m_echoName{0};
    std::uint32_t m_filterId = 0;            // guarded by m_operationLock
    std::uint32_t m_protocolId = 0;          // guarded by m_operationLock
    std::uint8_t m_mode = kModeReceiveAndTransmit; // guarded by m_operationLock
};
