// The LAN transport library: carries the device service's LAN messages and flash records to one
// interface device over TCP (the device listens on its own address, loopback here) and hands what
// the device sends to the client's slots on a receive thread of its own. The wire is NetFrame.h.
//
// Per connection one receive thread: LAN messages that arrived together go to one DataReceived call,
// a flash answer always to a call of its own. A socket error, the end of the stream, a broken frame
// or silence beyond the alive limit is reported once through ConnectionLost, never after Disconnect
// has returned. Discovery lists the devices that announced themselves (Announcement.h) and accept a
// connection.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "maker/nettp/NetFrame.h"

#define JOV_NETTP_API __attribute__((visibility("default")))

namespace Jov::NetworkTP {

// The port devices listen on unless told otherwise, host order. The automatic J2534 registry entries
// carry it (in network order, as every port passed to this library).
inline constexpr std::uint16_t kDefaultPort = 6810;
inline constexpr std::uint32_t kTransportTcp = 1;

inline constexpr std::uint32_t kDefaultAliveLimitMs = 2000;
inline constexpr std::uint32_t kHelloTimeoutMs = 2000;
inline constexpr std::uint32_t kSendTimeoutMs = 2000;
inline constexpr std::uint32_t kDiscoveryProbeMs = 200;
inline constexpr std::uint32_t kMaxConnectTimeoutMs = 10000;
inline constexpr std::uint32_t kMaxOpenAttempts = 1000;
inline constexpr std::uint32_t kMaxOpenIntervalMs = 10000;
inline constexpr std::size_t kReceiveChunk = 64 * 1024;
// Flash records are big-endian, command first; this one restarts the device, which closes the connection.
inline constexpr std::uint16_t kFlashResetCommand = 0x0300;
// Local address of every discovered device: all of them sit on loopback.
inline constexpr std::uint32_t kLoopbackLocalAddress = 0x0100007F; // 127.0.0.1, network order

// One discovered device.
struct JOV_TP_DEVICE {
    std::uint32_t address = 0;      // IPv4, network order
    std::uint32_t serial = 0;
    std::uint32_t localAddress = 0; // IPv4 of the local interface, network order
    std::uint32_t type = 0;
    std::u16string name;
};
using JOV_TP_DEVICE_LIST = std::vector<JOV_TP_DEVICE>;

class JOV_NETTP_API CTransportProtocol {
public:
    CTransportProtocol();
    virtual ~CTransportProtocol();
    CTransportProtocol(const CTransportProtocol&) = delete;
    CTransportProtocol& operator=(const CTransportProtocol&) = delete;

    // Slot 1: received bytes holding one or more whole LAN messages, or one flash answer.
    virtual void DataReceived(const void* data, int length) = 0;
    // Slots 2 and 3: handed on unchanged to LANReceiveTP / LANTransmitTP by the client.
    virtual int ReceiveTP(void* buffer, int capacity, int flags, int timeoutMs) = 0;
    virtual int TransmitTP(const void* data, int length, int flags, int timeoutMs) = 0;
    // Slot 4: the connection is gone; called once per connection, on the receive thread.
    virtual void ConnectionLost() = 0;

    // Appends the devices found to `list`; false when none is found (or the search fails). all: every
    // type, else only `type`. port: network order, 0 for any.
    static bool Discover(bool all, std::uint32_t type, std::uint16_t port, JOV_TP_DEVICE_LIST& list);
    static void DiscoverClean(JOV_TP_DEVICE_LIST& list);

    // address and local address: IPv4 in network order (local 0: any); port in network order; the second
    // port word and the transport (1: TCP) are kept; timeoutMs bounds the TCP connect. version: the
    // device's application version from its hello.
    bool Connect(std::uint32_t address, std::uint32_t localAddress, std::uint16_t port, std::uint16_t port2,
                 std::uint32_t transport, std::uint32_t timeoutMs, std::uint32_t& version);
    // Says goodbye and waits at most ms for the device to close; returns as soon as it has. Called from
    // inside ConnectionLost (or DataReceived) it does not wait for its own thread.
    bool Disconnect(std::uint32_t ms);
    // 0: the default alive limit (2 s of silence); otherwise the silence allowed, in ms.
    void SetAliveInterval(int ms);

    bool IsMotorola() const;
    std::uint32_t GetUsers() const;
    std::string GetVersion() const;

    // Queues one whole LAN message; dataSendFlush sends everything queued in one frame. Returns the
    // length queued, or -1 when nothing is connected or the message is too long.
    int dataSend(const void* data, int length);
    void dataSendFlush();

    // Sends at once, in one LAN frame; -1 on failure. Nothing is pulled: the device's data arrive
    // through DataReceived, so LANReceiveTP finds nothing and returns 0.
    int LANReceiveTP(void* buffer, int capacity, int flags, int timeoutMs);
    int LANTransmitTP(const void* data, int length, int flags, int timeoutMs);

    // One flash record, sent after whatever LAN messages are queued; ms bounds the send.
    bool dataSendBufferFlash(const void* data, int length, int ms);
    bool dataSendBufferMultiFlash(const void* data, int length, int ms);

    // Re-open after a device reset: receiveCleanup ends the receive thread and closes the socket without
    // ConnectionLost; connectionOpen tries `attempts` connects, `intervalMs` apart (each attempt, the
    // wait for the device's hello included, bounded by the interval: a device that takes connections
    // but never greets costs attempts x interval, no more), and returns 0 with the new hello's
    // version, else 1; receiveStartup starts the receive
    // thread again (its argument is the smallest read the thread makes).
    bool receiveCleanup();
    std::uint32_t connectionOpen(int attempts, int intervalMs, std::uint32_t& version);
    bool receiveStartup(std::uint32_t receiveBytes);

private:
    // The connect is bounded by connectMs, the connect and the hello together by helloMs.
    bool OpenOnce(std::uint32_t connectMs, std::uint32_t helloMs, std::uint32_t& version);
    bool SendFrame(FrameKind kind, const void* data, std::size_t length, std::uint32_t timeoutMs);
    bool SendRawLocked(const std::uint8_t* data, std::size_t length, std::uint32_t timeoutMs);
    bool FlushLocked(std::uint32_t timeoutMs);
    void StopReceiver(); // joins unless on the receive thread itself; closes the socket
    void CloseSocket();
    bool OnReceiveThread() const;
    void ReceiveMain(std::size_t chunk);
    void Deliver(std::vector<std::uint8_t>& batch);

    // Where Connect went, for connectionOpen.
    std::uint32_t m_address = 0;
    std::uint32_t m_localAddress = 0;
    std::uint16_t m_port = 0;
    std::uint16_t m_port2 = 0;

    mutable std::mutex m_lock; // guards the hello, m_peerClosed and the receive thread handle
    std::condition_variable m_changed;
    Hello m_hello;
    bool m_peerClosed = false;
    std::thread m_receiver; // started and joined by the owner's calls, never by the thread itself
    std::atomic<std::thread::id> m_receiverId{}; // set by the receive thread when it starts
    FrameReader m_reader; // the receive thread's, or the opener's while no thread runs

    std::mutex m_sendLock; // guards m_fd for writes and closing, and the send queue
    int m_fd = -1;
    std::vector<std::uint8_t> m_queue; // LAN messages waiting for dataSendFlush

    std::atomic<bool> m_stopping{false};    // the receive thread ends at its next turn
    std::atomic<bool> m_closing{false};     // ended on purpose: no ConnectionLost
    std::atomic<bool> m_lostReported{false}; // once per connection
    std::atomic<bool> m_resetPending{false}; // a reset record went out: the device will close
    std::atomic<std::uint32_t> m_aliveLimitMs{kDefaultAliveLimitMs};
    std::atomic<std::uint64_t> m_lastSentNs{0};
};

// The base of the device classes: the slots are theirs to fill.
class JOV_NETTP_API CTransportClient : public CTransportProtocol {
public:
    CTransportClient();
    ~CTransportClient() override;
};

} // namespace Jov::NetworkTP
