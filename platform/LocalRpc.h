// Local RPC between processes of one user, in place of the Windows "ncalrpc" run time: an endpoint is an
// AF_UNIX stream socket in the run folder ($JOV_ROOT/run, private to the user), a call is one request
// frame and (unless one-way) one reply frame on a connection. The frame is a written contract that
// programs in other languages speak too: protocol/LocalRpc.md.
//
// Both sides check the peer's credentials: the server drops a peer of another user without a word, the
// client refuses a server of another user (and, when it started the server, any other process). A dead
// peer ends a call with RpcError at once; it never raises SIGPIPE.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace Jov::Platform {

// Reply statuses of the run time (the Windows RPC codes).
inline constexpr std::uint32_t kRpcOk = 0;
inline constexpr std::uint32_t kRpcUnknownInterface = 1717; // interface UUID or version not served
inline constexpr std::uint32_t kRpcCallFailed = 1726;       // the procedure failed inside the server
inline constexpr std::uint32_t kRpcProcOutOfRange = 1745;   // no such procedure
inline constexpr std::uint32_t kRpcBadStubData = 1783;      // malformed frame or body

inline constexpr std::uint16_t kRpcFlagOneWay = 0x0001; // no reply is sent
inline constexpr std::size_t kRpcRequestHeaderSize = 32;
inline constexpr std::size_t kRpcReplyHeaderSize = 8;
// The largest body either side accepts; a frame that claims more is refused before anything is allocated.
// Below it, a body's buffer grows with the bytes that arrive: a length alone commits no memory.
inline constexpr std::uint32_t kRpcMaxBody = 64u * 1024 * 1024;
// How many connections a server serves at once (a thread each); one more is closed at once, unanswered.
// Enough for every slot of a host calling its activity server from two threads (2 x 512), and to spare.
inline constexpr std::size_t kRpcMaxConnections = 1280;
inline constexpr std::array<std::uint8_t, 4> kRpcMagic = {'J', 'R', 'P', 'C'};

using RpcUuid = std::array<std::uint8_t, 16>; // bytes in the order of the text form

struct RpcInterfaceId {
    RpcUuid uuid{};
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
    bool operator==(const RpcInterfaceId&) const = default;
};

// "ef1cde35-6afb-40d1-a3a2-5ce3186846c8" -> its 16 bytes; empty when it is not of that form.
std::optional<RpcUuid> ParseRpcUuid(std::string_view text);

// A failed call: the peer could not be reached, was not who it should be, went away, or answered a
// nonzero status (status() then holds it; 0 for transport failures).
class RpcError : public std::runtime_error {
public:
    explicit RpcError(const std::string& what, std::uint32_t status = 0) : std::runtime_error(what), m_status(status) {}
    std::uint32_t status() const { return m_status; }

private:
    std::uint32_t m_status;
};

// A call whose reply did not come within its limit: the peer may be hung rather than gone.
class RpcTimeout : public RpcError {
public:
    using RpcError::RpcError;
};

struct RpcRequestHeader {
    RpcInterfaceId interface;
    std::uint16_t proc = 0;
    std::uint16_t flags = 0;
    std::uint32_t bodyLength = 0;
};

std::vector<std::uint8_t> EncodeRpcRequest(const RpcInterfaceId& interface, std::uint16_t proc, std::uint16_t flags,
                                           std::span<const std::uint8_t> body);
// Empty when the header's magic is wrong (the stream is then not ours to read on).
std::optional<RpcRequestHeader> DecodeRpcRequestHeader(std::span<const std::uint8_t, kRpcRequestHeaderSize> header);
std::vector<std::uint8_t> EncodeRpcReply(std::uint32_t status, std::span<const std::uint8_t> body);

// The socket path of an endpoint name in the run folder. Throws RpcError when the run folder is not a
// folder of this user with mode 0700, or when the path does not fit a socket address (never cut short).
std::filesystem::path RpcEndpointPath(std::string_view name);

// The client side: a binding to one endpoint and interface. It keeps idle connections and lends one to
// each call (a new one when none is idle), so calls from several threads run side by side; a
// connection that saw an error is closed.
class RpcBinding {
public:
    struct Options {
        pid_t serverPid = 0;                      // nonzero: only this process may serve the endpoint
        std::uint32_t replyTimeLimitMs = 0xFFFFFFFFu; // how long a call waits for its reply; default: no limit
    };

    RpcBinding(std::filesystem::path endpoint, const RpcInterfaceId& interface, Options options);
    RpcBinding(std::filesystem::path endpoint, const RpcInterfaceId& interface)
        : RpcBinding(std::move(endpoint), interface, Options{}) {}
    ~RpcBinding();
    RpcBinding(const RpcBinding&) = delete;
    RpcBinding& operator=(const RpcBinding&) = delete;

    // The reply body of status 0; throws RpcError otherwise (RpcTimeout when the reply did not come within
    // replyTimeLimitMs, by default the binding's own limit).
    std::vector<std::uint8_t> Call(std::uint16_t proc, std::span<const std::uint8_t> body,
                                   std::optional<std::uint32_t> replyTimeLimitMs = std::nullopt);
    // Sends the request and returns once it is written; no reply comes.
    void CallOneWay(std::uint16_t proc, std::span<const std::uint8_t> body);

    std::size_t IdleConnections() const;
    const std::filesystem::path& Endpoint() const { return m_endpoint; }

private:
    int Borrow();
    void GiveBack(int fd);

    const std::filesystem::path m_endpoint;
    const RpcInterfaceId m_interface;
    const Options m_options;
    mutable std::mutex m_lock;
    std::vector<int> m_idle; // guarded by m_lock
};

// The server side: listens on one endpoint for one interface; a thread per connection serves that
// connection's calls in order until the peer closes it. A connection beyond maxConnections, or one whose
// thread cannot start, is closed at once; at the descriptor limit the server waits a little before it
// accepts again, and serves on.
class RpcServer {
public:
    struct Reply {
        std::uint32_t status = kRpcOk;
        std::vector<std::uint8_t> body;
    };
    // Called on the connection's thread with the procedure number and the request body; answers
    // kRpcProcOutOfRange or kRpcBadStubData itself for what it does not serve. May throw RpcError
    // with one of those statuses.
    using Dispatch = std::function<Reply(std::uint16_t proc, std::span<const std::uint8_t> body)>;

    RpcServer(std::filesystem::path endpoint, const RpcInterfaceId& interface, Dispatch dispatch,
              std::size_t maxConnections = kRpcMaxConnections);
    // Stop(kInfinite).
    ~RpcServer();
    RpcServer(const RpcServer&) = delete;
    RpcServer& operator=(const RpcServer&) = delete;

    // Removes a stale socket of ours at the endpoint, binds (mode 0600) and listens. Throws RpcError.
    void Start();
    // No new connections from now on; the connections there are go on being served.
    void StopListening();
    // Stops listening, shuts every connection down, joins their threads and removes the socket. False
    // when a call did not return within timeoutMs: its thread is left running, and the caller must end
    // the process without destroying the server.
    bool Stop(std::uint32_t timeoutMs);

    std::uint32_t ConnectionsAccepted() const { return m_accepted.load(std::memory_order_relaxed); }
    // Peers of another user.
    std::uint32_t PeersRefused() const { return m_refused.load(std::memory_order_relaxed); }
    // Connections of ours closed unserved: beyond the cap, or their thread could not start.
    std::uint32_t ConnectionsRefused() const { return m_busyRefused.load(std::memory_order_relaxed); }

private:
    struct Connection {
        std::mutex lock;
        int fd = -1; // guarded by lock; -1 once the thread closed it
        bool done = false; // guarded by m_lock
        std::thread thread;
    };
    void AcceptLoop();
    void JoinEnded(); // hold m_lock
    void Serve(Connection& connection);
    // One request from the connection; false ends the connection.
    bool ServeOne(int fd);

    const std::filesystem::path m_endpoint;
    const RpcInterfaceId m_interface;
    const Dispatch m_dispatch;
    const std::size_t m_maxConnections;
    int m_listenFd = -1;
    bool m_bound = false;
    // Readable once stopping: the accept loop waits on the first, every connection on the second.
    int m_stopListenPipe[2] = {-1, -1};
    int m_stopServePipe[2] = {-1, -1};
    std::thread m_acceptThread;
    std::mutex m_lock;
    std::condition_variable m_connectionEnded;
    std::list<Connection> m_connections; // guarded by m_lock
    bool m_listenStopped = false;        // guarded by m_lock
    bool m_serveStopped = false;         // guarded by m_lock
    std::atomic<std::uint32_t> m_accepted{0};
    std::atomic<std::uint32_t> m_refused{0};
    std::atomic<std::uint32_t> m_busyRefused{0};
};

} // namespace Jov::Platform
