/*
 * Implements the gate with one mutex and one condition variable. Readers enter only while no
 * writer holds or waits, and a writer enters when no one writes and no reader is inside. Each
 * change that can admit a waiter wakes all waiters, and each one rechecks its own condition.
 */
#include "service/channel/ChannelListGate.h"

namespace Jov::Dax::ServiceExecutable {

void ChannelListGate::lock_shared()
{
    std::unique_lock lock(m_lock);
    ++m_readersWaiting;
    m_changed.wait(lock, [this] { return !m_writing && m_writersWaiting == 0; });
    --m_readersWaiting;
    ++m_readers;
}

void ChannelListGate::unlock_shared()
{
    std::lock_guard lock(m_lock);
    // With readers inside, no writer holds the gate, so readers wait only behind a waiting writer;
    // with none waiting there is no one to wake.
    if (--m_readers == 0 && m_writersWaiting > 0)
        m_changed.notify_all();
}

void ChannelListGate::lock()
{
    std::unique_lock lock(m_lock);
    ++m_writersWaiting;
    m_changed.wait(lock, [this] { return !m_writing && m_readers == 0; });
    --m_writersWaiting;
    m_writing = true;
}

void ChannelListGate::unlock()
{
    std::lock_guard lock(m_lock);
    m_writing = false;
    m_changed.notify_all();
}

std::uint32_t ChannelListGate::WritersWaiting()
{
    std::lock_guard lock(m_lock);
    return m_writersWaiting;
}

std::uint32_t ChannelListGate::ReadersWaiting()
{
    std::lock_guard lock(m_lock);
    return m_readersWaiting;
}

} // namespace Jov::Dax::ServiceExecutable
