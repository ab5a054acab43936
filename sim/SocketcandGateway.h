// The bus seen from other processes: a server of the socketcand protocol in raw mode on a loopback TCP
// port (127.0.0.1 only), so that python-can's socketcand interface and similar clients join the bus as
// peers. A client is greeted with "< hi >", opens the bus's channel ("< open NAME >"), switches to raw
// mode ("< rawmode >"), then receives every frame of the others as "< frame ID SEC.USEC DATA >" and
// sends with "< send ID DLC B0 B1 ... >" (an identifier of more than three hex digits is a 29-bit one).
// Frame times are wall-clock times, as socketcand sends them; "< echo >" is answered with "< echo >".
// Each frame message is preceded by a space. Frames are held back for a moment after the raw-mode "< ok >",
// because simple clients read that answer with a single receive; frames reach a client in bus order all
// the same. Everything queued to a client (frames, answers, errors) counts against one backlog limit; a
// client that stops reading is dropped once it passes it. A client that sends faster than the bus carries
// is slowed: its commands wait (and TCP holds back its further bytes) while the wire is booked more than
// a few milliseconds ahead, so it never pushes the bus's clock away from real time. A command longer than
// kMaxCommandLength is refused however its bytes arrive. Without free descriptors the gateway stops
// accepting for a moment instead of spinning; the waiting clients are greeted once one is free.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sim/SimCanBus.h"
#include "sim/SocketcandCommand.h"

namespace Jov::Sim {

inline constexpr std::uint64_t kRawModeSettleMs = 200;
inline constexpr std::size_t kMaxClientBacklog = 4u * 1024u * 1024u;
// How far ahead of real time a client's frame may be booked on the wire (a CAN controller's transmit
// queue holds about as much); beyond it the client's commands wait.
inline constexpr std::uint64_t kMaxClientWireLeadNs = 10'000'000;
// How long accepting pauses when the process is out of descriptors.
inline constexpr int kAcceptBackoffMs = 100;

struct GatewayLimits {
    std::size_t maxClientBacklog = kMaxClientBacklog;
    std::uint64_t maxWireLeadNs = kMaxClientWireLeadNs;
};

class SocketcandGateway {
public:
    SocketcandGateway(SimCanBus& bus, std::string channelName, GatewayLimits limits = {});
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
    // Handles the complete commands read so far; stops early (leaving the rest for later) while a frame
    // to send waits for room on the wire.
    void ProcessInput(Client& client);
    void WriteTo(Client& client);
    // False when the command could not be handled yet (a frame waits for room on the wire).
    bool Handle(Client& client, const SocketcandCommand& command);
    // Queues text to the client; past the backlog limit the client is marked for dropping instead.
    // The caller holds m_lock.
    void QueueLocked(Client& client, const std::string& text);
    void Queue(Client& client, const std::string& text);
    void Drop(int fd);
    void Wake();

    SimCanBus& m_bus;
    const std::string m_channel;
    const GatewayLimits m_limits;
    int m_listenFd = -1;
    int m_wakeFd = -1;
    std::uint16_t m_port = 0;
    std::uint64_t m_acceptPausedUntilMs = 0; // IO thread only
    std::atomic<bool> m_stop{false};
    std::thread m_thread; // owned by Start/Stop

    mutable std::mutex m_lock; // guards the clients' output and state (m_clients itself: the IO thread only)
    std::map<int, std::unique_ptr<Client>> m_clients;
    std::atomic<std::size_t> m_clientCount{0};
};

} // namespace Jov::Sim
