// CProtocol: the base of every connection object that DLL_Connect puts into a slot. It fixes the virtual
// interface through which the exports start actions, the two flags through which they see and stop a
// running action, and the queue of status records through which everything a connection reports reaches
// the host: any thread of the connection posts, DLL_GetStatus takes the records out one at a time,
// oldest first, waiting up to the caller's time-out.
//
// One reader at a time is expected per connection. StopAndWait and the destructor wait for the running
// flag to clear, so they must never be called on a thread that itself has to clear it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class ConnectionCall;
class CProtocol;
std::int32_t RetireConnection(std::unique_ptr<CProtocol> object, bool stopFirst);

class CProtocol {
public:
    CProtocol();
    virtual ~CProtocol();
    CProtocol(const CProtocol&) = delete;
    CProtocol& operator=(const CProtocol&) = delete;

    // The action entry behind DLL_StartAction and DLL_StartAction2; runs on the caller's thread and hands
    // long work to the connection's own threads. The words are passed on exactly as the host gave them.
    virtual std::int32_t StartAction(std::int32_t action, const char16_t* path, std::int32_t bitRate,
                                     const char* deviceName, std::int32_t reserved1, std::int32_t reserved2,
                                     std::int32_t dataSize, const void* data, std::int32_t secondSize,
                                     const void* secondBlock, void* resultBuffer) = 0;
    // Whether this action is refused (status 9) while another action runs. The base refuses every action.
    virtual bool IsActionBlockedWhileBusy(std::int32_t action);
    // Remembers code and text as the last status and queues a type-0 status record; returns 0.
    virtual std::int32_t ReportStatus(std::int32_t code, std::int32_t progress, std::u16string text, std::int32_t extra);

    // Queues the typed record (type, then the bytes); 3 when data is NULL, else 0.
    std::int32_t PostRecord(std::int32_t recordType, const void* data, std::size_t size);
    // Queues a copy of the bytes as one raw record; 3 when data is NULL, else 0.
    std::int32_t PostRawRecord(const void* data, std::size_t size);

    // Takes the oldest record into buffer. *length is the buffer's capacity on entry and the record's size
    // on success. Waits until a record is queued, the action ends or timeoutMs has passed (as unsigned:
    // -1 waits without limit, 0 never waits).
    // 0 record delivered; 3 length or buffer NULL; 7 an action runs and the whole time-out passed with
    // nothing queued; 10 nothing queued and no action running; 13 buffer too small (the record stays queued).
    std::int32_t GetStatusRecord(std::int32_t timeoutMs, std::uint32_t* length, void* buffer);

    // Asks the running action to stop, waits until it has ended and wakes a waiting reader; returns 0.
    std::int32_t StopAndWait();

    bool IsActionRunning() const { return m_actionRunning.load(std::memory_order_acquire); }
    bool IsStopRequested() const { return m_stopRequested.load(std::memory_order_acquire); }

protected:
    // The derived connection owns the running flag: set while an action runs, cleared when it ends.
    // Clearing it wakes a waiting reader, which then answers 10 (or takes a record posted meanwhile)
    // instead of waiting on for a record that will never come.
    void SetActionRunning(bool running);
    // A derived connection clears a past stop request when it starts a new action.
    void ClearStopRequest() { m_stopRequested.store(false, std::memory_order_release); }
    // A derived connection stops its own action (a failed start, a stop action) as the exports would.
    void RequestStop() { m_stopRequested.store(true, std::memory_order_release); }

    // The latest ReportStatus, so a connection can report the same status again with new progress.
    std::int32_t LastStatusCode() const;
    std::u16string LastStatusText() const;
    // Code and text of the same report, read together.
    std::pair<std::int32_t, std::u16string> LastStatus() const;

private:
    friend class ConnectionCall;
    friend std::int32_t RetireConnection(std::unique_ptr<CProtocol> object, bool stopFirst);

    void Append(std::vector<std::uint8_t> record);
    void StopActionAndWakeReaders();
    // Whether a reader has something to answer: a record, or the end of the action.
    bool ReaderMayAnswer() const { return !m_records.empty() || !IsActionRunning(); }

    std::atomic<bool> m_stopRequested{false};
    // Changed only under m_queueLock, so a reader that found the queue empty while the action ran cannot
    // miss its end; read without it where only a look is needed.
    std::atomic<bool> m_actionRunning{false};
    // Readers inside GetStatusRecord; a count rather than a flag so a second reader cannot clear the
    // mark of the first.
    std::atomic<std::uint32_t> m_readersWaiting{0};
    // Export calls that hold this object after the table mutex was released (see ConnectionCall).
    std::atomic<std::uint32_t> m_callsInFlight{0};

    mutable std::mutex m_queueLock;
    std::deque<std::vector<std::uint8_t>> m_records; // guarded by m_queueLock
    std::uint32_t m_readersBlocked = 0;               // guarded by m_queueLock: readers asleep on m_queueChanged
    // A record queued, or the running flag cleared.
    std::condition_variable m_queueChanged;

    mutable std::mutex m_lastStatusLock;
    std::int32_t m_lastStatusCode = 0; // guarded by m_lastStatusLock
    std::u16string m_lastStatusText;   // guarded by m_lastStatusLock
};
