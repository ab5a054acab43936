/*
 * Serves the simulated device over TCP: Start binds and listens, then one accept thread polls an
 * eventfd wake-up and the listening socket and gives each accepted socket a LanConnection with a
 * new session number. Drop and reset requests from other threads only set flags and wake that
 * thread, which carries them out and also reaps finished connections. A reset drops every
 * connection, restarts the device and reopens accepting if a connection had held it.
 */
#include "maker/landev/LanDeviceServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "maker/landev/LanConnection.h"

namespace Jov::Sim::LanDev {

namespace {

constexpr int kAcceptPollMs = 50;
constexpr int kListenBacklog = 16;

} // namespace

LanDeviceServer::LanDeviceServer(LanDevice& device, DeviceLog& log) : m_device(device), m_log(log) {}

LanDeviceServer::~LanDeviceServer()
{
    Stop();
}

// The address goes into s_addr unconverted, so it must already be in network order. Port 0 lets
// the system choose, and getsockname reads back the real port into m_port.
bool LanDeviceServer::Start(std::uint32_t address, std::uint16_t port, std::string& error)
{
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_listenFd < 0 || m_wakeFd < 0) {
        error = std::strerror(errno);
        return false;
    }
    int one = 1;
    ::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = address;
    local.sin_port = htons(port);
    socklen_t size = sizeof local;
    if (::bind(m_listenFd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || ::listen(m_listenFd, kListenBacklog) != 0 ||
        ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
        error = std::strerror(errno);
        return false;
    }
    m_port = ntohs(local.sin_port);
    m_thread = std::thread([this] { AcceptMain(); });
    return true;
}

void LanDeviceServer::Stop()
{
    // Waking makes the accept thread leave poll at once instead of after up to kAcceptPollMs.
    // Joining before DropAll and the closes keeps the thread from using closed descriptors.
    m_stop = true;
    Wake();
    if (m_thread.joinable())
        m_thread.join();
    DropAll();
    if (m_listenFd >= 0)
        ::close(m_listenFd);
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
    m_listenFd = m_wakeFd = -1;
}

void LanDeviceServer::Wake()
{
    if (m_wakeFd < 0)
        return;
    std::uint64_t one = 1;
    // A failed write is ignored, since the accept thread also wakes every kAcceptPollMs.
    [[maybe_unused]] auto n = ::write(m_wakeFd, &one, sizeof one);
}

void LanDeviceServer::RequestDrop()
{
    m_dropRequested = true;
    Wake();
}

void LanDeviceServer::RequestReset()
{
    m_resetRequested = true;
    Wake();
}

std::uint32_t LanDeviceServer::ConnectionCount() const
{
    std::lock_guard lock(m_lock);
    return static_cast<std::uint32_t>(m_connections.size());
}

void LanDeviceServer::DropAll()
{
    std::map<std::uint32_t, std::unique_ptr<LanConnection>> dropped;
    {
        std::lock_guard lock(m_lock);
        // Swapping under the lock and destroying outside it keeps m_lock free while connection
        // threads are joined. Those threads can call ConnectionCount, which takes m_lock.
        dropped.swap(m_connections);
    }
    dropped.clear(); // each joins its threads and closes its socket
}

void LanDeviceServer::AcceptMain()
{
    while (!m_stop) {
        // While a reset is under way only the wake-up is watched, so the backlog waits without a spin.
        pollfd p[2] = {{m_wakeFd, POLLIN, 0}, {m_listenFd, POLLIN, 0}};
        // On EINTR the loop just runs one more round: revents stay 0, so nothing is read or
        // accepted.
        if (::poll(p, m_acceptHeld ? 1 : 2, kAcceptPollMs) < 0 && errno != EINTR)
            break;
        if (p[0].revents & POLLIN) {
            std::uint64_t value;
            // Reading resets the eventfd counter to zero, so the next poll blocks again.
            [[maybe_unused]] auto n = ::read(m_wakeFd, &value, sizeof value);
        }
        if (m_dropRequested.exchange(false)) {
            m_log.Line("fault drop");
            DropAll();
        }
        if (m_resetRequested.exchange(false)) {
            DropAll();
            m_device.Restart();
            // The exchange logs "fault silent on" only when silence is first switched on.
            if (m_device.Settings().muteAfterReset && !m_silent.exchange(true))
                m_log.Line("fault silent on");
            m_acceptHeld = false;
            m_log.Line("reset version " + m_device.VersionText());
        }
        // Connections that ended by themselves are reaped here, on the thread that owns them.
        std::vector<std::unique_ptr<LanConnection>> ended;
        {
            std::lock_guard lock(m_lock);
            for (auto it = m_connections.begin(); it != m_connections.end();) {
                if (it->second->Finished()) {
                    ended.push_back(std::move(it->second));
                    it = m_connections.erase(it);
                } else {
                    ++it;
                }
            }
        }
        ended.clear();
        // The listening socket is skipped while held or when no connection is pending.
        if (m_acceptHeld || !(p[1].revents & POLLIN))
            continue;
        int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            continue;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // These switches let a connection go silent, hold accepting, ask for a reset through this
        // thread and read the live connection count.
        ConnectionSwitches switches;
        switches.silent = &m_silent;
        switches.holdConnections = [this] { m_acceptHeld = true; };
        switches.requestReset = [this] { RequestReset(); };
        switches.users = [this] { return ConnectionCount(); };
        std::uint32_t session;
        {
            std::lock_guard lock(m_lock);
            session = m_nextSession++;
        }
        auto connection = std::make_unique<LanConnection>(session, fd, m_device, m_log, std::move(switches));
        LanConnection* started = connection.get();
        {
            std::lock_guard lock(m_lock);
            m_connections[session] = std::move(connection);
        }
        // Start runs after the insert, so a connection that finishes at once is already in the map
        // to be reaped. The raw pointer stays valid because only this thread erases entries while
        // it runs.
        started->Start();
    }
}

} // namespace Jov::Sim::LanDev
