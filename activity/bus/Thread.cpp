/*
 * Runs Run on a thread of its own: Start rejoins a finished thread before relaunching, and Stop
 * clears the flag and joins.
 */
#include "activity/bus/Thread.h"

CThread::~CThread()
{
    Stop();
}

void CThread::Start()
{
    if (m_thread.joinable()) {
        if (IsRunning())
            return;
        m_thread.join(); // Run ended on its own: start afresh
    }
    m_bRunning.store(true, std::memory_order_release);
    m_thread = std::thread([this] {
        Run();
        // Cleared when Run returns, so IsRunning reports false and the next Start relaunches.
        m_bRunning.store(false, std::memory_order_release);
    });
}

void CThread::Stop()
{
    m_bRunning.store(false, std::memory_order_release);
    if (m_thread.joinable())
        m_thread.join();
}
