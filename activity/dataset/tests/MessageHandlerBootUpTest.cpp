// Extended transport and the boot-up of a working set, on a manual clock: the events of a transfer,
// the 5000 ms lapse of a sender, and the boot-up score that ends the boot-up phase.
#include "ObserverTestSupport.h"

#include "platform/Clock.h"

#include <gtest/gtest.h>

#include <limits>

using namespace ObserverTest;

namespace {

// The two addresses the setup claims. Logged events print them in decimal, so 0x80 shows as 128
// and 0x26 as 38.
constexpr std::uint8_t kWorkingSet = 0x80;
constexpr std::uint8_t kTerminal = 0x26;

// Each test starts with a manual clock installed and two claimed NAMEs: the working set as record
// 0 and the terminal as record 1.
class ObserverOnManualClock : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The clock goes in before the fixture is built, and TearDown removes it only after the
        // fixture is gone, so the observer reads this clock for its whole life.
        Jov::Platform::SetClock(&clock);
        f = std::make_unique<ObserverFixture>();
        f->Dispatch(Claim(Name(SampleName(1)), kWorkingSet));
        f->Dispatch(Claim(Name(SampleName(2, 29)), kTerminal));
        // Claiming queues requests for each NAME, and clearing them leaves the sink with only what
        // a test causes.
        f->sink.requests.clear();
    }
    void TearDown() override
    {
        f.reset();
        Jov::Platform::SetClock(nullptr);
    }
    static J1939Message Etp(std::uint32_t key, std::uint8_t from, std::uint8_t to, std::vector<std::uint8_t> data)
    {
        return Message(key, from, to, data);
    }
    // Control byte 20 makes this an RTS. The last three bytes carry the group lowest byte first,
    // so (0x00, 0xE7) names 0xE700 and (0x00, 0xE6) names 0xE600.
    static J1939Message Rts(std::uint8_t from, std::uint8_t to, std::uint8_t pgnByte5, std::uint8_t pgnByte6)
    {
        return Etp(0xC800, from, to, {20, 0x70, 0x17, 0, 0, pgnByte5, pgnByte6, 0});
    }
    // With sequence 1, the byte after the sequence number is the carried message's first byte;
    // 0x11 is the one the first test reports as Object Pool Transfer.
    static J1939Message Data(std::uint8_t from, std::uint8_t to, std::uint8_t sequence, std::uint8_t first)
    {
        return Etp(0xC700, from, to, {sequence, first, 1, 2, 3, 4, 5, 6});
    }
    ControlFunctionRecord& WorkingSet() { return f->Record(0); }
    ControlFunctionRecord& Terminal() { return f->Record(1); }
    bool Busy()
    {
        std::lock_guard guard(f->lock);
        return AnyEtpBusy(f->records);
    }
    std::int64_t Quiet()
    {
        std::lock_guard guard(f->lock);
        return ShortestEtpQuietTimeMs(f->records);
    }

    Jov::Platform::ManualClock clock{1'000'000'000};
    std::unique_ptr<ObserverFixture> f;
};

} // namespace

TEST_F(ObserverOnManualClock, ObjectPoolTransferIsReportedOnceAndTheSenderLapsesAfter5000Ms)
{
    // The RTS (497), the terminal's CTS (498) and the first data packet whose message starts with
    // 0x11 (496) each log one event; the second packet logs nothing, so the transfer is reported
    // once.
    f->Dispatch(Rts(kWorkingSet, kTerminal, 0x00, 0xE7));
    f->Dispatch(Etp(0xC800, kTerminal, kWorkingSet, {21, 0xFF, 1, 0, 0, 0, 0xE7, 0}));
    f->Dispatch(Data(kWorkingSet, kTerminal, 1, 0x11));
    f->Dispatch(Data(kWorkingSet, kTerminal, 2, 0x11));
    EXPECT_EQ(f->logger.Events(), (std::vector<LoggedEvent>{{497, 0, "128 -> 38"}, {498, 0, "38 -> 128"}, {496, 0, "128 -> 38"}}));
    EXPECT_TRUE(WorkingSet().bootUpActivity);
    EXPECT_TRUE(Terminal().etpReceiving);

    // Quiet time counts from the last packet: 4000 ms later the transfer is still open, and 1 ms
    // past 5000 ms it has lapsed and Quiet gives the int64 maximum.
    clock.AdvanceMs(4000);
    EXPECT_TRUE(Busy());
    EXPECT_EQ(Quiet(), 4000);
    clock.AdvanceMs(1001);
    EXPECT_FALSE(Busy());
    EXPECT_EQ(Quiet(), std::numeric_limits<std::int64_t>::max());

    // An RTS for another group, or a first byte other than Object Pool Transfer, reports no transfer.
    f->logger.Clear();
    // The RTS for 0xE6 and the RTS followed by first byte 0x12 still log 497 each, but neither
    // data packet logs 496.
    f->Dispatch(Rts(kWorkingSet, kTerminal, 0x00, 0xE6));
    f->Dispatch(Data(kWorkingSet, kTerminal, 1, 0x11));
    f->Dispatch(Rts(kWorkingSet, kTerminal, 0x00, 0xE7));
    f->Dispatch(Data(kWorkingSet, kTerminal, 1, 0x12));
    EXPECT_EQ(f->logger.Codes(), (std::vector<std::int32_t>{497, 497}));
}

TEST_F(ObserverOnManualClock, EndOfMessageAndAbortClearTheTransfer)
{
    struct Case {
        const char* what;
        J1939Message end;
        std::int32_t event;
    };
    const Case cases[] = {
        {"end of message from the receiver", Etp(0xC800, kTerminal, kWorkingSet, {23, 0x70, 0x17, 0, 0, 0, 0xE7, 0}), 499},
        {"abort from the receiver", Etp(0xC800, kTerminal, kWorkingSet, {255, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0xE7, 0}), 500},
        {"abort from the sender", Etp(0xC800, kWorkingSet, kTerminal, {255, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0xE7, 0}), 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A data packet alone, with no RTS before it, makes a transfer busy.
        f->Dispatch(Data(kWorkingSet, kTerminal, 1, 0));
        ASSERT_TRUE(Busy());
        f->logger.Clear();
        // Each ending clears the busy state and the terminal's receiving flag and logs exactly one
        // event: 499 for end of message, 500 for an abort from either side.
        f->Dispatch(c.end);
        EXPECT_FALSE(Busy());
        EXPECT_FALSE(Terminal().etpReceiving);
        EXPECT_EQ(f->logger.Events().size(), 1u);
        EXPECT_EQ(f->logger.Codes().at(0), c.event);
    }
    // Transfers between control functions without records are not followed.
    f->logger.Clear();
    // 0x90 was never claimed, so even an RTS and an Object Pool Transfer packet log nothing.
    f->Dispatch(Rts(0x90, kTerminal, 0x00, 0xE7));
    f->Dispatch(Data(0x90, kTerminal, 1, 0x11));
    EXPECT_TRUE(f->logger.Events().empty());
}

TEST_F(ObserverOnManualClock, BootUpScoreFollowsTheWorkingSet)
{
    const auto maintenance = Message(0xE700, kWorkingSet, kTerminal, {0xFF, 0, 0, 0, 0, 0, 0, 0});
    const auto progress = [&] {
        std::lock_guard guard(f->lock);
        return BootUpScoreProgress(f->records);
    };
    const auto booted = [&] {
        std::lock_guard guard(f->lock);
        return AllBooted(f->records);
    };
    // Two maintenance messages log boot-up activity (84) only once and take progress from 0 to 33.
    EXPECT_EQ(progress(), 0u);
    f->Dispatch(maintenance);
    f->Dispatch(maintenance);
    EXPECT_EQ(f->logger.Events(), (std::vector<LoggedEvent>{{84, 0, " @ 128"}}));
    EXPECT_EQ(progress(), 33u);

    // An end of object pool response (0x12) from the terminal logs 512 and raises the working
    // set's score to 2.
    f->Dispatch(Message(0xE600, kTerminal, kWorkingSet, {0x12, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0xFF}));
    EXPECT_EQ(f->logger.Events().back(), (LoggedEvent{512, 0, "38 -> 128"}));
    EXPECT_EQ(WorkingSet().BootUpScore(), 2);
    // Four more maintenance messages reach 66; a fifth drives bootCountdown to 0 and progress to
    // 100.
    for (int i = 0; i < 4; ++i)
        f->Dispatch(maintenance);
    EXPECT_EQ(progress(), 66u);
    f->Dispatch(maintenance);
    EXPECT_EQ(WorkingSet().bootCountdown, 0);
    EXPECT_EQ(progress(), 100u);
    EXPECT_FALSE(booted()) << "no control function is a terminal yet";
    // A terminal status to everyone that names 0x80 is what AllBooted waits for, and a later
    // maintenance message leaves the countdown at 0.
    f->Dispatch(Message(0xE600, kTerminal, 255, {0xFE, kWorkingSet, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(booted());
    f->Dispatch(maintenance);
    EXPECT_EQ(WorkingSet().bootCountdown, 0);

    struct Answer {
        std::vector<std::uint8_t> data;
        std::int32_t event;
        bool loaded;
    };
    // A 0x12 answer with byte 1 or byte 6 nonzero logs 513. A 0xD1 answer logs 528 when byte 5 is
    // 0 and 529 when it is 1. Each answer sets one of poolLoaded and poolFailed and clears the
    // other.
    const Answer answers[] = {
        {{0x12, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0xFF}, 513, false},
        {{0x12, 0, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0xFF}, 513, false},
        {{0xD1, 0, 0, 0, 0, 0, 0xFF, 0xFF}, 528, true},
        {{0xD1, 0, 0, 0, 0, 1, 0xFF, 0xFF}, 529, false},
    };
    for (const Answer& a : answers) {
        f->Dispatch(Message(0xE600, kTerminal, kWorkingSet, a.data));
        EXPECT_EQ(f->logger.Events().back(), (LoggedEvent{a.event, 0, "38 -> 128"}));
        EXPECT_EQ(WorkingSet().poolLoaded, a.loaded);
        EXPECT_EQ(WorkingSet().poolFailed, !a.loaded);
    }
}

TEST_F(ObserverOnManualClock, WorkingSetMasterCountsAsActivityAlsoToAnAddressWithoutRecord)
{
    // A working set master message to the global address counts as boot-up activity: two of them
    // log 84 once and leave a score of 1.
    f->Dispatch(Message(0x0DFE00, kWorkingSet, 0xFF, {2, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    f->Dispatch(Message(0x0DFE00, kWorkingSet, 0xFF, {2, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(f->logger.Events(), (std::vector<LoggedEvent>{{84, 0, " @ 128"}}));
    EXPECT_EQ(WorkingSet().BootUpScore(), 1);
}
