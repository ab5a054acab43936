/*
 * Runs checking sequence 2: its main step machine waits until sequence 1 has succeeded, then
 * starts one heartbeat observer per archived virtual terminal and per working-set master and hands
 * each one to the dispatcher. An observer follows a single control function: it takes that
 * function's status or maintenance messages, tracks the longest interval between them and pushes a
 * table whenever that interval grows. If the function stays silent too long, the observer reports
 * it, posts both trouble-code tables and finishes as failed.
 */
#include "activity/checking/CheckingSequence2.h"

#include "activity/checking/ControlFunctionArchive.h"
#include "activity/checking/ResultTables.h"
#include "activity/checking/SequenceSteps.h"

namespace CheckingSequences {

namespace {

// Everything that differs between the two observer variants lives in these profiles: PDU format,
// function byte, message key, step labels, table ids and address header. The code in
// CHeartbeatObserver is shared by both.
const HeartbeatProfile kTerminalProfile{WorkflowKind::kDtw0002Sub1_1, 0xE6, kVtStatusFunction, ArchiveKey::kVtToEcu,
                                        u"1.2", u"1.7", u"1.3", 200, 13, u"VT Address"};
const HeartbeatProfile kWorkingSetProfile{WorkflowKind::kDtw0002Sub1_2, 0xE7, kWorkingSetMaintenanceFunction,
                                          ArchiveKey::kEcuToVt, u"1.5", u"1.8", u"1.6", 201, 14,
                                          u"WSMaster Address"};

} // namespace

// --- main step machine ---------------------------------------------------------------------------------

void CDTW0002_SUB1_0::Step1_1()
{
    // A sequence 1 that succeeded before and was not reset since is not run again.
    switch (PreconditionStep(*this, kSequence, u"1.1", PreconditionRun::kUnlessSucceeded)) {
    case Precondition::kWaiting:
        return;
    case Precondition::kFailed:
        Finish(kFinishedFailed);
        return;
    case Precondition::kMet:
        break;
    }
    // Without an archive this step returns and, since it stays current, tries again on its next
    // call.
    if (archive == nullptr)
        return;
    // A copy: starting an observer must not depend on the archive's list staying as it is.
    const std::vector<ArchivedControlFunction*> entries = archive->GetControlFunctions();
    // Each terminal gets a status observer and each working-set master a maintenance observer; an
    // entry with both flags gets both.
    for (ArchivedControlFunction* entry : entries) {
        if (entry == nullptr)
            continue;
        if (entry->virtualTerminalFlag != 0)
            Observe(entry, WorkflowKind::kDtw0002Sub1_1);
        if (entry->workingSetFlag != 0)
            Observe(entry, WorkflowKind::kDtw0002Sub1_2);
    }
}

void CDTW0002_SUB1_0::Observe(ArchivedControlFunction* entry, WorkflowKind kind)
{
    // There is at most one observer per entry and kind, so repeated passes of Step1_1 start
    // nothing twice.
    for (const auto& observer : Observers()) {
        if (observer->Kind() == kind && static_cast<const CObserverSubWorkflow&>(*observer).observed == entry)
            return;
    }
    std::unique_ptr<CSubWorkflow> observer;
    if (kind == WorkflowKind::kDtw0002Sub1_1)
        observer = std::make_unique<CDTW0002_SUB1_1>(entry);
    else
        observer = std::make_unique<CDTW0002_SUB1_2>(entry);
    dispatcher->Add(AdoptObserver(std::move(observer)));
}

// --- observers -----------------------------------------------------------------------------------------

CHeartbeatObserver::CHeartbeatObserver(ArchivedControlFunction* observedControlFunction, const HeartbeatProfile& profile)
    : CObserverSubWorkflow(kSourceJ1939, observedControlFunction), m_profile(profile)
{
}

void CHeartbeatObserver::Reset()
{
    CObserverSubWorkflow::Reset();
    // Every reset starts again at WatchStep with no interval recorded.
    currentStep = &CHeartbeatObserver::WatchStep;
    lastTimeStamp = 0;
    longestInterval = 0;
}

bool CHeartbeatObserver::Accepts(const J1939Message& message)
{
    // Messages are matched on the observed entry's current address, so an address change in the
    // archive moves the observation with it.
    return observed != nullptr && message.Source() == observed->address && message.PduFormat() == m_profile.pduFormat &&
           message.Length() >= 1 && DataByte(message, 0) == m_profile.function;
}

void CHeartbeatObserver::WatchStep()
{
    // Phase 0 pushes the watch status and marks the time. Phase 1 waits for a message; if none
    // comes within kSilenceMs, the control function counts as silent.
    switch (stepState) {
    case 0:
        PushStepStatus(kSequence, m_profile.watchStep, StepState::kObserving, kAnnouncedMs);
        MarkTime();
        stepState = 1;
        return;
    case 1:
        if (StoredMessageCount(m_profile.key) != 0) {
            stepState = 2;
            stepTimeMark = 0;
        } else if (TimePassed(kSilenceMs)) {
            GoTo(currentStep, &CHeartbeatObserver::SilentStep);
        }
        return;
    default:
        break;
    }
    PushStepStatus(kSequence, m_profile.watchStep, StepState::kDone, 0);
    const std::vector<J1939Message> messages = TakeMessages(m_profile.key);
    bool newMaximum = false;
    // The first message seeds the last stamp, so its own interval is 0. Stamps 1000, 101000 and
    // 301000 give intervals of 0, 100000 and 200000 µs, and 200000 becomes the new maximum.
    if (!messages.empty() && lastTimeStamp == 0)
        lastTimeStamp = messages.front().TimeStamp();
    for (const J1939Message& message : messages) {
        // Unsigned 32-bit: a wrap of the microsecond stamp still gives the true interval.
        const std::uint32_t interval = message.TimeStamp() - lastTimeStamp;
        lastTimeStamp = message.TimeStamp();
        if (interval > longestInterval) {
            longestInterval = interval;
            newMaximum = true;
        }
    }
    // A new maximum is reported before watching resumes; otherwise the watch starts over at phase
    // 0 with a fresh mark.
    if (newMaximum)
        GoTo(currentStep, &CHeartbeatObserver::MaximumStep);
    else
        stepState = 0;
}

void CHeartbeatObserver::MaximumStep()
{
    PushStepStatus(kSequence, m_profile.maximumStep, StepState::kDone, 0);
    CStatusDataTable table(m_profile.maximumTable);
    table.SetText(0, 0, m_profile.addressHeader);
    table.SetText(0, 1, u"Max. time [\u00B5s]");
    table.SetValue(1, 0, observed->address);
    table.SetValue(1, 1, static_cast<std::int32_t>(longestInterval));
    PushTable(std::move(table));
    GoTo(currentStep, &CHeartbeatObserver::WatchStep);
}

void CHeartbeatObserver::SilentStep()
{
    // The silent table holds only the observed address.
    PushStepStatus(kSequence, m_profile.silentStep, StepState::kDone, 0);
    CStatusDataTable table(m_profile.silentTable);
    table.SetText(0, 0, m_profile.addressHeader);
    table.SetValue(1, 0, observed->address);
    PushTable(std::move(table));
    GoTo(currentStep, &CHeartbeatObserver::Step1_4);
}

void CHeartbeatObserver::Step1_4()
{
    PushStepStatus(kSequence, u"1.4", StepState::kDone, 0);
    // Both trouble-code tables are posted for the silent control function before the observer
    // finishes as failed.
    PostActiveDtcTable(*this);
    PostPreviouslyActiveDtcTable(*this);
    Finish(kFinishedFailed);
}

CDTW0002_SUB1_1::CDTW0002_SUB1_1(ArchivedControlFunction* terminal) : CHeartbeatObserver(terminal, kTerminalProfile) {}

CDTW0002_SUB1_2::CDTW0002_SUB1_2(ArchivedControlFunction* workingSetMaster)
    : CHeartbeatObserver(workingSetMaster, kWorkingSetProfile)
{
}

} // namespace CheckingSequences
