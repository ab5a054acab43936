/*
 * Drives checking sequence 1 as a step machine: each Step method does its work, pushes status
 * records and tables, and picks the next step through Go, which sets currentStep. Timed steps keep
 * a phase counter in stepState and a time mark from MarkTime, so one step is called repeatedly
 * until its message appears or its time runs out. Accepts filters the incoming messages, and steps
 * read them by key through StoredMessageCount, ViewMessages or TakeMessages. Results pass between
 * steps as flags on the archive's control-function entries, set by one step and read by later
 * ones, and as the two counters that Reset clears.
 */
#include "activity/checking/CheckingSequence1.h"

#include "activity/bus/NameFields.h"
#include "activity/checking/ControlFunctionArchive.h"
#include "activity/checking/MessageDecoders.h"
#include "activity/checking/ResultTables.h"
#include "activity/checking/SequenceSteps.h"
#include "activity/frame/Settings.h"

#include <cstdio>

namespace CheckingSequences {

namespace {

// These are the PDU formats of a request and of a message from a virtual terminal to an ECU;
// Accepts matches them by format alone, whatever the destination.
constexpr std::uint8_t kRequestPf = 0xEA;
constexpr std::uint8_t kVtToEcuPf = 0xE6;

// These are the identifiers of the result tables this sequence pushes.
constexpr std::int32_t kSpeedTable = 21;
constexpr std::int32_t kSpeedFe47Table = 22;
constexpr std::int32_t kTimeoutErrorTable = 4;
constexpr std::int32_t kControlFunctionTable = 2;
constexpr std::int32_t kDuplicateTable = 27;
constexpr std::int32_t kVtStatusTable = 23;

// ControlFunctions returns this when no archive is set, so every loop over the entries then runs
// zero times.
const std::vector<ArchivedControlFunction*> kNoControlFunctions;

// Wraps one value as a one-byte raw cell for SetRawValue.
std::array<std::uint8_t, 1> Byte(std::uint8_t value)
{
    return {value};
}

// Assembles the 64-bit NAME from the eight data bytes of an address claim, least significant byte
// first: bytes 01 00 00 00 00 00 00 80 give 0x8000000000000001.
std::uint64_t NameOfClaim(const J1939Message& claim)
{
    std::uint64_t name = 0;
    for (std::size_t i = 0; i < 8; ++i)
        name |= static_cast<std::uint64_t>(CSubWorkflow::DataByte(claim, i)) << (8 * i);
    return name;
}

// Keeps the function-instance field of the NAME (bits 35 to 39) in place, as the top five bits of
// the fifth byte, and drops the ECU instance below it: a fifth byte of 0x0B gives 0x08. The result
// is zero only for function instance 0, and two results are equal exactly when the function
// instances are.
std::uint8_t FunctionInstanceBits(std::uint64_t name)
{
    return static_cast<std::uint8_t>((name >> 32) & 0xF8u);
}

// Writes the texts into header row 0, from column 0 on, in the order given.
void SetHeaderTexts(CStatusDataTable& table, std::initializer_list<std::u16string_view> texts)
{
    std::size_t column = 0;
    for (std::u16string_view text : texts)
        table.SetText(0, column++, text);
}

} // namespace

const std::array<std::u16string_view, 10> kControlFunctionColumns{
    u"Source", u"Self-configurable address", u"Industry group", u"Device class instance", u"Device class",
    u"Function", u"Function instance", u"ECU instance", u"Manufacturer code", u"Identity Number"};

// Narrows each numeric NAME field to 32 bits for the tables and turns the self-configurable bit
// into a bool.
NameNumbers DecodeNameNumbers(std::uint64_t name)
{
    const NameFields fields = NameFields::Of(name);
    NameNumbers n;
    n.identityNumber = static_cast<std::uint32_t>(fields.identityNumber);
    n.ecuInstance = static_cast<std::uint32_t>(fields.ecuInstance);
    n.functionInstance = static_cast<std::uint32_t>(fields.functionInstance);
    n.deviceClassInstance = static_cast<std::uint32_t>(fields.deviceClassInstance);
    n.selfConfigurable = fields.selfConfigurableAddress != 0;
    return n;
}

// Sixteen hex digits plus the terminating NUL fit the 17-char buffer, and each ASCII char is
// widened to one UTF-16 unit, so a NAME of 0x1F gives u"1F".
std::u16string NameHexText(std::uint64_t name)
{
    char text[17];
    std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(name));
    return std::u16string(text, text + std::char_traits<char>::length(text));
}

void SetControlFunctionCells(CStatusDataTable& table, std::size_t row, std::size_t first,
                             const ArchivedControlFunction& controlFunction)
{
    // The address is written even when the NAME is unknown, so such a row still has its address
    // cell, possibly 0xFE.
    table.SetValue(row, first, controlFunction.address);
    const std::uint64_t name = controlFunction.name;
    // A NAME of 0 is not known yet, so columns 1 to 9 read Unknown instead of showing decoded zero
    // fields.
    if (name == 0) {
        for (std::size_t column = 1; column < kControlFunctionColumns.size(); ++column)
            table.SetText(row, first + column, u"Unknown");
        return;
    }
    const NameNumbers n = DecodeNameNumbers(name);
    table.SetText(row, first + 1, n.selfConfigurable ? u"Yes" : u"No");
    table.SetText(row, first + 2, LookupIndustryGroup(name));
    table.SetValue(row, first + 3, static_cast<std::int32_t>(n.deviceClassInstance));
    table.SetText(row, first + 4, LookupDeviceClass(name));
    table.SetText(row, first + 5, LookupFunction(name));
    table.SetValue(row, first + 6, static_cast<std::int32_t>(n.functionInstance));
    table.SetValue(row, first + 7, static_cast<std::int32_t>(n.ecuInstance));
    table.SetText(row, first + 8, LookupManufacturerCode(name));
    table.SetValue(row, first + 9, static_cast<std::int32_t>(n.identityNumber));
}

void CDTW0001_SUB1_0::Reset()
{
    // The base reset runs first, then the two counters this sequence adds are cleared; this
    // override leaves the archive entries and their flags as they are.
    CSequenceWorkflow::Reset();
    activeDtcSources = 0;
    workingSetMastersSeen = 0;
}

bool CDTW0001_SUB1_0::Accepts(const J1939Message& message)
{
    using namespace Sequence1Key;
    // A message whose key is one of the five listed is accepted outright; requests and terminal
    // messages are recognized by their format and contents instead.
    const std::uint32_t key = message.Key();
    switch (key) {
    case kWheelBasedSpeed:
    case kSpeedPgnFe47:
    case kAddressClaimed:
    case kWorkingSetMaster:
    case kWorkingSetMember:
        return true;
    default:
        break;
    }
    // A request is kept only when its first three data bytes name the address-claimed group, least
    // significant byte first (00 EE 00 is 0x00EE00), so only requests for address claim pass.
    if (message.PduFormat() == kRequestPf)
        return DataByte(message, 0) == 0x00 && DataByte(message, 1) == 0xEE && DataByte(message, 2) == 0x00 &&
               message.Length() >= 3;
    // From a virtual terminal, only status messages are kept: byte 0 must be the status function
    // code.
    if (message.PduFormat() == kVtToEcuPf)
        return message.Length() >= 1 && DataByte(message, 0) == kVtStatusFunction;
    return false;
}

const std::vector<ArchivedControlFunction*>& CDTW0001_SUB1_0::ControlFunctions() const
{
    return archive != nullptr ? archive->GetControlFunctions() : kNoControlFunctions;
}

// --- operator and info rows ----------------------------------------------------------------------------

void CDTW0001_SUB1_0::Step1_1()
{
    // The opening acknowledge reports no done record.
    if (OperatorStep(*this, kSequence, u"1.1", CStatusUOMessage::kAcknowledge, 0, false))
        Go(&CDTW0001_SUB1_0::Step1_2);
}

void CDTW0001_SUB1_0::Step1_2()
{
    InfoStep(*this, kSequence, u"1.2", 1);
    Go(&CDTW0001_SUB1_0::Step1_3);
}

void CDTW0001_SUB1_0::Step1_4()
{
    InfoStep(*this, kSequence, u"1.4", 11);
    Go(&CDTW0001_SUB1_0::Step1_5);
}

void CDTW0001_SUB1_0::Step1_10()
{
    // An unanswered question leaves the step current. Yes goes back to 1.2 and so repeats the
    // speed recording; no moves on to the address-claim part at 1.4.
    if (const auto answer = OperatorStep(*this, kSequence, u"1.10", CStatusUOMessage::kYesNo, 3))
        Go(*answer == kYes ? &CDTW0001_SUB1_0::Step1_2 : &CDTW0001_SUB1_0::Step1_4);
}

void CDTW0001_SUB1_0::Step1_13()
{
    const auto answer = OperatorStep(*this, kSequence, u"1.13", CStatusUOMessage::kYesNo, 5);
    if (!answer)
        return;
    // Yes continues to the control-function table at 1.6 in spite of the timeout errors; no ends
    // the sequence as failed.
    if (*answer == kYes)
        Go(&CDTW0001_SUB1_0::Step1_6);
    else
        Finish(kFinishedFailed);
}

void CDTW0001_SUB1_0::Step1_14()
{
    InfoStep(*this, kSequence, u"1.14", 6);
    // Without requests for address claim, the sequence skips straight to the trouble codes at
    // 1.19.
    Go(&CDTW0001_SUB1_0::Step1_19);
}

void CDTW0001_SUB1_0::Step1_15()
{
    const auto answer = OperatorStep(*this, kSequence, u"1.15", CStatusUOMessage::kYesNo, 7);
    if (!answer)
        return;
    if (*answer == kYes)
        Reset();  // the whole check again; the done record just pushed goes with the queue
    else
        Finish(kFinishedFailed);
}

void CDTW0001_SUB1_0::Step1_16()
{
    const auto answer = OperatorStep(*this, kSequence, u"1.16", CStatusUOMessage::kYesNo, 8);
    if (!answer)
        return;
    // Yes continues to the status watch at 1.8 without a found terminal; no fails the sequence.
    if (*answer == kYes)
        Go(&CDTW0001_SUB1_0::Step1_8);
    else
        Finish(kFinishedFailed);
}

void CDTW0001_SUB1_0::Step1_17()
{
    InfoStep(*this, kSequence, u"1.17", 9);
    // No terminal status came, so the working-set watch is skipped and the trouble codes follow.
    Go(&CDTW0001_SUB1_0::Step1_19);
}

void CDTW0001_SUB1_0::Step1_18()
{
    InfoStep(*this, kSequence, u"1.18", 10);
    // No working-set master was announced, so the operator is offered a rerun at 1.15.
    Go(&CDTW0001_SUB1_0::Step1_15);
}

void CDTW0001_SUB1_0::Step1_23()
{
    InfoStep(*this, kSequence, u"1.23", 100);
    // Reached after the duplicate table of 1.22, so terminals that share a function instance end
    // the sequence as failed.
    Finish(kFinishedFailed);
}

void CDTW0001_SUB1_0::Step1_25()
{
    InfoStep(*this, kSequence, u"1.25", 101);
    // No terminal with function instance 0 was found at 1.24, so the sequence fails.
    Finish(kFinishedFailed);
}

// --- wheel-based speed ---------------------------------------------------------------------------------

void CDTW0001_SUB1_0::Step1_3()
{
    using namespace Sequence1Key;
    // Phase 0 pushes a waiting status and waits up to 30 s for the first wheel-based speed
    // message. Phase 1 polls for it; once one is stored, it switches to the 5 s recording,
    // reported as observing. If none comes in time, the operator is asked at 1.10. Phase 2 and up
    // fall through to the recording below.
    switch (stepState) {
    case 0:
        PushStepStatus(kSequence, u"1.3", StepState::kWaiting, kSpeedWaitMs);
        MarkTime();
        stepState = 1;
        return;
    case 1:
        if (StoredMessageCount(kWheelBasedSpeed) != 0) {
            PushStepStatus(kSequence, u"1.3", StepState::kObserving, kSpeedRecordingMs);
            MarkTime();
            stepState = 2;
        } else if (TimePassed(kSpeedWaitMs)) {
            Go(&CDTW0001_SUB1_0::Step1_10);
        }
        return;
    default:
        break;
    }

    // Each call takes only the messages stored since the last call, so every pushed table holds
    // new rows only, and a call with nothing new pushes no table.
    const std::vector<J1939Message> speeds = TakeMessages(kWheelBasedSpeed);
    if (!speeds.empty()) {
        CStatusDataTable table(kSpeedTable);
        SetHeaderTexts(table, {u"Source", u"Timestamp"});
        const std::array<std::int32_t, 7> parameters{1862, 1863, 1866, 5244, 5203, 1865, 1864};
        for (std::size_t i = 0; i < parameters.size(); ++i)
            table.SetColumnParameter(2 + i, parameters[i]);
        std::size_t row = 1;
        for (const J1939Message& m : speeds) {
            // Byte 7 packs four 2-bit fields, high pair first: 0x5B splits into 1, 1, 2 and 3 for
            // the last four columns.
            const std::uint8_t d7 = DataByte(m, 7);
            table.SetValue(row, 0, m.Source());
            table.SetValue(row, 1, static_cast<std::int32_t>(m.TimeStamp()));
            table.SetRawValue(row, 2, 1862, std::array<std::uint8_t, 2>{DataByte(m, 0), DataByte(m, 1)});
            table.SetRawValue(row, 3, 1863,
                              std::array<std::uint8_t, 4>{DataByte(m, 2), DataByte(m, 3), DataByte(m, 4), DataByte(m, 5)});
            table.SetRawValue(row, 4, 1866, Byte(DataByte(m, 6)));
            table.SetRawValue(row, 5, 5244, Byte(static_cast<std::uint8_t>(d7 >> 6)));
            table.SetRawValue(row, 6, 5203, Byte(static_cast<std::uint8_t>((d7 >> 4) & 3)));
            table.SetRawValue(row, 7, 1865, Byte(static_cast<std::uint8_t>((d7 >> 2) & 3)));
            table.SetRawValue(row, 8, 1864, Byte(static_cast<std::uint8_t>(d7 & 3)));
            ++row;
        }
        PushTable(std::move(table));
    }

    const std::vector<J1939Message> fe47 = TakeMessages(kSpeedPgnFe47);
    if (!fe47.empty()) {
        CStatusDataTable table(kSpeedFe47Table);
        SetHeaderTexts(table, {u"Source", u"Timestamp"});
        const std::array<std::int32_t, 5> parameters{1867, 1868, 1869, 1870, 1871};
        for (std::size_t i = 0; i < parameters.size(); ++i)
            table.SetColumnParameter(2 + i, parameters[i]);
        std::size_t row = 1;
        for (const J1939Message& m : fe47) {
            // Both bytes carry 2-bit fields taken from the high end down: two fields from d0 and
            // three from d1.
            const std::uint8_t d0 = DataByte(m, 0);
            const std::uint8_t d1 = DataByte(m, 1);
            table.SetValue(row, 0, m.Source());
            table.SetValue(row, 1, static_cast<std::int32_t>(m.TimeStamp()));
            table.SetRawValue(row, 2, 1867, Byte(static_cast<std::uint8_t>(d0 >> 6)));
            table.SetRawValue(row, 3, 1868, Byte(static_cast<std::uint8_t>((d0 >> 4) & 3)));
            table.SetRawValue(row, 4, 1869, Byte(static_cast<std::uint8_t>(d1 >> 6)));
            table.SetRawValue(row, 5, 1870, Byte(static_cast<std::uint8_t>((d1 >> 4) & 3)));
            table.SetRawValue(row, 6, 1871, Byte(static_cast<std::uint8_t>((d1 >> 2) & 3)));
            ++row;
            // Each of these messages prolongs the recording: 5 s after the last one.
            stepTimeMark = m.ReceiveTick();
        }
        PushTable(std::move(table));
    }

    // The recording ends 5 s after the last mark. Only the 0xFE47 messages move that mark;
    // wheel-based speed messages alone do not extend the recording.
    if (TimePassed(kSpeedRecordingMs))
        Go(&CDTW0001_SUB1_0::Step1_4);
}

// --- requests for address claim ------------------------------------------------------------------------

void CDTW0001_SUB1_0::Step1_5()
{
    using namespace Sequence1Key;
    // Phase 0 waits up to 30 s for a request for address claim; without one, the sequence goes on
    // to the trouble codes at 1.14. Once one is stored, phase 2 keeps observing.
    switch (stepState) {
    case 0:
        PushStepStatus(kSequence, u"1.5", StepState::kWaiting, kRequestWaitMs);
        MarkTime();
        stepState = 1;
        return;
    case 1:
        if (StoredMessageCount(kRequest) != 0) {
            PushStepStatus(kSequence, u"1.5", StepState::kObserving, kRequestQuietMs);
            MarkTime();
            stepState = 2;
        } else if (TimePassed(kRequestWaitMs)) {
            Go(&CDTW0001_SUB1_0::Step1_14);
        }
        return;
    default:
        // The requests stay stored for "1.11"; the window lasts 10 s from the last one.
        for (const J1939Message& request : ViewMessages(kRequest))
            stepTimeMark = request.ReceiveTick();
        // After 10 s with no new request, the claims are checked at 1.11, unless the archive holds
        // no control function to flag, in which case 1.14 follows.
        if (TimePassed(kRequestQuietMs))
            Go(ControlFunctions().empty() ? &CDTW0001_SUB1_0::Step1_14 : &CDTW0001_SUB1_0::Step1_11);
        return;
    }
}

void CDTW0001_SUB1_0::Step1_11()
{
    using namespace Sequence1Key;
    PushStepStatus(kSequence, u"1.11", StepState::kDone, 0);
    const std::vector<J1939Message> requests = TakeMessages(kRequest);
    const std::vector<J1939Message> claims = TakeMessages(kAddressClaimed);
    // Without both lists nothing can be timed, so no entry is flagged and the control-function
    // table follows.
    if (requests.empty() || claims.empty()) {
        Go(&CDTW0001_SUB1_0::Step1_6);
        return;
    }
    bool flagged = false;
    // A claim counts as answered when it arrives less than 1.25 s after any stored request, and a
    // claim that comes before a request gives a value near 2^32 and fails. For example, a request
    // at 4294000000 µs and a claim at 200000 µs after the wrap differ by 1167296, which passes.
    for (const J1939Message& claim : claims) {
        bool inTime = false;
        for (const J1939Message& request : requests) {
            // The difference, not R <= claim < R + window: the microsecond stamps wrap every 71.6 minutes.
            if (static_cast<std::uint32_t>(claim.TimeStamp() - request.TimeStamp()) < kClaimWindowUs) {
                inTime = true;
                break;
            }
        }
        if (inTime)
            continue;
        // A late claim is matched to the archive by its NAME. Only the first entry with that NAME
        // is flagged, and a claim whose NAME is not archived flags nothing.
        const std::uint64_t name = NameOfClaim(claim);
        for (ArchivedControlFunction* entry : ControlFunctions()) {
            if (entry != nullptr && entry->name == name) {
                entry->timeoutErrorFlag = 1;
                flagged = true;
                break;
            }
        }
    }
    Go(flagged ? &CDTW0001_SUB1_0::Step1_12 : &CDTW0001_SUB1_0::Step1_6);
}

void CDTW0001_SUB1_0::Step1_12()
{
    PushStepStatus(kSequence, u"1.12", StepState::kDone, 0);
    CStatusDataTable table(kTimeoutErrorTable);
    SetHeaderTexts(table, {u"Timeout Error", u"Source", u"NAME"});
    std::size_t row = 1;
    // Every non-null entry is listed with its flag, not only the flagged ones, so the table shows
    // which control functions answered in time.
    for (const ArchivedControlFunction* entry : ControlFunctions()) {
        if (entry == nullptr)
            continue;
        table.SetText(row, 0, entry->timeoutErrorFlag != 0 ? u"Yes" : u"No");
        table.SetValue(row, 1, entry->address);
        table.SetText(row, 2, NameHexText(entry->name));
        ++row;
    }
    PushTable(std::move(table));
    Go(&CDTW0001_SUB1_0::Step1_13);
}

// --- control functions and virtual terminals -----------------------------------------------------------

void CDTW0001_SUB1_0::Step1_6()
{
    PushStepStatus(kSequence, u"1.6", StepState::kDone, 0);
    CStatusDataTable table(kControlFunctionTable);
    for (std::size_t column = 0; column < kControlFunctionColumns.size(); ++column)
        table.SetText(0, column, kControlFunctionColumns[column]);
    std::size_t row = 1;
    // There is one row per non-null entry, in archive order, numbered from 1 without gaps.
    for (const ArchivedControlFunction* entry : ControlFunctions()) {
        if (entry != nullptr)
            SetControlFunctionCells(table, row++, 0, *entry);
    }
    PushTable(std::move(table));
    Go(&CDTW0001_SUB1_0::Step1_7);
}

void CDTW0001_SUB1_0::Step1_7()
{
    if (stepState == 0) {
        PushStepStatus(kSequence, u"1.7", StepState::kWaiting, kVtSearchMs);
        MarkTime();
        stepState = 1;
        return;
    }
    // Later calls move on as soon as any entry has its virtual-terminal event; after 90 s without
    // one, the search gives up and the operator is asked at 1.16.
    for (const ArchivedControlFunction* entry : ControlFunctions()) {
        if (entry != nullptr && entry->virtualTerminalFlag != 0) {
            Go(&CDTW0001_SUB1_0::Step1_24);
            return;
        }
    }
    if (TimePassed(kVtSearchMs))
        Go(&CDTW0001_SUB1_0::Step1_16);
}

void CDTW0001_SUB1_0::Step1_24()
{
    PushStepStatus(kSequence, u"1.24", StepState::kDone, 0);
    bool primary = false;
    // A primary terminal is one whose NAME has function instance 0.
    for (const ArchivedControlFunction* entry : ControlFunctions())
        primary = primary || (entry != nullptr && entry->virtualTerminalFlag != 0 && FunctionInstanceBits(entry->name) == 0);
    Go(primary ? &CDTW0001_SUB1_0::Step1_20 : &CDTW0001_SUB1_0::Step1_25);
}

void CDTW0001_SUB1_0::Step1_20()
{
    PushStepStatus(kSequence, u"1.20", StepState::kDone, 0);
    // With a single terminal there is nothing to compare, so the status watch at 1.8 follows.
    std::size_t terminals = 0;
    for (const ArchivedControlFunction* entry : ControlFunctions())
        terminals += entry != nullptr && entry->virtualTerminalFlag != 0 ? 1 : 0;
    Go(terminals > 1 ? &CDTW0001_SUB1_0::Step1_21 : &CDTW0001_SUB1_0::Step1_8);
}

void CDTW0001_SUB1_0::Step1_21()
{
    PushStepStatus(kSequence, u"1.21", StepState::kDone, 0);
    std::vector<ArchivedControlFunction*> terminals;
    for (ArchivedControlFunction* entry : ControlFunctions()) {
        if (entry != nullptr && entry->virtualTerminalFlag != 0)
            terminals.push_back(entry);
    }
    bool flagged = false;
    // Every ordered pair is visited, so both members of a clashing pair get flagged: for three
    // terminals with function instances 0, 0 and 1, the first two are flagged and the third is
    // not.
    for (ArchivedControlFunction* first : terminals) {
        for (ArchivedControlFunction* second : terminals) {
            if (first != second && FunctionInstanceBits(first->name) == FunctionInstanceBits(second->name)) {
                second->duplicateInstanceFlag = 1;
                flagged = true;
            }
        }
    }
    Go(flagged ? &CDTW0001_SUB1_0::Step1_22 : &CDTW0001_SUB1_0::Step1_8);
}

void CDTW0001_SUB1_0::Step1_22()
{
    PushStepStatus(kSequence, u"1.22", StepState::kDone, 0);
    CStatusDataTable table(kDuplicateTable);
    // The Duplicate column comes first, so the control-function cells start at column 1.
    table.SetText(0, 0, u"Duplicate");
    for (std::size_t column = 0; column < kControlFunctionColumns.size(); ++column)
        table.SetText(0, 1 + column, kControlFunctionColumns[column]);
    std::size_t row = 1;
    for (const ArchivedControlFunction* entry : ControlFunctions()) {
        if (entry == nullptr)
            continue;
        table.SetText(row, 0, entry->duplicateInstanceFlag != 0 ? u"YES" : u"NO");
        SetControlFunctionCells(table, row, 1, *entry);
        ++row;
    }
    PushTable(std::move(table));
    Go(&CDTW0001_SUB1_0::Step1_23);
}

void CDTW0001_SUB1_0::Step1_8()
{
    if (stepState == 0) {
        PushStepStatus(kSequence, u"1.8", StepState::kObserving, kVtStatusWatchMs);
        MarkTime();
        stepState = 1;
        return;
    }
    // Both flags describe only the messages taken on this call.
    bool seen = false;
    bool idle = false;
    const std::vector<J1939Message> statuses = TakeMessages(Sequence1Key::kVtToEcu);
    if (!statuses.empty()) {
        seen = true;
        CStatusDataTable table(kVtStatusTable);
        SetHeaderTexts(table, {u"VT Address", u"Timestamp"});
        const std::array<std::int32_t, 5> parameters{58883, 58884, 58885, 58886, 58893};
        for (std::size_t i = 0; i < parameters.size(); ++i)
            table.SetColumnParameter(2 + i, parameters[i]);
        std::size_t row = 1;
        for (const J1939Message& m : statuses) {
            const VtStatus status = DecodeVtStatus(m.Data());
            table.SetValue(row, 0, m.Source());
            table.SetValue(row, 1, static_cast<std::int32_t>(m.TimeStamp()));
            table.SetRawValue(row, 2, 58883, Byte(status.workingSetMasterAddress));
            table.SetRawValue(row, 3, 58884, LittleEndian32(status.visibleDataMaskId));
            table.SetRawValue(row, 4, 58885, LittleEndian32(status.visibleSoftKeyMaskId));
            table.SetRawValue(row, 5, 58886, Byte(status.busyCodes));
            table.SetRawValue(row, 6, 58893, Byte(status.executingFunction));
            ++row;
            // One idle status in the batch is enough.
            idle = idle || (status.busyCodes & kVtBusyMask) == 0;
        }
        PushTable(std::move(table));
    }
    // The watch ends after 180 s, or at once when this call brought an idle status. If this call
    // brought statuses, the working sets are watched at 1.9; otherwise 1.17 follows.
    if (TimePassed(kVtStatusWatchMs) || (seen && idle))
        Go(seen ? &CDTW0001_SUB1_0::Step1_9 : &CDTW0001_SUB1_0::Step1_17);
}

void CDTW0001_SUB1_0::Step1_9()
{
    if (stepState == 0) {
        PushStepStatus(kSequence, u"1.9", StepState::kObserving, kWorkingSetWatchMs);
        MarkTime();
        workingSetMastersSeen = 0;
        stepState = 1;
        return;
    }
    // Both tables are posted on every call. The master-table helper's result is kept in
    // workingSetMastersSeen, and the first nonzero result ends the sequence as regular; if none
    // comes within 90 s, the operator is told at 1.18.
    PostWorkingSetMemberTable(*this);
    workingSetMastersSeen = static_cast<std::uint32_t>(PostWorkingSetMasterTable(*this));
    if (workingSetMastersSeen != 0)
        Finish(kFinishedRegular);
    else if (TimePassed(kWorkingSetWatchMs))
        Go(&CDTW0001_SUB1_0::Step1_18);
}

// --- trouble codes -------------------------------------------------------------------------------------

void CDTW0001_SUB1_0::Step1_19()
{
    // Phase 0 reports the step and clears the mark; phase 1 posts the active-code table once and
    // keeps its result; phase 2 pushes the time the requests will take. Later calls send the DM2
    // requests.
    switch (stepState) {
    case 0:
        PushStepStatus(kSequence, u"1.19", StepState::kDone, 0);
        stepTimeMark = 0;  // the first request goes out at once
        activeDtcSources = 0;
        stepState = 1;
        return;
    case 1:
        activeDtcSources = static_cast<std::uint32_t>(PostActiveDtcTable(*this));
        stepState = 2;
        return;
    case 2: {
        const std::size_t n = ControlFunctions().size();
        // The time is 1.25 s plus 0.5 s per archived entry: four entries give 1250 + 2000 = 3250
        // ms, and with no entries the time is 0.
        const std::int32_t timeout = n > 0 ? static_cast<std::int32_t>(kDm2BaseMs + kDm2PacingMs * n) : 0;
        PushStepStatus(kSequence, u"1.19", StepState::kObserving, timeout);
        stepState = 3;
        return;
    }
    default:
        break;
    }
    // Requests are paced one per 500 ms: each call past the pacing sends to the next entry not yet
    // requested, marks the time and returns.
    if (!TimePassed(kDm2PacingMs))
        return;
    for (ArchivedControlFunction* entry : ControlFunctions()) {
        if (entry == nullptr || entry->dm2RequestedFlag != 0)
            continue;
        // An entry without an address (a member not seen yet, a lost control function) keeps its turn
        // in the pacing but gets no frame: a request to the null address would reach nobody.
        if (entry->address != kNullAddress && entry->address != kGlobalAddress && messageDispatcher != nullptr) {
            J1939Message request;
            J1939Message::MakeRequest(request, entry->address, Sequence1Key::kPreviouslyActiveDtc);
            messageDispatcher->Send(request);
        }
        MarkTime();
        entry->dm2RequestedFlag = 1;
        return;
    }
    // This point is reached only when every entry has been requested and another 500 ms has passed
    // since the last request, which leaves time for the last answers. Any source of active codes
    // then fails the sequence; otherwise the operator is asked at 1.15.
    PostPreviouslyActiveDtcTable(*this);
    if (activeDtcSources != 0)
        Finish(kFinishedFailed);
    else
        Go(&CDTW0001_SUB1_0::Step1_15);
}

} // namespace CheckingSequences
