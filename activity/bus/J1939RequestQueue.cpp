#include "activity/bus/J1939RequestQueue.h"

#include "activity/frame/Settings.h"

#include <algorithm>
#include <set>
#include <vector>

namespace {

constexpr std::uint32_t kAddressClaimedKey = 0xEE00;

// Until the request's time-out has passed (more whole milliseconds than it since the write); a request
// without time-out waits as long as a sleep may last.
std::chrono::milliseconds TimeLeft(J1939Request& request)
{
    if (request.TimeoutMs() <= 0)
        return J1939RequestQueue::kLongestSleep;
    const std::int64_t left = std::int64_t{request.TimeoutMs()} + 1 - request.ElapsedMs();
    return std::chrono::milliseconds(std::clamp<std::int64_t>(left, 1, J1939RequestQueue::kLongestSleep.count()));
}

std::int32_t SendStatusOf(std::int32_t writeResult)
{
    if (writeResult == STATUS_NOERROR)
        return J1939RequestQueue::kSendOk;
    return writeResult == ERR_DEVICE_NOT_CONNECTED ? J1939RequestQueue::kSendDeviceNotConnected : J1939RequestQueue::kSendFailed;
}

} // namespace

J1939RequestQueue::J1939RequestQueue() = default;

J1939RequestQueue::~J1939RequestQueue()
{
    Stop();
    if (m_pair)
        m_pair->Disconnect();
}

std::int32_t J1939RequestQueue::OpenChannel(std::string_view deviceName, std::uint32_t bitRate)
{
    // The worker uses the pair from its start on, so the pair is made once and then only reconnected.
    if (!m_pair) {
        m_pair = std::make_unique<J2534ChannelPair>();
        m_pair->SetArrivalNotice([this] { OnMessagesArrived(); });
        // Received messages wait in the list for the owner anyway; only an awaited answer is urgent.
        m_pair->SetPrompt(false);
    }
    const std::int32_t result =
        m_pair->Connect(deviceName, J1939_PS, bitRate, J2534ChannelPair::kModeReceiveAndTransmit);
    return result == 0 ? 0 : kChannelConnectFailed;
}

void J1939RequestQueue::Start()
{
    if (m_worker.joinable() || !m_pair)
        return;
    m_worker = std::thread([this] { WorkerLoop(); });
}

void J1939RequestQueue::SetPaused(bool paused)
{
    m_paused.store(paused, std::memory_order_release);
    if (!paused)
        NotifyWork();
}

void J1939RequestQueue::AddRequest(const J1939Request& request)
{
    {
        std::lock_guard lock(m_requestLock);
        m_waiting.push_back({m_nextSequence++, request});
        ++m_requestsAdded;
    }
    NotifyWork();
}

std::optional<std::uint8_t> J1939RequestQueue::OwnAddress() const
{
    return m_pair ? m_pair->ClaimedAddress() : std::nullopt;
}

std::optional<std::uint32_t> J1939RequestQueue::OwnClaimStamp() const
{
    return m_pair ? m_pair->OwnClaimStamp() : std::nullopt;
}

bool J1939RequestQueue::PopReceivedMessage(J1939Message& message)
{
    std::lock_guard lock(m_receiveLock);
    if (m_received.empty())
        return false;
    message = std::move(m_received.front());
    m_received.pop_front();
    return true;
}

bool J1939RequestQueue::HandOnReceivedMessage(J1939Message& message,
                                              const std::function<void(const J1939Message&)>& handOn)
{
    std::lock_guard order(m_handOnLock);
    if (!PopReceivedMessage(message))
        return false;
    handOn(message);
    return true;
}

std::int32_t J1939RequestQueue::Progress() const
{
    std::lock_guard lock(m_requestLock);
    if (m_requestsAdded == 0)
        return 100;
    const std::uint64_t taken = m_requestsAdded - std::min<std::uint64_t>(m_waiting.size(), m_requestsAdded);
    return static_cast<std::int32_t>(taken * 100 / m_requestsAdded);
}

bool J1939RequestQueue::HasRequestInFlight() const
{
    std::lock_guard lock(m_requestLock);
    return m_requestInFlight;
}

std::int32_t J1939RequestQueue::ClaimAddressAndAnnounce()
{
    if (!m_pair)
        return kNoChannel;
    const std::int32_t start = ReadSettingInt(u"BaseSourceAddress", SettingsDefaults::kBaseSourceAddress);
    if (m_pair->ClaimAddress(static_cast<std::uint8_t>(start)) != 0)
        return kAddressClaimFailed;
    // Source 0: the library sends from the address it has just claimed.
    J1939Message request;
    J1939Message::MakeRequest(request, J1939Message::kGlobalAddress, kAddressClaimedKey);
    PASSTHRU_MSG message{};
    J1939Message::ToPassThruMsg(request, message);
    m_pair->Write(message);
    return kAddressClaimedAndAnnounced;
}

void J1939RequestQueue::Stop()
{
    {
        std::lock_guard lock(m_wakeLock);
        m_stopRequested.store(true, std::memory_order_release);
    }
    m_paused.store(true, std::memory_order_release);
    m_wake.notify_all();
    if (m_worker.joinable() && m_worker.get_id() != std::this_thread::get_id())
        m_worker.join();
}

bool J1939RequestQueue::Sleep(std::chrono::milliseconds duration, bool untilWork)
{
    std::unique_lock lock(m_wakeLock);
    m_wake.wait_for(lock, std::min(duration, kLongestSleep),
                    [&] { return StopRequested() || m_messagesArrived || (untilWork && m_workArrived); });
    m_messagesArrived = false;
    if (untilWork)
        m_workArrived = false;
    return !StopRequested();
}

void J1939RequestQueue::NotifyWork()
{
    {
        std::lock_guard lock(m_wakeLock);
        m_workArrived = true;
    }
    m_wake.notify_one();
}

void J1939RequestQueue::OnMessagesArrived()
{
    {
        std::lock_guard lock(m_wakeLock);
        m_messagesArrived = true;
    }
    m_wake.notify_one();
}

void J1939RequestQueue::WorkerLoop()
{
    DropUnwantedRequests();
    while (!StopRequested()) {
        // A request whose answer was awaited has had its pause: the next one may follow at once. With
        // nothing to send there is nothing to wait for but messages and work.
        Pause pause = Pause::UntilWork;
        if (!IsPaused()) {
            std::optional<J1939Request> taken;
            {
                std::lock_guard lock(m_requestLock);
                if (!m_waiting.empty()) {
                    taken.emplace(std::move(m_waiting.front().request));
                    m_waiting.pop_front();
                    m_requestInFlight = true;
                }
            }
            if (taken) {
                pause = Send(*taken);
                std::lock_guard lock(m_requestLock);
                m_requestInFlight = false;
            }
        }
        ReceptionStep(pause);
    }
}

// Once at start: requests that were queued before the worker ran and are no longer wanted go unsent.
// The tests run on copies without the lock (they may take their owner's lock, which is taken before
// the queue's); requests added meanwhile are kept.
void J1939RequestQueue::DropUnwantedRequests()
{
    std::vector<WaitingRequest> snapshot;
    {
        std::lock_guard lock(m_requestLock);
        snapshot.assign(m_waiting.begin(), m_waiting.end());
    }
    std::set<std::uint64_t> unwanted;
    for (const WaitingRequest& w : snapshot)
        if (!w.request.NeedsSending())
            unwanted.insert(w.sequence);
    if (unwanted.empty())
        return;
    std::lock_guard lock(m_requestLock);
    std::erase_if(m_waiting, [&](const WaitingRequest& w) { return unwanted.count(w.sequence) != 0; });
}

J1939RequestQueue::Pause J1939RequestQueue::Send(J1939Request& request)
{
    // Nothing written, so nothing to keep a pause after.
    if (!request.NeedsSending() || !request.Address())
        return Pause::None;
    // The answer may come right after the write: from now on every message goes on at once.
    if (request.IsBlocking())
        m_pair->SetPrompt(true);
    PASSTHRU_MSG message{};
    const std::int32_t written =
        J1939Message::ToPassThruMsg(request.Message(), message) ? m_pair->Write(message) : ERR_INVALID_MSG;
    m_sendStatus.store(SendStatusOf(written), std::memory_order_release);
    request.RestartTimer();
    if (!request.IsBlocking())
        return Pause::Turn;
    AwaitAnswer(request);
    m_pair->SetPrompt(false);
    return Pause::None;
}

void J1939RequestQueue::AwaitAnswer(J1939Request& request)
{
    bool answered = false;
    {
        // What is still listed came before anything read from now on: the matcher sees it first. What
        // is left once it has its answer stays listed for the owner, still ahead of later messages.
        // Nothing is listed while this wait reads, so a hand-on of the owner's, which holds the lock
        // from taking its message to the end, is over before the matcher sees anything.
        std::lock_guard order(m_handOnLock);
        J1939Message listed;
        while (!answered && PopReceivedMessage(listed))
            answered = request.Matches(listed);
    }
    // A request that is no longer wanted (its needs-sending test now says no) is waited for no longer:
    // what made it so may have come in through the owner's hand-on, past the matcher.
    while (!answered && !request.IsTimedOut() && !StopRequested() && request.NeedsSending()) {
        PASSTHRU_MSG received; // a 4 KB record of which a read fills the head and the data in use
        const std::int32_t read = m_pair->ReadMessage(received);
        if (read == J2534ChannelPair::kNotDone) {
            m_sendStatus.store(kSendFailed, std::memory_order_release);
            Sleep(kIdleTurn);
            continue;
        }
        m_sendStatus.store(kSendOk, std::memory_order_release);
        if (read != 0) {
            Sleep(TimeLeft(request));
            continue;
        }
        J1939Message message;
        if (J1939Message::FromPassThruMsg(message, received))
            answered = request.Matches(message);
    }
    // An answer that came in just before the limit is an answer, not a time-out as well.
    if (!answered && request.IsTimedOut())
        request.OnTimeout();
}

void J1939RequestQueue::ReceptionStep(Pause pause)
{
    PASSTHRU_MSG received; // a read fills the head and the data in use
    const bool got = m_pair->ReadMessage(received) == 0;
    m_sendStatus.store(kSendOk, std::memory_order_release);
    if (!got) {
        if (pause == Pause::Turn)
            Sleep(kIdleTurn);
        else if (pause == Pause::UntilWork)
            Sleep(kLongestSleep, true);
        return;
    }
    J1939Message message;
    if (!J1939Message::FromPassThruMsg(message, received))
        return;
    std::lock_guard lock(m_receiveLock);
    m_received.push_back(std::move(message));
}
