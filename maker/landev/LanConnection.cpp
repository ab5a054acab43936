/*
 * Runs one host connection on two threads that share m_lock. SocketMain sends the hello, reads
 * frames and queues LAN messages and flash records. Each poll round it also sends whatever
 * RequestMain left in the answer buffers, together with frames the device's channels received.
 * RequestMain serves queued requests one at a time, in order, through the device. The eventfd
 * Waker lets RequestMain and the channels cut the socket thread's 50 ms poll short so answers
 * leave at once. When SocketMain ends it sets m_stop, which ends RequestMain too.
 */
#include "maker/landev/LanConnection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace Jov::Sim::LanDev {

namespace {

using NetworkTP::FrameKind;
using NetworkTP::FrameReader;

// SocketMain polls for at most 50 ms, so the stop, silence and alive checks run at least that
// often. A send that cannot finish within 2000 ms drops the connection.
constexpr int kSocketPollMs = 50;
constexpr int kSendLimitMs = 2000;
constexpr std::chrono::milliseconds kRequestWaitSlice{100};
constexpr std::chrono::milliseconds kBusyAnswerSpacing{20};
// A device that stays busy says so this often, as the devices seen stuck in a Commit do.
constexpr std::chrono::milliseconds kBusyForeverSpacing{500};
constexpr std::size_t kReadChunk = 64 * 1024;

// Uses the steady clock, so changes to the wall clock cannot trip the silence limit or the alive
// interval.
std::uint64_t NowMs()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

} // namespace

// Wake adds 1 to the eventfd counter and Clear reads it back to zero, so several wakes before one
// poll cause a single wakeup. Results are ignored: at worst the poll timeout stands in for a lost
// wake.
struct LanConnection::Waker {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ~Waker()
    {
        if (fd >= 0)
            ::close(fd);
    }
    void Wake() const
    {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
    }
    void Clear() const
    {
        std::uint64_t value;
        [[maybe_unused]] auto n = ::read(fd, &value, sizeof value);
    }
};

LanConnection::LanConnection(std::uint32_t session, int fd, LanDevice& device, DeviceLog& log, ConnectionSwitches switches)
    : m_session(session), m_fd(fd), m_device(device), m_log(log), m_switches(std::move(switches)), m_waker(std::make_shared<Waker>())
{
}

LanConnection::~LanConnection()
{
    Stop();
    ::close(m_fd);
}

void LanConnection::Start()
{
    // The device gets only a weak_ptr, so a channel that notifies after the connection is gone
    // does nothing. The session is registered before the threads start, so Connect can attach the
    // waker to new channels.
    std::weak_ptr<Waker> waker = m_waker;
    m_device.BeginSession(m_session, [waker] {
        if (auto w = waker.lock())
            w->Wake();
    });
    m_log.Line("open " + std::to_string(m_session));
    m_socketThread = std::thread([this] { SocketMain(); });
    m_requestThread = std::thread([this] { RequestMain(); });
}

void LanConnection::Stop()
{
    // shutdown unblocks recv and send without freeing the fd, which the destructor closes only
    // after both threads are joined. EndSession runs only when the request thread was still
    // joinable, so the second Stop from the destructor repeats only the signals.
    m_stop = true;
    ::shutdown(m_fd, SHUT_RDWR);
    m_waker->Wake();
    m_work.notify_all();
    if (m_socketThread.joinable())
        m_socketThread.join();
    if (m_requestThread.joinable()) {
        m_requestThread.join();
        m_device.EndSession(m_session);
        m_log.Line("close " + std::to_string(m_session));
    }
}

// Sends without blocking and, on EAGAIN, polls for writability until one 2000 ms deadline for the
// whole buffer. It returns false on an error, hang-up, stop or timeout; a send that returns 0 also
// fails, because the retry needs n < 0. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
bool LanConnection::SendAll(const std::vector<std::uint8_t>& bytes)
{
    std::size_t sent = 0;
    auto deadline = NowMs() + kSendLimitMs;
    while (sent < bytes.size()) {
        ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        std::uint64_t now = NowMs();
        pollfd p{m_fd, POLLOUT, 0};
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && now < deadline && !m_stop &&
            ::poll(&p, 1, static_cast<int>(deadline - now)) == 1 && !(p.revents & (POLLERR | POLLHUP)))
            continue;
        return false;
    }
    return true;
}

void LanConnection::Queue(FrameReader::Frame frame)
{
    {
        std::lock_guard lock(m_lock);
        // m_requestBytes counts the payload bytes still waiting, which the socket thread checks
        // against kMaxPendingRequestBytes.
        m_requestBytes += frame.payload.size();
        m_requests.push_back(std::move(frame));
    }
    m_work.notify_one();
}

void LanConnection::SocketMain()
{
    NetworkTP::Hello hello;
    hello.applicationVersion = m_device.RunningVersion();
    hello.users = m_switches.users ? m_switches.users() : 1;
    hello.motorola = m_device.Settings().bigEndian;
    hello.serial = m_device.Settings().serial;
    hello.type = m_device.Settings().type;
    hello.versionText = m_device.VersionText();
    auto helloPayload = NetworkTP::EncodeHello(hello);
    std::uint64_t lastSent = NowMs();
    std::uint64_t lastHeard = lastSent;
    // A silent device sends no hello, yet keeps the connection open and keeps reading.
    bool open = m_switches.silent->load() || SendAll(NetworkTP::EncodeFrame(FrameKind::Hello, helloPayload));

    FrameReader reader;
    std::vector<std::uint8_t> chunk(kReadChunk);
    while (open && !m_stop) {
        pollfd p[2] = {{m_fd, POLLIN, 0}, {m_waker->fd, POLLIN, 0}};
        if (::poll(p, 2, kSocketPollMs) < 0 && errno != EINTR)
            break;
        if (p[1].revents & POLLIN)
            m_waker->Clear();
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = ::recv(m_fd, chunk.data(), chunk.size(), 0);
            // A hang-up or error shows as readable, so recv then returns 0 or fails and ends the
            // loop.
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
                break;
            if (n > 0) {
                lastHeard = NowMs();
                reader.Feed(std::span<const std::uint8_t>(chunk.data(), static_cast<std::size_t>(n)));
            }
        }
        // Every complete frame is drained each round. On a goodbye, frames that came after it in
        // the same read are dropped.
        while (auto frame = reader.Next()) {
            if (frame->kind == FrameKind::Goodbye) {
                m_log.Line("goodbye " + std::to_string(m_session));
                open = false;
                break;
            }
            if (frame->kind == FrameKind::LanMessage || frame->kind == FrameKind::FlashRecord)
                Queue(std::move(*frame));
            else if (frame->kind == FrameKind::Hello)
                m_log.Error("session " + std::to_string(m_session) + ": a hello from the host");
        }
        if (reader.Broken()) {
            m_log.Error("session " + std::to_string(m_session) + ": broken frame (length beyond the limit or unknown kind); dropped");
            break;
        }
        {
            std::lock_guard lock(m_lock);
            if (m_requestBytes > kMaxPendingRequestBytes) {
                m_log.Error("session " + std::to_string(m_session) + ": the host sends faster than it is served; dropped");
                break;
            }
        }
        std::uint64_t now = NowMs();
        // lastHeard moves on any received bytes, including the host's alive frames; 10 s with
        // nothing drops the host.
        if (now - lastHeard > kHostSilenceLimitMs) {
            m_log.Error("session " + std::to_string(m_session) + ": host silent; dropped");
            break;
        }

        std::vector<std::uint8_t> lan;
        std::deque<std::vector<std::uint8_t>> flash;
        bool reset = false;
        {
            std::lock_guard lock(m_lock);
            lan.swap(m_answers);
            flash.swap(m_flashAnswers);
            // The reset is taken only together with flash answers in this batch. RequestMain
            // raises the flag with a resetting record's last answer, so the reset follows the send
            // of that answer.
            reset = m_resetAfterAnswer && flash.empty() == false;
        }
        // Received frames are appended after the LAN answers taken above, so they go out behind
        // them in the same write.
        m_device.CollectFrames(m_session, lan);
        if (m_switches.silent->load())
            continue; // a silent device says nothing at all, not even alive
        std::vector<std::uint8_t> out;
        if (!lan.empty()) {
            NetworkTP::AppendFrameHeader(out, FrameKind::LanMessage, static_cast<std::uint32_t>(lan.size()));
            out.insert(out.end(), lan.begin(), lan.end());
        }
        for (const auto& answer : flash) {
            NetworkTP::AppendFrameHeader(out, FrameKind::FlashRecord, static_cast<std::uint32_t>(answer.size()));
            out.insert(out.end(), answer.begin(), answer.end());
        }
        // An alive frame goes only when nothing else is sent and the interval has passed since the
        // last send.
        if (out.empty() && now - lastSent >= NetworkTP::kAliveSendIntervalMs)
            NetworkTP::AppendFrameHeader(out, FrameKind::Alive, 0);
        // Connections are held before the answer leaves, so no new connection reaches the old
        // device.
        if (reset && m_switches.holdConnections)
            m_switches.holdConnections();
        bool sent = out.empty() || SendAll(out);
        if (sent && !out.empty())
            lastSent = now;
        if (reset && m_switches.requestReset) {
            m_switches.requestReset(); // also when the answer could not go: the device restarts all the same
            break;
        }
        if (!sent)
            break;
    }
    m_finished = true;
    m_stop = true;
    m_work.notify_all();
}

// Waits in 100 ms slices so that a stop is noticed. One request is served at a time, so a long
// one, such as an address claim, holds up every later one.
void LanConnection::RequestMain()
{
    while (!m_stop) {
        FrameReader::Frame frame;
        {
            std::unique_lock lock(m_lock);
            if (!m_work.wait_for(lock, kRequestWaitSlice, [&] { return m_stop || !m_requests.empty(); }))
                continue;
            if (m_stop)
                break;
            frame = std::move(m_requests.front());
            m_requests.pop_front();
            m_requestBytes -= frame.payload.size();
        }
        if (m_switches.silent->load())
            continue; // heard, never answered
        if (frame.kind == FrameKind::LanMessage) {
            std::vector<std::uint8_t> answers;
            m_device.HandleLan(m_session, frame.payload, answers);
            std::lock_guard lock(m_lock);
            m_answers.insert(m_answers.end(), answers.begin(), answers.end());
        } else {
            bool reset = false;
            bool busyForever = false;
            auto answers = m_device.HandleFlash(m_session, frame.payload, reset, &busyForever);
            // The busy answer is copied before the answers are moved into the queue below.
            const std::vector<std::uint8_t> busy = busyForever && !answers.empty() ? answers.back() : std::vector<std::uint8_t>{};
            for (std::size_t i = 0; i < answers.size(); ++i) {
                {
                    std::lock_guard lock(m_lock);
                    m_flashAnswers.push_back(std::move(answers[i]));
                    // The reset flag rises only with the final answer, never with the busy answers
                    // before it.
                    m_resetAfterAnswer = m_resetAfterAnswer || (reset && i + 1 == answers.size());
                }
                if (i + 1 < answers.size()) {
                    // Busy answers go out one by one, as a device that is still working sends them.
                    m_waker->Wake();
                    std::this_thread::sleep_for(kBusyAnswerSpacing);
                }
            }
            // The record never completes: "busy" again and again until the connection ends; later
            // requests wait behind it, as on a device that is stuck.
            while (!busy.empty()) {
                m_waker->Wake();
                std::unique_lock lock(m_lock);
                // Each round waits 500 ms and leaves only on stop; the thread stays here, so no
                // later request is served.
                if (m_work.wait_for(lock, kBusyForeverSpacing, [&] { return m_stop.load(); }))
                    break;
                m_flashAnswers.push_back(busy);
            }
        }
        // Wakes the socket thread after each request so the answers go out without waiting for the
        // poll timeout.
        m_waker->Wake();
    }
}

} // namespace Jov::Sim::LanDev
