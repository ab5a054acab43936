// The bus seen from other processes: a server of the socketcand protocol in raw mode on a loopback TCP
// port (127.0.0.1 only), so that python-can's socketcand interface and similar clients join the bus as
// peers. A client is greeted with "< hi >", opens the bus's channel ("< open NAME >"), switches to raw
// mode ("< rawmode >"), then receives every frame of the others as "< frame ID SEC.USEC DATA >" and
// sends with "< send ID DLC B0 B1 ... >" (an identifier of more than three hex digits is a 29-bit one).
// Frame times are wall-clock times, as socketcand sends them; "< echo >" is answered with "< echo >".
// Each frame message is preceded by a space. Frames are held back for a moment after the raw-mode "< ok >",
// because simple clients read that answer with a single receive. A client that stops reading is
// dropped once its backlog passes a limit.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sim/SimCanBus.h"

namespace Jov::Sim {

inline constexpr std::uint64_t kRawModeSettleMs = 200;
inline constexpr std::size_t kMaxClientBacklog = 4u * 1024u * 1024u;
inline constexpr std::size_t kMaxCommandLength = 512;

class SocketcandGateway {
public:
    SocketcandGateway(SimCanBus& bus, std::string channelName);
    ~SocketcandGateway();
    SocketcandGateway(const SocketcandGateway&) = delete;
    SocketcandGateway& operator=(const SocketcandGateway&) = delete;

    // Listens on 127.0.0.1 at `port` (0: a free port, see Port()). False, with a reason, on failure.
    bool Start(std::uint16_t port, std::string* error = nullptr);
    void Stop();
    std::uint16_t Port() const { return m_port; }
    const std::string& ChannelName() const { return m_channel; }
    std::size_t ClientCount() const;

private:
    class Client;

    void ThreadMain();
    void Accept();
    void ReadFrom(Client& client);
    void WriteTo(Client& client);
    void Handle(Client& client, const std::string& command);
    void Queue(Client& client, const std::string& text);
    void Drop(int fd);
    void Wake();

    SimCanBus& m_bus;
    const std::string m_channel;
    int m_listenFd = -1;
    int m_wakeFd = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread; // owned by Start/Stop

    mutable std::mutex m_lock; // guards the clients' output and state (m_clients itself: the IO thread only)
    std::map<int, std::unique_ptr<Client>> m_clients;
    std::atomic<std::size_t> m_clientCount{0};
};

} // namespace Jov::Sim
