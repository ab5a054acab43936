/*
 * Host side of the LAN transport over TCP. Discovery reads announcement files and probes each
 * device with a connect. Connect and connectionOpen open a socket and wait for the device's hello,
 * and a receive thread then cuts the stream into frames. dataSend queues LAN bytes under
 * m_sendLock; they leave as one LanMessage frame on a flush or before any other non-alive frame.
 * The receive thread hands LAN bytes and flash answers to DataReceived, keeps the link alive both
 * ways, and calls ConnectionLost only for an end nobody asked for. m_fd and m_queue are guarded by
 * m_sendLock, m_hello and m_peerClosed by m_lock.
 */
#include "maker/nettp/TransportProtocol.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "maker/nettp/Announcement.h"
#include "platform/Text.h"

namespace Jov::NetworkTP {

namespace {

constexpr int kReceivePollMs = 50; // the thread's turn: alive, silence and stop are checked this often

std::uint64_t NowNs()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// Rounds up to whole milliseconds and caps at 60000: 1.5 ms left gives (1500000 + 999999) /
// 1000000 = 2, so poll never gets 0 while time remains.
int RemainingMs(std::uint64_t deadlineNs)
{
    std::uint64_t now = NowNs();
    if (now >= deadlineNs)
        return 0;
    return static_cast<int>(std::min<std::uint64_t>((deadlineNs - now + 999999) / 1000000, 60000));
}

// A connected, non-blocking TCP socket, or -1 when the connect fails or takes longer than timeoutMs.
int ConnectTcp(std::uint32_t address, std::uint32_t localAddress, std::uint16_t hostPort, std::uint32_t timeoutMs)
{
    // The socket is non-blocking from the start, so the connect below can be bounded by poll
    // instead of the kernel's own timeout.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // With 0 the kernel picks the source address.
    if (localAddress != 0) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = localAddress;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = address;
    peer.sin_port = htons(hostPort);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0)
        return fd;
    if (errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    // The connect is in progress: the socket becomes writable when it finishes, and SO_ERROR says
    // whether it succeeded. The wait is capped at kMaxConnectTimeoutMs.
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    if (::poll(&p, 1, static_cast<int>(std::min(timeoutMs, kMaxConnectTimeoutMs))) != 1 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

CTransportProtocol::CTransportProtocol() = default;

// m_closing is set first, so the receive thread's end is not reported through ConnectionLost while
// the object goes away.
CTransportProtocol::~CTransportProtocol()
{
    m_closing = true;
    StopReceiver();
    if (OnReceiveThread())
        m_receiver.detach(); // destroyed from its own callback: the thread ends when the callback returns
    CloseSocket();
}

CTransportClient::CTransportClient() = default;
CTransportClient::~CTransportClient() = default;

bool CTransportProtocol::Discover(bool all, std::uint32_t type, std::uint16_t port, JOV_TP_DEVICE_LIST& list)
{
    // The port comes in network order; 0 accepts any port, and the type is ignored when all is
    // set. Matches are appended, and the list is not cleared.
    std::uint16_t wantedPort = ntohs(port);
    bool found = false;
    for (const Announcement& a : ReadAnnouncements()) {
        if ((!all && a.type != type) || (wantedPort != 0 && a.port != wantedPort))
            continue;
        // Only a device that takes a connection is there: the file may belong to a hung process.
        int fd = ConnectTcp(a.address, 0, a.port, kDiscoveryProbeMs);
        if (fd < 0)
            continue;
        ::close(fd);
        // Each device is reported with kLoopbackLocalAddress as its local address.
        list.push_back(JOV_TP_DEVICE{a.address, a.serial, kLoopbackLocalAddress, a.type, Platform::Utf8ToUtf16(a.name)});
        found = true;
    }
    return found;
}

void CTransportProtocol::DiscoverClean(JOV_TP_DEVICE_LIST& list)
{
    list.clear();
}

bool CTransportProtocol::Connect(std::uint32_t address, std::uint32_t localAddress, std::uint16_t port, std::uint16_t port2,
                                 std::uint32_t transport, std::uint32_t timeoutMs, std::uint32_t& version)
{
    version = 0;
    // Refused on the receive thread, because StopReceiver cannot join the thread it runs on.
    if (transport != kTransportTcp || OnReceiveThread())
        return false;
    // Any earlier connection is torn down first; m_closing keeps the old thread from reporting it
    // as lost.
    m_closing = true;
    StopReceiver();
    CloseSocket();
    m_address = address;
    m_localAddress = localAddress;
    m_port = port;
    m_port2 = port2;
    if (!OpenOnce(timeoutMs, kHelloTimeoutMs, version))
        return false;
    return receiveStartup(kReceiveChunk);
}

// The deadline starts before connecting, so helloMs bounds the connect and the hello together. The
// descriptor is published in m_fd only after a valid hello; until then senders see -1 and fail.
bool CTransportProtocol::OpenOnce(std::uint32_t connectMs, std::uint32_t helloMs, std::uint32_t& version)
{
    const std::uint64_t deadline = NowNs() + static_cast<std::uint64_t>(helloMs) * 1000000u;
    // m_port is kept in network order and converted here for ConnectTcp.
    int fd = ConnectTcp(m_address, m_localAddress, ntohs(m_port), connectMs);
    if (fd < 0)
        return false;
    // The device speaks first: its hello tells the version and byte order the client needs at once.
    m_reader.Reset();
    std::vector<std::uint8_t> chunk(kReceiveChunk);
    for (;;) {
        if (auto frame = m_reader.Next()) {
            // The first frame must be a hello; any other kind fails the open.
            if (frame->kind != FrameKind::Hello)
                break;
            auto hello = DecodeHello(frame->payload);
            if (!hello)
                break;
            {
                std::lock_guard lock(m_lock);
                m_hello = *hello;
                m_peerClosed = false;
            }
            {
                std::lock_guard send(m_sendLock);
                m_fd = fd;
                // Bytes queued for an earlier connection are dropped and never reach the new peer.
                m_queue.clear();
            }
            version = hello->applicationVersion;
            // Counting the open as a send makes the first alive wait a full interval.
            m_lastSentNs = NowNs();
            return true;
        }
        if (m_reader.Broken())
            break;
        int left = RemainingMs(deadline);
        pollfd p{fd, POLLIN, 0};
        if (left == 0 || ::poll(&p, 1, left) != 1)
            break;
        ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
        // 0 means the device closed. EAGAIN can still occur after a successful poll and only
        // retries.
        if (n <= 0 && !(n < 0 && (errno == EINTR || errno == EAGAIN)))
            break;
        if (n > 0)
            m_reader.Feed(std::span<const std::uint8_t>(chunk.data(), static_cast<std::size_t>(n)));
    }
    ::close(fd);
    m_reader.Reset();
    return false;
}

bool CTransportProtocol::receiveStartup(std::uint32_t receiveBytes)
{
    {
        std::lock_guard send(m_sendLock);
        if (m_fd < 0)
            return false;
    }
    if (OnReceiveThread() || m_receiver.joinable())
        return false;
    // The flags are reset before the thread starts, so it never sees stop or closing left from the
    // previous connection.
    m_stopping = false;
    m_closing = false;
    m_resetPending = false;
    m_lostReported = false;
    // Clamps the read size, e.g. 0 becomes kReceiveChunk, and nothing can exceed one full frame.
    std::size_t chunk = std::clamp<std::size_t>(receiveBytes, kReceiveChunk, kMaxFramePayload);
    m_receiver = std::thread([this, chunk] { ReceiveMain(chunk); });
    return true;
}

bool CTransportProtocol::OnReceiveThread() const
{
    // m_receiverId is stored by the thread itself when it starts, which lets callbacks running on
    // it be detected.
    return m_receiverId.load() == std::this_thread::get_id();
}

bool CTransportProtocol::receiveCleanup()
{
    if (OnReceiveThread())
        return false;
    m_closing = true;
    StopReceiver();
    CloseSocket();
    return true;
}

// Returns 0 on success and 1 on failure. It opens the socket only; no receive thread runs until
// receiveStartup. Attempts start interval apart, and each gets interval for connect and hello: 3
// attempts of 100 ms take about 300 ms at most.
std::uint32_t CTransportProtocol::connectionOpen(int attempts, int intervalMs, std::uint32_t& version)
{
    version = 0;
    if (OnReceiveThread())
        return 1;
    // Drops any current connection and receive thread before the first attempt.
    receiveCleanup();
    auto tries = static_cast<std::uint32_t>(std::clamp(attempts, 1, static_cast<int>(kMaxOpenAttempts)));
    auto interval = static_cast<std::uint32_t>(std::clamp(intervalMs, 1, static_cast<int>(kMaxOpenIntervalMs)));
    for (std::uint32_t i = 0; i < tries; ++i) {
        auto start = std::chrono::steady_clock::now();
        if (OpenOnce(interval, interval, version))
            return 0;
        std::this_thread::sleep_until(start + std::chrono::milliseconds(interval));
    }
    return 1;
}

// Sends goodbye, waits up to ms for the receive thread to see the peer close, then stops. Returns
// false when there was no connection.
bool CTransportProtocol::Disconnect(std::uint32_t ms)
{
    bool connected;
    {
        std::lock_guard send(m_sendLock);
        connected = m_fd >= 0;
    }
    m_closing = true;
    if (!connected) {
        StopReceiver();
        return false;
    }
    SendFrame(FrameKind::Goodbye, nullptr, 0, std::min(ms, kSendTimeoutMs));
    // On the receive thread the join and close are skipped; m_stopping ends the thread's loop
    // after its callback returns.
    bool ownThread = OnReceiveThread();
    if (!ownThread) {
        std::unique_lock lock(m_lock);
        m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_peerClosed; });
    }
    StopReceiver();
    if (!ownThread)
        CloseSocket();
    return true;
}

void CTransportProtocol::StopReceiver()
{
    // m_stopping is set before the shutdown, so the thread, woken from poll, sees it on its next
    // loop check.
    m_stopping = true;
    {
        std::lock_guard send(m_sendLock);
        if (m_fd >= 0)
            ::shutdown(m_fd, SHUT_RDWR); // wakes the thread's poll at once
    }
    if (!OnReceiveThread() && m_receiver.joinable()) {
        m_receiver.join();
        m_receiverId = std::thread::id();
    }
}

void CTransportProtocol::CloseSocket()
{
    std::lock_guard send(m_sendLock);
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_queue.clear();
}

void CTransportProtocol::SetAliveInterval(int ms)
{
    // Zero or a negative value restores kDefaultAliveLimitMs.
    m_aliveLimitMs = ms <= 0 ? kDefaultAliveLimitMs : static_cast<std::uint32_t>(ms);
}

bool CTransportProtocol::IsMotorola() const
{
    std::lock_guard lock(m_lock);
    return m_hello.motorola;
}

std::uint32_t CTransportProtocol::GetUsers() const
{
    std::lock_guard lock(m_lock);
    return m_hello.users;
}

std::string CTransportProtocol::GetVersion() const
{
    std::lock_guard lock(m_lock);
    return m_hello.versionText;
}

int CTransportProtocol::dataSend(const void* data, int length)
{
    // The length is bounded so that one call's bytes always fit one frame.
    if (!data || length <= 0 || static_cast<std::uint32_t>(length) > kMaxFramePayload)
        return -1;
    std::lock_guard send(m_sendLock);
    if (m_fd < 0)
        return -1;
    // When the queue would exceed a frame, the current queue is sent first. With 4 MiB - 10 bytes
    // queued, 20 more bytes flush the queue and then start a new one of 20.
    if (m_queue.size() + static_cast<std::size_t>(length) > kMaxFramePayload && !FlushLocked(kSendTimeoutMs))
        return -1;
    auto bytes = static_cast<const std::uint8_t*>(data);
    m_queue.insert(m_queue.end(), bytes, bytes + length);
    return length;
}

void CTransportProtocol::dataSendFlush()
{
    std::lock_guard send(m_sendLock);
    FlushLocked(kSendTimeoutMs);
}

bool CTransportProtocol::FlushLocked(std::uint32_t timeoutMs)
{
    // An empty queue counts as success; a non-empty queue with no socket is a failure.
    if (m_queue.empty() || m_fd < 0)
        return m_queue.empty();
    std::vector<std::uint8_t> frame;
    frame.reserve(kFrameHeaderSize + m_queue.size());
    AppendFrameHeader(frame, FrameKind::LanMessage, static_cast<std::uint32_t>(m_queue.size()));
    frame.insert(frame.end(), m_queue.begin(), m_queue.end());
    // The queue is cleared before sending, so after a failed send its bytes are gone and the
    // connection is shut down.
    m_queue.clear();
    return SendRawLocked(frame.data(), frame.size(), timeoutMs);
}

int CTransportProtocol::LANReceiveTP(void*, int, int, int)
{
    // Incoming LAN bytes reach the client only through DataReceived on the receive thread.
    return 0;
}

int CTransportProtocol::LANTransmitTP(const void* data, int length, int, int timeoutMs)
{
    if (!data || length <= 0)
        return -1;
    // A timeout of zero or less uses kSendTimeoutMs.
    std::uint32_t limit = timeoutMs > 0 ? static_cast<std::uint32_t>(timeoutMs) : kSendTimeoutMs;
    return SendFrame(FrameKind::LanMessage, data, static_cast<std::size_t>(length), limit) ? length : -1;
}

bool CTransportProtocol::dataSendBufferFlash(const void* data, int length, int ms)
{
    if (!data || length <= 0)
        return false;
    // After a reset record the device closes the connection on purpose: that end is awaited by the
    // re-open, not reported as a lost connection.
    const auto* record = static_cast<const std::uint8_t*>(data);
    // The first two bytes are compared as a big-endian 16-bit command.
    if (length >= 2 && ((record[0] << 8) | record[1]) == kFlashResetCommand)
        m_resetPending = true;
    return SendFrame(FrameKind::FlashRecord, data, static_cast<std::size_t>(length), ms > 0 ? static_cast<std::uint32_t>(ms) : kSendTimeoutMs);
}

bool CTransportProtocol::dataSendBufferMultiFlash(const void* data, int length, int ms)
{
    // One record however long (up to the frame limit): the device takes an image in one piece.
    return dataSendBufferFlash(data, length, ms);
}

bool CTransportProtocol::SendFrame(FrameKind kind, const void* data, std::size_t length, std::uint32_t timeoutMs)
{
    if (length > kMaxFramePayload)
        return false;
    std::lock_guard send(m_sendLock);
    if (m_fd < 0)
        return false;
    // Queued LAN messages were given first: they leave first.
    if (kind != FrameKind::Alive && !FlushLocked(timeoutMs))
        return false;
    // Alive frames skip that flush, so the receive thread's keepalive never sends queued LAN
    // messages before the client flushes them.
    std::vector<std::uint8_t> frame;
    frame.reserve(kFrameHeaderSize + length);
    AppendFrameHeader(frame, kind, static_cast<std::uint32_t>(length));
    if (length > 0)
        frame.insert(frame.end(), static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + length);
    return SendRawLocked(frame.data(), frame.size(), timeoutMs);
}

bool CTransportProtocol::SendRawLocked(const std::uint8_t* data, std::size_t length, std::uint32_t timeoutMs)
{
    // One deadline covers the whole frame, however many partial sends it takes.
    std::uint64_t deadline = NowNs() + static_cast<std::uint64_t>(timeoutMs) * 1000000u;
    std::size_t sent = 0;
    while (sent < length) {
        // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE, and MSG_DONTWAIT keeps
        // the call from blocking while the send lock is held.
        ssize_t n = ::send(m_fd, data + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int left = RemainingMs(deadline);
            pollfd p{m_fd, POLLOUT, 0};
            // Waits for room within the deadline; an error, a hangup or a timeout falls through to
            // the shutdown.
            if (left > 0 && ::poll(&p, 1, left) == 1 && !(p.revents & (POLLERR | POLLHUP)))
                continue;
        }
        // A frame cut off in the middle would break the stream: the connection is finished.
        ::shutdown(m_fd, SHUT_RDWR);
        return false;
    }
    // Every completed frame resets the alive timer, including frames sent by client calls.
    m_lastSentNs = NowNs();
    return true;
}

void CTransportProtocol::Deliver(std::vector<std::uint8_t>& batch)
{
    if (batch.empty())
        return;
    // After a stop has been asked for, pending bytes are dropped rather than delivered.
    if (!m_stopping)
        DataReceived(batch.data(), static_cast<int>(batch.size()));
    batch.clear();
}

void CTransportProtocol::ReceiveMain(std::size_t chunkSize)
{
    // Reads m_fd once; stop, close and reconnect all join this thread before they change m_fd.
    m_receiverId = std::this_thread::get_id();
    int fd;
    {
        std::lock_guard send(m_sendLock);
        fd = m_fd;
    }
    std::vector<std::uint8_t> chunk(chunkSize);
    std::vector<std::uint8_t> batch;
    std::uint64_t lastHeard = NowNs();
    bool ended = false;
    while (!ended && !m_stopping) {
        pollfd p{fd, POLLIN, 0};
        // The short poll timeout makes the silence, alive and stop checks below run at least every
        // kReceivePollMs.
        int r = ::poll(&p, 1, kReceivePollMs);
        if (r < 0 && errno != EINTR)
            ended = true;
        if (r > 0) {
            ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
                ended = true;
            if (n > 0) {
                lastHeard = NowNs();
                m_reader.Feed(std::span<const std::uint8_t>(chunk.data(), static_cast<std::size_t>(n)));
            }
        }
        while (auto frame = m_reader.Next()) {
            switch (frame->kind) {
            case FrameKind::LanMessage:
                // LAN payloads accumulate, so several frames taken from one read reach
                // DataReceived as one call.
                batch.insert(batch.end(), frame->payload.begin(), frame->payload.end());
                break;
            case FrameKind::FlashRecord:
                // Whatever follows a flash answer in a buffer would be taken as part of it.
                Deliver(batch);
                Deliver(frame->payload);
                break;
            case FrameKind::Goodbye:
                ended = true;
                break;
            case FrameKind::Hello:
                // A later hello updates the version, users and byte order that the getters return.
                if (auto hello = DecodeHello(frame->payload)) {
                    std::lock_guard lock(m_lock);
                    m_hello = *hello;
                }
                break;
            case FrameKind::Alive:
                break;
            }
            if (ended)
                break;
        }
        // The batch is delivered after each read, so LAN bytes never wait for a later frame.
        Deliver(batch);
        if (m_reader.Broken())
            ended = true;
        std::uint64_t now = NowNs();
        // Ends the connection when the peer has been silent longer than the alive limit: with a
        // limit of 1000 ms and a device that sends alive every 250 ms, three missed alives still
        // pass.
        if (!ended && now - lastHeard > static_cast<std::uint64_t>(m_aliveLimitMs.load()) * 1000000u)
            ended = true;
        if (!ended && now - m_lastSentNs.load() >= static_cast<std::uint64_t>(kAliveSendIntervalMs) * 1000000u)
            SendFrame(FrameKind::Alive, nullptr, 0, kSendTimeoutMs);
    }
    {
        std::lock_guard lock(m_lock);
        // Wakes Disconnect, which waits on this flag.
        m_peerClosed = true;
    }
    m_changed.notify_all();
    // The exchange makes ConnectionLost fire at most once per started connection, and never for a
    // close or stop that was asked for or for the close that follows a reset record.
    if (!m_closing && !m_stopping && !m_resetPending && !m_lostReported.exchange(true))
        ConnectionLost();
}

} // namespace Jov::NetworkTP
