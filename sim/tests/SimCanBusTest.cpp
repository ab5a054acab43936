// The bus itself: who receives a frame, in which order, with which time stamp, and what injected faults do.
#include <gtest/gtest.h>

#include "sim/SimCanBus.h"
#include "sim/tests/SimTestSupport.h"

namespace Jov::Sim {
namespace {

using Support::FrameRecorder;
using Support::Msg;

// Drives a SimCanBus on a ManualClock without starting its thread: each test queues frames or
// timers, then calls RunPending or RunForMs before it reads what the FrameRecorder ports hold.
// Frame builds a frame from an id, a length and a format, and fills its data with 0, 1, 2 and so
// on, so each test only states what it checks. The cases cover delivery to every attached port,
// end-of-frame time stamps and their 32-bit wrap, refusal of impossible frames, per-port faults
// and timer order.
CanFrame Frame(std::uint32_t id, std::uint8_t length, bool extended = true)
{
    CanFrame f;
    f.id = id;
    f.extended = extended;
    f.length = length;
    for (std::uint8_t i = 0; i < length; ++i)
        f.data[i] = i;
    return f;
}

// Every attached port gets every frame, the sender included. c never sends, yet it records all
// three frames, and each copy keeps the sending port in sender. Zero-length frames and 11-bit
// frames pass through unchanged.
TEST(SimCanBus, DeliversEveryFrameToEveryPortInSendOrder)
{
    Platform::ManualClock clock(5'000'000);
    SimCanBus bus(clock);
    FrameRecorder a(bus), b(bus), c(bus);
    ASSERT_EQ(bus.Send(a.Port(), Frame(0x18FEE600, 8)), SendResult::Sent);
    ASSERT_EQ(bus.Send(b.Port(), Frame(0x123, 2, false)), SendResult::Sent);
    ASSERT_EQ(bus.Send(a.Port(), Frame(0x0CFE4800, 0)), SendResult::Sent);
    bus.RunPending();
    for (const FrameRecorder* r : {&a, &b, &c}) {
        ASSERT_EQ(r->frames.size(), 3u);
        EXPECT_EQ(r->frames[0].id, 0x18FEE600u);
        EXPECT_EQ(r->frames[0].sender, a.Port());
        EXPECT_EQ(r->frames[1].id, 0x123u);
        EXPECT_FALSE(r->frames[1].extended);
        EXPECT_EQ(r->frames[2].length, 0u);
    }
}

TEST(SimCanBus, StampsEachFrameAtItsEndOnTheWireWithoutOverlap)
{
    Platform::ManualClock clock;
    SimCanBus bus(clock, 250000);
    FrameRecorder r(bus);
    // Three frames sent at the same instant queue up behind each other: 29-bit with 8 bytes is 131 bits
    // (524 us at 250 kbit/s), 11-bit with 2 bytes is 63 bits (252 us).
    bus.Send(r.Port(), Frame(0x18FEE600, 8));
    bus.Send(r.Port(), Frame(0x18FEE600, 8));
    bus.Send(r.Port(), Frame(0x7FF, 2, false));
    clock.AdvanceMs(10);
    bus.Send(r.Port(), Frame(0x18FEE600, 8)); // the wire is free again
    bus.RunPending();
    ASSERT_EQ(r.frames.size(), 4u);
    // Each frame starts when the one before it leaves the wire. The first ends at 524, the second
    // at 524 + 524 = 1048, and the 11-bit one at 1048 + 252 = 1300. The fourth starts at 10 ms on
    // an idle wire, so it ends at 10000 + 524.
    EXPECT_EQ(r.frames[0].timestampUs, 524u);
    EXPECT_EQ(r.frames[1].timestampUs, 1048u);
    EXPECT_EQ(r.frames[2].timestampUs, 1300u);
    EXPECT_EQ(r.frames[3].timestampUs, 10524u);
}

TEST(SimCanBus, TimeStampsWrapLikeJ2534TimeStamps)
{
    Platform::ManualClock clock(1'000'000'000);
    SimCanBus bus(clock);
    FrameRecorder r(bus);
    bus.SetTimestampStart(0xFFFFFFFFu - 999u); // 1 ms before the wrap
    bus.Send(r.Port(), Frame(0x18FEE600, 8));
    clock.AdvanceMs(2);
    bus.Send(r.Port(), Frame(0x18FEE600, 8));
    bus.RunPending();
    ASSERT_EQ(r.frames.size(), 2u);
    EXPECT_EQ(r.frames[0].timestampUs, 0xFFFFFFFFu - 999u + 524u);
    EXPECT_EQ(r.frames[1].timestampUs, 1524u); // 0xFFFFFC18 + 2524 us, past the wrap
    // The first stamp is 0xFFFFFC18 + 524 = 0xFFFFFE24. Subtracting in uint32 undoes the wrap: 476
    // up to 2^32, plus 1524, gives the 2000 us the clock moved.
    EXPECT_EQ(static_cast<std::uint32_t>(r.frames[1].timestampUs - r.frames[0].timestampUs), 2000u);
}

TEST(SimCanBus, RefusesFramesThatCannotExist)
{
    Platform::ManualClock clock;
    SimCanBus bus(clock);
    FrameRecorder r(bus);
    // 0x800 is one past the largest 11-bit id, 0x20000000 is one past the largest 29-bit id, and
    // length 9 is above 8. Port 999 was never attached. No refused send queues anything, so
    // RunPending delivers nothing.
    EXPECT_EQ(bus.Send(r.Port(), Frame(0x800, 1, false)), SendResult::InvalidFrame);
    EXPECT_EQ(bus.Send(r.Port(), Frame(0x20000000, 1)), SendResult::InvalidFrame);
    CanFrame tooLong = Frame(0x100, 8);
    tooLong.length = 9;
    EXPECT_EQ(bus.Send(r.Port(), tooLong), SendResult::InvalidFrame);
    EXPECT_EQ(bus.Send(999, Frame(0x100, 1)), SendResult::NotAttached);
    bus.RunPending();
    EXPECT_TRUE(r.frames.empty());
}

TEST(SimCanBus, InjectedFaultsStopOneDirectionOrTheWholePort)
{
    struct Case {
        PortFault fault;
        SendResult send;
        bool receives;
    };
    // WriteError blocks only the port's sending, ReadError only its receiving, and Lost blocks
    // both. None is the baseline.
    for (const Case& c : {Case{PortFault::WriteError, SendResult::WriteError, true},
                          Case{PortFault::ReadError, SendResult::Sent, false},
                          Case{PortFault::Lost, SendResult::DeviceLost, false},
                          Case{PortFault::None, SendResult::Sent, true}}) {
        Platform::ManualClock clock;
        SimCanBus bus(clock);
        FrameRecorder faulty(bus), other(bus);
        bus.SetFault(faulty.Port(), c.fault);
        EXPECT_EQ(bus.Send(faulty.Port(), Frame(0x100, 1)), c.send);
        bus.Send(other.Port(), Frame(0x200, 1));
        bus.RunPending();
        bool got200 = false;
        for (const auto& f : faulty.frames)
            got200 = got200 || f.id == 0x200;
        EXPECT_EQ(got200, c.receives) << static_cast<int>(c.fault);
        // other always records its own frame. It records faulty's frame only when that send was
        // accepted.
        EXPECT_EQ(other.frames.size(), c.send == SendResult::Sent ? 2u : 1u);
    }
}

TEST(SimCanBus, TimersRunInTimeOrderAndCancelledOnesNever)
{
    Platform::ManualClock clock;
    SimCanBus bus(clock);
    std::vector<int> order;
    bus.ScheduleAfterMs(30, [&] { order.push_back(30); });
    bus.ScheduleAfterMs(10, [&] { order.push_back(10); });
    auto cancelled = bus.ScheduleAfterMs(20, [&] { order.push_back(20); });
    bus.ScheduleAfterMs(10, [&] { order.push_back(11); }); // same due time: creation order
    bus.CancelTimer(cancelled);
    // RunForMs advances the clock to 25 ms and fires every timer that falls due on the way. The 30
    // ms timer waits for the second run, which reaches 35 ms; ties at 10 ms fire in creation
    // order.
    bus.RunForMs(clock, 25);
    EXPECT_EQ(order, (std::vector<int>{10, 11}));
    EXPECT_EQ(clock.MonotonicNs(), 25 * kNsPerMs);
    bus.RunForMs(clock, 10);
    EXPECT_EQ(order, (std::vector<int>{10, 11, 30}));
}

} // namespace
} // namespace Jov::Sim
