// A connection type for the tests of the frame: it records the words of every action, answers chosen
// results, and runs action 0 on a worker thread until it is stopped or told to finish, as the long-
// running connections do. Registered under its own type numbers; never part of the library.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "activity/frame/ConnectionFactory.h"
#include "activity/frame/Protocol.h"

class TestConnection final : public CProtocol {
public:
    static constexpr std::int32_t kType = 40;
    static constexpr std::int32_t kNullType = 41;     // creating it "fails": slot without object
    static constexpr std::int32_t kThrowingType = 42; // its constructor throws

    static constexpr std::int32_t kActionRun = 0;          // runs on a worker until stopped or finished
    static constexpr std::int32_t kActionLetThrough = 1;   // accepted while action 0 runs
    static constexpr std::int32_t kActionReport = 2;       // queues one status record (code 77) at once
    static constexpr std::int32_t kActionResultBuffer = 3; // 0 when the result buffer holds 2048 zero bytes
    // Any other action answers its own number.

    static constexpr std::int32_t kCodeEnded = 256; // the record the worker posts when its action ends

    struct Words {
        std::int32_t action = -1;
        const char16_t* path = nullptr;
        std::int32_t bitRate = 0;
        const char* deviceName = reinterpret_cast<const char*>(1);
        std::int32_t reserved1 = 0;
        std::int32_t reserved2 = 0;
        std::int32_t dataSize = 0;
        const void* data = nullptr;
        std::int32_t secondSize = 0;
        const void* secondBlock = nullptr;
        void* resultBuffer = nullptr;
    };

    static inline std::atomic<int> s_created{0};
    static inline std::atomic<int> s_destroyed{0};
    static inline std::atomic<TestConnection*> s_last{nullptr};
    // While set, the worker of action 0 posts a status record every millisecond.
    static inline std::atomic<bool> s_reportWhileRunning{false};

    TestConnection()
    {
        ++s_created;
        s_last = this;
    }
    ~TestConnection() override
    {
        m_ending = true;
        JoinWorker();
        ++s_destroyed;
    }

    static void Register()
    {
        RegisterConnectionType(kType, [] { return std::unique_ptr<CProtocol>(new TestConnection()); });
        RegisterConnectionType(kNullType, [] { return std::unique_ptr<CProtocol>(); });
        RegisterConnectionType(kThrowingType, []() -> std::unique_ptr<CProtocol> { throw std::bad_alloc(); });
        s_created = 0;
        s_destroyed = 0;
        s_last = nullptr;
        s_reportWhileRunning = false;
    }
    static void Unregister()
    {
        for (auto type : {kType, kNullType, kThrowingType})
            RegisterConnectionType(type, nullptr);
    }

    std::int32_t StartAction(std::int32_t action, const char16_t* path, std::int32_t bitRate, const char* deviceName,
                             std::int32_t reserved1, std::int32_t reserved2, std::int32_t dataSize, const void* data,
                             std::int32_t secondSize, const void* secondBlock, void* resultBuffer) override
    {
        {
            std::lock_guard lock(m_lock);
            m_words = {action, path, bitRate, deviceName, reserved1, reserved2, dataSize, data, secondSize,
                       secondBlock, resultBuffer};
        }
        switch (action) {
        case kActionRun:
            return StartRun();
        case kActionLetThrough:
            return 0;
        case kActionReport:
            return ReportStatus(77, 50, u"report", 5);
        case kActionResultBuffer: {
            auto* bytes = static_cast<std::uint8_t*>(resultBuffer);
            if (bytes == nullptr)
                return 1;
            for (int i = 0; i < 2048; ++i) {
                if (bytes[i] != 0)
                    return 1;
                bytes[i] = 0xAA; // the whole buffer must be writable too
            }
            return 0;
        }
        default:
            return action;
        }
    }

    bool IsActionBlockedWhileBusy(std::int32_t action) override { return action != kActionLetThrough; }

    Words LastWords() const
    {
        std::lock_guard lock(m_lock);
        return m_words;
    }
    // Ends action 0 as if its work were done.
    void Finish() { m_finish = true; }

    using CProtocol::LastStatusCode;
    using CProtocol::LastStatusText;

private:
    std::int32_t StartRun()
    {
        std::lock_guard lock(m_workerLock);
        if (IsActionRunning())
            return 9; // two callers passed the export's busy test together
        JoinWorker();
        m_finish = false;
        ClearStopRequest();
        SetActionRunning(true);
        m_worker = std::thread([this] { Run(); });
        return 0;
    }

    void Run()
    {
        while (!IsStopRequested() && !m_finish && !m_ending) {
            if (s_reportWhileRunning)
                ReportStatus(100, 1, u"running", 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ReportStatus(kCodeEnded, 100, u"ended", 0);
        SetActionRunning(false);
    }

    void JoinWorker()
    {
        if (m_worker.joinable())
            m_worker.join();
    }

    mutable std::mutex m_lock;
    Words m_words; // guarded by m_lock
    std::mutex m_workerLock;
    std::thread m_worker; // started and joined under m_workerLock, or by the destructor
    std::atomic<bool> m_finish{false};
    std::atomic<bool> m_ending{false};
};
