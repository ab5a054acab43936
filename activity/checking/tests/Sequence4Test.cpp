// Checking sequence 4's main step machine: the precondition of sequence 1, the six watches it starts per
// change of a working set's terminal, switched off until sequence 1 has succeeded, and their lifetime
// when sequence 1 fails, after the sequence ended and across an abort.
#include "activity/checking/CheckingSequence4.h"

#include "Sequence4WatchTestSupport.h"

using namespace CheckingSequences;
using namespace CheckingTest;

namespace {

// Stands in for sequence 1: runs until the test ends it.
class PreconditionStub final : public CSubWorkflow {
public:
    PreconditionStub() : CSubWorkflow(kSourceJ1939) {}
    bool Accepts(const J1939Message&) override { return false; }
    void Run() override
    {
        if (endWith != 0)
            Finish(endWith);
    }
    void Reset() override
    {
        CSubWorkflow::Reset();
        ++resets;
    }
    std::uint32_t endWith = 0;
    int resets = 0;
};

class Sequence4 : public WatchBench {
protected:
    void SetUp() override
    {
        WatchBench::SetUp();
        handler.sequences[1] = &precondition;
        auto sequence = std::make_unique<CDTW0004_SUB1_0>();
        main = sequence.get();
        owned.push_back(std::move(sequence));
        precondition.finished = kFinishedRegular;  // an earlier run's success does not count
        main->Reset();
        dispatcher.Add(main);
    }
    std::vector<WorkflowKind> Kinds() const
    {
        std::vector<WorkflowKind> kinds;
        for (const auto& o : main->Observers())
            kinds.push_back(o->Kind());
        return kinds;
    }
    std::size_t Enabled() const
    {
        std::size_t n = 0;
        for (const auto& o : main->Observers())
            n += o->enabled;
        return n;
    }
    std::size_t Active() const
    {
        std::size_t n = 0;
        for (const auto& o : main->Observers())
            n += dispatcher.Contains(o.get()) ? 1 : 0;
        return n;
    }

    PreconditionStub precondition;
    CDTW0004_SUB1_0* main = nullptr;
};

TEST_F(Sequence4, WatchesStaySwitchedOffUntilSequenceOneSucceeds)
{
    RunMs(1);
    EXPECT_EQ(precondition.resets, 1);
    EXPECT_EQ(precondition.finished, 0u);
    ASSERT_TRUE(dispatcher.Contains(&precondition));
    main->OnWorkingSetVirtualTerminalChanged(&ws);
    const std::vector<WorkflowKind> six{WorkflowKind::kDtw0004Sub1_1, WorkflowKind::kDtw0004Sub1_2,
                                        WorkflowKind::kDtw0004Sub1_3, WorkflowKind::kDtw0004Sub1_4,
                                        WorkflowKind::kDtw0004Sub1_5, WorkflowKind::kDtw0004Sub1_6};
    EXPECT_EQ(Kinds(), six);
    EXPECT_EQ(Active(), 6u);
    RunMs(100);
    EXPECT_EQ(Enabled(), 0u);
    for (const auto& o : main->Observers())
        EXPECT_EQ(o->Front(), nullptr) << "a switched-off watch runs no step";

    precondition.endWith = kFinishedRegular;
    RunMs(3);  // sequence 1 ends, the main step machine sees it, then switches on
    EXPECT_EQ(Enabled(), 1u);
    EXPECT_EQ(main->Observers()[0]->enabled, 1);
    EXPECT_NE(main->Observers()[0]->Front(), nullptr) << "the maintenance watch runs";

    // The working set moves to another terminal: six more, the first six keep running.
    ArchivedControlFunction otherVt;
    otherVt.address = 0x27;
    ws.virtualTerminal = &otherVt;
    main->OnWorkingSetVirtualTerminalChanged(&ws);
    RunMs(2);
    EXPECT_EQ(main->Observers().size(), 12u);
    EXPECT_EQ(Active(), 12u);
    EXPECT_EQ(Enabled(), 2u);
    EXPECT_EQ(main->finished, 0u);
    EXPECT_EQ(lines.front(), "S4 1.1 0 0");
}

TEST_F(Sequence4, AFailedSequenceOneTakesTheWatchesOffAndALateEventAddsNone)
{
    RunMs(1);
    main->OnWorkingSetVirtualTerminalChanged(&ws);
    precondition.endWith = kFinishedFailed;
    RunMs(3);
    EXPECT_EQ(main->finished, kFinishedFailed);
    EXPECT_EQ(Active(), 0u);
    EXPECT_EQ(Enabled(), 0u);
    // Still listed until the next tick, so the archive may still tell it of a working set.
    main->OnWorkingSetVirtualTerminalChanged(&otherWs);
    EXPECT_EQ(main->Observers().size(), 6u);
    RunMs(1);
    EXPECT_FALSE(dispatcher.HasActiveWorkflows()) << "nothing keeps the engine busy";
}

// AddressSanitizer watches: the abort resets the main step machine before its watches, the restart
// frees them.
TEST_F(Sequence4, AbortAndRestartKeepTheWatchesAliveUntilNothingRunsThem)
{
    RunMs(1);
    main->OnWorkingSetVirtualTerminalChanged(&ws);
    precondition.endWith = kFinishedRegular;
    RunMs(5);
    dispatcher.AbortAll();
    EXPECT_EQ(main->RetiredObserverCount(), 6u);
    precondition.endWith = 0;
    main->Reset();
    EXPECT_EQ(main->RetiredObserverCount(), 0u);
    dispatcher.Add(main);
    RunMs(2);
    EXPECT_TRUE(main->Observers().empty());
    EXPECT_TRUE(dispatcher.Contains(&precondition));
}

} // namespace
