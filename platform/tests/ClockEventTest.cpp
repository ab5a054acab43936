/*
 * Checks the wrap-safe tick comparison and the manual clock's millisecond tick and calendar
 * arithmetic. It also checks that an installed clock is used and can be removed, and that events
 * behave correctly in auto and manual reset modes under zero, timed and unlimited waits.
 */
#include "platform/Clock.h"
#include "platform/Event.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace Jov::Platform;

TEST(Clock, TickComparisonSurvivesTheWrap)
{
    // The expected results match (now − mark) modulo 2^32 being strictly greater than interval: 5
    // − 0xFFFFFFF0 wraps to 21, so 20 elapses and 21 does not.
    struct Case { std::uint32_t now, mark, interval; bool elapsed; };
    const Case cases[] = {
        {1000, 0, 999, true},
        {1000, 0, 1000, false},
        {5, 0xFFFFFFF0u, 20, true},    // 21 ms across the wrap
        {5, 0xFFFFFFF0u, 21, false},
        {0xFFFFFFF0u, 5, 100, true},   // mark "in the future" after a wrap reads as a long time
    };
    for (const auto& c : cases)
        EXPECT_EQ(TickElapsed(c.now, c.mark, c.interval), c.elapsed) << c.now << " " << c.mark;
}

TEST(Clock, ManualClockWrapsTheMillisecondTickAt2To32)
{
    // The clock counts nanoseconds, as 42000000 reads back as 42 ms. 2^32 ms minus 3 ms gives tick
    // 0xFFFFFFFD, and 10 ms later 2^32 + 7 wraps to 7.
    ManualClock clock((std::uint64_t(1) << 32) * 1000000u - 3000000u); // 3 ms before the wrap
    EXPECT_EQ(clock.TickMs(), 0xFFFFFFFDu);
    const auto mark = clock.TickMs();
    clock.AdvanceMs(10);
    EXPECT_EQ(clock.TickMs(), 7u);
    // 7 − 0xFFFFFFFD wraps to 10, which is more than 9 but not more than 10.
    EXPECT_TRUE(TickElapsed(clock.TickMs(), mark, 9));
    EXPECT_FALSE(TickElapsed(clock.TickMs(), mark, 10));
}

TEST(Clock, ManualLocalTimeAdvancesAcrossDaysAndYears)
{
    ManualClock clock;
    // 990 ms plus 15 gives 1005, which carries through second, minute, hour, day, month and year,
    // leaving millisecond 5. The day of week moves from 3 to 4.
    clock.SetLocalTime({2014, 12, 31, 23, 59, 59, 990, 3});
    clock.AdvanceMs(15);
    const LocalTime t = clock.Now();
    EXPECT_EQ(t.year, 2015);
    EXPECT_EQ(t.month, 1);
    EXPECT_EQ(t.day, 1);
    EXPECT_EQ(t.hour, 0);
    EXPECT_EQ(t.second, 0);
    EXPECT_EQ(t.millisecond, 5);
    EXPECT_EQ(t.dayOfWeek, 4); // 1 January 2015 was a Thursday
}

TEST(Clock, InstalledClockIsUsedAndCanBeRemoved)
{
    ManualClock clock(42000000);
    SetClock(&clock);
    EXPECT_EQ(Clock().TickMs(), 42u);
    SetClock(nullptr);
    EXPECT_NE(&Clock(), static_cast<const IClock*>(&clock));
}

TEST(Event, AutoResetReleasesOneWaitAndResets)
{
    Event e(Event::Reset::Auto);
    EXPECT_FALSE(e.Wait(0));
    e.Set();
    EXPECT_TRUE(e.Wait(0));
    // The successful wait consumed the signal, so this wait runs its full 10 ms and fails.
    EXPECT_FALSE(e.Wait(10));
}

TEST(Event, ManualResetStaysSetUntilReset)
{
    Event e(Event::Reset::Manual);
    e.Set();
    EXPECT_TRUE(e.Wait(0));
    EXPECT_TRUE(e.Wait(0));
    e.ResetEvent();
    EXPECT_FALSE(e.Wait(0));
}

TEST(Event, WaitWithoutLimitEndsWhenAnotherThreadSets)
{
    Event e;
    std::thread t([&] {
        // The delay lets the main thread's unlimited wait most likely begin before Set is called.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        e.Set();
    });
    EXPECT_TRUE(e.Wait(kInfinite));
    t.join();
}

TEST(Event, TimedWaitTimesOut)
{
    Event e;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(e.Wait(30));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(29));
}
