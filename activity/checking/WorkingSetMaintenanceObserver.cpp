/*
 * Watches one working set for sequence 4: Run calls the step held in currentStep, and each step
 * reports its status and either waits for a later call or switches step with Go. Steps 1.25, 1.2
 * and 1.3 report announcements and list maintenance messages. Step 1.4 uses stepState to collect a
 * batch of the working set's messages and the acknowledgements of its refusal window. Evaluate
 * then chooses 1.5, which reports refusals and returns to 1.2, or 1.55, which returns to 1.2 or
 * enables the same working set's sibling watches and finishes.
 */
#include "activity/checking/WorkingSetMaintenanceObserver.h"

#include "activity/checking/ControlFunctionArchive.h"
#include "activity/checking/ResultTables.h"
#include "activity/checking/SequenceSteps.h"
#include "platform/Clock.h"

#include <array>

namespace CheckingSequences {

namespace {

constexpr std::uint8_t kEcuToVtPf = 0xE7;
constexpr std::uint8_t kAcknowledgementPf = 0xE8;
constexpr std::uint8_t kInitiating = 1;  // maintenance d1: the first one after power-up
constexpr std::uint8_t kNoVersion = 0xFF;

constexpr std::int32_t kMaintenanceInitiatingParameter = 58894;
constexpr std::int32_t kMaintenanceVersionParameter = 58895;
constexpr std::int32_t kControlByteParameter = 59393;
constexpr std::int32_t kGroupFunctionParameter = 59394;
constexpr std::int32_t kAcknowledgedAddressParameter = 59395;
constexpr std::int32_t kAcknowledgedPgnParameter = 59396;

bool IsMaintenance(const J1939Message& m)
{
    return CSubWorkflow::DataByte(m, 0) == kWorkingSetMaintenanceFunction;
}

// The acknowledged PGN in key form (d5 d6 d7 are the PGN's bytes, lowest first).
std::uint32_t AcknowledgedKey(const J1939Message& m)
{
    // Example: a NACK of PGN 0xE700 carries d5=0x00, d6=0xE7, d7=0x00, giving 0x00E700,
    // Sequence4Key::kEcuToVt; PGN 0xFE0F (0x0F, 0xFE, 0x00) gives 0x0FFE00.
    return static_cast<std::uint32_t>(CSubWorkflow::DataByte(m, 5)) << 16 |
           static_cast<std::uint32_t>(CSubWorkflow::DataByte(m, 6)) << 8 | CSubWorkflow::DataByte(m, 7);
}

std::array<std::uint8_t, 1> Byte(std::uint8_t value) { return {value}; }

bool IsSibling(WorkflowKind kind)
{
    return kind == WorkflowKind::kDtw0004Sub1_2 || kind == WorkflowKind::kDtw0004Sub1_3 ||
           kind == WorkflowKind::kDtw0004Sub1_4 || kind == WorkflowKind::kDtw0004Sub1_5 ||
           kind == WorkflowKind::kDtw0004Sub1_6;
}

} // namespace

CDTW0004_SUB1_1::CDTW0004_SUB1_1(ArchivedControlFunction* workingSet) : CObserverSubWorkflow(kSourceJ1939, workingSet)
{
    Reset();
}

void CDTW0004_SUB1_1::Reset()
{
    CObserverSubWorkflow::Reset();
    currentStep = &CDTW0004_SUB1_1::Step1_25;
    refusals.clear();
    traffic.clear();
}

// Only while the working set has a terminal link: messages from or to its address, in the
// ECU-to-VT or acknowledgement PDU format, or carrying the master or member key.
bool CDTW0004_SUB1_1::Accepts(const J1939Message& message)
{
    if (observed == nullptr || observed->virtualTerminal == nullptr)
        return false;
    if (message.Source() != observed->address && message.Destination() != observed->address)
        return false;
    return message.PduFormat() == kEcuToVtPf || message.PduFormat() == kAcknowledgementPf ||
           message.Key() == kWorkingSetMasterKey || message.Key() == kWorkingSetMemberKey;
}

void CDTW0004_SUB1_1::Run()
{
    // The archive drops the link when the working set deletes its pool: nothing left to watch.
    if (observed == nullptr || observed->virtualTerminal == nullptr) {
        Finish(kFinishedFailed);
        return;
    }
    (this->*currentStep)();
}

void CDTW0004_SUB1_1::Step1_25()
{
    PushStepStatus(kSequence, u"1.25", StepState::kDone, 0);
    PostWorkingSetMemberTable(*this);
    PostWorkingSetMasterTable(*this);
    Go(&CDTW0004_SUB1_1::Step1_2);
}

void CDTW0004_SUB1_1::Step1_2()
{
    // The first call only publishes an observing status without timeout; each later call looks for
    // a maintenance message among the stored ECU-to-VT messages and stays here until one arrives.
    if (stepState == 0) {
        PushStepStatus(kSequence, u"1.2", StepState::kObserving, kNoTimeout);
        stepState = 1;
        return;
    }
    for (const J1939Message& m : ViewMessages(Sequence4Key::kEcuToVt)) {
        if (IsMaintenance(m)) {
            PushStepStatus(kSequence, u"1.2", StepState::kDone, 0);
            Go(&CDTW0004_SUB1_1::Step1_3);
            return;
        }
    }
}

void CDTW0004_SUB1_1::Step1_3()
{
    PushStepStatus(kSequence, u"1.3", StepState::kDone, 0);
    const std::deque<J1939Message>& stored = ViewMessages(Sequence4Key::kEcuToVt);
    if (!stored.empty()) {
        // The table is pushed only when messages are stored; row 0 holds the headers and each
        // maintenance message takes the next row, so other ECU-to-VT messages leave no gap.
        CStatusDataTable table(Sequence4Table::kMaintenance);
        table.SetText(0, 0, u"Source");
        table.SetText(0, 1, u"VT Address");
        table.SetText(0, 2, u"Timestamp");
        table.SetColumnParameter(3, kMaintenanceInitiatingParameter);
        table.SetColumnParameter(4, kMaintenanceVersionParameter);
        std::size_t row = 1;
        for (const J1939Message& m : stored) {
            if (!IsMaintenance(m))
                continue;
            table.SetValue(row, 0, m.Source());
            table.SetValue(row, 1, m.Destination());
            table.SetValue(row, 2, static_cast<std::int32_t>(m.TimeStamp()));
            table.SetRawValue(row, 3, kMaintenanceInitiatingParameter, Byte(DataByte(m, 1)));
            table.SetRawValue(row, 4, kMaintenanceVersionParameter, Byte(DataByte(m, 2)));
            ++row;
        }
        PushTable(std::move(table));
    }
    Go(&CDTW0004_SUB1_1::Step1_4);
}

bool CDTW0004_SUB1_1::WindowOver() const
{
    // Reads traffic.back(), so it is only called with a batch held: case 1 checks for one, and
    // case 2 is reached only from case 1.
    return Jov::Platform::TickElapsed(Jov::Platform::Clock().TickMs(), traffic.back().ReceiveTick(), kRefusalWindowMs);
}

void CDTW0004_SUB1_1::Step1_4()
{
    // State 0 opens the window, 1 waits for a batch, 2 waits for the window to close, 3 evaluates.
    switch (stepState) {
    case 0:
        PushStepStatus(kSequence, u"1.4", StepState::kObserving, static_cast<std::int32_t>(kRefusalWindowMs));
        refusals.clear();
        traffic.clear();
        stepState = 1;
        return;
    case 1: {
        // Each call in state 1 moves the stored acknowledgements into refusals and replaces
        // traffic with the taken batch; an empty batch keeps state 1, and a batch already older
        // than the window skips the wait.
        for (J1939Message& m : TakeMessages(Sequence4Key::kAcknowledgement))
            refusals.push_back(std::move(m));
        traffic = TakeMessages(Sequence4Key::kEcuToVt);
        if (!traffic.empty())
            stepState = WindowOver() ? 3 : 2;
        return;
    }
    case 2: {
        // The window closes 1250 ms after the batch's last message, or early at the working set's next
        // message: acknowledgements stamped after that one belong to the next window.
        const std::deque<J1939Message>& newer = ViewMessages(Sequence4Key::kEcuToVt);
        if (newer.empty() && !WindowOver())
            return;
        for (const J1939Message& a : ViewMessages(Sequence4Key::kAcknowledgement)) {
            // Example: the working set's next message at 5000 µs keeps an acknowledgement stamped
            // 4800 and leaves one stamped 5200 for the next window.
            if (newer.empty() || StampedAfter(newer.front().TimeStamp(), a.TimeStamp()))
                refusals.push_back(a);
        }
        stepState = 3;
        return;
    }
    default:
        Evaluate();
        return;
    }
}

bool CDTW0004_SUB1_1::FromTerminal(const J1939Message& acknowledgement) const
{
    if (archive == nullptr)
        return true;
    // The first archive entry with the sender's address decides; an address the archive does not
    // know counts as a terminal.
    for (const ArchivedControlFunction* entry : archive->GetControlFunctions()) {
        if (entry != nullptr && entry->address == acknowledgement.Source())
            return entry->virtualTerminalFlag != 0;
    }
    return true;
}

bool CDTW0004_SUB1_1::RefusedMaintenance(const J1939Message& nack) const
{
    if (traffic.empty())
        return false;
    // The message the NACK answers: the working set's last one stamped before the NACK.
    std::size_t b = traffic.size();
    // Example: batch stamps 100, 200, 300 and a NACK at 250 give b = 2, so p is the message at
    // 200; a NACK at 50 gives b = 0, p at 100 is later than it, and the answer is false.
    for (std::size_t i = 0; i < traffic.size(); ++i) {
        if (traffic[i].Source() == nack.Destination() && StampedAfter(traffic[i].TimeStamp(), nack.TimeStamp())) {
            b = i;
            break;
        }
    }
    const J1939Message& p = b == traffic.size() ? traffic.back() : traffic[b == 0 ? 0 : b - 1];
    return !StampedAfter(p.TimeStamp(), nack.TimeStamp()) && IsMaintenance(p);
}

void CDTW0004_SUB1_1::Evaluate()
{
    PushStepStatus(kSequence, u"1.4", StepState::kDone, 0);
    std::vector<J1939Message> kept;
    for (J1939Message& a : refusals) {
        // Keeps only NACKs of PGN 0xE700 from a sender FromTerminal admits that answer a
        // maintenance message.
        if (DataByte(a, 0) == kNack && AcknowledgedKey(a) == Sequence4Key::kEcuToVt && FromTerminal(a) &&
            RefusedMaintenance(a))
            kept.push_back(std::move(a));
    }
    refusals = std::move(kept);
    for (std::size_t i = 0; i < traffic.size(); ++i) {
        const J1939Message& m = traffic[i];
        // The first maintenance message later than the last NACK in refusals counts as accepted;
        // with no NACK kept, the first maintenance message does.
        if (IsMaintenance(m) &&
            (refusals.empty() || StampedAfter(m.TimeStamp(), refusals.back().TimeStamp()))) {
            // Drops the batch before it, so step 1.55 sees the maintenance messages from the
            // accepted one on.
            traffic.erase(traffic.begin(), traffic.begin() + static_cast<std::ptrdiff_t>(i));
            Go(&CDTW0004_SUB1_1::Step1_55);
            return;
        }
    }
    // No accepted maintenance message: report the refusals, which may be none, and wait again.
    traffic.clear();
    Go(&CDTW0004_SUB1_1::Step1_5);
}

void CDTW0004_SUB1_1::Step1_5()
{
    PushStepStatus(kSequence, u"1.5", StepState::kDone, 0);
    CStatusDataTable table(Sequence4Table::kRefusals);
    table.SetText(0, 0, u"VT Address");
    table.SetText(0, 1, u"Destination");
    table.SetText(0, 2, u"Timestamp");
    table.SetColumnParameter(3, kControlByteParameter);
    table.SetColumnParameter(4, kGroupFunctionParameter);
    table.SetColumnParameter(5, kAcknowledgedAddressParameter);
    table.SetColumnParameter(6, kAcknowledgedPgnParameter);
    std::size_t row = 1;
    // One row per kept NACK from row 1: sender, destination, stamp, then d0, d1, d4 and the
    // acknowledged PGN as raw values.
    for (const J1939Message& a : refusals) {
        table.SetValue(row, 0, a.Source());
        table.SetValue(row, 1, a.Destination());
        table.SetValue(row, 2, static_cast<std::int32_t>(a.TimeStamp()));
        table.SetRawValue(row, 3, kControlByteParameter, Byte(DataByte(a, 0)));
        table.SetRawValue(row, 4, kGroupFunctionParameter, Byte(DataByte(a, 1)));
        table.SetRawValue(row, 5, kAcknowledgedAddressParameter, Byte(DataByte(a, 4)));
        table.SetRawValue(row, 6, kAcknowledgedPgnParameter, LittleEndian32(AcknowledgedKey(a)));
        ++row;
    }
    PushTable(std::move(table));
    Go(&CDTW0004_SUB1_1::Step1_2);
}

void CDTW0004_SUB1_1::Step1_55()
{
    PushStepStatus(kSequence, u"1.55", StepState::kDone, 0);
    const J1939Message* last = nullptr;
    for (const J1939Message& m : traffic)
        if (IsMaintenance(m))
            last = &m;
    // After an initiating message the working set is still starting up: wait for a regular one.
    if (last != nullptr && DataByte(*last, 1) == kInitiating && DataByte(*last, 2) != kNoVersion) {
        Go(&CDTW0004_SUB1_1::Step1_2);
        return;
    }
    EnableSiblings();
    Finish(kFinishedRegular);
}

void CDTW0004_SUB1_1::EnableSiblings()
{
    if (dispatcher == nullptr)
        return;
    // Walks a copy of the active list and enables only sibling watches of the same working set;
    // during a Tick, a sibling later in the list runs in this tick and an earlier one in the next.
    for (CSubWorkflow* workflow : dispatcher->GetActiveWorkflows()) {
        // Only these classes are observers, so the kind makes the cast safe.
        if (workflow != nullptr && IsSibling(workflow->Kind()) &&
            static_cast<CObserverSubWorkflow*>(workflow)->observed == observed)
            workflow->enabled = 1;
    }
}

} // namespace CheckingSequences
