#include "activity/frame/Protocol.h"

#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "activity/frame/StatusRecord.h"
#include "platform/ByteOrder.h"
#include "platform/Event.h"

namespace {

// Both the running flag and a waiting reader are polled at this pace while a connection is stopped.
constexpr auto kStopPollInterval = std::chrono::milliseconds(10);

constexpr std::int32_t kDone = 0;
constexpr std::int32_t kNullPointer = 3;
constexpr std::int32_t kNoRecordInTime = 7;
constexpr std::int32_t kIdleAndEmpty = 10;
constexpr std::int32_t kBufferTooSmall = 13;

// Marks a reader inside GetStatusRecord for as long as the call lasts, on every way out.
class ReaderMark {
public:
    explicit ReaderMark(std::atomic<std::uint32_t>& readers) : m_readers(readers) { m_readers.fetch_add(1); }
    ~ReaderMark() { m_readers.fetch_sub(1); }
    ReaderMark(const ReaderMark&) = delete;
    ReaderMark& operator=(const ReaderMark&) = delete;

private:
    std::atomic<std::uint32_t>& m_readers;
};

} // namespace

CProtocol::CProtocol() = default;

CProtocol::~CProtocol()
{
    StopActionAndWakeReaders();
}

bool CProtocol::IsActionBlockedWhileBusy(std::int32_t)
{
    return true;
}

std::int32_t CProtocol::ReportStatus(std::int32_t code, std::int32_t progress, std::u16string text, std::int32_t extra)
{
    const auto payload = StatusRecord::BuildStatusPayload(code, progress, text, extra);
    {
        std::lock_guard lock(m_lastStatusLock);
        m_lastStatusCode = code;
        m_lastStatusText = std::move(text);
    }
    return PostRecord(StatusRecord::kTypeStatus, payload.data(), payload.size());
}

std::int32_t CProtocol::PostRecord(std::int32_t recordType, const void* data, std::size_t size)
{
    if (data == nullptr)
        return kNullPointer;
    std::vector<std::uint8_t> record(StatusRecord::kTypeSize + size);
    Jov::Platform::LeWriter(record).I32(StatusRecord::kTypeOffset, recordType);
    if (size != 0)
        std::memcpy(record.data() + StatusRecord::kTypeSize, data, size);
    Append(std::move(record));
    return kDone;
}

std::int32_t CProtocol::PostRawRecord(const void* data, std::size_t size)
{
    if (data == nullptr)
        return kNullPointer;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    Append(std::vector<std::uint8_t>(bytes, bytes + size));
    return kDone;
}

void CProtocol::Append(std::vector<std::uint8_t> record)
{
    bool wake;
    {
        std::lock_guard lock(m_queueLock);
        m_records.push_back(std::move(record));
        wake = m_readersBlocked != 0;
    }
    // Readers look at the queue under its lock before they sleep, so one asleep is woken by this record
    // and nobody else needs the call.
    if (wake)
        m_queueChanged.notify_one();
}

std::int32_t CProtocol::GetStatusRecord(std::int32_t timeoutMs, std::uint32_t* length, void* buffer)
{
    const ReaderMark mark(m_readersWaiting);
    if (length == nullptr)
        return kNullPointer;
    const auto waitMs = static_cast<std::uint32_t>(timeoutMs);
    std::unique_lock lock(m_queueLock);
    if (!ReaderMayAnswer() && waitMs != 0) {
        // A wake-up without a record (a poster's late call, a spurious one) is no answer: the reader sleeps
        // on until the caller's whole time-out has passed.
        ++m_readersBlocked;
        const auto mayAnswer = [this] { return ReaderMayAnswer(); };
        if (waitMs == Jov::Platform::kInfinite)
            m_queueChanged.wait(lock, mayAnswer);
        else
            m_queueChanged.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs),
                                      mayAnswer);
        --m_readersBlocked;
    }
    if (m_records.empty())
        return IsActionRunning() ? kNoRecordInTime : kIdleAndEmpty;
    const auto& front = m_records.front();
    if (front.size() > *length)
        return kBufferTooSmall;
    if (buffer == nullptr)
        return kNullPointer;
    if (!front.empty())
        std::memcpy(buffer, front.data(), front.size());
    *length = static_cast<std::uint32_t>(front.size());
    m_records.pop_front();
    return kDone;
}

void CProtocol::SetActionRunning(bool running)
{
    {
        std::lock_guard lock(m_queueLock);
        m_actionRunning.store(running, std::memory_order_release);
    }
    if (!running)
        m_queueChanged.notify_all();
}

std::int32_t CProtocol::StopAndWait()
{
    StopActionAndWakeReaders();
    return kDone;
}

void CProtocol::StopActionAndWakeReaders()
{
    const bool wasRunning = IsActionRunning();
    m_stopRequested.store(true, std::memory_order_release);
    if (wasRunning) {
        // A call already on its way may start a new action (clearing the request) while the old one
        // ends: ask again on every turn, so whatever action runs meanwhile is stopped too.
        while (IsActionRunning()) {
            m_stopRequested.store(true, std::memory_order_release);
            std::this_thread::sleep_for(kStopPollInterval);
        }
    }
    // With no action running every reader answers (a record or 10); wait until the last has left, so
    // the destructor never pulls the queue from under one.
    m_queueChanged.notify_all();
    while (m_readersWaiting.load() != 0) {
        std::this_thread::sleep_for(kStopPollInterval);
        m_queueChanged.notify_all();
    }
}

std::int32_t CProtocol::LastStatusCode() const
{
    std::lock_guard lock(m_lastStatusLock);
    return m_lastStatusCode;
}

std::u16string CProtocol::LastStatusText() const
{
    std::lock_guard lock(m_lastStatusLock);
    return m_lastStatusText;
}

std::pair<std::int32_t, std::u16string> CProtocol::LastStatus() const
{
    std::lock_guard lock(m_lastStatusLock);
    return {m_lastStatusCode, m_lastStatusText};
}
