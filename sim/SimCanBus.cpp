/*
 * Carries frames between attached ports and runs timers, either in real time on its own thread or
 * driven by hand. SendFrame books the wire by advancing m_wireFreeNs by each frame's duration,
 * stamps the frame with its end time and queues it. RunOneLocked, called from ThreadMain or
 * RunPending with the dispatch lock held, passes up to a batch of frames through Deliver and
 * DeliverTo to the ports, or runs one due timer when no frame waits. m_lock guards the queues,
 * ports and timers, and the dispatch lock serialises deliveries and actions. Whenever a thread
 * holds both, it took the dispatch lock first.
 */
#include "sim/SimCanBus.h"

#include <algorithm>
#include <chrono>

namespace Jov::Sim {

namespace {

// Bits of a data frame without stuffing, interframe space included.
constexpr std::uint64_t kStandardFrameOverheadBits = 47;
constexpr std::uint64_t kExtendedFrameOverheadBits = 67;
constexpr std::uint64_t kNsPerSecond = 1000000000u;
// At most this many frames are delivered per RunOneLocked call; ThreadMain gives up the dispatch
// lock between calls.
constexpr std::size_t kDeliveriesPerTurn = 32;

} // namespace

SimCanBus::SimCanBus(const Platform::IClock& clock, std::uint32_t bitRate)
    : m_clock(clock), m_bitRate(bitRate == 0 ? kDefaultBitRate : bitRate)
{
    m_stampOriginNs = m_clock.MonotonicNs();
}

SimCanBus::~SimCanBus()
{
    // Joins the bus thread if it runs, so no delivery or timer still uses the bus while it is
    // destroyed.
    Stop();
}

PortId SimCanBus::Attach(IBusPort& port)
{
    // Taking the dispatch lock first waits out any delivery in progress, so DeliverTo sees the map
    // change only through its own handlers.
    std::lock_guard dispatch(m_dispatchLock);
    std::lock_guard lock(m_lock);
    PortId id = m_nextPort++;
    m_ports[id].port = &port;
    return id;
}

void SimCanBus::Detach(PortId port)
{
    // With the dispatch lock held no delivery is running, so once this returns the port gets
    // nothing more; an unknown id changes nothing.
    std::lock_guard dispatch(m_dispatchLock);
    std::lock_guard lock(m_lock);
    m_ports.erase(port);
}

std::uint64_t SimCanBus::FrameDurationNs(const CanFrame& frame) const
{
    // Bits are the overhead plus 8 per data byte, and the time is bits over the bit rate: an
    // 11-bit frame with 8 bytes at 250000 bit/s takes (47 + 64) * 1e9 / 250000 = 444000 ns, and a
    // 29-bit one takes 131 bits, 524000 ns.
    std::uint64_t bits = (frame.extended ? kExtendedFrameOverheadBits : kStandardFrameOverheadBits) + 8u * frame.length;
    return bits * kNsPerSecond / m_bitRate;
}

SendResult SimCanBus::Send(PortId port, const CanFrame& frame, std::uint64_t* endNs)
{
    // UINT64_MAX as the lead limit means the Busy check can never refuse.
    return SendFrame(port, frame, endNs, UINT64_MAX);
}

SendResult SimCanBus::SendPaced(PortId port, const CanFrame& frame, std::uint64_t maxLeadNs)
{
    return SendFrame(port, frame, nullptr, maxLeadNs);
}

std::uint64_t SimCanBus::WireLeadNs() const
{
    // A wire that is already free gives 0 rather than an underflowed difference.
    const std::uint64_t now = m_clock.MonotonicNs();
    std::lock_guard lock(m_lock);
    return m_wireFreeNs > now ? m_wireFreeNs - now : 0;
}

SendResult SimCanBus::SendFrame(PortId port, const CanFrame& frame, std::uint64_t* endNs, std::uint64_t maxLeadNs)
{
    // A frame with too many bytes, or with an id beyond its format's range, is refused before
    // anything is booked.
    if (frame.length > kMaxFrameData || frame.id > (frame.extended ? kMaxExtendedId : kMaxStandardId))
        return SendResult::InvalidFrame;
    std::uint64_t now = m_clock.MonotonicNs();
    bool wake = false;
    {
        std::lock_guard lock(m_lock);
        auto it = m_ports.find(port);
        if (it == m_ports.end())
            return SendResult::NotAttached;
        const PortFault fault = it->second.fault.load(std::memory_order_relaxed);
        if (fault == PortFault::Lost)
            return SendResult::DeviceLost;
        if (fault == PortFault::WriteError)
            return SendResult::WriteError;
        // Busy leaves m_wireFreeNs untouched. Example: now 1000, wire free at 5000, maxLeadNs
        // 3000: the lead of 4000 passes the limit, so the frame is refused; with maxLeadNs 4000 it
        // would be booked from 5000.
        if (m_wireFreeNs > now && m_wireFreeNs - now > maxLeadNs)
            return SendResult::Busy;
        // A frame starts when the wire frees or now, whichever is later, so frames never overlap;
        // with unlimited rate its end equals its start.
        std::uint64_t start = now > m_wireFreeNs ? now : m_wireFreeNs;
        std::uint64_t end = m_unlimitedRate ? start : start + FrameDurationNs(frame);
        m_wireFreeNs = end;
        CanFrame carried = frame;
        carried.sender = port;
        // The stamp is the frame's end in microseconds since the stamp origin, offset by
        // m_stampStartUs; cast and sum wrap in 32 bits.
        carried.timestampUs = m_stampStartUs + static_cast<std::uint32_t>((end - m_stampOriginNs) / kNsPerUs);
        // The bus thread sleeps only after it found the queue empty: it needs a call for the first frame.
        wake = m_frames.empty();
        m_frames.push_back(carried);
        if (endNs)
            *endNs = end;
    }
    // Notified after m_lock is released, so the woken thread can take it at once.
    if (wake)
        m_wake.notify_all();
    return SendResult::Sent;
}

void SimCanBus::SetUnlimitedRate(bool unlimited)
{
    std::lock_guard lock(m_lock);
    m_unlimitedRate = unlimited;
}

bool SimCanBus::UnlimitedRate() const
{
    std::lock_guard lock(m_lock);
    return m_unlimitedRate;
}

void SimCanBus::SetFault(PortId port, PortFault fault)
{
    std::lock_guard lock(m_lock);
    auto it = m_ports.find(port);
    if (it != m_ports.end())
        it->second.fault.store(fault, std::memory_order_relaxed);
}

PortFault SimCanBus::Fault(PortId port) const
{
    std::lock_guard lock(m_lock);
    auto it = m_ports.find(port);
    return it == m_ports.end() ? PortFault::Lost : it->second.fault.load(std::memory_order_relaxed);
}

void SimCanBus::SetTimestampStart(std::uint32_t startUs)
{
    std::lock_guard lock(m_lock);
    m_stampOriginNs = m_clock.MonotonicNs();
    m_stampStartUs = startUs;
}

std::uint32_t SimCanBus::TimestampAtNs(std::uint64_t ns) const
{
    std::lock_guard lock(m_lock);
    std::uint64_t since = ns > m_stampOriginNs ? ns - m_stampOriginNs : 0;
    return m_stampStartUs + static_cast<std::uint32_t>(since / kNsPerUs);
}

std::uint64_t SimCanBus::NowNs() const
{
    return m_clock.MonotonicNs();
}

ITimerService::TimerId SimCanBus::ScheduleAtNs(std::uint64_t dueNs, std::function<void()> action)
{
    TimerId id;
    {
        std::lock_guard lock(m_lock);
        id = m_nextTimer++;
        // Keys order timers by due time, then id, so timers due at the same moment run in the
        // order scheduled; m_timerKeys maps an id back to its key for cancelling.
        TimerKey key{dueNs, id};
        m_timers.emplace(key, std::move(action));
        m_timerKeys.emplace(id, key);
    }
    // Notified in any case, so a bus thread sleeping towards a later timer recomputes its wait for
    // this one.
    m_wake.notify_all();
    return id;
}

void SimCanBus::CancelTimer(TimerId id)
{
    // The dispatch lock makes sure the action is not running on the bus thread while it is cancelled.
    std::lock_guard dispatch(m_dispatchLock);
    // The action is moved out here and destroyed only when the function returns, after m_lock is
    // released; an unknown or already run id does nothing.
    std::function<void()> dropped;
    {
        std::lock_guard lock(m_lock);
        auto it = m_timerKeys.find(id);
        if (it == m_timerKeys.end())
            return;
        auto timer = m_timers.find(it->second);
        dropped = std::move(timer->second);
        m_timers.erase(timer);
        m_timerKeys.erase(it);
    }
}

bool SimCanBus::RunOneLocked(std::uint64_t nowNs)
{
    std::vector<CanFrame> batch;
    batch.swap(m_batch); // a nested run (from a port's handler) takes a vector of its own
    batch.clear();
    std::function<void()> action;
    {
        std::lock_guard lock(m_lock);
        // Frames come before timers: a due timer runs only when the queue is empty, and each call
        // runs at most one timer.
        if (!m_frames.empty()) {
            const std::size_t n = std::min<std::size_t>(m_frames.size(), kDeliveriesPerTurn);
            batch.assign(m_frames.begin(), m_frames.begin() + static_cast<std::ptrdiff_t>(n));
            m_frames.erase(m_frames.begin(), m_frames.begin() + static_cast<std::ptrdiff_t>(n));
        } else if (!m_timers.empty() && m_timers.begin()->first.first <= nowNs) {
            auto timer = m_timers.begin();
            action = std::move(timer->second);
            m_timerKeys.erase(timer->first.second);
            m_timers.erase(timer);
        } else {
            // Nothing to do: the vector goes back for reuse and the caller stops calling.
            m_batch.swap(batch);
            return false;
        }
    }
    // Frames sent meanwhile join the queue behind these, so the order on the bus stays the send order.
    for (const CanFrame& frame : batch)
        Deliver(frame);
    // Whichever vector has more capacity is kept for the next call, so steady traffic stops
    // allocating.
    if (m_batch.capacity() < batch.capacity())
        m_batch.swap(batch);
    // The action runs after m_lock is released, so it may send, schedule or cancel.
    if (action)
        action();
    return true;
}

void SimCanBus::Deliver(const CanFrame& frame)
{
    // 11-bit frames have no J1939 reading, so ports get null for them.
    if (!frame.extended) {
        DeliverTo(frame, nullptr);
        return;
    }
    auto read = [&](J1939Message& message) {
        J1939Id id = ParseCanId(frame.id);
        message.pgn = id.pgn;
        message.priority = id.priority;
        message.source = id.source;
        message.destination = id.destination;
        message.data.assign(frame.data.begin(), frame.data.begin() + frame.length);
        message.timestampUs = frame.timestampUs;
    };
    // A delivery nested in a handler reads into a local message, so the outer m_delivered stays
    // intact for the ports it has still to reach.
    if (m_deliveryDepth > 0) {
        J1939Message own;
        read(own);
        DeliverTo(frame, &own);
        return;
    }
    ++m_deliveryDepth;
    read(m_delivered);
    DeliverTo(frame, &m_delivered);
    --m_deliveryDepth;
}

void SimCanBus::DeliverTo(const CanFrame& frame, const J1939Message* message)
{
    // Ports are walked by id and looked up again for each: a port may detach another (or itself) while
    // handling the frame. Attach and Detach need the dispatch lock, which this thread holds, so the map
    // does not change under the walk otherwise.
    for (PortId next = kNoPort;;) {
        // upper_bound finds the first port after the one last visited, so a port erased meanwhile
        // is simply passed over.
        auto it = m_ports.upper_bound(next);
        if (it == m_ports.end())
            return;
        next = it->first;
        const PortFault fault = it->second.fault.load(std::memory_order_relaxed);
        // Ports with a read fault or a lost device are skipped; the sender itself is not.
        if (fault == PortFault::ReadError || fault == PortFault::Lost)
            continue;
        it->second.port->OnFrame(frame, message);
    }
}

void SimCanBus::Start()
{
    std::lock_guard lock(m_lock);
    // Start while the thread exists does nothing.
    if (m_thread.joinable())
        return;
    m_stopRequested = false;
    m_thread = std::thread([this] { ThreadMain(); });
}

void SimCanBus::Stop()
{
    {
        std::lock_guard lock(m_lock);
        if (!m_thread.joinable())
            return;
        m_stopRequested = true;
    }
    m_wake.notify_all();
    // The bus thread cannot join itself: the thread stays joinable, Running reports false, and a
    // later Stop or the destructor joins it.
    if (m_thread.get_id() == std::this_thread::get_id())
        return; // asked from an action on the bus thread: the loop ends after it; the owner joins later
    m_thread.join();
}

bool SimCanBus::Running() const
{
    std::lock_guard lock(m_lock);
    return m_thread.joinable() && !m_stopRequested;
}

void SimCanBus::ThreadMain()
{
    for (;;) {
        {
            std::unique_lock lock(m_lock);
            // Spurious or early wakes loop back to check stop, frames and the earliest timer
            // again, in that order.
            for (;;) {
                if (m_stopRequested)
                    return;
                if (!m_frames.empty())
                    break;
                if (m_timers.empty()) {
                    m_wake.wait(lock);
                    continue;
                }
                std::uint64_t due = m_timers.begin()->first.first;
                std::uint64_t now = m_clock.MonotonicNs();
                if (due <= now)
                    break;
                // Sleeps at most until the earliest timer is due; a new frame or timer notifies
                // m_wake and cuts the wait short.
                m_wake.wait_for(lock, std::chrono::nanoseconds(due - now));
            }
        }
        // A batch of deliveries per turn of the dispatch lock: cheap at full load, and writers waiting
        // for the lock still get it between batches.
        std::lock_guard dispatch(m_dispatchLock);
        // The clock is read again because the wait and taking the dispatch lock may have taken
        // time.
        RunOneLocked(m_clock.MonotonicNs());
    }
}

void SimCanBus::RunPending()
{
    std::lock_guard dispatch(m_dispatchLock);
    // Repeats until RunOneLocked finds neither a queued frame nor a due timer, so what earlier
    // deliveries and timers caused runs too.
    while (RunOneLocked(m_clock.MonotonicNs())) {
    }
}

void SimCanBus::RunUntil(Platform::ManualClock& clock, std::uint64_t untilNs)
{
    // Example: clock at 0, timers due at 5 and 12, untilNs 10: pending work runs, the clock moves
    // to 5 and that timer runs, 12 lies past 10 so the loop ends, the clock is set to 10 and
    // pending work runs once more.
    for (;;) {
        RunPending();
        std::uint64_t next;
        {
            std::lock_guard lock(m_lock);
            if (m_timers.empty())
                break;
            next = m_timers.begin()->first.first;
        }
        if (next > untilNs)
            break;
        // The clock only moves forward; a timer already overdue runs at the current time.
        if (next > clock.MonotonicNs())
            clock.SetNs(next);
    }
    if (clock.MonotonicNs() < untilNs)
        clock.SetNs(untilNs);
    RunPending();
}

} // namespace Jov::Sim
