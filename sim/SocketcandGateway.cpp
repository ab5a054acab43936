/*
 * Serves the bus to socketcand clients over TCP on the loopback interface. One IO thread polls the
 * listening socket, an eventfd that wakes it, and every client; it reads bytes into each client's
 * SocketcandFramer, handles the commands, and writes each client's queued output. Each Client is
 * also a bus port: in raw mode, OnFrame on the bus thread formats frames into the client's output
 * under m_lock and wakes the IO thread. Frames a client sends go out by SendPaced, and a refused
 * frame pauses reading that client until the wire has room.
 */
#include "sim/SocketcandGateway.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace Jov::Sim {

namespace {

// States never go back; only Handle changes them.
enum class ClientState {
    Greeted,   // "< hi >" sent, waiting for "< open >"
    Open,      // channel open
    RawMode,   // frames flow both ways
};

// `wallUs`: the frame's time on the wall clock, microseconds since 1970.
std::string FormatFrame(const CanFrame& frame, std::uint64_t wallUs)
{
    char head[64];
    // 11-bit ids get 3 hex digits, 29-bit ids 8, then seconds and microseconds, then each data
    // byte as two uppercase hex digits: id 0x123, wallUs 1500000 and data AB give " < frame 123
    // 1.500000 AB >".
    std::snprintf(head, sizeof head, frame.extended ? " < frame %08X %llu.%06u " : " < frame %03X %llu.%06u ", frame.id,
                  static_cast<unsigned long long>(wallUs / 1000000u), static_cast<unsigned>(wallUs % 1000000u));
    std::string text = head;
    static const char kHex[] = "0123456789ABCDEF";
    // The loop also stops at kMaxFrameData, whatever the length says.
    for (std::uint8_t i = 0; i < frame.length && i < kMaxFrameData; ++i) {
        text += kHex[frame.data[i] >> 4];
        text += kHex[frame.data[i] & 0xF];
    }
    text += " >";
    return text;
}

std::uint64_t WallUs()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::uint64_t SteadyMs()
{
    // A steady clock for the settle time and the accept pause, unmoved by changes to the wall
    // clock.
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

} // namespace

class SocketcandGateway::Client final : public IBusPort {
public:
    Client(SocketcandGateway& gateway, int fd) : m_gateway(gateway), fd(fd) {}

    void OnFrame(const CanFrame& frame, const J1939Message*) override
    {
        // A client's own frames are not written back to it.
        if (frame.sender == port)
            return;
        // Clients get the time of the wall clock, as socketcand gives the kernel's receive time; the
        // bus's own microsecond stamps stay with the bus. The frame ended this long before now:
        const auto age = static_cast<std::int32_t>(m_gateway.m_bus.TimestampAtNs(m_gateway.m_bus.NowNs()) - frame.timestampUs);
        // Both stamps are u32 microseconds, so the difference wraps and is read as signed: a now
        // stamp of 5 against a frame stamp of 0xFFFFFFF0 gives an age of 21. A frame whose wire
        // time ends after now has a negative age and gets a wall time later than now.
        const std::uint64_t wallUs = WallUs() - static_cast<std::uint64_t>(static_cast<std::int64_t>(age));
        {
            std::lock_guard lock(m_gateway.m_lock);
            if (state != ClientState::RawMode || overflowed)
                return;
            // Frames within kRawModeSettleMs of the raw-mode reply are held; the backlog limit
            // counts held and queued text together.
            if (SteadyMs() < rawSinceMs + kRawModeSettleMs) {
                held += FormatFrame(frame, wallUs);
                if (out.size() + held.size() > m_gateway.m_limits.maxClientBacklog)
                    overflowed = true;
            } else {
                // The held frames go first, whether or not the IO thread has released them yet.
                ReleaseHeldLocked();
                m_gateway.QueueLocked(*this, FormatFrame(frame, wallUs));
            }
        }
        // Woken after m_lock is released, so the IO thread can rebuild its poll set with this
        // client's output.
        m_gateway.Wake();
    }

    // The caller holds the gateway's lock.
    void ReleaseHeldLocked()
    {
        if (held.empty())
            return;
        out += held;
        held.clear();
    }

    SocketcandGateway& m_gateway;
    const int fd;
    std::atomic<PortId> port{kNoPort}; // set by the IO thread when the channel is opened
    SocketcandFramer input;     // IO thread only
    bool waiting = false;       // IO thread only: a frame of the input waits for room on the wire
    // guarded by the gateway's lock:
    ClientState state = ClientState::Greeted;
    std::uint64_t rawSinceMs = 0;
    std::string out;
    std::string held; // frames waiting for the settle time after "< ok >"
    bool overflowed = false;
};

SocketcandGateway::SocketcandGateway(SimCanBus& bus, std::string channelName, GatewayLimits limits)
    : m_bus(bus), m_channel(std::move(channelName)), m_limits(limits)
{
}

SocketcandGateway::~SocketcandGateway()
{
    Stop();
}

bool SocketcandGateway::Start(std::uint16_t port, std::string* error)
{
    // On any failure the descriptors opened so far are closed and reset to -1, and error gets the
    // failing call with errno's text.
    auto fail = [&](const char* what) {
        if (error)
            *error = std::string(what) + ": " + std::strerror(errno);
        if (m_listenFd >= 0)
            ::close(m_listenFd);
        if (m_wakeFd >= 0)
            ::close(m_wakeFd);
        m_listenFd = m_wakeFd = -1;
        return false;
    };
    // Already running: nothing is opened again.
    if (m_thread.joinable())
        return true;
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_listenFd < 0)
        return fail("socket");
    int yes = 1;
    ::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Only loopback is bound; port 0 lets the system choose, and getsockname then reads the chosen
    // port into m_port.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return fail("bind");
    if (::listen(m_listenFd, 8) != 0)
        return fail("listen");
    socklen_t length = sizeof address;
    if (::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return fail("getsockname");
    m_port = ntohs(address.sin_port);
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wakeFd < 0)
        return fail("eventfd");
    m_stop = false;
    m_thread = std::thread([this] { ThreadMain(); });
    return true;
}

void SocketcandGateway::Stop()
{
    if (!m_thread.joinable())
        return;
    // Wake ends the IO thread's poll so it sees m_stop without waiting out the timeout.
    m_stop = true;
    Wake();
    m_thread.join();
    // Descriptors are copied first because Drop erases from m_clients.
    std::vector<int> fds;
    for (const auto& [fd, client] : m_clients)
        fds.push_back(fd);
    for (int fd : fds)
        Drop(fd);
    ::close(m_listenFd);
    ::close(m_wakeFd);
    m_listenFd = m_wakeFd = -1;
}

std::size_t SocketcandGateway::ClientCount() const
{
    return m_clientCount.load();
}

void SocketcandGateway::Wake()
{
    std::uint64_t one = 1;
    // Each write adds to the eventfd counter, which stays readable until the IO thread reads it
    // back to zero.
    [[maybe_unused]] auto written = ::write(m_wakeFd, &one, sizeof one);
}

void SocketcandGateway::QueueLocked(Client& client, const std::string& text)
{
    if (client.overflowed)
        return;
    // Once held and queued text would pass maxClientBacklog the text is dropped and the client
    // marked; nothing more is queued for it, and the IO thread drops it on its next turn.
    if (client.out.size() + client.held.size() + text.size() > m_limits.maxClientBacklog) {
        client.overflowed = true; // dropped by the IO thread
        return;
    }
    client.out += text;
}

void SocketcandGateway::Queue(Client& client, const std::string& text)
{
    std::lock_guard lock(m_lock);
    QueueLocked(client, text);
}

void SocketcandGateway::Drop(int fd)
{
    auto it = m_clients.find(fd);
    if (it == m_clients.end())
        return;
    // Detach waits for any delivery in progress, so the Client is not destroyed while OnFrame runs
    // on it.
    if (it->second->port != kNoPort)
        m_bus.Detach(it->second->port); // no delivery to the client after this
    ::close(fd);
    m_clients.erase(it);
    m_clientCount = m_clients.size();
}

void SocketcandGateway::ThreadMain()
{
    while (!m_stop) {
        std::vector<pollfd> fds;
        const std::uint64_t start = SteadyMs();
        const bool accepting = start >= m_acceptPausedUntilMs;
        // A descriptor that is never polled still fills the first slot, so the clients' slots stay put.
        fds.push_back({accepting ? m_listenFd : -1, POLLIN, 0});
        fds.push_back({m_wakeFd, POLLIN, 0});
        bool holding = false;
        bool waiting = false;
        std::vector<int> doomed;
        {
            std::lock_guard lock(m_lock);
            for (auto& [fd, client] : m_clients) {
                if (client->overflowed) {
                    doomed.push_back(fd);
                    continue;
                }
                if (!client->held.empty()) {
                    // Held frames are released once the settle time has passed, even when no new
                    // frame comes to release them.
                    if (start >= client->rawSinceMs + kRawModeSettleMs)
                        client->ReleaseHeldLocked();
                    else
                        holding = true;
                }
                // A client whose frame waits for the wire is not read: TCP then holds back its sender.
                waiting = waiting || client->waiting;
                const short events = static_cast<short>((client->waiting ? 0 : POLLIN) | (client->out.empty() ? 0 : POLLOUT));
                fds.push_back({fd, events, 0});
            }
        }
        for (int fd : doomed)
            Drop(fd);
        // The poll set was built with the dropped descriptors, so it is rebuilt.
        if (!doomed.empty())
            continue;
        // 1 ms while a client's frame waits for the wire, 10 ms while frames are held, otherwise
        // 500 ms; during an accept pause the wait ends at most 1 ms after the pause.
        int timeout = waiting ? 1 : holding ? 10 : 500;
        if (!accepting)
            timeout = std::min<int>(timeout, static_cast<int>(m_acceptPausedUntilMs - start) + 1);
        if (::poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR)
                continue;
            // Any other poll error ends the IO thread.
            break;
        }
        if (fds[1].revents & POLLIN) {
            std::uint64_t count;
            // Reading resets the counter, so the eventfd stops being readable.
            [[maybe_unused]] auto n = ::read(m_wakeFd, &count, sizeof count);
        }
        if (fds[0].revents & POLLIN)
            Accept();
        for (std::size_t i = 2; i < fds.size(); ++i) {
            auto it = m_clients.find(fds[i].fd);
            // A client dropped earlier in this turn is skipped.
            if (it == m_clients.end())
                continue;
            if (fds[i].revents & (POLLERR | POLLNVAL)) {
                Drop(fds[i].fd);
                continue;
            }
            // A client whose command waits for the wire was not polled for input, so it is retried
            // every turn whatever poll reported.
            if (it->second->waiting)
                ProcessInput(*it->second);
            else if (fds[i].revents & (POLLIN | POLLHUP))
                ReadFrom(*it->second);
            // Looked up again, since reading may have dropped the client.
            it = m_clients.find(fds[i].fd);
            if (it != m_clients.end() && (fds[i].revents & POLLOUT))
                WriteTo(*it->second);
        }
    }
}

void SocketcandGateway::Accept()
{
    for (;;) {
        // Accepts until the backlog is empty; any error, EAGAIN included, ends the loop.
        int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            // Out of descriptors or memory the connection stays waiting in the backlog, and the listening
            // socket stays readable: polling it again at once would spin.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                m_acceptPausedUntilMs = SteadyMs() + kAcceptBackoffMs;
            return;
        }
        auto client = std::make_unique<Client>(*this, fd);
        Client& c = *client;
        m_clients[fd] = std::move(client);
        m_clientCount = m_clients.size();
        Queue(c, "< hi >");
    }
}

void SocketcandGateway::WriteTo(Client& client)
{
    std::string pending;
    {
        std::lock_guard lock(m_lock);
        // The queued text is taken under the lock and sent without it, so OnFrame can keep queuing
        // meanwhile.
        pending.swap(client.out);
    }
    std::size_t sent = 0;
    while (sent < pending.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE.
        ssize_t n = ::send(client.fd, pending.data() + sent, pending.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            // Drop destroys the client, so nothing touches it afterwards.
            Drop(client.fd);
            return;
        }
        sent += static_cast<std::size_t>(n);
    }
    if (sent < pending.size()) {
        std::lock_guard lock(m_lock);
        // The unsent rest goes back in front of text queued meanwhile, keeping the output in
        // order.
        client.out.insert(0, pending, sent, std::string::npos);
    }
}

void SocketcandGateway::ReadFrom(Client& client)
{
    char buffer[4096];
    ssize_t n = ::recv(client.fd, buffer, sizeof buffer, 0);
    // 0 means the peer closed; interrupted or would-block reads are left for a later turn.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        Drop(client.fd);
        return;
    }
    if (n < 0)
        return;
    client.input.Append(std::string_view(buffer, static_cast<std::size_t>(n)));
    ProcessInput(client);
}

void SocketcandGateway::ProcessInput(Client& client)
{
    const int fd = client.fd;
    // Cleared first, and set again only if the bus refuses a frame once more.
    client.waiting = false;
    std::string text;
    for (;;) {
        switch (client.input.Peek(text)) {
        case SocketcandFramer::Next::NeedMore:
            return;
        case SocketcandFramer::Next::TooLong:
            // Peek has already dropped the overlong text, so the loop goes on with what follows.
            Queue(client, "< error command too long >");
            continue;
        case SocketcandFramer::Next::Command:
            break;
        }
        if (!Handle(client, ParseSocketcandCommand(text))) {
            client.waiting = true; // the command stays for the next turn
            return;
        }
        client.input.Consume();
        // Stops once the client is no longer in m_clients.
        if (!m_clients.count(fd))
            return;
    }
}

bool SocketcandGateway::Handle(Client& client, const SocketcandCommand& command)
{
    ClientState state;
    {
        std::lock_guard lock(m_lock);
        // Only Handle changes the state, on this thread, so the copy holds for the call; the lock
        // is for OnFrame's reads.
        state = client.state;
    }
    switch (command.kind) {
    case CommandKind::Empty:
        return true;
    case CommandKind::Open:
        if (state != ClientState::Greeted) {
            Queue(client, "< error channel already open >");
        } else if (command.channel != m_channel) {
            Queue(client, "< error no such channel >");
        } else {
            // Attach waits for the dispatch lock. The state is still Greeted until it returns, so
            // a frame delivered meanwhile is dropped in OnFrame.
            client.port = m_bus.Attach(client);
            std::lock_guard lock(m_lock);
            client.state = ClientState::Open;
            QueueLocked(client, "< ok >");
        }
        return true;
    case CommandKind::RawMode:
        if (state == ClientState::Greeted) {
            Queue(client, "< error no channel open >");
            return true;
        }
        {
            std::lock_guard lock(m_lock);
            client.state = ClientState::RawMode;
            // Raw mode asked again restarts the settle time.
            client.rawSinceMs = SteadyMs();
            QueueLocked(client, "< ok >");
        }
        return true;
    case CommandKind::Send:
    case CommandKind::Malformed: {
        if (state == ClientState::Greeted) {
            Queue(client, "< error no channel open >");
            return true;
        }
        if (command.kind == CommandKind::Malformed) {
            Queue(client, "< error malformed send >");
            return true;
        }
        // Busy returns false, so ProcessInput keeps the command and retries; any other failure is
        // reported and the command consumed.
        const SendResult sent = m_bus.SendPaced(client.port, command.frame, m_limits.maxWireLeadNs);
        if (sent == SendResult::Busy)
            return false;
        if (sent != SendResult::Sent)
            Queue(client, "< error frame not sent >");
        return true;
    }
    case CommandKind::Echo: // a client's check that the server still listens
        Queue(client, "< echo >");
        return true;
    case CommandKind::Unknown:
        break;
    }
    Queue(client, "< error unknown command >");
    return true;
}

} // namespace Jov::Sim
