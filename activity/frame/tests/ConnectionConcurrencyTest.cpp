// Export calls that meet on one slot from several threads: a poller against a disconnect or a clean-up,
// actions started while the slot is being disconnected, and slots that must not block each other. Run
// under ThreadSanitizer too; what these tests catch is a call touching an object that another thread has
// deleted, a lost wake-up (a hang) or a data race.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "activity/frame/SowlineExports.h"
#include "activity/frame/tests/TestConnection.h"

namespace {

constexpr std::int32_t kWaitWithoutLimit = -1;

class ConnectionConcurrency : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestConnection::Register();
        ASSERT_EQ(DLL_Startup(), 0);
    }
    void TearDown() override
    {
        EXPECT_EQ(DLL_Cleanup(), 0);
        TestConnection::Unregister();
        EXPECT_EQ(TestConnection::s_created, TestConnection::s_destroyed);
    }
    static std::uint32_t Connect()
    {
        std::uint32_t index = 0xFFFF;
        EXPECT_EQ(DLL_Connect(TestConnection::kType, &index), 0);
        return index;
    }
    static std::int32_t Run(std::uint32_t index)
    {
        return DLL_StartAction(index, TestConnection::kActionRun, nullptr, 250000, 0, 0, 0, nullptr, 0, nullptr);
    }
};

// Polls a slot until it is gone (2); returns every code seen.
std::set<std::int32_t> PollUntilGone(std::uint32_t index, std::int32_t timeoutMs, std::atomic<int>& polls)
{
    std::set<std::int32_t> codes;
    std::vector<std::uint8_t> buffer(2048);
    for (;;) {
        std::uint32_t length = static_cast<std::uint32_t>(buffer.size());
        const auto code = DLL_GetStatus(index, timeoutMs, &length, buffer.data());
        ++polls;
        codes.insert(code);
        if (code == 2)
            return codes;
    }
}

} // namespace

TEST_F(ConnectionConcurrency, PollingWhileAnotherThreadDisconnectsTheSameSlot)
{
    // An idle slot polled with time-out 0 keeps calls streaming through the gap between the table lookup
    // and the object; running slots with short and unlimited waits keep readers inside the object.
    struct Mode {
        const char* what;
        bool running;
        std::int32_t timeoutMs;
        int rounds;
    };
    const Mode modes[] = {
        {"idle, no wait", false, 0, 300},
        {"running, short waits", true, 1, 40},
        {"running, waits without limit", true, kWaitWithoutLimit, 40},
    };
    TestConnection::s_reportWhileRunning = true;
    int rounds = 0;
    for (const auto& mode : modes) {
        for (int round = 0; round < mode.rounds; ++round, ++rounds) {
            SCOPED_TRACE(testing::Message() << mode.what << ", round " << round);
            const auto index = Connect();
            if (mode.running) {
                ASSERT_EQ(Run(index), 0);
            }
            std::atomic<int> polls{0};
            auto poller = std::async(std::launch::async, [&] { return PollUntilGone(index, mode.timeoutMs, polls); });
            while (polls < round % 7 + 1)
                std::this_thread::yield();
            EXPECT_EQ(DLL_Disconnect(index), 0);
            const auto codes = poller.get();
            for (auto code : codes)
                EXPECT_TRUE(code == 0 || code == 2 || code == 7 || code == 10) << "code " << code;
        }
    }
    EXPECT_EQ(TestConnection::s_destroyed, rounds);
}

TEST_F(ConnectionConcurrency, DisconnectWakesAReaderThatWaitsWithoutLimit)
{
    const auto index = Connect();
    ASSERT_EQ(Run(index), 0);
    auto reader = std::async(std::launch::async, [&] {
        std::vector<std::uint8_t> buffer(2048);
        std::vector<std::int32_t> codes;
        for (;;) {
            std::uint32_t length = static_cast<std::uint32_t>(buffer.size());
            codes.push_back(DLL_GetStatus(index, kWaitWithoutLimit, &length, buffer.data()));
            if (codes.back() != 0)
                return codes;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(DLL_Disconnect(index), 0);
    const auto codes = reader.get();
    // The record of the ended action (when the reader got to it before the object went), then 10 or 2.
    EXPECT_TRUE(codes.back() == 10 || codes.back() == 2) << codes.back();
}

TEST_F(ConnectionConcurrency, CleanupWakesReadersOfEverySlot)
{
    ASSERT_EQ(DLL_Startup(), 0); // a second start-up; the Cleanup below is the matching one
    std::vector<std::future<std::int32_t>> readers;
    for (int i = 0; i < 3; ++i) {
        const auto index = Connect();
        ASSERT_EQ(Run(index), 0);
        readers.push_back(std::async(std::launch::async, [index] {
            std::vector<std::uint8_t> buffer(2048);
            std::int32_t code = 0;
            while (code == 0) {
                std::uint32_t length = static_cast<std::uint32_t>(buffer.size());
                code = DLL_GetStatus(index, kWaitWithoutLimit, &length, buffer.data());
            }
            return code;
        }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(DLL_Cleanup(), 0);
    EXPECT_EQ(DLL_Cleanup(), 0); // the last one: deletes the connections while readers wait in them
    for (auto& reader : readers) {
        const auto code = reader.get();
        EXPECT_TRUE(code == 10 || code == 4) << code;
    }
    EXPECT_EQ(TestConnection::s_destroyed, 3);
    ASSERT_EQ(DLL_Startup(), 0); // for TearDown's clean-up
}

TEST_F(ConnectionConcurrency, ActionsStartedWhileTheSlotIsDisconnectedDoNotOutliveIt)
{
    constexpr int kRounds = 20;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const auto index = Connect();
        std::atomic<bool> stop{false};
        std::atomic<int> starts{0};
        std::vector<std::thread> starters;
        for (int t = 0; t < 3; ++t) {
            starters.emplace_back([&] {
                while (!stop) {
                    const auto code = Run(index);
                    EXPECT_TRUE(code == 0 || code == 9 || code == 2) << code;
                    ++starts;
                    if (code == 2)
                        return;
                }
            });
        }
        while (starts < 3)
            std::this_thread::yield();
        EXPECT_EQ(DLL_Disconnect(index), 0);
        stop = true;
        for (auto& t : starters)
            t.join();
    }
    EXPECT_EQ(TestConnection::s_destroyed, kRounds);
}

TEST_F(ConnectionConcurrency, AWaitOnOneSlotBlocksNoOtherSlot)
{
    const auto waiting = Connect();
    ASSERT_EQ(Run(waiting), 0);
    auto reader = std::async(std::launch::async, [&] {
        std::vector<std::uint8_t> buffer(2048);
        std::uint32_t length = static_cast<std::uint32_t>(buffer.size());
        return DLL_GetStatus(waiting, kWaitWithoutLimit, &length, buffer.data());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (int i = 0; i < 5; ++i) {
        const auto other = Connect();
        ASSERT_EQ(Run(other), 0);
        EXPECT_EQ(DLL_AbortAction(other), 0);
        EXPECT_EQ(DLL_Disconnect(other), 0);
    }
    EXPECT_EQ(DLL_AbortAction(waiting), 0);
    EXPECT_EQ(reader.get(), 0) << "woken with the record of the ended action";
    EXPECT_EQ(DLL_Disconnect(waiting), 0);
}
