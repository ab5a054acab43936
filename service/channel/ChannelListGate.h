// Guards a device's channel list and table: any number of readers (the channel I/O thread's passes,
// the LAN answer handlers, the DISCONNECT lookup) walk them together, a writer (adding, removing,
// closing or marking channels) waits until the readers have left. A waiting writer keeps new readers
// out, so a steady stream of received frames cannot starve the removal of a channel.
//
// Not re-entrant: a thread that holds the gate must not enter it again (a reader entering twice would
// wait behind a waiting writer that waits for it).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace Jov::Dax::ServiceExecutable {

class ChannelListGate {
public:
    ChannelListGate() = default;
    ChannelListGate(const ChannelListGate&) = delete;
    ChannelListGate& operator=(const ChannelListGate&) = delete;

    // SharedLockable and Lockable, for std::shared_lock and std::unique_lock.
    void lock_shared();
    void unlock_shared();
    void lock();
    void unlock();

    // Threads waiting to enter, for diagnostics and tests.
    std::uint32_t WritersWaiting();
    std::uint32_t ReadersWaiting();

    class Reader {
    public:
        explicit Reader(ChannelListGate& gate) : m_gate(gate) { m_gate.lock_shared(); }
        ~Reader() { m_gate.unlock_shared(); }
        Reader(const Reader&) = delete;
        Reader& operator=(const Reader&) = delete;

    private:
        ChannelListGate& m_gate;
    };
    class Writer {
    public:
        explicit Writer(ChannelListGate& gate) : m_gate(gate) { m_gate.lock(); }
        ~Writer() { m_gate.unlock(); }
        Writer(const Writer&) = delete;
        Writer& operator=(const Writer&) = delete;

    private:
        ChannelListGate& m_gate;
    };

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::uint32_t m_readers = 0;        // guarded by m_lock
    std::uint32_t m_writersWaiting = 0; // guarded by m_lock
    std::uint32_t m_readersWaiting = 0; // guarded by m_lock
    bool m_writing = false;             // guarded by m_lock
};

} // namespace Jov::Dax::ServiceExecutable
