// The timing recorder, driven by marker words as the channels hand them over; its file is read back by
// Python's struct module, independently of the writer.
#include "platform/Clock.h"
#include "platform/Environment.h"
#include "platform/Process.h"
#include "service/TptRecorder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

using namespace Jov::TPT;
namespace fs = std::filesystem;

namespace {

// The file as text (see read_tpt.py); "no file" when there is none.
std::string ReadBack(const fs::path& file)
{
    // Returns a fixed text when the file is absent, so the cases that expect nothing written can
    // be checked without starting the reader.
    if (!fs::exists(file))
        return "no file\n";
    const fs::path out = Jov::Platform::StateRoot() / "read_tpt.out";
    Jov::Platform::SpawnOptions options;
    // The words after the script become the shell's $0, $1 and $2, so the reader script gets the
    // recorder's file as its only argument and the shell sends its standard output to `out`.
    options.arguments = {"-c", "exec /usr/bin/python3 \"$0\" \"$1\" > \"$2\"", JOV_RECORDER_READER, file.string(),
                         out.string()};
    const pid_t pid = Jov::Platform::SpawnProcess("/bin/sh", options);
    const auto exit = Jov::Platform::WaitProcess(pid, 30000);
    EXPECT_TRUE(exit && !exit->signaled && exit->code == 0);
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class RecorderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The manual clock makes every record's stamp known in advance; it starts at 1000 and
        // moves only when a test moves it.
        Jov::Platform::SetClock(&m_clock);
        fs::create_directories(m_file.parent_path());
    }
    // Puts the process clock back so the manual clock, which dies with the fixture, is not left in
    // use.
    void TearDown() override { Jov::Platform::SetClock(nullptr); }

    Jov::Platform::ManualClock m_clock{1000};
    // The recorder never creates a missing folder, so SetUp creates this file's folder before any
    // recorder opens it.
    const fs::path m_file = CRecorder::DefaultFilePath();
};

struct Step {
    std::uint32_t kind;
    std::uint32_t marker;
};

} // namespace

// Marker sequences as the channel I/O thread (kind 1), the receive dispatch (3) and the LAN channel's
// WriteMsgs (4) hand them over; the clock moves 10 ns before each step.
TEST_F(RecorderTest, MarkersOpenRecordAndFlushTheFile)
{
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::string file;
    } const cases[] = {
        {"open, three received frames, flush",
         {{kKindLanWrite, kMarkerOpenFile}, {kKindReceivedFrame, 7}, {kKindReceivedFrame, 8},
          {kKindReceivedFrame, 9}, {kKindLanWrite, kMarkerFlush}},
         "frequency 1000000000\nrecord 0 1020 3 7 0\nrecord 0 1030 3 8 0\nrecord 0 1040 3 9 0\n"},
        {"a written message with marker 5 is seen by the I/O thread and the LAN channel",
         {{kKindIoThreadWrite, kMarkerOpenFile}, {kKindLanWrite, kMarkerOpenFile}, {kKindIoThreadWrite, 5},
          {kKindLanWrite, 5}, {kKindIoThreadWrite, kMarkerFlush}},
         "frequency 1000000000\nrecord 0 1030 1 5 0\nrecord 0 1040 4 5 0\n"},
        {"flush before open drops the records and writes nothing",
         {{kKindReceivedFrame, 1}, {kKindLanWrite, kMarkerFlush}},
         "no file\n"},
        {"records flushed before the open do not reach the file",
         {{kKindReceivedFrame, 1}, {kKindLanWrite, kMarkerFlush}, {kKindLanWrite, kMarkerOpenFile},
          {kKindIoThreadWrite, kMarkerOpenFile}, {kKindLanWrite, kMarkerFlush}},
         "frequency 1000000000\n"},
        {"opening anew loses what was written",
         {{kKindLanWrite, kMarkerOpenFile}, {kKindReceivedFrame, 1}, {kKindLanWrite, kMarkerFlush},
          {kKindReceivedFrame, 2}, {kKindLanWrite, kMarkerOpenFile}, {kKindLanWrite, kMarkerFlush}},
         "frequency 1000000000\nrecord 0 1040 3 2 0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removing the file and resetting the clock to 1000 keeps each case's output free of what
        // the case before it wrote.
        fs::remove(m_file);
        m_clock.SetNs(1000);
        {
            CRecorder recorder(m_file);
            for (const auto& step : c.steps) {
                // In the first case the open comes at 1010, the frames at 1020, 1030 and 1040, and
                // the flush at 1050, hence "record 0 1020 3 7 0" and the two lines after it.
                m_clock.AdvanceNs(10);
                recorder.OnMarker(step.kind, step.marker);
            }
            // The file is read while the recorder still lives, so only what the markers flushed is
            // seen, not what the recorder may flush when it is destroyed.
            EXPECT_EQ(ReadBack(m_file), c.file);
        }
    }
}

TEST_F(RecorderTest, ProcessRecorderWritesBelowTheStateRootAndFlushesAtExit)
{
    EXPECT_EQ(CRecorder::DefaultFilePath(), Jov::Platform::StateRoot() / "TargetData" / "JovDaxSE.TPT.dat");
    {
        CRecorder recorder(CRecorder::DefaultFilePath());
        // No clock step is taken, so the record is stamped 1000; the file is read only after the
        // recorder is gone, which shows the flush at destruction.
        recorder.OpenFile();
        recorder.AddRecord(kKindReceivedFrame, 0x7FFFFFFF);
    }
    EXPECT_EQ(ReadBack(m_file), "frequency 1000000000\nrecord 0 1000 3 2147483647 0\n");
    // Instance hands out one shared recorder, the same object on every call.
    EXPECT_EQ(&CRecorder::Instance(), &CRecorder::Instance());
}

TEST_F(RecorderTest, MissingFolderIsNotCreatedAndRecordsAreDropped)
{
    const fs::path file = Jov::Platform::StateRoot() / "NoSuchFolder" / "JovDaxSE.TPT.dat";
    // The folder does not exist, so the open fails; the record is dropped and Flush still returns
    // 0.
    CRecorder recorder(file);
    recorder.OpenFile();
    recorder.AddRecord(kKindReceivedFrame, 1);
    EXPECT_EQ(recorder.Flush(), 0);
    EXPECT_EQ(recorder.PendingRecords(), 0u);
    EXPECT_FALSE(fs::exists(file.parent_path()));
}

TEST_F(RecorderTest, FailedWriteIsReportedAndTheRestDropped)
{
    // Every write to /dev/full fails with ENOSPC; Flush returns that errno and drops both records,
    // so the second Flush has nothing to write and returns 0.
    CRecorder recorder("/dev/full");
    recorder.OpenFile();
    recorder.AddRecord(kKindReceivedFrame, 1);
    recorder.AddRecord(kKindReceivedFrame, 2);
    EXPECT_EQ(recorder.Flush(), ENOSPC);
    EXPECT_EQ(recorder.PendingRecords(), 0u);
    EXPECT_EQ(recorder.Flush(), 0);
}

// Without a flush marker the list stops growing: the newest records are dropped and counted.
TEST_F(RecorderTest, KeepsAtMostTheLimitAndDropsTheNewest)
{
    {
        // With a limit of 3, values 0 to 2 are kept and 3 and 4 are counted as dropped; the flush
        // empties the list, so 9 fits and the file holds 0, 1, 2 and 9, all stamped 1000.
        CRecorder recorder(m_file, 3);
        recorder.OpenFile();
        for (std::uint32_t value = 0; value < 5; ++value)
            recorder.AddRecord(kKindReceivedFrame, value);
        EXPECT_EQ(recorder.PendingRecords(), 3u);
        EXPECT_EQ(recorder.DroppedRecords(), 2u);
        EXPECT_EQ(recorder.Flush(), 0);
        recorder.AddRecord(kKindReceivedFrame, 9); // room again after the flush
        EXPECT_EQ(recorder.Flush(), 0);
    }
    EXPECT_EQ(ReadBack(m_file), "frequency 1000000000\nrecord 0 1000 3 0 0\nrecord 0 1000 3 1 0\n"
                                "record 0 1000 3 2 0\nrecord 0 1000 3 9 0\n");

    // Records are kept even without OpenFile; the loop adds kMaxRecords plus one, so exactly one
    // is dropped.
    CRecorder unflushed(Jov::Platform::StateRoot() / "unused.dat");
    for (std::size_t i = 0; i <= kMaxRecords; ++i)
        unflushed.AddRecord(kKindReceivedFrame, static_cast<std::uint32_t>(i & 0x7FFFFFFF));
    EXPECT_EQ(unflushed.PendingRecords(), 1000000u);
    EXPECT_EQ(unflushed.DroppedRecords(), 1u);
}

// Receive threads add records while a channel thread opens and flushes: every record is either written
// whole or still kept, none is lost or torn.
TEST_F(RecorderTest, RecordsFromManyThreadsWhileFlushing)
{
    // Stamps are not checked here, so the process clock is used rather than the manual one.
    Jov::Platform::SetClock(nullptr);
    constexpr int kThreads = 4;
    constexpr int kPerThread = 2000;
    std::size_t pending = 0;
    {
        CRecorder recorder(m_file);
        recorder.OpenFile();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&recorder, t] {
                for (int i = 0; i < kPerThread; ++i)
                    recorder.OnMarker(kKindReceivedFrame, static_cast<std::uint32_t>(t * kPerThread + i));
            });
        // These flushes run while the threads are still adding records; every one of them must
        // succeed.
        for (int i = 0; i < 50; ++i)
            EXPECT_EQ(recorder.Flush(), 0);
        for (auto& thread : threads)
            thread.join();
        // Once the threads have joined, this flush writes whatever the earlier ones left, so
        // nothing may be pending afterwards.
        EXPECT_EQ(recorder.Flush(), 0);
        pending = recorder.PendingRecords();
    }
    EXPECT_EQ(pending, 0u);
    std::istringstream lines(ReadBack(m_file));
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "frequency 1000000000");
    std::vector<bool> seen(kThreads * kPerThread, false);
    int records = 0;
    while (std::getline(lines, line)) {
        unsigned zero = 0, kind = 0, value = 0, length = 0;
        long long counter = 0;
        // A torn line fails this parse; a repeated value fails the seen check, and a count short
        // of 8000 shows a lost record.
        ASSERT_EQ(std::sscanf(line.c_str(), "record %u %lld %u %u %u", &zero, &counter, &kind, &value, &length), 5)
            << line;
        ASSERT_LT(value, seen.size());
        EXPECT_FALSE(seen[value]);
        seen[value] = true;
        ++records;
    }
    EXPECT_EQ(records, kThreads * kPerThread);
}
