// The status queue of a connection object: record frames, the type-0 record bytes, and the answers of
// GetStatusRecord (0, 3, 7, 10, 13), including waking a waiting reader by a post or by a stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "activity/frame/Protocol.h"
#include "activity/frame/StatusRecord.h"
#include "activity/frame/tests/QueueProbe.h"
#include "platform/ByteOrder.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::int32_t kWaitWithoutLimit = -1;

// Takes one record with a large buffer; the answer code and the bytes.
std::pair<std::int32_t, Bytes> Take(CProtocol& p, std::int32_t timeoutMs = 0, std::uint32_t capacity = 4096)
{
    Bytes buffer(capacity);
    std::uint32_t length = capacity;
    const auto code = p.GetStatusRecord(timeoutMs, &length, buffer.data());
    buffer.resize(code == 0 ? length : 0);
    return {code, buffer};
}

} // namespace

TEST(StatusQueue, RecordsComeOutInPostingOrderWithTheirFrames)
{
    QueueProbe p;
    const std::uint8_t typed[] = {'a', 'b', 'c'};
    const std::uint8_t raw[] = {2, 9, 8};
    EXPECT_EQ(p.PostRecord(7, typed, sizeof typed), 0);
    EXPECT_EQ(p.PostRawRecord(raw, sizeof raw), 0);
    EXPECT_EQ(p.ReportStatus(103, 4, u"x", 9), 0);
    EXPECT_EQ(p.PostRecord(5, typed, 0), 0); // an empty payload still makes a record

    EXPECT_EQ(Take(p), std::make_pair(0, Bytes{7, 0, 0, 0, 'a', 'b', 'c'}));
    EXPECT_EQ(Take(p), std::make_pair(0, Bytes{2, 9, 8}));
    const auto [code, status] = Take(p);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(status.size(), StatusRecord::kSize);
    EXPECT_EQ(Take(p), std::make_pair(0, Bytes{5, 0, 0, 0}));
    EXPECT_EQ(Take(p).first, 10);
}

TEST(StatusQueue, NullDataIsRefusedAndQueuesNothing)
{
    QueueProbe p;
    EXPECT_EQ(p.PostRecord(0, nullptr, 4), 3);
    EXPECT_EQ(p.PostRecord(0, nullptr, 0), 3);
    EXPECT_EQ(p.PostRawRecord(nullptr, 4), 3);
    EXPECT_EQ(Take(p).first, 10);
}

TEST(StatusQueue, StatusRecordFieldsSitAtTheirOffsets)
{
    struct Case {
        std::size_t textUnits;
        std::int32_t code, progress, extra;
    };
    const Case cases[] = {
        {0, 0, 0, 0},
        {3, 103, 50, 1},
        {511, -1, 101, -7},
        {512, 0x7FFFFFFF, -2, 0x12345678},
        {600, 256, 100, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.textUnits);
        std::u16string text;
        for (std::size_t i = 0; i < c.textUnits; ++i)
            text.push_back(static_cast<char16_t>(u'A' + i % 26 + (i % 3 == 0 ? 0x3000 : 0))); // some non-ASCII units
        QueueProbe p;
        ASSERT_EQ(p.ReportStatus(c.code, c.progress, text, c.extra), 0);
        EXPECT_EQ(p.LastStatusCode(), c.code);
        EXPECT_EQ(p.LastStatusText(), text); // the whole text, not the cut one

        const auto [code, record] = Take(p);
        ASSERT_EQ(code, 0);
        ASSERT_EQ(record.size(), 1040u);
        const Jov::Platform::LeReader r(record);
        EXPECT_EQ(r.I32(0), 0);
        EXPECT_EQ(r.I32(4), c.code);
        EXPECT_EQ(r.I32(8), c.progress);
        EXPECT_EQ(r.I32(1036), c.extra);
        const std::size_t kept = std::min<std::size_t>(c.textUnits, 512);
        for (std::size_t i = 0; i < 512; ++i) {
            const char16_t expected = i < kept ? text[i] : u'\0';
            ASSERT_EQ(r.U16(12 + 2 * i), expected) << "unit " << i;
        }
        const auto parsed = StatusRecord::ParseStatus(record);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->text, text.substr(0, kept));
    }
}

TEST(StatusQueue, ReportStatusRemembersTheLatestCodeAndText)
{
    QueueProbe p;
    EXPECT_EQ(p.LastStatusCode(), 0);
    EXPECT_EQ(p.LastStatusText(), u"");
    p.ReportStatus(101, 10, u"first", 0);
    p.ReportStatus(99, 20, u"second", 0);
    EXPECT_EQ(p.LastStatusCode(), 99);
    EXPECT_EQ(p.LastStatusText(), u"second");
}

TEST(StatusQueue, EmptyQueueAnswers10WhenIdleAnd7WhileAnActionRuns)
{
    struct Case {
        bool running;
        std::int32_t timeoutMs;
        std::int32_t expected;
    };
    const Case cases[] = {
        {false, 0, 10},
        {false, kWaitWithoutLimit, 10}, // idle never waits, whatever the time-out
        {true, 0, 7},
        {true, 20, 7},
    };
    for (const auto& c : cases) {
        QueueProbe p;
        p.SetActionRunning(c.running);
        EXPECT_EQ(Take(p, c.timeoutMs).first, c.expected) << c.running << " " << c.timeoutMs;
        p.SetActionRunning(false);
    }
}

TEST(StatusQueue, BufferCapacityDecidesAndATooSmallBufferKeepsTheRecord)
{
    QueueProbe p;
    const std::uint8_t payload[] = {1, 2, 3, 4, 5, 6};
    p.PostRecord(9, payload, sizeof payload); // a record of 10 bytes
    Bytes buffer(64, 0xEE);

    std::uint32_t length = 9;
    EXPECT_EQ(p.GetStatusRecord(0, &length, buffer.data()), 13);
    EXPECT_EQ(length, 9u);             // untouched
    EXPECT_EQ(buffer[0], 0xEE);        // nothing copied
    length = 10;
    EXPECT_EQ(p.GetStatusRecord(0, &length, nullptr), 3); // enough room, but nowhere to write
    EXPECT_EQ(p.GetStatusRecord(0, nullptr, buffer.data()), 3);

    length = 10; // exactly the record's size
    ASSERT_EQ(p.GetStatusRecord(0, &length, buffer.data()), 0);
    EXPECT_EQ(length, 10u);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 11), (Bytes{9, 0, 0, 0, 1, 2, 3, 4, 5, 6, 0xEE}));
    EXPECT_EQ(Take(p).first, 10);
}

TEST(StatusQueue, APostWakesAWaitingReaderWithThatRecord)
{
    QueueProbe p;
    p.SetActionRunning(true);
    auto reader = std::async(std::launch::async, [&] { return Take(p, kWaitWithoutLimit); });
    // Give the reader time to start waiting; should it not yet wait, the record is found on its first look.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::uint8_t payload[] = {42};
    p.PostRecord(3, payload, 1);
    EXPECT_EQ(reader.get(), std::make_pair(0, Bytes{3, 0, 0, 0, 42}));
    p.SetActionRunning(false);
}

TEST(StatusQueue, TheEndOfAnActionWakesAReaderThatWaitsWithoutLimit)
{
    // The last record of an action is often taken before the action clears its running flag; a reader
    // that asks again at that moment would otherwise wait for a record that never comes.
    for (const bool recordBeforeEnd : {false, true}) {
        QueueProbe p;
        p.SetActionRunning(true);
        auto reader = std::async(std::launch::async, [&] { return Take(p, kWaitWithoutLimit).first; });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (recordBeforeEnd) {
            p.ReportStatus(257, 100, u"done", 0);
            EXPECT_EQ(reader.get(), 0);
            reader = std::async(std::launch::async, [&] { return Take(p, kWaitWithoutLimit).first; });
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        p.SetActionRunning(false);
        EXPECT_EQ(reader.get(), 10);
    }
}

TEST(StatusQueue, AStopWakesAWaitingReaderOnceTheActionHasEnded)
{
    struct Case {
        bool postFinalRecord;
        std::int32_t expectedCode;
    };
    for (const auto& c : {Case{false, 10}, Case{true, 0}}) {
        QueueProbe p;
        p.SetActionRunning(true);
        std::atomic<bool> actionEnded{false};
        // The action ends a little after it sees the stop request, as a worker finishing its work does.
        std::thread action([&] {
            while (!p.IsStopRequested())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (c.postFinalRecord)
                p.ReportStatus(257, 100, u"done", 0);
            actionEnded = true;
            p.SetActionRunning(false);
        });
        auto reader = std::async(std::launch::async, [&] { return Take(p, kWaitWithoutLimit).first; });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));

        EXPECT_EQ(p.StopAndWait(), 0);
        EXPECT_TRUE(actionEnded);
        EXPECT_FALSE(p.IsActionRunning());
        EXPECT_EQ(reader.get(), c.expectedCode);
        action.join();
        // The stop request stays until the connection's next action clears it.
        EXPECT_TRUE(p.IsStopRequested());
        p.ClearStopRequest();
        EXPECT_FALSE(p.IsStopRequested());
    }
}

TEST(StatusQueue, StopOfAnIdleConnectionReturnsAtOnce)
{
    QueueProbe p;
    EXPECT_EQ(p.StopAndWait(), 0);
    EXPECT_TRUE(p.IsStopRequested());
    EXPECT_EQ(Take(p).first, 10);
}

TEST(StatusQueue, ManyProducersLoseNoRecordAndKeepEachProducersOrder)
{
    constexpr int kProducers = 4;
    constexpr int kRecordsEach = 500;
    QueueProbe p;
    p.SetActionRunning(true);
    std::vector<std::thread> producers;
    for (int t = 0; t < kProducers; ++t) {
        producers.emplace_back([&p, t] {
            for (int i = 0; i < kRecordsEach; ++i) {
                const std::uint8_t payload[] = {static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(i & 0xFF),
                                                static_cast<std::uint8_t>(i >> 8)};
                p.PostRawRecord(payload, sizeof payload);
            }
        });
    }
    std::vector<int> next(kProducers, 0);
    int taken = 0;
    while (taken < kProducers * kRecordsEach) {
        const auto [code, record] = Take(p, 5000);
        ASSERT_EQ(code, 0) << "after " << taken << " records";
        ASSERT_EQ(record.size(), 3u);
        const int t = record[0];
        EXPECT_EQ(record[1] | record[2] << 8, next[t]++);
        ++taken;
    }
    for (auto& producer : producers)
        producer.join();
    p.SetActionRunning(false);
    EXPECT_EQ(Take(p).first, 10);
}

TEST(StatusQueue, ManyPostersNeverMakeAWaitingReaderAnswerBeforeItsTimeOut)
{
    // The posters pause between records, so the reader finds the queue empty again and again and waits;
    // a poster that is slow to wake it after its record was already taken must not end that wait early.
    constexpr int kPosters = 8;
    constexpr int kRecordsEach = 1500;
    constexpr std::int32_t kTimeoutMs = 5000;
    QueueProbe p;
    p.SetActionRunning(true);
    std::vector<std::thread> posters;
    for (int t = 0; t < kPosters; ++t) {
        posters.emplace_back([&p] {
            const std::uint8_t payload[] = {1};
            for (int i = 0; i < kRecordsEach; ++i) {
                p.PostRawRecord(payload, sizeof payload);
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
        });
    }
    int taken = 0;
    int early = 0;
    while (taken < kPosters * kRecordsEach) {
        const auto begin = std::chrono::steady_clock::now();
        const auto code = Take(p, kTimeoutMs).first;
        if (code == 0) {
            ++taken;
            continue;
        }
        ASSERT_EQ(code, 7);
        ASSERT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(kTimeoutMs));
        ++early;
    }
    for (auto& poster : posters)
        poster.join();
    EXPECT_EQ(early, 0) << "answers of 7 long before the time-out";
    p.SetActionRunning(false);
    EXPECT_EQ(Take(p, kTimeoutMs).first, 10);
}
