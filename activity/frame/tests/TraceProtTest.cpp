/*
 * Checks the trace connection against its parameter block and its files. Block serializes the
 * parameters a trace starts from, Start sends them as action 0 (action 1 stops), and DrainCodes
 * empties the status queue after each step so the test can compare the codes queued since. The
 * tests then read the written ".asc" file to see whether each trace was closed with its end marker
 * or is still open.
 */
#include "activity/frame/TraceProt.h"

#include "activity/frame/StatusRecord.h"
#include "platform/System.h"
#include "platform/Text.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

using namespace Jov::Platform;

namespace {

std::vector<std::int32_t> DrainCodes(CProtocol& connection)
{
    std::vector<std::int32_t> codes;
    std::vector<std::uint8_t> buffer(StatusRecord::kSize);
    for (;;) {
        // The length is in and out: reset to the full buffer before each call, then used as the
        // size of the record just read.
        std::uint32_t length = static_cast<std::uint32_t>(buffer.size());
        // Any nonzero answer ends the drain, so an empty queue yields an empty vector.
        if (connection.GetStatusRecord(0, &length, buffer.data()) != 0)
            break;
        const auto status = StatusRecord::ParseStatus({buffer.data(), length});
        EXPECT_TRUE(status.has_value());
        if (status)
            codes.push_back(status->code);
    }
    return codes;
}

std::int32_t Start(TraceProt& trace, std::int32_t action, const void* data, std::int32_t size)
{
    // Only action, block and size vary between tests; the result buffer stays null.
    return trace.StartAction(action, u"", 250000, "NoSuchTraceDevice", 0, 0, size, data, 0, nullptr, nullptr);
}

std::vector<std::uint8_t> Block(const std::string& path, std::int32_t net = 1)
{
    TraceParameters p;
    p.tracePath = Utf8ToUtf16(path);
    p.netNumber = net;
    // The comment holds a literal backslash-n, which the trace file shows as two comment lines.
    p.traceComment1 = u"Tractor 7\\nfront axle";
    return p.Serialize();
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

TEST(TraceParameters, FieldsSitAtTheirOffsets)
{
    TraceParameters p;
    p.tracePath = u"/data/trace";
    p.netNumber = 0x01020304;
    p.traceComment1 = std::u16string(300, u'c'); // longer than its field: cut at 256 units
    p.traceComment2 = u"second";
    const auto block = p.Serialize();
    // Path and net number take bytes 0 to 523, with the net number stored low byte first at 520.
    // Comment 1 has 256 UTF-16 units (512 bytes) from 524, so its last unit's low byte is at 1034
    // and comment 2 starts at 1036.
    ASSERT_EQ(block.size(), 3084u);
    EXPECT_EQ(block[0], '/');
    EXPECT_EQ(block[520], 0x04);
    EXPECT_EQ(block[523], 0x01);
    EXPECT_EQ(block[524], 'c');
    EXPECT_EQ(block[1034], 'c'); // the comment fills its field up to the next one
    EXPECT_EQ(block[1036], 's');
    const auto back = TraceParameters::Parse(block);
    EXPECT_EQ(back.tracePath, p.tracePath);
    EXPECT_EQ(back.netNumber, p.netNumber);
    EXPECT_EQ(back.traceComment1, std::u16string(256, u'c'));
    EXPECT_EQ(back.traceComment2, u"second");
}

TEST(TraceProt, AnswersAndRecordsOfEachAction)
{
    const auto block = Block((PrivateTempFolder() / "answers").string());
    struct Case { const char* what; std::int32_t action; const void* data; std::int32_t size; std::int32_t answer; };
    const Case cases[] = {
        {"null block", 0, nullptr, 3084, 3},
        {"block one byte short", 0, block.data(), 3083, 12},
        {"block one byte long", 0, block.data(), 3085, 12},
        {"stop without a trace", 1, nullptr, 0, 0},
        {"unknown action", 5, nullptr, 0, 6},
        {"unknown action with a block", 42, block.data(), 3084, 6},
        {"negative action", -1, nullptr, 0, 6},
    };
    for (const auto& c : cases) {
        TraceProt trace;
        // Every rejected or empty action must answer at once, queue no record and leave nothing
        // running.
        EXPECT_EQ(Start(trace, c.action, c.data, c.size), c.answer) << c.what;
        EXPECT_TRUE(DrainCodes(trace).empty()) << c.what;
        EXPECT_FALSE(trace.IsActionRunning()) << c.what;
    }
}

TEST(TraceProt, RestartStopsTheRunningTraceFirst)
{
    const std::string first = (PrivateTempFolder() / "first").string();
    const std::string second = (PrivateTempFolder() / "second").string();
    TraceProt trace;
    const auto a = Block(first);
    const auto b = Block(second);
    ASSERT_EQ(Start(trace, 0, a.data(), 3084), 0);
    ASSERT_EQ(Start(trace, 0, b.data(), 3084), 0);
    // The second start first closes the trace already running, so its close code 105 sits between
    // the two start codes 103.
    EXPECT_EQ(DrainCodes(trace), (std::vector<std::int32_t>{103, 105, 103}));
    // The first trace is closed whole; the second still runs.
    const std::string firstText = ReadFile(first + ".asc");
    EXPECT_EQ(firstText.rfind("//Tractor 7\r\n//front axle\r\n", 0), 0u);
    // 18 is the length of "End Triggerblock\r\n".
    EXPECT_EQ(firstText.substr(firstText.size() - 18), "End Triggerblock\r\n");
    EXPECT_EQ(ReadFile(second + ".asc").find("End Triggerblock"), std::string::npos);

    ASSERT_EQ(Start(trace, 1, nullptr, 0), 0);
    EXPECT_EQ(DrainCodes(trace), (std::vector<std::int32_t>{105}));
    EXPECT_NE(ReadFile(second + ".asc").find("End Triggerblock\r\n"), std::string::npos);
}

TEST(TraceProt, DeletingARecordingConnectionClosesTheFileSilently)
{
    const std::string path = (PrivateTempFolder() / "deleted").string();
    {
        TraceProt trace;
        const auto block = Block(path);
        ASSERT_EQ(Start(trace, 0, block.data(), 3084), 0);
    }
    const std::string text = ReadFile(path + ".asc");
    EXPECT_EQ(text.substr(text.size() - 18), "End Triggerblock\r\n");
}
