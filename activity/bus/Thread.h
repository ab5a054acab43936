// A worker thread owned by one object: Start launches Run on a thread of its own, Stop asks it to end
// and joins it. The running flag is set before the thread is launched, so a Stop right after Start
// always finds the thread and waits for it; a derived class stops the thread in its own destructor,
// before its members go away.
#pragma once

#include <atomic>
#include <thread>

class CThread {
public:
    CThread() = default;
    virtual ~CThread();
    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;

    virtual void Start();
    virtual void Stop();
    virtual void Run() {}

    bool IsRunning() const { return m_bRunning.load(std::memory_order_acquire); }

protected:
    std::atomic<bool> m_bRunning{false};

private:
    std::thread m_thread; // started and joined only by the owner's thread
};
