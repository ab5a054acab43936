// The network check's way to the bus: one J1939 channel pair and one worker thread that sends the
// queued requests one at a time, oldest first, each addressed when its turn comes (one that is no
// longer wanted or has nowhere to go then is dropped unsent). After a blocking request the worker
// waits, offering every received message to the request's answer matcher, until one is accepted, the
// request's time-out passes or the request is no longer wanted; messages read meanwhile go to the
// matcher only. Otherwise it carries
// received messages from the pair's ring into a list that the owner empties with HandOnReceivedMessage
// (or PopReceivedMessage where no request waits).
//
// Matchers hand on what they see, so the owner's observer is fed from two threads. It still sees the
// bus in its order: a wait first offers the matcher what is still listed (it came before anything the
// wait reads), under the hand-on lock, which the owner holds from taking a message off the list to
// the end of handing it on.
//
// The owner holds the queue with SetPaused(true) (it is held from the start): nothing is sent, but
// reception goes on. One turn of the worker sends at most one request and moves at most one message.
// A turn that sent a request without waiting for its answer and moved nothing sleeps up to 10 ms, so
// such requests keep that pause between them; a turn with nothing to send and nothing moved sleeps
// until a message arrives, a request is added or the queue is released; a wait for an answer sleeps
// until a message arrives or the request's time-out. Stop ends every sleep and every wait at once. The
// pair's reader ends a sleep as soon as it has put messages into the ring, and each read of the ring
// moves up what waits behind it, so one wake-up carries a whole batch.
//
// Locks: the request lock guards the waiting requests and the count of requests added, the receive
// lock the received list; neither is held while a message is written or a callback runs, so a
// callback may take its owner's lock and call AddRequest. The hand-on lock is held while the owner's
// hand-on or a matcher offered the list runs (lock order: hand-on, then owner, then the queue's own).
#pragma once

#include "activity/bus/J1939Message.h"
#include "activity/bus/J1939Request.h"
#include "activity/bus/J1939RequestSink.h"
#include "activity/bus/J2534ChannelPair.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <string_view>
#include <thread>

class J1939RequestQueue final : public IJ1939RequestSink {
public:
    // ClaimAddressAndAnnounce and OpenChannel.
    static constexpr std::int32_t kAddressClaimedAndAnnounced = 20;
    static constexpr std::int32_t kAddressClaimFailed = 26;
    static constexpr std::int32_t kNoChannel = 28;
    static constexpr std::int32_t kChannelConnectFailed = 30;
    // SendStatus.
    static constexpr std::int32_t kSendOk = 0;
    static constexpr std::int32_t kSendDeviceNotConnected = 1;
    static constexpr std::int32_t kSendFailed = 2;

    static constexpr std::chrono::milliseconds kIdleTurn{10};
    // Longest single sleep of the worker: the clock its time-outs rest on may be one that tests move.
    static constexpr std::chrono::milliseconds kLongestSleep{100};

    J1939RequestQueue();
    ~J1939RequestQueue() override;
    J1939RequestQueue(const J1939RequestQueue&) = delete;
    J1939RequestQueue& operator=(const J1939RequestQueue&) = delete;

    // Connects the channel pair (J1939, receiver and transmitter): 0, or kChannelConnectFailed. The
    // pair is kept also when the connect fails; a second call connects the same pair again.
    std::int32_t OpenChannel(std::string_view deviceName, std::uint32_t bitRate);
    // The owner configures the pair through this; null before OpenChannel.
    J2534ChannelPair* ChannelPair() const { return m_pair.get(); }

    // Starts the worker unless one runs; without a channel pair there is nothing to work on.
    void Start();
    void SetPaused(bool paused);
    bool IsPaused() const { return m_paused.load(std::memory_order_acquire); }
    // Appends a copy of the request and counts it for Progress.
    void AddRequest(const J1939Request& request) override;
    // The address the channel pair claimed, while its claim stands.
    std::optional<std::uint8_t> OwnAddress() const override;
    std::optional<std::uint32_t> OwnClaimStamp() const override;
    // The oldest received message, removed; false when none waits.
    bool PopReceivedMessage(J1939Message& message);
    // Takes the oldest received message into `message` and runs handOn on it, while no matcher is
    // handed a message; false (handOn not run) when none waits. handOn must not call back into the
    // queue's hand-on.
    bool HandOnReceivedMessage(J1939Message& message, const std::function<void(const J1939Message&)>& handOn);
    // The share of the requests ever added that the worker has taken (0 to 100); 100 when none was added.
    std::int32_t Progress() const;
    // A request has been taken and is being sent or waits for its answer. Once Progress() is 100 and
    // this is false, every request has ended (taken together under the request lock).
    bool HasRequestInFlight() const;
    std::int32_t SendStatus() const { return m_sendStatus.load(std::memory_order_acquire); }
    // Claims an address from the setting BaseSourceAddress on and sends a Request for Address Claimed
    // to everyone: kAddressClaimedAndAnnounced, kAddressClaimFailed or kNoChannel. Only while the
    // queue is paused, so that the pair has one writer.
    std::int32_t ClaimAddressAndAnnounce();
    // Ends the worker (and any wait it is in) and waits for it, unless called on the worker itself.
    void Stop();

private:
    struct WaitingRequest {
        std::uint64_t sequence;
        J1939Request request;
    };

    void WorkerLoop();
    void DropUnwantedRequests();
    // How a turn that moved no message ends.
    enum class Pause { None, Turn, UntilWork };
    // Sends the request unless it is no longer wanted or has nowhere to go now, and awaits its answer
    // when it blocks; answers the pause the turn still owes the bus.
    Pause Send(J1939Request& request);
    void AwaitAnswer(J1939Request& request);
    // Moves one received message into the list; without one, pauses.
    void ReceptionStep(Pause pause);
    // Sleeps until the duration has passed, the pair's reader has moved messages into the ring, or a
    // stop is requested (with untilWork also until a request is added or the queue released); false
    // for the stop.
    bool Sleep(std::chrono::milliseconds duration, bool untilWork = false);
    // Ends a sleep until work: a request was added or the queue released.
    void NotifyWork();
    // The pair's arrival notice, on the reader thread.
    void OnMessagesArrived();
    bool StopRequested() const { return m_stopRequested.load(std::memory_order_acquire); }

    std::atomic<bool> m_paused{true};
    std::atomic<std::int32_t> m_sendStatus{kSendOk};
    std::unique_ptr<J2534ChannelPair> m_pair; // set by OpenChannel before the worker starts
    std::deque<J1939Message> m_received;      // guarded by m_receiveLock
    std::deque<WaitingRequest> m_waiting;     // guarded by m_requestLock
    mutable std::mutex m_receiveLock;
    mutable std::mutex m_requestLock;
    std::mutex m_handOnLock; // held while the owner hands on a message and while a wait offers the list
    std::thread m_worker; // started and joined by the owner
    std::atomic<bool> m_stopRequested{false};
    std::uint32_t m_requestsAdded = 0; // guarded by m_requestLock
    bool m_requestInFlight = false;    // guarded by m_requestLock
    std::uint64_t m_nextSequence = 0;  // guarded by m_requestLock

    std::mutex m_wakeLock; // with m_wake: Stop and arriving messages interrupt the worker's sleeps
    std::condition_variable m_wake;
    bool m_messagesArrived = false; // guarded by m_wakeLock
    bool m_workArrived = false;     // guarded by m_wakeLock
};
