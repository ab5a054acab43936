// The language-command, query, memory and load-version watches of checking sequence 4, each on its own
// with its working set linked to the terminal and switched on.
#include "activity/checking/WorkingSetQueryObservers.h"

#include "Sequence4WatchTestSupport.h"

using namespace CheckingSequences;
using namespace CheckingTest;

namespace {

// Message keys given to At, one for each kind of message the watches see: terminal to working set,
// working set to terminal, request and language command.
constexpr std::uint32_t kVtToEcu = 0x00E600;
constexpr std::uint32_t kEcuToVt = 0x00E700;
constexpr std::uint32_t kRequest = 0x00EA00;
constexpr std::uint32_t kLanguage = 0x0FFE00;

using QueryWatch = WatchBench;

// --- language command ----------------------------------------------------------------------------------

TEST_F(QueryWatch, TheTerminalsLanguageCommandAfterTheRequestIsReported)
{
    // Each test gets a fresh fixture, so the watch starts switched on for ws at millisecond 0;
    // Start keeps it in owned, which is where RunMs collects its records.
    auto& watch = Start<CDTW0004_SUB1_2>(&ws);
    At(50, kRequest, kWs, kVt, {0x00, 0xFE, 0x00});  // another PGN: no start
    At(100, kRequest, kWs, kVt, {0x0F, 0xFE, 0x00});
    // Sent by the terminal to the global address 0xFF. The table's Source is 38, the terminal's
    // 0x26, and its Timestamp is 1000000 + 300 × 1000 = 1300000, the stamp At gives millisecond
    // 300.
    At(300, kLanguage, kVt, 0xFF, {0x64, 0x65, 0x5C, 0x02, 0xE4, 0x1B, 0xFF, 0xFF});
    RunMs(400);
    // Step lines read sequence, step, state and timeout: state 3 with -1 observes with no end,
    // state 1 with 3000 waits up to 3000 ms, and state 0 with 0 is done.
    EXPECT_EQ(Lines(), "S4 1.6 3 -1\nS4 1.6 0 0\nS4 1.7 1 3000\nS4 1.7 0 0\nS4 1.34 0 0\n"
                       "T406 | 'Source' 'Timestamp' p2410 p2411 p2413 p2412 p2414 p2415 p2416 p2417 p5194 p5195 "
                       "p5196 p5197 | v38 v1300000 r2410:6465 r2411:01 r2413:01 r2412:02 r2414:03 r2415:02 "
                       "r2416:01 r2417:00 r5194:00 r5195:01 r5196:02 r5197:03");
    EXPECT_EQ(watch.finished, kFinishedRegular);
}

TEST_F(QueryWatch, NoLanguageCommandFromTheTerminalWithin3sFails)
{
    auto& watch = Start<CDTW0004_SUB1_2>(&ws);
    At(100, kRequest, kWs, kVt, {0x0F, 0xFE, 0x00});
    At(300, kLanguage, 0x30, 0xFF, {0x64, 0x65, 0x5C, 0x02, 0xE4, 0x1B, 0xFF, 0xFF});  // not the terminal
    // The request at 100 opens the 3000 ms wait of 1.7, so the wait runs out near 3100, inside
    // this 3200 ms run, and the language message from 0x30 never ends it.
    RunMs(3200);
    EXPECT_EQ(Lines(), "S4 1.6 3 -1\nS4 1.6 0 0\nS4 1.7 1 3000\nS4 1.32 0 0\nT405 | 'VT Address' | v128");
    EXPECT_EQ(watch.finished, kFinishedFailed);
}

// --- text-font data and hardware queries ---------------------------------------------------------------

TEST_F(QueryWatch, BothQueriesAnsweredGiveOneTableEach)
{
    auto& watch = Start<CDTW0004_SUB1_3>(&ws);
    // The two queries come 5000 ms apart, and the 3000 ms wait of 1.9 starts only once both have
    // been seen, so the first query alone cannot time out.
    At(100, kEcuToVt, kWs, kVt, {0xC7});
    At(5100, kEcuToVt, kWs, kVt, {0xC3});
    At(5120, kVtToEcu, kVt, kOtherWs, {0xC3, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x02, 0x03});  // another working set's
    At(5150, kVtToEcu, kVt, kWs, {0xC3, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x8F});
    At(5160, kVtToEcu, kVt, kWs, {0xC7, 0xFF, 0x02, 0x03, 0xE0, 0x01, 0x10, 0x02});
    RunMs(3000);
    EXPECT_EQ(Lines(), "S4 1.8 3 -1") << "only one query so far";
    // Brings the run to 5200 ms, past both answers; each answer gives its own table, stamped
    // 6150000 and 6160000 from milliseconds 5150 and 5160.
    RunMs(2200);
    EXPECT_EQ(Lines(), "S4 1.8 3 -1\nS4 1.8 0 0\nS4 1.9 1 3000\nS4 1.9 0 0\nS4 1.28 0 0\n"
                       "T408 | 'Source' 'Timestamp' p58896 p58897 p58898 | v38 v6150000 r58896:ff r58897:7f "
                       "r58898:8f\n"
                       "T409 | 'Source' 'Timestamp' p58899 p58900 p58901 p58902 p58903 | v38 v6160000 "
                       "r58899:ff r58900:02 r58901:03 r58902:e001 r58903:1002");
    EXPECT_EQ(watch.finished, kFinishedRegular);
}

TEST_F(QueryWatch, OneQueryLeftUnansweredFailsAfter3s)
{
    auto& watch = Start<CDTW0004_SUB1_3>(&ws);
    // Both queries are out by 110 and only the 0xC3 one is answered, so the 3000 ms wait of 1.9
    // runs out before the 3200 ms run ends and 1.33 reports the failure.
    At(100, kEcuToVt, kWs, kVt, {0xC3});
    At(110, kEcuToVt, kWs, kVt, {0xC7});
    At(150, kVtToEcu, kVt, kWs, {0xC3, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x8F});
    RunMs(3200);
    EXPECT_EQ(Lines(), "S4 1.8 3 -1\nS4 1.8 0 0\nS4 1.9 1 3000\nS4 1.33 0 0\nT407 | 'VT Address' | v128");
    EXPECT_EQ(watch.finished, kFinishedFailed);
}

// --- memory query --------------------------------------------------------------------------------------

TEST_F(QueryWatch, TheMemoryAnswersStatusDecides)
{
    struct Case {
        std::vector<std::uint8_t> statuses;  // one answer each
        const char* lines;
        std::uint32_t finished;
    };
    const Case cases[] = {
        {{0}, "S4 1.27 3 -1\nS4 1.27 0 0", kFinishedRegular},
        {{1}, "S4 1.27 3 -1\nS4 1.27 0 0\nS4 1.26 0 0\nT400 | 'VT Address' | v128", kFinishedFailed},
        {{5, 0}, "S4 1.27 3 -1\nS4 1.27 0 0\nS4 1.27 0 0", kFinishedRegular},
        // One batch: the success stands, the step choice of the later answer is never run.
        {{0, 1}, "S4 1.27 3 -1\nS4 1.27 0 0", kFinishedRegular},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        // The fixture is reset by hand for each case: TearDown aborts and frees the last case's
        // watch and unsets the clock, and SetUp puts it back. Neither touches lines or elapsedMs,
        // and a stale elapsedMs would make every stamp from At due on the first tick.
        TearDown();
        SetUp();
        lines.clear();
        elapsedMs = 0;
        auto& watch = Start<CDTW0004_SUB1_4>(&ws);
        At(50, kVtToEcu, kVt, kOtherWs, {0xC0, 0xFF, 0x00});  // another working set's answer
        // Answers 100 ms apart, except that a pair of 0 and 1 comes in one batch.
        const bool oneBatch = c.statuses.size() == 2 && c.statuses[0] == 0;
        std::uint32_t at = 100;
        for (std::uint8_t status : c.statuses) {
            At(at, kVtToEcu, kVt, kWs, {0xC0, 0xFF, status});
            // A step of 0 puts both answers at millisecond 100, so they are offered in the same
            // tick before the watch steps; otherwise {5, 0} lands at 100 and 200.
            at += oneBatch ? 0 : 100;
        }
        // at is already one step past the last answer unless the answers come in one batch, so {0}
        // runs 210 ms, {5, 0} 310 ms and {0, 1} 110 ms, and every answer gets delivered.
        RunMs(at + 10);
        EXPECT_EQ(Lines(), c.lines);
        EXPECT_EQ(watch.finished, c.finished);
    }
}

// --- load version --------------------------------------------------------------------------------------

std::vector<std::uint8_t> VtStatus(std::uint8_t busy)
{
    // A terminal status to the global address that names kWs in its second byte. It carries the
    // caller's busy byte at index 6 and 0xD1, the first byte of the load-version command, at index
    // 7.
    return {0xFE, kWs, 0xFF, 0xFF, 0xFF, 0xFF, busy, 0xD1};
}

TEST_F(QueryWatch, TheLoadVersionAnswerAfterParsingDecides)
{
    struct Case {
        std::uint8_t errorCode;
        const char* end;
        std::uint32_t finished;
    };
    const Case cases[] = {
        {0, "S4 1.16 0 0\nT410 | 'WSMaster Address' 'VT Address' | v128 v38", kFinishedRegular},
        {3, "S4 1.15 0 0\nT401 | 'WSMaster Address' 'VT Address' | v128 v38", kFinishedFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.end);
        TearDown();
        SetUp();
        lines.clear();
        elapsedMs = 0;
        auto& watch = Start<CDTW0004_SUB1_5>(&ws);
        At(100, kEcuToVt, kWs, kVt, {0xD1, 'P', 'O', 'O', 'L', '0', '1', 0xFF});
        At(200, kVtToEcu, kVt, 0xFF, VtStatus(0x10));  // parsing: the watch stays in 1.11
        At(1200, kVtToEcu, kVt, 0xFF, VtStatus(0x00));
        // Late: "1.13" found none and moved on to "1.14", which keeps it and goes back to wait for the
        // next status without parsing.
        At(1300, kVtToEcu, kVt, kWs, {0xD1, 0xFF, 0xFF, 0xFF, 0xFF, c.errorCode, 0xFF, 0xFF});
        // This status lets 1.13 run again and find the kept answer, whose error code picks the
        // end: 0 gives 1.16 and a regular finish, 3 gives 1.15 and a failure.
        At(2200, kVtToEcu, kVt, 0xFF, VtStatus(0x00));
        // Runs to 1000 ms; only the busy status at 200 has come, so the watch is still in 1.11.
        RunMs(1000);
        EXPECT_EQ(Lines(), "S4 1.10 3 -1\nS4 1.10 0 0\nS4 1.11 3 -1");
        // By 2000 ms the status at 1200 and the answer at 1300 have taken the watch from 1.11
        // through 1.12, 1.13 and 1.14 and back to 1.12.
        RunMs(1000);
        EXPECT_EQ(Lines(), "S4 1.10 3 -1\nS4 1.10 0 0\nS4 1.11 3 -1\nS4 1.12 3 -1\nS4 1.13 3 -1\nS4 1.14 3 -1\n"
                           "S4 1.12 3 -1");
        RunMs(400);
        EXPECT_EQ(Lines(), std::string("S4 1.10 3 -1\nS4 1.10 0 0\nS4 1.11 3 -1\nS4 1.12 3 -1\nS4 1.13 3 -1\n") +
                               "S4 1.14 3 -1\nS4 1.12 3 -1\nS4 1.13 3 -1\n" + c.end);
        EXPECT_EQ(watch.finished, c.finished);
    }
}

TEST_F(QueryWatch, NoLoadVersionAnswerWithinThreeStatusesFails)
{
    auto& watch = Start<CDTW0004_SUB1_5>(&ws);
    At(100, kEcuToVt, kWs, kVt, {0xD1});
    // Six non-busy statuses come, at 200, 1200 and so on up to 5200, and no answer; the watch
    // fails in 1.15 within the 6000 ms run and records the addresses 128 and 38.
    for (std::uint32_t ms = 200; ms < 6000; ms += 1000)
        At(ms, kVtToEcu, kVt, 0xFF, VtStatus(0x00));
    RunMs(6000);
    EXPECT_EQ(Lines(), "S4 1.10 3 -1\nS4 1.10 0 0\nS4 1.11 3 -1\nS4 1.12 3 -1\nS4 1.13 3 -1\nS4 1.14 3 -1\n"
                       "S4 1.15 0 0\nT401 | 'WSMaster Address' 'VT Address' | v128 v38");
    EXPECT_EQ(watch.finished, kFinishedFailed);
}

TEST_F(QueryWatch, AWatchWhoseWorkingSetLostItsTerminalEndsWithoutARecord)
{
    Start<CDTW0004_SUB1_2>(&ws);
    Start<CDTW0004_SUB1_3>(&ws);
    Start<CDTW0004_SUB1_4>(&ws);
    Start<CDTW0004_SUB1_5>(&ws);
    // With the terminal gone, every watch ends failed within the next ticks and leaves no record;
    // in this fixture owned holds only these four watches.
    ws.virtualTerminal = nullptr;
    RunMs(2);
    EXPECT_EQ(Lines(), "");
    for (const auto& w : owned)
        EXPECT_EQ(w->finished, kFinishedFailed);
}

} // namespace
