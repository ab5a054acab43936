#include "platform/LocalRpc.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/Environment.h"
#include "platform/Event.h"

namespace Jov::Platform {
namespace {

using Clock = std::chrono::steady_clock;

// Connecting to a server whose backlog is full, and sending to one that reads nothing, give up after this.
constexpr int kSendLimitSeconds = 10;
// Out of descriptors or memory, the accept loop waits this long before it tries again: the peer stays
// queued, and trying again at once would only spin until a connection ends.
constexpr int kAcceptBackoffMs = 100;
// A body's buffer starts at this size (or the body's, when smaller) and doubles as the bytes arrive.
constexpr std::size_t kBodyFirstChunk = 64 * 1024;
constexpr std::size_t kSocketPathMax = sizeof(sockaddr_un::sun_path) - 1;

std::string Errno(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

void PutU16(std::vector<std::uint8_t>& v, std::uint16_t x)
{
    v.push_back(static_cast<std::uint8_t>(x));
    v.push_back(static_cast<std::uint8_t>(x >> 8));
}

void PutU32(std::vector<std::uint8_t>& v, std::uint32_t x)
{
    for (int i = 0; i < 4; ++i)
        v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}

std::uint16_t GetU16(const std::uint8_t* p)
{
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

std::uint32_t GetU32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

sockaddr_un SocketAddress(const std::filesystem::path& path)
{
    const std::string& text = path.native();
    if (text.size() > kSocketPathMax)
        throw RpcError("endpoint path too long for a local socket (" + std::to_string(text.size()) + " bytes, at most " +
                       std::to_string(kSocketPathMax) + "): " + text);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, text.data(), text.size());
    return address;
}

bool SendAll(int fd, std::span<const std::uint8_t> bytes)
{
    while (!bytes.empty()) {
        // MSG_NOSIGNAL: a peer that went away gives EPIPE here instead of killing this process.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

enum class ReadResult { Done, Closed, Failed, Stopped, TimedOut };

// Reads exactly bytes.size() bytes; stops early when stopFd becomes readable or the deadline passes.
// follows: the bytes come right behind a header just read (a frame is sent in one piece), so they are
// taken without waiting first; a poll per frame part would double the system calls of a call.
ReadResult ReadAll(int fd, std::span<std::uint8_t> bytes, int stopFd, std::optional<Clock::time_point> deadline,
                   bool follows = false)
{
    std::size_t got = 0;
    if (follows && !bytes.empty()) {
        const ssize_t n = ::recv(fd, bytes.data(), bytes.size(), MSG_DONTWAIT);
        if (n == 0)
            return ReadResult::Closed;
        if (n > 0)
            got = static_cast<std::size_t>(n);
    }
    while (got < bytes.size()) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        int timeout = -1;
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0)
                return ReadResult::TimedOut;
            timeout = static_cast<int>(std::min<long long>(left, 60000));
        }
        const int ready = ::poll(fds, stopFd >= 0 ? 2 : 1, timeout);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return ReadResult::Failed;
        if (ready == 0)
            continue; // the deadline is looked at again
        if (stopFd >= 0 && (fds[1].revents & POLLIN))
            return ReadResult::Stopped;
        const ssize_t n = ::recv(fd, bytes.data() + got, bytes.size() - got, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0)
            return ReadResult::Failed;
        if (n == 0)
            return ReadResult::Closed;
        got += static_cast<std::size_t>(n);
    }
    return ReadResult::Done;
}

// A body of length bytes, read right behind its header. The buffer grows with what has arrived, so a
// peer that announces a large body and sends nothing (or little) makes us commit nothing (or little).
ReadResult ReadBody(int fd, std::uint32_t length, std::vector<std::uint8_t>& body, int stopFd,
                    std::optional<Clock::time_point> deadline)
{
    body.clear();
    std::size_t got = 0;
    while (got < length) {
        const std::size_t size = std::min<std::size_t>(length, std::max(kBodyFirstChunk, 2 * got));
        body.resize(size);
        const ReadResult r = ReadAll(fd, std::span(body).subspan(got), stopFd, deadline, got == 0);
        if (r != ReadResult::Done)
            return r;
        got = size;
    }
    return ReadResult::Done;
}

std::optional<ucred> PeerCredentials(int fd)
{
    ucred cred{};
    socklen_t size = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0)
        return std::nullopt;
    return cred;
}

} // namespace

std::optional<RpcUuid> ParseRpcUuid(std::string_view text)
{
    if (text.size() != 36)
        return std::nullopt;
    RpcUuid uuid{};
    std::size_t at = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-')
                return std::nullopt;
            ++i;
            continue;
        }
        int byte = 0;
        for (int k = 0; k < 2; ++k, ++i) {
            const char c = text[i];
            int nibble = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (nibble < 0)
                return std::nullopt;
            byte = byte << 4 | nibble;
        }
        uuid[at++] = static_cast<std::uint8_t>(byte);
    }
    return uuid;
}

std::vector<std::uint8_t> EncodeRpcRequest(const RpcInterfaceId& interface, std::uint16_t proc, std::uint16_t flags,
                                           std::span<const std::uint8_t> body)
{
    std::vector<std::uint8_t> frame(kRpcMagic.begin(), kRpcMagic.end());
    frame.reserve(kRpcRequestHeaderSize + body.size());
    frame.insert(frame.end(), interface.uuid.begin(), interface.uuid.end());
    PutU16(frame, interface.major);
    PutU16(frame, interface.minor);
    PutU16(frame, proc);
    PutU16(frame, flags);
    PutU32(frame, static_cast<std::uint32_t>(body.size()));
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

std::optional<RpcRequestHeader> DecodeRpcRequestHeader(std::span<const std::uint8_t, kRpcRequestHeaderSize> header)
{
    if (!std::equal(kRpcMagic.begin(), kRpcMagic.end(), header.begin()))
        return std::nullopt;
    RpcRequestHeader h;
    std::copy_n(header.begin() + 4, 16, h.interface.uuid.begin());
    h.interface.major = GetU16(header.data() + 20);
    h.interface.minor = GetU16(header.data() + 22);
    h.proc = GetU16(header.data() + 24);
    h.flags = GetU16(header.data() + 26);
    h.bodyLength = GetU32(header.data() + 28);
    return h;
}

std::vector<std::uint8_t> EncodeRpcReply(std::uint32_t status, std::span<const std::uint8_t> body)
{
    std::vector<std::uint8_t> frame;
    frame.reserve(kRpcReplyHeaderSize + body.size());
    PutU32(frame, status);
    PutU32(frame, static_cast<std::uint32_t>(body.size()));
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

std::filesystem::path RpcEndpointPath(std::string_view name)
{
    const auto folder = RuntimeFolder();
    // Whoever can reach the endpoint can have the server act for this user: the folder must be ours alone.
    struct stat st{};
    if (::lstat(folder.c_str(), &st) != 0)
        throw RpcError(Errno("run folder " + folder.string()));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0777) != 0700)
        throw RpcError("run folder " + folder.string() + " is not a folder of this user with mode 0700");
    const auto path = folder / std::string(name);
    SocketAddress(path); // throws when it does not fit
    return path;
}

// ---- client ----

RpcBinding::RpcBinding(std::filesystem::path endpoint, const RpcInterfaceId& interface, Options options)
    : m_endpoint(std::move(endpoint)), m_interface(interface), m_options(options)
{
    SocketAddress(m_endpoint); // a path that does not fit is an error now, not at the first call
}

RpcBinding::~RpcBinding()
{
    for (int fd : m_idle)
        ::close(fd);
}

std::size_t RpcBinding::IdleConnections() const
{
    std::lock_guard lock(m_lock);
    return m_idle.size();
}

int RpcBinding::Borrow()
{
    {
        std::lock_guard lock(m_lock);
        if (!m_idle.empty()) {
            const int fd = m_idle.back();
            m_idle.pop_back();
            return fd;
        }
    }
    const sockaddr_un address = SocketAddress(m_endpoint);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw RpcError(Errno("socket"));
    const timeval limit{kSendLimitSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    int rc;
    do
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const std::string reason = Errno("cannot reach " + m_endpoint.string());
        ::close(fd);
        throw RpcError(reason);
    }
    const auto peer = PeerCredentials(fd);
    if (!peer || peer->uid != ::geteuid() || (m_options.serverPid != 0 && peer->pid != m_options.serverPid)) {
        ::close(fd);
        throw RpcError("endpoint " + m_endpoint.string() + " is served by a process that is not ours");
    }
    return fd;
}

void RpcBinding::GiveBack(int fd)
{
    std::lock_guard lock(m_lock);
    m_idle.push_back(fd);
}

std::vector<std::uint8_t> RpcBinding::Call(std::uint16_t proc, std::span<const std::uint8_t> body,
                                           std::optional<std::uint32_t> replyTimeLimitMs)
{
    const std::uint32_t limitMs = replyTimeLimitMs.value_or(m_options.replyTimeLimitMs);
    if (body.size() > kRpcMaxBody)
        throw RpcError("request body too large", kRpcBadStubData);
    const auto frame = EncodeRpcRequest(m_interface, proc, 0, body);
    const int fd = Borrow();
    try {
        if (!SendAll(fd, frame))
            throw RpcError(Errno("request to " + m_endpoint.string() + " not sent"));
        std::optional<Clock::time_point> deadline;
        if (limitMs != kInfinite)
            deadline = Clock::now() + std::chrono::milliseconds(limitMs);
        const auto fail = [&](ReadResult r) {
            if (r == ReadResult::TimedOut)
                throw RpcTimeout("no reply in time from " + m_endpoint.string());
            throw RpcError("connection to " + m_endpoint.string() + " lost");
        };
        std::uint8_t header[kRpcReplyHeaderSize];
        auto r = ReadAll(fd, header, -1, deadline);
        if (r != ReadResult::Done)
            fail(r);
        const std::uint32_t status = GetU32(header);
        const std::uint32_t length = GetU32(header + 4);
        if (length > kRpcMaxBody)
            throw RpcError("reply body too large");
        std::vector<std::uint8_t> reply;
        r = ReadBody(fd, length, reply, -1, deadline);
        if (r != ReadResult::Done)
            fail(r);
        // The frame was whole: the connection is fit for the next call even when the status is not 0.
        GiveBack(fd);
        if (status != kRpcOk)
            throw RpcError("call " + std::to_string(proc) + " failed with status " + std::to_string(status), status);
        return reply;
    } catch (const RpcError& e) {
        if (e.status() == kRpcOk)
            ::close(fd);
        throw;
    }
}

void RpcBinding::CallOneWay(std::uint16_t proc, std::span<const std::uint8_t> body)
{
    if (body.size() > kRpcMaxBody)
        throw RpcError("request body too large", kRpcBadStubData);
    const auto frame = EncodeRpcRequest(m_interface, proc, kRpcFlagOneWay, body);
    const int fd = Borrow();
    if (!SendAll(fd, frame)) {
        const std::string reason = Errno("request to " + m_endpoint.string() + " not sent");
        ::close(fd);
        throw RpcError(reason);
    }
    GiveBack(fd);
}

// ---- server ----

RpcServer::RpcServer(std::filesystem::path endpoint, const RpcInterfaceId& interface, Dispatch dispatch,
                     std::size_t maxConnections)
    : m_endpoint(std::move(endpoint)), m_interface(interface), m_dispatch(std::move(dispatch)),
      m_maxConnections(maxConnections)
{
}

RpcServer::~RpcServer()
{
    Stop(kInfinite);
    for (int* pipe : {m_stopListenPipe, m_stopServePipe})
        for (int i = 0; i < 2; ++i)
            if (pipe[i] >= 0)
                ::close(pipe[i]);
}

void RpcServer::Start()
{
    const sockaddr_un address = SocketAddress(m_endpoint);
    // A socket left by a server of ours that died goes; anything else at that name is not ours to remove.
    struct stat st{};
    if (::lstat(m_endpoint.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid())
            throw RpcError("endpoint " + m_endpoint.string() + " is taken by something not ours");
        ::unlink(m_endpoint.c_str());
    }
    if (::pipe2(m_stopListenPipe, O_CLOEXEC) != 0 || ::pipe2(m_stopServePipe, O_CLOEXEC) != 0)
        throw RpcError(Errno("pipe"));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw RpcError(Errno("socket"));
    // The mode of the socket's inode is taken at bind: no moment with a wider mode.
    ::fchmod(fd, 0600);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const std::string reason = Errno("cannot bind " + m_endpoint.string());
        ::close(fd);
        throw RpcError(reason);
    }
    ::chmod(m_endpoint.c_str(), 0600);
    if (::listen(fd, SOMAXCONN) != 0) {
        const std::string reason = Errno("cannot listen on " + m_endpoint.string());
        ::close(fd);
        ::unlink(m_endpoint.c_str());
        throw RpcError(reason);
    }
    m_listenFd = fd;
    m_bound = true;
    m_acceptThread = std::thread([this] { AcceptLoop(); });
}

void RpcServer::AcceptLoop()
{
    for (;;) {
        pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_stopListenPipe[0], POLLIN, 0}};
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || (fds[1].revents & POLLIN))
            return;
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                pollfd stop{m_stopListenPipe[0], POLLIN, 0};
                if (::poll(&stop, 1, kAcceptBackoffMs) > 0)
                    return;
            }
            continue;
        }
        const auto peer = PeerCredentials(fd);
        if (!peer || peer->uid != ::geteuid()) {
            // Not a word to a stranger.
            m_refused.fetch_add(1, std::memory_order_relaxed);
            ::close(fd);
            continue;
        }
        std::lock_guard lock(m_lock);
        if (m_serveStopped) {
            ::close(fd);
            continue;
        }
        // Connections that ended are joined here, so a long-lived server does not collect them.
        JoinEnded();
        // Beyond the cap, or without a thread to serve it, the peer learns at once that it is not served.
        if (m_connections.size() >= m_maxConnections) {
            m_busyRefused.fetch_add(1, std::memory_order_relaxed);
            ::close(fd);
            continue;
        }
        Connection& c = m_connections.emplace_back();
        c.fd = fd;
        m_accepted.fetch_add(1, std::memory_order_relaxed); // before its first call can be answered
        try {
            c.thread = std::thread([this, &c] { Serve(c); });
        } catch (const std::system_error&) {
            m_connections.pop_back();
            m_accepted.fetch_sub(1, std::memory_order_relaxed);
            m_busyRefused.fetch_add(1, std::memory_order_relaxed);
            ::close(fd);
        }
    }
}

void RpcServer::Serve(Connection& connection)
{
    const int fd = connection.fd; // only this thread closes it
    while (ServeOne(fd)) {
    }
    {
        std::lock_guard l(connection.lock);
        ::close(fd);
        connection.fd = -1;
    }
    std::lock_guard lock(m_lock);
    connection.done = true;
    m_connectionEnded.notify_all();
}

bool RpcServer::ServeOne(int fd)
{
    std::uint8_t raw[kRpcRequestHeaderSize];
    if (ReadAll(fd, raw, m_stopServePipe[0], std::nullopt) != ReadResult::Done)
        return false;
    const auto header = DecodeRpcRequestHeader(std::span<const std::uint8_t, kRpcRequestHeaderSize>(raw));
    const bool oneWay = header && (header->flags & kRpcFlagOneWay) != 0;
    const auto answer = [&](const Reply& reply) {
        return oneWay || SendAll(fd, EncodeRpcReply(reply.status, reply.body));
    };
    // Past a bad magic or a body too large to take, the stream cannot be followed: answer and close.
    if (!header || header->bodyLength > kRpcMaxBody) {
        answer({kRpcBadStubData, {}});
        return false;
    }
    std::vector<std::uint8_t> body;
    if (ReadBody(fd, header->bodyLength, body, m_stopServePipe[0], std::nullopt) != ReadResult::Done)
        return false;
    Reply reply;
    if (header->interface != m_interface) {
        reply.status = kRpcUnknownInterface;
    } else if ((header->flags & ~kRpcFlagOneWay) != 0) {
        reply.status = kRpcBadStubData;
    } else {
        try {
            reply = m_dispatch(header->proc, body);
        } catch (const RpcError& e) {
            reply = {e.status() != kRpcOk ? e.status() : kRpcBadStubData, {}};
        }
        if (reply.status != kRpcOk)
            reply.body.clear();
    }
    return answer(reply);
}

void RpcServer::StopListening()
{
    {
        std::lock_guard lock(m_lock);
        if (m_listenStopped)
            return;
        m_listenStopped = true;
    }
    if (m_stopListenPipe[1] >= 0)
        (void)!::write(m_stopListenPipe[1], "x", 1);
    if (m_acceptThread.joinable())
        m_acceptThread.join();
    if (m_listenFd >= 0) {
        ::close(m_listenFd);
        m_listenFd = -1;
    }
}

bool RpcServer::Stop(std::uint32_t timeoutMs)
{
    StopListening();
    std::unique_lock lock(m_lock);
    if (!m_serveStopped) {
        m_serveStopped = true;
        if (m_stopServePipe[1] >= 0)
            (void)!::write(m_stopServePipe[1], "x", 1);
        // A thread inside a call learns of the end when it next reads or writes.
        for (auto& c : m_connections) {
            std::lock_guard l(c.lock);
            if (c.fd >= 0)
                ::shutdown(c.fd, SHUT_RDWR);
        }
    }
    const auto allDone = [this] {
        for (auto& c : m_connections)
            if (!c.done)
                return false;
        return true;
    };
    if (timeoutMs == kInfinite)
        m_connectionEnded.wait(lock, allDone);
    else
        m_connectionEnded.wait_for(lock, std::chrono::milliseconds(timeoutMs), allDone);
    JoinEnded();
    if (m_bound) {
        ::unlink(m_endpoint.c_str());
        m_bound = false;
    }
    return m_connections.empty();
}

void RpcServer::JoinEnded()
{
    for (auto it = m_connections.begin(); it != m_connections.end();) {
        if (it->done) {
            it->thread.join();
            it = m_connections.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace Jov::Platform
