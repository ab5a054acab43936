// A CAN bus in user space. Ports (simulated control functions, pass-thru interfaces, gateway clients)
// attach to it; every frame a port sends is carried to every attached port, the sender included, in
// the order the frames were sent. Each frame occupies the wire for its length in bits at the bus's bit
// rate, so consecutive frames never overlap and their time stamps (end of frame, microseconds, u32,
// wrapping like J2534 time stamps) are what a CAN controller would record. There is no arbitration:
// frames go out in send order, which is what a sender that waits for its previous frame sees anyway.
//
// One thread runs all deliveries and timers, with the dispatch lock held, so the protocol objects on
// the bus need no locks of their own. Start() runs that thread in real time; tests instead leave the
// bus stopped and drive it from a ManualClock with RunUntil or RunPending.
//
// For benchmarks the bus can carry frames as fast as they come (SetUnlimitedRate): a frame then takes
// no time on the wire and is stamped when it is sent. Normal operation keeps the bit rate.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/Clock.h"
#include "sim/CanFrame.h"
#include "sim/J1939Message.h"
#include "sim/TimerService.h"

namespace Jov::Sim {

class IBusPort {
public:
    virtual ~IBusPort() = default;
    // Called on the bus thread with the dispatch lock held, for every frame on the bus (own ones too).
    // `message` is the frame read as a J1939 message, read once for all ports; null for 11-bit frames.
    virtual void OnFrame(const CanFrame& frame, const J1939Message* message) = 0;
};

// Faults a test can inject on one port.
enum class PortFault {
    None,
    WriteError, // the port's frames are refused
    ReadError,  // the port receives nothing
    Lost,       // the device is gone: nothing in, nothing out
};

enum class SendResult {
    Sent,
    WriteError,
    DeviceLost,
    InvalidFrame,
    NotAttached,
    Busy, // SendPaced only: the wire is booked too far ahead; try again later
};

inline constexpr std::uint32_t kDefaultBitRate = 250000;

class SimCanBus final : public ITimerService {
public:
    explicit SimCanBus(const Platform::IClock& clock = Platform::Clock(), std::uint32_t bitRate = kDefaultBitRate);
    ~SimCanBus() override;
    SimCanBus(const SimCanBus&) = delete;
    SimCanBus& operator=(const SimCanBus&) = delete;

    std::uint32_t BitRate() const { return m_bitRate; }
    // Benchmarks only: frames take no time on the wire. Off by default.
    void SetUnlimitedRate(bool unlimited);
    bool UnlimitedRate() const;
    const Platform::IClock& Clock() const { return m_clock; }

    // After Detach returns, the port receives no further frame.
    PortId Attach(IBusPort& port);
    void Detach(PortId port);

    // Thread-safe. endNs receives the time at which the frame has left the wire; a sender that keeps one
    // frame in flight at a time sends its next frame then.
    SendResult Send(PortId port, const CanFrame& frame, std::uint64_t* endNs = nullptr);
    // For senders from outside that may send faster than the bus carries: refuses the frame with Busy
    // (and books nothing) while the wire is booked more than maxLeadNs past now, so such a sender never
    // pushes the bus's clock away from real time and the bus's own nodes keep their timing.
    SendResult SendPaced(PortId port, const CanFrame& frame, std::uint64_t maxLeadNs);
    // How far past now the wire is booked (0 when it is free).
    std::uint64_t WireLeadNs() const;

    void SetFault(PortId port, PortFault fault);
    PortFault Fault(PortId port) const;

    // Time stamps count from `startUs` at the moment of the call (tests use it to reach the wrap).
    void SetTimestampStart(std::uint32_t startUs);
    // Whether the simulated interfaces ask all for their address claims before they claim (the
    // scenario's "claimRequests"); a run that must see no such request switches it off.
    void SetClaimRequests(bool on) { m_claimRequests.store(on, std::memory_order_relaxed); }
    bool ClaimRequests() const { return m_claimRequests.load(std::memory_order_relaxed); }
    std::uint32_t TimestampAtNs(std::uint64_t ns) const;
    std::uint64_t FrameDurationNs(const CanFrame& frame) const;

    std::uint64_t NowNs() const override;
    TimerId ScheduleAtNs(std::uint64_t dueNs, std::function<void()> action) override;
    void CancelTimer(TimerId id) override;

    // Real-time operation: one thread delivers frames and runs timers as they fall due.
    void Start();
    void Stop();
    bool Running() const;

    // Manual operation (bus not started): deliver every queued frame and run every timer due now,
    // including what those deliveries and timers cause, until nothing is left to do at this time.
    void RunPending();
    // Moves the manual clock from event to event up to `untilNs`, running everything on the way.
    void RunUntil(Platform::ManualClock& clock, std::uint64_t untilNs);
    void RunForMs(Platform::ManualClock& clock, std::uint64_t ms) { RunUntil(clock, clock.MonotonicNs() + ms * kNsPerMs); }

    // Held around every delivery and timer action. Code outside the bus thread takes it to touch the
    // state of objects on the bus; it may be taken again on the bus thread (recursive).
    std::recursive_mutex& DispatchLock() const { return m_dispatchLock; }

private:
    struct Port {
        IBusPort* port = nullptr;
        // Set under m_lock alone, read by deliveries that hold only the dispatch lock.
        std::atomic<PortFault> fault{PortFault::None};
    };
    using TimerKey = std::pair<std::uint64_t, TimerId>; // due time, then creation order

    // With the dispatch lock held: delivers the frames waiting now (up to a batch, taken from the queue
    // at once) or else runs one timer that is due; false when there was nothing to do.
    bool RunOneLocked(std::uint64_t nowNs);
    SendResult SendFrame(PortId port, const CanFrame& frame, std::uint64_t* endNs, std::uint64_t maxLeadNs);
    void Deliver(const CanFrame& frame);
    void DeliverTo(const CanFrame& frame, const J1939Message* message);
    void ThreadMain();

    const Platform::IClock& m_clock;
    const std::uint32_t m_bitRate;

    mutable std::recursive_mutex m_dispatchLock;

    mutable std::mutex m_lock; // guards everything below
    std::condition_variable m_wake;
    std::map<PortId, Port> m_ports; // changed with the dispatch lock held as well
    PortId m_nextPort = 1;
    std::deque<CanFrame> m_frames;
    std::map<TimerKey, std::function<void()>> m_timers;
    std::unordered_map<TimerId, TimerKey> m_timerKeys;
    TimerId m_nextTimer = 1;
    std::uint64_t m_wireFreeNs = 0;
    std::uint64_t m_stampOriginNs = 0;
    std::uint32_t m_stampStartUs = 0;
    std::atomic<bool> m_claimRequests{true};
    bool m_unlimitedRate = false;
    bool m_stopRequested = false;

    // Bus thread (dispatch lock held): the J1939 reading of the frame being delivered, reused so that a
    // delivery does not allocate; a delivery nested in another reads into a message of its own.
    J1939Message m_delivered;
    int m_deliveryDepth = 0;
    std::vector<CanFrame> m_batch; // frames taken from the queue for delivery

    std::thread m_thread; // owned by Start/Stop
};

} // namespace Jov::Sim
