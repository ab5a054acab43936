/*
 * Tests the CAN trace recorder and its ASC text formatting. A scripted subclass stands in for the
 * device channels: records the test adds are passed to QueueRecord from the recorder thread's
 * ReadChannels. The fixture pins the local time on a manual clock and gives each test its own file
 * base in a private temp folder, so header lines and file names are predictable. Format tests
 * compare the fast line formatter with snprintf over many times, identifiers, channels and
 * lengths. File tests check golden output, comment splitting, batched writes, appending, a failed
 * open and the thread's start and stop.
 */
#include "activity/bus/CanLogger.h"

#include "platform/Clock.h"
#include "platform/System.h"
#include "platform/Text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

using namespace Jov::Platform;

namespace {

// A recorder whose channels are a list of records given by the test.
class ScriptedLogger : public CJovCanLogger {
public:
    using CJovCanLogger::Flush;
    // Add and Pending run on the test thread while ReadChannels runs on the recorder thread, so
    // both sides take this lock.
    std::mutex lock;
    std::vector<JovCanLoggerData> pending; // guarded by lock
    std::atomic<bool> opened{false}, closed{false};

    void Add(const JovCanLoggerData& r)
    {
        std::lock_guard guard(lock);
        pending.push_back(r);
    }
    std::size_t Pending()
    {
        std::lock_guard guard(lock);
        return pending.size();
    }

protected:
    void OpenChannels() override { opened = true; }
    bool ReadChannels() override
    {
        std::vector<JovCanLoggerData> batch;
        {
            std::lock_guard guard(lock);
            // The whole list is taken under the lock and queued after it is released, so
            // QueueRecord never runs while the lock is held.
            batch.swap(pending);
        }
        for (const auto& r : batch)
            QueueRecord(r);
        return batch.empty();
    }
    void CloseChannels() override { closed = true; }
};

// Stores at most as many bytes as r.data holds, but length keeps the full count cast to 8 bits, so
// a record can claim more bytes than it stores.
JovCanLoggerData Frame(double time, std::uint32_t id, bool extended, std::vector<std::uint8_t> data, bool tx = false)
{
    JovCanLoggerData r;
    r.time = time;
    r.channel = 1;
    r.canId = id;
    r.extended = extended;
    r.length = static_cast<std::uint8_t>(data.size());
    std::copy(data.begin(), data.begin() + std::min<std::size_t>(data.size(), r.data.size()), r.data.begin());
    r.transmitted = tx;
    return r;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class CanLoggerFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fixed local time, so the date and trigger-block lines in the expected files are exact.
        m_clock.SetLocalTime({2014, 3, 5, 14, 7, 3, 45, 3});
        SetClock(&m_clock);
        // The counter gives every test a new base name, so a file left by an earlier test is never
        // read or appended to.
        m_base = (PrivateTempFolder() / ("trace" + std::to_string(++s_counter))).string();
    }
    // Clears the clock so no later test reads this fixture's time.
    void TearDown() override { SetClock(nullptr); }

    ManualClock m_clock;
    std::string m_base;
    static inline int s_counter = 0;
};

} // namespace

TEST(AscFormat, IdentifierAndFrameLines)
{
    // Identifiers are right-aligned in eight hex columns and followed by 'x' when extended, else a
    // space.
    EXPECT_EQ(FormatAscIdentifier(0x123, false), "     123 ");
    EXPECT_EQ(FormatAscIdentifier(0x18FEE6FE, true), "18FEE6FEx");
    EXPECT_EQ(FormatAscFrameLine(Frame(1.5, 0x123, false, {}), false), "   1.500000 1       123        Rx   d 0");
    EXPECT_EQ(FormatAscFrameLine(Frame(12.000001, 0x18FEE6FE, true, {0x01, 0xAB, 0xFF, 0, 0, 0, 0, 0x7F}, true), false),
              "  12.000001 1  18FEE6FEx       Tx   d 8 01 AB FF 00 00 00 00 7F");
}

// The frame line as the printf family writes it: the fast formatter must match it byte for byte.
static std::string PrintfFrameLine(const JovCanLoggerData& r)
{
    // 256 bytes hold the widest case here: a 1e16 time, a 32-bit channel and the head fields.
    char buf[256];
    std::string line;
    std::snprintf(buf, sizeof buf, "%11.6f %u  %8X%c       %s   d %d", r.time, r.channel, r.canId, r.extended ? 'x' : ' ',
                  r.transmitted ? "Tx" : "Rx", r.length);
    line = buf;
    for (std::size_t i = 0; i < r.length && i < r.data.size(); ++i) {
        std::snprintf(buf, sizeof buf, " %02X", r.data[i]);
        line += buf;
    }
    return line;
}

TEST(AscFormat, FrameLinesMatchPrintfForAnyTimeAndFrame)
{
    // Times sit on and beside the rounding points of the sixth decimal and far past the field
    // width, where formatting by hand can drift from printf.
    const double times[] = {0.0, 1e-7, 4.9999e-7, 5e-7, 5.000001e-7, 0.0000015, 0.0000025, 0.1234565, 0.1234575, 1.0 / 3.0,
                            2.675, 12.000001, 1234.5678905, 9999.999999, 9999.9999995, 99999.9999994, 123456.7890125,
                            999999.9999995, 1e6 + 0.5e-6, 5e9 + 0.25, 1e16, 4294.967295 + 17.25};
    const std::uint32_t ids[] = {0, 0x7FF, 0x123, 0x18FEE6FE, 0x1FFFFFFF, 0xFFFFFFFF};
    // Channel labels up to the largest 32-bit value widen the %u field.
    const std::uint32_t labels[] = {0, 1, 4, 4294967295u};
    int checked = 0;
    for (double t : times)
        for (std::uint32_t id : ids)
            for (std::uint32_t label : labels)
                for (std::uint8_t length : {0, 1, 8, 9, 255}) {
                    // Odd lengths are transmitted, even ones received; identifiers above 0x7FF are
                    // extended.
                    JovCanLoggerData r = Frame(t, id, id > 0x7FF, {0x00, 0x0F, 0xA5, 0xFF, 0x10, 0x9C, 0x01, 0xEE}, length % 2);
                    r.channel = label;
                    // Lengths 9 and 255 exceed the eight stored bytes: the line shows the length
                    // but prints only the stored bytes.
                    r.length = length;
                    ASSERT_EQ(FormatAscFrameLine(r, false), PrintfFrameLine(r)) << "time " << t;
                    ++checked;
                }
    // Times built as the recorder builds them: device microseconds plus an offset in milliseconds.
    for (std::uint64_t us = 0; us < 5000000000ull; us = us * 3 + 7777) {
        JovCanLoggerData r = Frame(static_cast<double>(us) / 1000000.0 + (1234 / 1000.0 - 0.987654), 0x18EF00FE, true, {1, 2});
        ASSERT_EQ(FormatAscFrameLine(r, false), PrintfFrameLine(r)) << "us " << us;
        ++checked;
    }
    // 22 times, 6 identifiers, 4 labels and 5 lengths give 2640 table checks, so this proves the
    // loops ran.
    EXPECT_GT(checked, 2000);
}

TEST_F(CanLoggerFile, GoldenFileOfAShortMeasurement)
{
    ScriptedLogger logger;
    // Open answers 0 on success.
    ASSERT_EQ(logger.Open(Utf8ToUtf16(m_base), CanLoggerFormat::kAsc, CanLoggerFormat::kAbsoluteTime, false, false, u"", u""), 0);
    // Queued out of order: the file holds them in time order.
    ASSERT_TRUE(logger.QueueRecord(Frame(0.25, 0x18EEFF80, true, {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07})));
    ASSERT_TRUE(logger.QueueRecord(Frame(0.125, 0x123, false, {0xDE, 0xAD}, true)));
    EXPECT_EQ(logger.Close(), 1);
    EXPECT_EQ(ReadFile(m_base + ".asc"),
              "//Tavernik  -- ZUQ_Orvel - logger - file\r\n"
              "\r\n"
              "date Wed Mar 05 14:07:03 pm 2014\r\n"
              "base hex  timestamps absolute\r\n"
              "internal events logged\r\n"
              "   0.000000 Start of measurement\r\n"
              "   0.125000 1       123        Tx   d 2 DE AD\r\n"
              "   0.250000 1  18EEFF80x       Rx   d 8 00 01 02 03 04 05 06 07\r\n"
              "End Triggerblock\r\n");
    // Once closed, QueueRecord refuses and answers false.
    EXPECT_FALSE(logger.QueueRecord(Frame(1, 1, false, {}))); // closed: nothing queued
}

TEST_F(CanLoggerFile, CommentsSplitAtEscapedAndRealLineEnds)
{
    ScriptedLogger logger;
    m_clock.SetLocalTime({2014, 3, 2, 9, 0, 0, 0, 0});
    // The escaped sequences in the first text and the real line end in the second each start a new
    // line; the empty piece between the escaped \r\n and \n gives no line, and the UTF-16 text is
    // written as UTF-8.
    ASSERT_EQ(logger.Open(Utf8ToUtf16(m_base), CanLoggerFormat::kAsc, CanLoggerFormat::kAbsoluteTime, false, false,
                          u"first\\nsecond\\r\\n\\nthird", u"Gr\u00FC\u00DFe\nline two"),
              0);
    logger.Close();
    EXPECT_EQ(ReadFile(m_base + ".asc"),
              "//first\r\n//second\r\n//third\r\n//Gr\xC3\xBC\xC3\x9F" "e\r\n//line two\r\n"
              "\r\n"
              "date Sun Mar 02 09:00:00 am 2014\r\n"
              "base hex  timestamps absolute\r\n"
              "internal events logged\r\n"
              "   0.000000 Start of measurement\r\n"
              "End Triggerblock\r\n");
}

TEST_F(CanLoggerFile, WritesInBatchesOfTwoThirds)
{
    ScriptedLogger logger;
    ASSERT_EQ(logger.Open(Utf8ToUtf16(m_base), CanLoggerFormat::kAsc, CanLoggerFormat::kAbsoluteTime, false, false, u"", u""), 0);
    auto frameLines = [&] {
        const std::string text = ReadFile(m_base + ".asc");
        std::size_t n = 0;
        // Counts " d " once per frame line.
        for (std::size_t pos = 0; (pos = text.find(" d ", pos)) != std::string::npos; ++pos)
            ++n;
        return n;
    };
    // 119 records stay in memory; the 120th writes 80 of them, two thirds of 120, and Close writes
    // the other 41, giving 121 in all.
    for (int i = 0; i < 119; ++i)
        logger.QueueRecord(Frame(i * 0.001, 0x100 + i, false, {1}));
    EXPECT_EQ(frameLines(), 0u);
    logger.QueueRecord(Frame(0.119, 0x200, false, {1}));
    EXPECT_EQ(frameLines(), 80u);
    logger.QueueRecord(Frame(0.120, 0x201, false, {1}));
    logger.Close();
    EXPECT_EQ(frameLines(), 121u);
}

TEST_F(CanLoggerFile, AppendingWritesATriggerBlockLineInsteadOfTheHeader)
{
    {
        // Goes out of scope without Close; the expected text shows its file still ended with End
        // Triggerblock.
        ScriptedLogger first;
        ASSERT_EQ(first.Open(Utf8ToUtf16(m_base), CanLoggerFormat::kAsc, 0, false, false, u"", u""), 0);
    }
    ScriptedLogger second;
    // The fifth argument asks to append.
    ASSERT_EQ(second.Open(Utf8ToUtf16(m_base), CanLoggerFormat::kAsc, 0, false, true, u"", u""), 0);
    second.Close();
    const std::string text = ReadFile(m_base + ".asc");
    EXPECT_NE(text.find("End Triggerblock\r\nBegin Triggerblock Wed Mar 05 14:07:03 pm 2014\r\nEnd Triggerblock\r\n"),
              std::string::npos);
}

TEST_F(CanLoggerFile, UnwritablePathAnswersB0009)
{
    ScriptedLogger logger;
    // A file that cannot be created makes Open answer 0xB0009, and the recorder then refuses
    // records.
    EXPECT_EQ(logger.Open(u"/nonexistent-folder/trace", 0, 0, false, false, u"", u""), 0xB0009);
    EXPECT_FALSE(logger.QueueRecord(Frame(0, 1, false, {})));
}

TEST_F(CanLoggerFile, RecorderThreadStartsAndStopsCleanly)
{
    // A stop right after the start must find and join the thread, never leave it running.
    for (int i = 0; i < 50; ++i) {
        ScriptedLogger logger;
        logger.Start();
        logger.Stop();
        EXPECT_FALSE(logger.IsRunning());
    }
    ScriptedLogger logger;
    ASSERT_EQ(logger.Open(Utf8ToUtf16(m_base), 0, 0, false, false, u"", u""), 0);
    logger.Add(Frame(0.5, 0x7FF, false, {9}));
    logger.Start();
    // Waits up to about a second for the recorder thread to take the pending record.
    for (int i = 0; i < 500 && logger.Pending() == 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    logger.Stop();
    EXPECT_TRUE(logger.opened);
    EXPECT_TRUE(logger.closed);
    // Close after Stop still writes the record that was taken.
    logger.Close();
    EXPECT_NE(ReadFile(m_base + ".asc").find("     7FF        Rx   d 1 09"), std::string::npos);
}

TEST(RecorderThread, StartsAgainAfterRunEndedOnItsOwn)
{
    struct Once : CThread {
        std::atomic<int> runs{0};
        void Run() override { ++runs; }
    } thread;
    thread.Start();
    for (int i = 0; i < 1000 && thread.IsRunning(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Run has already returned by itself, so this Start must run it a second time rather than
    // count the old thread as running.
    thread.Start();
    thread.Stop();
    EXPECT_EQ(thread.runs.load(), 2);
}
