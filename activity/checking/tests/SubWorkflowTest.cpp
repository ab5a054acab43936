// The step-machine base and its toolkit: the message store, waits across the tick wrap, a two-step
// machine run the way the engine runs it, and the observers a step machine owns.
#include "activity/checking/SubWorkflow.h"
#include "activity/checking/WorkflowDispatcher.h"
#include "platform/Clock.h"

#include "CheckingTestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace CheckingSequences;
using CheckingTest::Message;
using CheckingTest::Render;

namespace {

constexpr std::uint64_t kMsPerWrap = std::uint64_t{1} << 32;

class CheckingSubWorkflow : public ::testing::Test {
protected:
    void SetUp() override { Jov::Platform::SetClock(&clock); }
    void TearDown() override { Jov::Platform::SetClock(nullptr); }
    void SetTickMs(std::uint64_t ms) { clock.SetNs(ms * 1000000u); }

    Jov::Platform::ManualClock clock;
};

// Stores messages of the keys it is given; runs nothing.
class StoringWorkflow final : public CSubWorkflow {
public:
    explicit StoringWorkflow(std::vector<std::uint32_t> keys) : CSubWorkflow(kSourceJ1939), m_keys(std::move(keys)) {}
    bool Accepts(const J1939Message& message) override
    {
        return std::find(m_keys.begin(), m_keys.end(), message.Key()) != m_keys.end();
    }
    void Run() override {}

private:
    std::vector<std::uint32_t> m_keys;
};

std::string FirstBytes(const std::vector<J1939Message>& messages)
{
    std::string out;
    for (const J1939Message& m : messages)
        out += std::to_string(CSubWorkflow::DataByte(m, 0));
    return out;
}

TEST_F(CheckingSubWorkflow, StoreKeepsArrivalOrderPerKey)
{
    StoringWorkflow w({0x00E600, 0x0CFE00});
    EXPECT_TRUE(w.Offer(Message(0x00E600, 0x26, 0x80, {1})));
    EXPECT_TRUE(w.Offer(Message(0x0CFE00, 0x80, 0xFF, {9})));
    EXPECT_TRUE(w.Offer(Message(0x00E600, 0x26, 0x80, {2})));
    EXPECT_FALSE(w.Offer(Message(0x00E700, 0x80, 0x26, {7})));
    EXPECT_TRUE(w.Offer(Message(0x00E600, 0x26, 0x80, {3})));

    EXPECT_EQ(FirstBytes(w.PeekMessages(0x00E600)), "123");
    EXPECT_EQ(w.ViewMessages(0x00E600).size(), 3u);
    EXPECT_EQ(FirstBytes(w.TakeMessages(0x00E600)), "123");
    EXPECT_EQ(w.StoredMessageCount(0x00E600), 0u);
    EXPECT_EQ(w.StoredMessageCount(0x00E700), 0u);
    EXPECT_EQ(FirstBytes(w.TakeMessages(0x0CFE00)), "9");

    // A copy is deep: a long message keeps its bytes in the store after the original is gone.
    {
        std::vector<std::uint8_t> long_(20);
        for (std::size_t i = 0; i < long_.size(); ++i)
            long_[i] = static_cast<std::uint8_t>(i + 1);
        w.Offer(Message(0x0CFE00, 0x80, 0xFF, long_));
    }
    const J1939Message& stored = w.ViewMessages(0x0CFE00).front();
    EXPECT_EQ(CSubWorkflow::DataByte(stored, 19), 20);
    EXPECT_EQ(CSubWorkflow::DataByte(stored, 20), 0);
    w.Reset();
    EXPECT_EQ(w.StoredMessageCount(0x0CFE00), 0u);
}

TEST_F(CheckingSubWorkflow, StoreDropsTheOldestBeyondItsLimit)
{
    StoringWorkflow w({0x00E600});
    for (std::size_t i = 0; i <= CSubWorkflow::kMaxStoredMessagesPerKey; ++i) {
        J1939Message m = Message(0x00E600, 0x26, 0xFF, {});
        m.SetTimeStamp(static_cast<std::uint32_t>(i));
        w.Offer(m);
    }
    ASSERT_EQ(w.StoredMessageCount(0x00E600), CSubWorkflow::kMaxStoredMessagesPerKey);
    EXPECT_EQ(w.ViewMessages(0x00E600).front().TimeStamp(), 1u);
    EXPECT_EQ(w.ViewMessages(0x00E600).back().TimeStamp(), CSubWorkflow::kMaxStoredMessagesPerKey);
}

TEST_F(CheckingSubWorkflow, DataBytesPastTheLengthReadZero)
{
    const J1939Message shortMessage = Message(0x00E600, 0x26, 0x80, {0xFE, 0x26, 0x07});
    EXPECT_EQ(CSubWorkflow::DataByte(shortMessage, 2), 0x07);
    EXPECT_EQ(CSubWorkflow::DataByte(shortMessage, 3), 0);
    EXPECT_EQ(CSubWorkflow::DataByte(shortMessage, 1000), 0);
    EXPECT_EQ(CSubWorkflow::DataByte(J1939Message(), 0), 0);
}

TEST_F(CheckingSubWorkflow, WaitsAreWrapSafe)
{
    struct Case {
        std::uint64_t markMs;
        std::uint64_t elapsedMs;
        std::uint32_t intervalMs;
        bool passed;
    };
    const Case cases[] = {
        {5000, 3000, 3000, false},
        {5000, 3001, 3000, true},
        // mark + T wraps past 2^32: a plain sum would end the wait at once.
        {kMsPerWrap - 100, 10, 3000, false},
        {kMsPerWrap - 100, 3000, 3000, false},
        {kMsPerWrap - 100, 3001, 3000, true},
        // the tick wraps during the wait: a plain sum would wait about 49 days.
        {kMsPerWrap - 100, 50, 50, false},
        {kMsPerWrap - 100, 110, 50, true},
    };
    for (const Case& c : cases) {
        StoringWorkflow w({});
        SetTickMs(c.markMs);
        w.MarkTime();
        clock.AdvanceMs(c.elapsedMs);
        EXPECT_EQ(w.TimePassed(c.intervalMs), c.passed) << c.markMs << " + " << c.elapsedMs << " vs " << c.intervalMs;
    }
}

// A step machine of two steps as the sequences write them: an acknowledged operator message, then a
// timed wait.
class TwoStepWorkflow final : public CSubWorkflow {
public:
    TwoStepWorkflow() : CSubWorkflow(kSourceJ1939) {}
    void Reset() override
    {
        CSubWorkflow::Reset();
        currentStep = &TwoStepWorkflow::Step1_1;
    }
    bool Accepts(const J1939Message&) override { return false; }
    void Run() override { (this->*currentStep)(); }

    void (TwoStepWorkflow::*currentStep)() = &TwoStepWorkflow::Step1_1;

private:
    void Step1_1()
    {
        if (stepState == 0) {
            PushStepStatus(0, u"1.1", StepState::kOperator, kNoTimeout);
            PushOperatorMessage(CStatusUOMessage::kAcknowledge, 9998);
            stepState = 1;
        } else if (TakeAcknowledge()) {
            PushStepStatus(0, u"1.1", StepState::kDone, 0);
            GoTo(currentStep, &TwoStepWorkflow::Step1_2);
        }
    }
    void Step1_2()
    {
        if (stepState == 0) {
            PushStepStatus(0, u"1.2", StepState::kWaiting, 3000);
            MarkTime();
            stepState = 1;
        } else if (TimePassed(3000)) {
            PushStepStatus(0, u"1.2", StepState::kDone, 0);
            Finish(kFinishedRegular);
        }
    }
};

// One engine turn without the bus: tick unless an operator message is pending, then post the queue up
// to and including a message that awaits the operator.
struct Turns {
    CWorkflowDispatcher dispatcher{nullptr, nullptr, nullptr};
    const CStatusUOMessage* pending = nullptr;

    std::string Turn()
    {
        std::string posted;
        if (pending != nullptr)
            return posted;
        dispatcher.Tick();
        for (CSubWorkflow* w : dispatcher.GetActiveWorkflows()) {
            while (!w->IsEmpty()) {
                if (const CStatusUOMessage* m = w->FrontOperatorMessage(); m != nullptr && m->AwaitsOperator()) {
                    posted += (posted.empty() ? "" : ", ") + Render(*m);
                    pending = m;
                    return posted;
                }
                posted += (posted.empty() ? "" : ", ") + Render(*w->TakeFront());
            }
        }
        return posted;
    }
};

TEST_F(CheckingSubWorkflow, StepsRunOnePerTurnAndWaitForTheOperatorAndTheClock)
{
    SetTickMs(kMsPerWrap - 1000);  // the wait crosses the wrap
    Turns t;
    TwoStepWorkflow w;
    w.Reset();
    ASSERT_EQ(t.dispatcher.Add(&w), 0);

    EXPECT_EQ(t.Turn(), "S0 1.1 2 -1, U1 9998");
    EXPECT_EQ(t.Turn(), "");  // held until the operator replies
    ASSERT_TRUE(t.dispatcher.Acknowledge(t.pending));
    t.pending = nullptr;
    EXPECT_EQ(t.Turn(), "S0 1.1 0 0");  // the next step runs on the next turn
    EXPECT_EQ(t.Turn(), "S0 1.2 1 3000");
    clock.AdvanceMs(1);
    EXPECT_EQ(t.Turn(), "");
    clock.AdvanceMs(2999);
    EXPECT_EQ(t.Turn(), "");
    clock.AdvanceMs(1);
    EXPECT_EQ(t.Turn(), "S0 1.2 0 0");
    EXPECT_EQ(w.finished, kFinishedRegular);
    EXPECT_TRUE(t.dispatcher.Contains(&w));
    EXPECT_EQ(t.Turn(), "");
    EXPECT_FALSE(t.dispatcher.Contains(&w));
}

TEST_F(CheckingSubWorkflow, OperatorRepliesAreTakenOnce)
{
    StoringWorkflow w({});
    EXPECT_FALSE(w.TakeAcknowledge());
    EXPECT_FALSE(w.TakeAnswer().has_value());
    w.acknowledged = 1;
    w.answered = 1;
    w.answerValue = 0;
    EXPECT_TRUE(w.TakeAcknowledge());
    EXPECT_FALSE(w.TakeAcknowledge());
    EXPECT_EQ(w.TakeAnswer(), std::optional<std::int32_t>(0));
    EXPECT_FALSE(w.TakeAnswer().has_value());
}

// Counts its destruction; runs nothing.
class CountedObserver final : public CObserverSubWorkflow {
public:
    CountedObserver(int& destroyed, std::string& log)
        : CObserverSubWorkflow(kSourceJ1939, nullptr), m_destroyed(destroyed), m_log(log) {}
    ~CountedObserver() override { ++m_destroyed; }
    bool Accepts(const J1939Message&) override { return false; }
    void Run() override { m_log += "o"; }
    void Reset() override
    {
        m_log += "r";
        CObserverSubWorkflow::Reset();
    }

private:
    int& m_destroyed;
    std::string& m_log;
};

// Starts one observer on its first run.
class ParentWorkflow final : public CSubWorkflow {
public:
    ParentWorkflow(int& destroyed, std::string& log) : CSubWorkflow(kSourceJ1939), m_destroyed(destroyed), m_log(log) {}
    bool Accepts(const J1939Message&) override { return false; }
    void Run() override
    {
        m_log += "p";
        if (Observers().empty())
            dispatcher->Add(AdoptObserver(std::make_unique<CountedObserver>(m_destroyed, m_log)));
    }

private:
    int& m_destroyed;
    std::string& m_log;
};

TEST_F(CheckingSubWorkflow, ObserversOutliveEveryUseByTheDispatcher)
{
    int destroyed = 0;
    std::string log;
    CWorkflowDispatcher dispatcher(nullptr, nullptr, nullptr);
    {
        ParentWorkflow parent(destroyed, log);
        parent.Reset();
        dispatcher.Add(&parent);
        dispatcher.Tick();
        EXPECT_EQ(log, "po");  // started during the tick, run in it
        EXPECT_EQ(parent.Observers().size(), 1u);

        // The abort resets the parent first: its observer must still be there to be reset.
        dispatcher.AbortAll();
        EXPECT_EQ(log, "por");
        EXPECT_EQ(destroyed, 0);
        EXPECT_EQ(parent.RetiredObserverCount(), 1u);

        // The next start: nothing is active any more, so the retired observer goes.
        parent.Reset();
        EXPECT_EQ(destroyed, 1);
        EXPECT_EQ(parent.RetiredObserverCount(), 0u);
        dispatcher.Add(&parent);
        dispatcher.Tick();
        EXPECT_EQ(log, "porpo");
        dispatcher.AbortAll();
    }
    // The parent's destruction frees the observers of its last run.
    EXPECT_EQ(destroyed, 2);
}

} // namespace
