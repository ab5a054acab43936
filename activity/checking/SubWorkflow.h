// The base of every checking sequence and of every observer a sequence starts: a step machine that the
// engine runs one step per turn (about 1 ms), with its status queue, the received messages it accepted and
// its links to the engine's parts.
//
// A concrete step machine keeps `currentStep`, a pointer to one of its own member functions, and runs it
// from Run. A step must return quickly: it keeps its progress in `stepState`, `stepTimeMark` and the
// machine's own fields, and moves on with GoTo, so the next step runs on the next turn. The toolkit below
// holds what every step needs (records, waits, operator replies, stored messages).
#pragma once

#include "activity/bus/J1939Message.h"
#include "activity/checking/ArchivedControlFunction.h"
#include "activity/checking/StatusSender.h"
#include "activity/checking/WorkflowInterfaces.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace CheckingSequences {

// The exact class of a step machine, for the places that must tell an observer's class from its
// neighbours' (a subclass is not the same class).
enum class WorkflowKind : std::uint8_t {
    kOther = 0,  // a step machine no step table names (tests)
    kDtw0000Sub1_0,
    kDtw0001Sub1_0,
    kDtw0002Sub1_0,
    kDtw0002Sub1_1,
    kDtw0002Sub1_2,
    kDtw0003Sub1_0,
    kDtw0004Sub1_0,
    kDtw0004Sub1_1,
    kDtw0004Sub1_2,
    kDtw0004Sub1_3,
    kDtw0004Sub1_4,
    kDtw0004Sub1_5,
    kDtw0004Sub1_6,
};

// Values of `finished`: 0 runs on, anything else ends the step machine.
inline constexpr std::uint32_t kFinishedFailed = 1;   // a failed check or precondition, or the operator's "no"
inline constexpr std::uint32_t kFinishedRegular = 2;  // the awaited condition was met

// Values of `sourceSelector`.
inline constexpr std::uint8_t kSourceJ1939 = 0;   // J1939 messages of the J1939 channel pair
inline constexpr std::uint8_t kSourceRawCan = 1;  // every CAN frame of the raw-CAN channel pair

class CSubWorkflow : public CStatusSender, public IControlFunctionUpdateEventHandler {
public:
    // Stored messages per key are capped: a switched-off observer still stores what it accepts, and bus
    // traffic must not grow it without bound. Far above what any session stores between two takes;
    // beyond it the oldest message of the key is dropped.
    static constexpr std::size_t kMaxStoredMessagesPerKey = 65536;

    explicit CSubWorkflow(std::uint8_t sourceSelector);
    ~CSubWorkflow() override;

    // Back to the start: the queue cleared, no stored message, `stepState`, `stepTimeMark` and `finished`
    // 0, and the observers it started retired. Every step machine overrides it to set `currentStep` to its
    // first step and its own fields to their start values, and calls this.
    virtual void Reset();
    // Whether the step machine wants the message stored. May note things about it on the way.
    virtual bool Accepts(const J1939Message& message) = 0;
    // Runs the current step once.
    virtual void Run() = 0;
    virtual WorkflowKind Kind() const { return WorkflowKind::kOther; }

    // Stores a copy under the message's key when Accepts wants it; whether it did.
    bool Offer(const J1939Message& message);
    // The stored messages of the key in arrival order, removed from the store.
    std::vector<J1939Message> TakeMessages(std::uint32_t key);
    // The same, left in the store.
    std::vector<J1939Message> PeekMessages(std::uint32_t key) const;
    // The stored messages of the key in arrival order without a copy; valid until the store changes.
    const std::deque<J1939Message>& ViewMessages(std::uint32_t key) const;
    std::size_t StoredMessageCount(std::uint32_t key) const;

    // --- toolkit of the steps -----------------------------------------------------------------------
    void PushStepStatus(std::int32_t sequence, std::u16string_view stepId, std::int32_t state, std::int32_t timeoutMs);
    void PushOperatorMessage(std::int32_t kind, std::int32_t number);
    void PushStatusCode(std::int32_t code);
    void PushTable(CStatusDataTable table);
    // Notes the tick count in `stepTimeMark`.
    void MarkTime();
    // True when strictly more than `intervalMs` have passed since `stepTimeMark`, across the 2^32 wrap of
    // the tick count.
    bool TimePassed(std::uint32_t intervalMs) const;
    // The next step; it runs on the next turn, from its state 0.
    template <class Machine>
    void GoTo(void (Machine::*&currentStep)(), void (Machine::*next)())
    {
        stepState = 0;
        currentStep = next;
    }
    // Ends the step machine; the dispatcher drops it on its next tick. The value stays readable.
    void Finish(std::uint32_t value) { finished = value; }
    // The operator's acknowledge, consumed: true once per acknowledge.
    bool TakeAcknowledge();
    // The operator's answer, consumed; empty while none came.
    std::optional<std::int32_t> TakeAnswer();
    // A data byte of a message, 0 past its length.
    static std::uint8_t DataByte(const J1939Message& message, std::size_t index);

    // --- observers started by this step machine -------------------------------------------------------
    // Takes ownership of an observer this step machine creates; the caller adds it to the dispatcher.
    CSubWorkflow* AdoptObserver(std::unique_ptr<CSubWorkflow> observer);
    // The observers of the current run, in creation order.
    const std::vector<std::unique_ptr<CSubWorkflow>>& Observers() const { return m_observers; }
    std::size_t RetiredObserverCount() const { return m_retiredObservers.size(); }

    std::uint32_t stepState = 0;
    std::uint32_t stepTimeMark = 0;
    const std::uint8_t sourceSelector;
    IWorkflowDispatcher* dispatcher = nullptr;
    IControlFunctionArchive* archive = nullptr;
    IWorkflowHandler* handler = nullptr;
    IMessageDispatcher* messageDispatcher = nullptr;
    // A step runs only while it is set; a step machine may switch its observers off and on.
    std::uint8_t enabled = 1;
    std::uint32_t finished = 0;

private:
    void RetireObservers();

    // Keyed by the low 24 bits of the header; arrival order within a key.
    std::map<std::uint32_t, std::deque<J1939Message>> m_messages;
    std::vector<std::unique_ptr<CSubWorkflow>> m_observers;
    // Observers of an earlier run that the dispatcher may still run or reset (an abort resets this step
    // machine before them); freed once no step machine is active, or with this one.
    std::vector<std::unique_ptr<CSubWorkflow>> m_retiredObservers;
};

// A step machine that watches one control function.
class CObserverSubWorkflow : public CSubWorkflow {
public:
    CObserverSubWorkflow(std::uint8_t sourceSelector, ArchivedControlFunction* observedControlFunction)
        : CSubWorkflow(sourceSelector), observed(observedControlFunction) {}

    ArchivedControlFunction* const observed;
};

// The main step machine of a checking sequence, the one the engine starts by number: `Machine` is the
// concrete class, whose first step is Step1_1, and `kKind` its kind. It takes J1939 messages, stores none
// unless `Machine` overrides Accepts, and starts over from Step1_1 on Reset; a machine with fields of its
// own overrides Reset too, calls this one and resets them. The observers a run started are retired by
// CSubWorkflow::Reset and freed once nothing can run them.
template <class Machine, WorkflowKind kKind>
class CSequenceWorkflow : public CSubWorkflow {
public:
    void Reset() override
    {
        CSubWorkflow::Reset();
        currentStep = &Machine::Step1_1;
    }
    bool Accepts(const J1939Message& message) override
    {
        (void)message;
        return false;
    }
    void Run() override { (static_cast<Machine*>(this)->*currentStep)(); }
    WorkflowKind Kind() const override { return kKind; }

    void (Machine::*currentStep)() = &Machine::Step1_1;

protected:
    CSequenceWorkflow() : CSubWorkflow(kSourceJ1939) {}
};

} // namespace CheckingSequences
