// The active list under step machines that change it while a tick walks it, the abort, and the
// operator's replies. Run under AddressSanitizer: a machine removed during a walk is also destroyed, so a
// walk that touched it afterwards would be caught.
#include "activity/checking/SubWorkflow.h"
#include "activity/checking/WorkflowDispatcher.h"
#include "activity/checking/WorkflowHandler.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace CheckingSequences;

namespace {

// Declared ahead because FakeWorkflow holds a reference to a Bench, and its Run and Reset call
// Note, which is defined only below.
class Bench;

// Logs its name on every run and every reset; its step is whatever the case gives it.
class FakeWorkflow final : public CSubWorkflow {
public:
    FakeWorkflow(std::string name, Bench& bench) : CSubWorkflow(kSourceJ1939), m_name(std::move(name)), m_bench(bench) {}
    void Run() override;
    void Reset() override;
    // Takes every message, so no case depends on message filtering.
    bool Accepts(const J1939Message&) override { return true; }

    // Empty by default, and Run calls it only when set, so a machine with no step only logs its
    // name.
    std::function<void(FakeWorkflow&)> step;

private:
    std::string m_name;
    // The bench must outlive the machine; in the handler test it is declared before the handler,
    // so it is destroyed after the handler's machines.
    Bench& m_bench;
};

class Bench {
public:
    // All three engine parts are null here; the handler test shows that the second one is the
    // handler that Add links into each machine.
    CWorkflowDispatcher dispatcher{nullptr, nullptr, nullptr};
    // Space-separated record of runs, resets and notes; each case compares it whole with its
    // expected string.
    std::string log;

    FakeWorkflow& Make(const std::string& name)
    {
        // operator[] creates the slot for a new name; for a name already used, assigning frees the
        // earlier machine. Make does not add the machine to the dispatcher.
        auto& slot = m_machines[name];
        slot = std::make_unique<FakeWorkflow>(name, *this);
        return *slot;
    }
    // at throws for an unknown or already destroyed name, so a script that reaches a destroyed
    // machine fails loudly.
    FakeWorkflow& operator[](const std::string& name) { return *m_machines.at(name); }
    FakeWorkflow& Start(const std::string& name)
    {
        FakeWorkflow& w = Make(name);
        dispatcher.Add(&w);
        return w;
    }
    // Removed and freed at once, as an observer whose owner drops it would be.
    void Destroy(const std::string& name)
    {
        // Removed before it is erased, so the dispatcher no longer points at the machine when the
        // unique_ptr frees it.
        dispatcher.Remove(m_machines.at(name).get());
        m_machines.erase(name);
    }
    void Tick()
    {
        dispatcher.Tick();
        // The "|" marks where each tick ends in the log.
        Note("|");
    }
    // The first note has no leading space, so logs read "a b |" rather than " a b |".
    void Note(const std::string& text) { log += log.empty() ? text : " " + text; }
    std::string Active() const
    {
        std::string names;
        // The outer loop follows the dispatcher's order, so names come out in list order: after a
        // move to the end the result is "[acb]". A pointer listed twice is named twice, and a
        // pointer not held in the map adds nothing.
        for (CSubWorkflow* w : dispatcher.GetActiveWorkflows()) {
            for (const auto& [name, machine] : m_machines) {
                if (machine.get() == w)
                    names += name;
            }
        }
        return "[" + names + "]";
    }

private:
    std::map<std::string, std::unique_ptr<FakeWorkflow>> m_machines;
};

void FakeWorkflow::Run()
{
    // The name is logged before the step runs, so the log shows the run even when the step removes
    // or destroys machines.
    m_bench.Note(m_name);
    if (step)
        step(*this);
}

void FakeWorkflow::Reset()
{
    m_bench.Note("reset:" + m_name);
    CSubWorkflow::Reset();
}

// A step that acts on its first run only (a step must not replace the function that is running it).
std::function<void(FakeWorkflow&)> Once(std::function<void(FakeWorkflow&)> action)
{
    // The flag lives in the closure stored in step, so each machine given a Once step has its own
    // flag, and the action runs on the first call only.
    return [done = false, action = std::move(action)](FakeWorkflow& self) mutable {
        if (!done) {
            done = true;
            action(self);
        }
    };
}

// Each script drives a fresh Bench, and expected is the whole log it must leave.
struct DispatchCase {
    const char* name;
    std::function<void(Bench&)> script;
    const char* expected;
};

TEST(CheckingWorkflowDispatcher, ActiveListUnderChangesDuringTheWalk)
{
    const DispatchCase cases[] = {
        {"a double Add runs twice per tick; Remove takes both out",
         [](Bench& b) {
             b.Start("a");
             // The same pointer is added a second time, so the walk meets "a" twice before "b".
             b.dispatcher.Add(&b["a"]);
             b.Start("b");
             b.Tick();
             // A single Remove returns 0 and takes out both entries, leaving "[b]".
             EXPECT_EQ(b.dispatcher.Remove(&b["a"]), 0);
             b.Note(b.Active());
             b.Tick();
         },
         "a a b | [b] b |"},
        {"a machine added during a tick runs in the same tick",
         [](Bench& b) {
             b.Start("a").step = [&b](FakeWorkflow&) {
                 // The Contains guard keeps the second tick from adding c again; c, appended
                 // during a's run, is still reached in the same walk.
                 if (!b.dispatcher.Contains(&b["c"]))
                     b.dispatcher.Add(&b["c"]);
             };
             b.Start("b");
             b.Make("c");
             b.Tick();
             b.Tick();
         },
         "a b c | a b c |"},
        {"a machine removing itself does not run again",
         [](Bench& b) {
             // a removes itself on every run, so from the second tick on only b is left.
             b.Start("a").step = [&b](FakeWorkflow& self) { b.dispatcher.Remove(&self); };
             b.Start("b");
             b.Tick();
             b.Tick();
         },
         "a b | b |"},
        {"removing and freeing an earlier machine",
         [](Bench& b) {
             b.Start("a");
             // Once is needed because a second Destroy of "a" would make at throw; "a" has already
             // run in this tick when it is freed.
             b.Start("b").step = Once([&b](FakeWorkflow&) { b.Destroy("a"); });
             b.Start("c");
             b.Tick();
             b.Tick();
         },
         "a b c | b c |"},
        {"removing and freeing a later machine: it does not run",
         [](Bench& b) {
             // b is freed before its turn, so the walk must skip it without touching the freed
             // machine, and c still runs.
             b.Start("a").step = Once([&b](FakeWorkflow&) { b.Destroy("b"); });
             b.Start("b");
             b.Start("c");
             b.Tick();
             b.Tick();
         },
         "a c | a c |"},
        {"a removed entry is gone for every query while the walk goes on",
         [](Bench& b) {
             // b is started first, so it runs before a; its queued acknowledge message is what the
             // later Acknowledge refers to.
             b.Start("b").PushOperatorMessage(CStatusUOMessage::kAcknowledge, 1);
             b.Start("a").step = [&b](FakeWorkflow&) {
                 b.dispatcher.Remove(&b["b"]);
                 b.Note(b.Active());
                 b.Note(b.dispatcher.Contains(&b["b"]) ? "contains" : "gone");
                 b.Note(b.dispatcher.Acknowledge(b["b"].FrontOperatorMessage()) ? "acked" : "not-acked");
             };
             b.Tick();
         },
         "b a [a] gone not-acked |"},
        {"a machine removed and added again in one walk runs once more, at the end",
         [](Bench& b) {
             b.Start("a").step = Once([&b](FakeWorkflow&) {
                 // Remove and then Add moves b to the end of the list, so it runs after c in this
                 // tick and in the next.
                 b.dispatcher.Remove(&b["b"]);
                 b.dispatcher.Add(&b["b"]);
             });
             b.Start("b");
             b.Start("c");
             b.Tick();
             b.Tick();
         },
         "a c b | a c b |"},
        {"only enabled machines linked to a dispatcher run",
         [](Bench& b) {
             // A disabled machine is skipped; once it is enabled again it runs on the next tick.
             b.Start("a").enabled = 0;
             // b stays listed ("[abc]") but never runs without a dispatcher link.
             b.Start("b").dispatcher = nullptr;
             b.Start("c");
             b.Tick();
             b["a"].enabled = 1;
             b.Tick();
             b.Note(b.Active());
         },
         "c | a c | [abc]"},
        {"a finished machine keeps its records and leaves on the next tick",
         [](Bench& b) {
             b.Start("a").step = [](FakeWorkflow& self) {
                 // The step status queued before Finish is still held after the machine leaves the
                 // list, as "1/" shows.
                 self.PushStepStatus(0, u"1.6", StepState::kDone, 0);
                 self.Finish(kFinishedRegular);
             };
             b.Start("b");
             b.Tick();
             b.Note(b.Active());
             // On the second tick the finished machine does not run again, and it is taken off the
             // list.
             b.Tick();
             b.Note(b.Active());
             b.Note(std::to_string(b["a"].QueuedCount()) + "/" + std::to_string(b["a"].finished));
         },
         "a b | [ab] b | [b] 1/2"},
        {"AbortAll resets in list order and empties the list",
         [](Bench& b) {
             b.Start("b");
             // Started out of name order, so the resets show list order rather than name order.
             b.Start("a");
             b.Start("c");
             b.dispatcher.AbortAll();
             b.Note(b.Active());
             b.Tick();
         },
         "reset:b reset:a reset:c [] |"},
        {"AbortAll from a step ends the walk's runs",
         [](Bench& b) {
             // AbortAll during a's run resets both machines, and b is not run afterwards in that
             // walk.
             b.Start("a").step = [&b](FakeWorkflow&) { b.dispatcher.AbortAll(); };
             b.Start("b");
             b.Tick();
             b.Note(b.Active());
         },
         "a reset:a reset:b | []"},
        {"null is refused",
         [](Bench& b) {
             // Both calls refuse a null pointer and return the same nonzero value instead of the 0
             // of success.
             b.Note(std::to_string(b.dispatcher.Add(nullptr)) + " " + std::to_string(b.dispatcher.Remove(nullptr)));
             b.Note(b.dispatcher.Contains(nullptr) ? "contains" : "no");
         },
         "2147483647 2147483647 no"},
    };
    for (const DispatchCase& c : cases) {
        // A new Bench per case, so no machine or log carries over; the case name labels any
        // failure.
        Bench bench;
        c.script(bench);
        EXPECT_EQ(bench.log, c.expected) << c.name;
    }
}

TEST(CheckingWorkflowDispatcher, OperatorRepliesReachOnlyTheMatchingWaitingMessage)
{
    Bench b;
    FakeWorkflow& info = b.Start("info");
    FakeWorkflow& ack = b.Start("ack");
    FakeWorkflow& ask = b.Start("ask");
    info.PushOperatorMessage(CStatusUOMessage::kInformation, 9999);
    ack.PushOperatorMessage(CStatusUOMessage::kAcknowledge, 9998);
    ask.PushOperatorMessage(CStatusUOMessage::kYesNo, 9995);
    // The step status queued behind the question is why ask counts 2 records before the answer.
    ask.PushStepStatus(0, u"1.7", StepState::kDone, 0);
    const CStatusUOMessage* ackMessage = ack.FrontOperatorMessage();
    const CStatusUOMessage* question = ask.FrontOperatorMessage();

    // An acknowledge for a question, an answer for an acknowledge, nothing pending: refused, nothing changed.
    EXPECT_FALSE(b.dispatcher.Acknowledge(question));
    EXPECT_FALSE(b.dispatcher.Answer(ackMessage, 1));
    EXPECT_FALSE(b.dispatcher.Acknowledge(nullptr));
    EXPECT_FALSE(b.dispatcher.Acknowledge(info.FrontOperatorMessage()));
    EXPECT_EQ(ask.QueuedCount(), 2u);
    EXPECT_EQ(ack.QueuedCount(), 1u);
    EXPECT_EQ(ask.answered + ack.acknowledged, 0);

    // The answer is stored as answered and answerValue and takes only the question off the queue.
    EXPECT_TRUE(b.dispatcher.Answer(question, 1));
    EXPECT_EQ(ask.answered, 1);
    EXPECT_EQ(ask.answerValue, 1);
    EXPECT_EQ(ask.QueuedCount(), 1u);  // the step status behind it stays

    // A second acknowledge while the first is not yet taken by its step is refused.
    ack.acknowledged = 1;
    EXPECT_FALSE(b.dispatcher.Acknowledge(ackMessage));
    ack.acknowledged = 0;
    // Once the flag is clear, the acknowledge is taken and the machine's only message leaves the
    // queue.
    EXPECT_TRUE(b.dispatcher.Acknowledge(ackMessage));
    EXPECT_EQ(ack.acknowledged, 1);
    EXPECT_TRUE(ack.IsEmpty());
}

TEST(CheckingWorkflowHandler, HoldsTheFactorysMachinesBySequenceNumber)
{
    std::vector<std::size_t> asked;
    Bench bench;
    // The factory is asked once for each sequence 0 to 4 while the handler is built; a null result
    // leaves that number without a machine.
    CWorkflowHandler handler([&](std::size_t sequence) -> std::unique_ptr<CSubWorkflow> {
        asked.push_back(sequence);
        if (sequence == 3)
            return nullptr;
        return std::make_unique<FakeWorkflow>("w" + std::to_string(sequence), bench);
    });
    EXPECT_EQ(asked, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
    EXPECT_NE(handler.GetWorkflow(4), nullptr);
    EXPECT_EQ(handler.GetWorkflow(3), nullptr);
    // A sequence past the factory's range gives null, just as the refused number 3 does.
    EXPECT_EQ(handler.GetWorkflow(5), nullptr);
    EXPECT_NE(handler.GetWorkflow(0), handler.GetWorkflow(1));

    // Added through a dispatcher, a machine is linked to the engine's parts.
    CWorkflowDispatcher dispatcher(nullptr, &handler, nullptr);
    // Add returns 0 and links the machine to this dispatcher and to its handler.
    ASSERT_EQ(dispatcher.Add(handler.GetWorkflow(2)), 0);
    EXPECT_EQ(handler.GetWorkflow(2)->handler, &handler);
    EXPECT_EQ(handler.GetWorkflow(2)->dispatcher, &dispatcher);
}

} // namespace
