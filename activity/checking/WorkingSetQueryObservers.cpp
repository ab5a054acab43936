/*
 * Four step machines each watch one exchange between a working set and its virtual terminal, and
 * each ends with Finish as regular or failed. Every class keeps currentStep as a member-function
 * pointer, and RunStep calls it on each Run once the shared base has checked that the terminal
 * link still exists. Steps read messages that Accepts let through, by key: TakeMessages removes
 * them, while ViewMessages leaves them stored for a later step. stepState records whether a step
 * has pushed its opening status. Fail paths push an address table before finishing.
 */
#include "activity/checking/WorkingSetQueryObservers.h"

#include "activity/checking/ControlFunctionArchive.h"
#include "activity/checking/MessageDecoders.h"
#include "activity/checking/WorkingSetMaintenanceObserver.h"

#include <array>

namespace CheckingSequences {

namespace {

// These are the PDU formats that the Accepts methods use to tell messages apart; kRequestPf marks
// a request from the working set in CDTW0004_SUB1_2.
constexpr std::uint8_t kVtToEcuPf = 0xE6;
constexpr std::uint8_t kEcuToVtPf = 0xE7;
constexpr std::uint8_t kRequestPf = 0xEA;

// VT function codes (d0).
constexpr std::uint8_t kGetMemoryFunction = 0xC0;
constexpr std::uint8_t kGetTextFontDataFunction = 0xC3;
constexpr std::uint8_t kGetHardwareFunction = 0xC7;
constexpr std::uint8_t kLoadVersionFunction = 0xD1;

// Status byte (d2) of the memory answer.
constexpr std::uint8_t kMemoryAvailable = 0;
constexpr std::uint8_t kMemoryShort = 1;

// Wraps one data byte as the one-byte raw value that SetRawValue takes.
std::array<std::uint8_t, 1> Byte(std::uint8_t value) { return {value}; }

// Returns two consecutive data bytes, `first` then `first + 1`, in message order; Step1_28 reads
// d4-d5 and d6-d7 this way.
std::array<std::uint8_t, 2> Bytes(const J1939Message& m, std::size_t first)
{
    return {CSubWorkflow::DataByte(m, first), CSubWorkflow::DataByte(m, first + 1)};
}

// "Source" and "Timestamp", then the parameters from column 2 on.
template <std::size_t N>
CStatusDataTable MessageTable(std::int32_t tableId, const std::array<std::int32_t, N>& parameters)
{
    // Row 0 holds the headers and column parameters, so callers fill messages from row 1 on; with
    // 12 parameters the columns run from 2 to 13.
    CStatusDataTable table(tableId);
    table.SetText(0, 0, u"Source");
    table.SetText(0, 1, u"Timestamp");
    for (std::size_t i = 0; i < N; ++i)
        table.SetColumnParameter(2 + i, parameters[i]);
    return table;
}

void SetSourceAndStamp(CStatusDataTable& table, std::size_t row, const J1939Message& m)
{
    // Columns 0 and 1 match the headers that MessageTable wrote; the time stamp is narrowed to a
    // 32-bit value.
    table.SetValue(row, 0, m.Source());
    table.SetValue(row, 1, static_cast<std::int32_t>(m.TimeStamp()));
}

} // namespace

// --- common ground ---------------------------------------------------------------------------------------

void CWorkingSetQueryObserver::Run()
{
    // The archive drops the link when the working set deletes its pool: nothing left to watch.
    if (Terminal() == nullptr) {
        Finish(kFinishedFailed);
        return;
    }
    // This is reached only while a terminal is linked, so steps may read Terminal()->address
    // during this run.
    RunStep();
}

// On the first call for a step it pushes the observing status with no timeout, sets stepState and
// returns false, so the step does nothing more on that run; later calls return true until
// stepState goes back to 0.
bool CWorkingSetQueryObserver::Observing(std::u16string_view stepId)
{
    if (stepState != 0)
        return true;
    PushStepStatus(kSequence, stepId, StepState::kObserving, kNoTimeout);
    stepState = 1;
    return false;
}

void CWorkingSetQueryObserver::PushWorkingSetAddressTable(std::int32_t tableId)
{
    // The working set's address under this header is what the client has always shown for these fails.
    CStatusDataTable table(tableId);
    table.SetText(0, 0, u"VT Address");
    table.SetValue(1, 0, WorkingSetAddress());
    PushTable(std::move(table));
}

// --- language command ------------------------------------------------------------------------------------

CDTW0004_SUB1_2::CDTW0004_SUB1_2(ArchivedControlFunction* workingSet) : CWorkingSetQueryObserver(workingSet)
{
    // Reset sets the first step, so a new watch starts at 1.6.
    Reset();
}

void CDTW0004_SUB1_2::Reset()
{
    CWorkingSetQueryObserver::Reset();
    currentStep = &CDTW0004_SUB1_2::Step1_6;
}

bool CDTW0004_SUB1_2::Accepts(const J1939Message& message)
{
    const ArchivedControlFunction* terminal = Terminal();
    if (terminal == nullptr)
        return false;
    // A request from the working set counts only when its three data bytes name PGN 0xFE0F, low
    // byte first; any other message is kept only if it is a language command from the terminal.
    if (message.Source() == WorkingSetAddress() && message.PduFormat() == kRequestPf)
        return DataByte(message, 0) == 0x0F && DataByte(message, 1) == 0xFE && DataByte(message, 2) == 0x00;
    return message.Source() == terminal->address && message.Key() == Sequence4Key::kLanguageCommand;
}

void CDTW0004_SUB1_2::Step1_6()
{
    // The first run only announces 1.6; a request already stored is taken on the next run.
    if (!Observing(u"1.6"))
        return;
    // Any number of requests passes the step; taking them keeps them from being counted again.
    if (TakeMessages(Sequence4Key::kRequest).empty())
        return;
    PushStepStatus(kSequence, u"1.6", StepState::kDone, 0);
    GoTo(currentStep, &CDTW0004_SUB1_2::Step1_7);
}

void CDTW0004_SUB1_2::Step1_7()
{
    // The first run of 1.7 opens the 3000 ms window; MarkTime sets the mark that TimePassed
    // measures from.
    if (stepState == 0) {
        PushStepStatus(kSequence, u"1.7", StepState::kWaiting, static_cast<std::int32_t>(kAnswerMs));
        MarkTime();
        stepState = 1;
        return;
    }
    // StoredMessageCount leaves the commands stored so Step1_34 can take and tabulate them.
    // Example: a command stored 1200 ms after the mark leads to 1.34; with none by 3000 ms the
    // step goes to 1.32.
    if (StoredMessageCount(Sequence4Key::kLanguageCommand) != 0) {
        PushStepStatus(kSequence, u"1.7", StepState::kDone, 0);
        GoTo(currentStep, &CDTW0004_SUB1_2::Step1_34);
    } else if (TimePassed(kAnswerMs)) {
        GoTo(currentStep, &CDTW0004_SUB1_2::Step1_32);
    }
}

void CDTW0004_SUB1_2::Step1_34()
{
    PushStepStatus(kSequence, u"1.34", StepState::kDone, 0);
    const std::vector<J1939Message> commands = TakeMessages(Sequence4Key::kLanguageCommand);
    if (!commands.empty()) {
        static constexpr std::array<std::int32_t, 12> kParameters{2410, 2411, 2413, 2412, 2414, 2415,
                                                                  2416, 2417, 5194, 5195, 5196, 5197};
        // Each command fills one row from row 1 on; column 2 holds the two-byte language code
        // under kParameters[0].
        CStatusDataTable table = MessageTable(Sequence4Table::kLanguageCommands, kParameters);
        std::size_t row = 1;
        for (const J1939Message& m : commands) {
            const LanguageCommand c = DecodeLanguageCommand(m.Data());
            SetSourceAndStamp(table, row, m);
            table.SetRawValue(row, 2, kParameters[0],
                              std::array<std::uint8_t, 2>{static_cast<std::uint8_t>(c.language[0]),
                                                          static_cast<std::uint8_t>(c.language[1])});
            // In the order of the parameters after the language code.
            const std::array<std::uint8_t, 11> fields{c.decimalSymbol, c.timeFormat, c.dateFormat, c.distanceUnit,
                                                      c.areaUnit, c.volumeUnit, c.massUnit, c.temperatureUnit,
                                                      c.pressureUnit, c.forceUnit, c.genericUnitSystem};
            // i runs from 0 to 10, so field i lands in column 3 + i under kParameters[1 + i], and
            // the last field goes to column 13.
            for (std::size_t i = 0; i < fields.size(); ++i)
                table.SetRawValue(row, 3 + i, kParameters[1 + i], Byte(fields[i]));
            ++row;
        }
        PushTable(std::move(table));
    }
    stepState = 0;
    Finish(kFinishedRegular);
}

void CDTW0004_SUB1_2::Step1_32()
{
    // This is reached only from the timeout in Step1_7; the table names the working set that got
    // no answer.
    PushStepStatus(kSequence, u"1.32", StepState::kDone, 0);
    PushWorkingSetAddressTable(Sequence4Table::kNoLanguageCommand);
    Finish(kFinishedFailed);
}

// --- text-font data and hardware queries ---------------------------------------------------------------

CDTW0004_SUB1_3::CDTW0004_SUB1_3(ArchivedControlFunction* workingSet) : CWorkingSetQueryObserver(workingSet)
{
    Reset();
}

void CDTW0004_SUB1_3::Reset()
{
    CWorkingSetQueryObserver::Reset();
    currentStep = &CDTW0004_SUB1_3::Step1_8;
    // The four flags persist across runs, so queries and answers seen in different batches add up;
    // only Reset clears them.
    textFontQuerySeen = 0;
    hardwareQuerySeen = 0;
    textFontAnswerSeen = 0;
    hardwareAnswerSeen = 0;
}

bool CDTW0004_SUB1_3::Accepts(const J1939Message& message)
{
    if (Terminal() == nullptr)
        return false;
    // Either direction counts as long as the working set is one end; the PDU format and function
    // byte then select the two query kinds.
    if (message.Source() != WorkingSetAddress() && message.Destination() != WorkingSetAddress())
        return false;
    const std::uint8_t function = DataByte(message, 0);
    return (message.PduFormat() == kEcuToVtPf || message.PduFormat() == kVtToEcuPf) &&
           (function == kGetTextFontDataFunction || function == kGetHardwareFunction);
}

void CDTW0004_SUB1_3::Step1_8()
{
    if (!Observing(u"1.8"))
        return;
    // Flags are OR-ed in, so order does not matter: a 0xC3 query on one run and a 0xC7 query on a
    // later run complete 1.8 on that later run.
    for (const J1939Message& m : TakeMessages(Sequence4Key::kEcuToVt)) {
        textFontQuerySeen |= DataByte(m, 0) == kGetTextFontDataFunction ? 1 : 0;
        hardwareQuerySeen |= DataByte(m, 0) == kGetHardwareFunction ? 1 : 0;
    }
    if (textFontQuerySeen != 0 && hardwareQuerySeen != 0) {
        PushStepStatus(kSequence, u"1.8", StepState::kDone, 0);
        GoTo(currentStep, &CDTW0004_SUB1_3::Step1_9);
    }
}

void CDTW0004_SUB1_3::Step1_9()
{
    if (stepState == 0) {
        PushStepStatus(kSequence, u"1.9", StepState::kWaiting, static_cast<std::int32_t>(kAnswerMs));
        MarkTime();
        stepState = 1;
        return;
    }
    // Answers are only viewed here, so they stay stored for Step1_28, which takes them to fill the
    // tables.
    for (const J1939Message& m : ViewMessages(Sequence4Key::kVtToEcu)) {
        textFontAnswerSeen |= DataByte(m, 0) == kGetTextFontDataFunction ? 1 : 0;
        hardwareAnswerSeen |= DataByte(m, 0) == kGetHardwareFunction ? 1 : 0;
    }
    if (textFontAnswerSeen != 0 && hardwareAnswerSeen != 0) {
        PushStepStatus(kSequence, u"1.9", StepState::kDone, 0);
        GoTo(currentStep, &CDTW0004_SUB1_3::Step1_28);
    } else if (TimePassed(kAnswerMs)) {
        // The timeout applies only while one of the two answers is still missing after 3000 ms.
        GoTo(currentStep, &CDTW0004_SUB1_3::Step1_33);
    }
}

void CDTW0004_SUB1_3::Step1_28()
{
    PushStepStatus(kSequence, u"1.28", StepState::kDone, 0);
    const std::vector<J1939Message> answers = TakeMessages(Sequence4Key::kVtToEcu);
    if (!answers.empty()) {
        static constexpr std::array<std::int32_t, 3> kTextFont{58896, 58897, 58898};
        static constexpr std::array<std::int32_t, 5> kHardware{58899, 58900, 58901, 58902, 58903};
        // Each answer kind fills its own table with its own row counter from row 1; messages with
        // any other function byte add no row.
        CStatusDataTable textFont = MessageTable(Sequence4Table::kTextFontData, kTextFont);
        CStatusDataTable hardware = MessageTable(Sequence4Table::kHardware, kHardware);
        std::size_t textFontRow = 1;
        std::size_t hardwareRow = 1;
        for (const J1939Message& m : answers) {
            if (DataByte(m, 0) == kGetTextFontDataFunction) {
                SetSourceAndStamp(textFont, textFontRow, m);
                for (std::size_t i = 0; i < kTextFont.size(); ++i)
                    textFont.SetRawValue(textFontRow, 2 + i, kTextFont[i], Byte(DataByte(m, 5 + i)));  // d5-d7
                ++textFontRow;
            } else if (DataByte(m, 0) == kGetHardwareFunction) {
                SetSourceAndStamp(hardware, hardwareRow, m);
                // Columns 2 to 4 take d1 to d3 one byte each, then columns 5 and 6 take d4-d5 and
                // d6-d7 as two-byte values.
                for (std::size_t i = 0; i < 3; ++i)
                    hardware.SetRawValue(hardwareRow, 2 + i, kHardware[i], Byte(DataByte(m, 1 + i)));
                hardware.SetRawValue(hardwareRow, 5, kHardware[3], Bytes(m, 4));
                hardware.SetRawValue(hardwareRow, 6, kHardware[4], Bytes(m, 6));
                ++hardwareRow;
            }
        }
        // Both tables are pushed even when the batch held no answer of one kind, which leaves that
        // table with headers only.
        PushTable(std::move(textFont));
        PushTable(std::move(hardware));
    }
    stepState = 0;
    Finish(kFinishedRegular);
}

void CDTW0004_SUB1_3::Step1_33()
{
    PushStepStatus(kSequence, u"1.33", StepState::kDone, 0);
    // This is reached only from the timeout in Step1_9.
    PushWorkingSetAddressTable(Sequence4Table::kNoQueryAnswer);
    Finish(kFinishedFailed);
}

// --- memory query --------------------------------------------------------------------------------------

CDTW0004_SUB1_4::CDTW0004_SUB1_4(ArchivedControlFunction* workingSet) : CWorkingSetQueryObserver(workingSet)
{
    Reset();
}

void CDTW0004_SUB1_4::Reset()
{
    CWorkingSetQueryObserver::Reset();
    currentStep = &CDTW0004_SUB1_4::Step1_27;
}

bool CDTW0004_SUB1_4::Accepts(const J1939Message& message)
{
    // Only the terminal's memory answer addressed to the working set is stored; the working set's
    // own query never is.
    return Terminal() != nullptr && message.Destination() == WorkingSetAddress() &&
           message.PduFormat() == kVtToEcuPf && DataByte(message, 0) == kGetMemoryFunction;
}

void CDTW0004_SUB1_4::Step1_27()
{
    if (!Observing(u"1.27"))
        return;
    const std::vector<J1939Message> answers = TakeMessages(Sequence4Key::kVtToEcu);
    if (answers.empty())
        return;
    PushStepStatus(kSequence, u"1.27", StepState::kDone, 0);
    // Every answer of the batch counts, in order; an unknown status waits for the next answer.
    for (const J1939Message& m : answers) {
        // kMemoryShort leads to 1.26 and its fail table, while kMemoryAvailable finishes as
        // passed.
        const std::uint8_t status = DataByte(m, 2);
        if (status == kMemoryShort) {
            GoTo(currentStep, &CDTW0004_SUB1_4::Step1_26);
        } else if (status == kMemoryAvailable) {
            stepState = 0;
            Finish(kFinishedRegular);
        }
    }
}

void CDTW0004_SUB1_4::Step1_26()
{
    PushStepStatus(kSequence, u"1.26", StepState::kDone, 0);
    PushWorkingSetAddressTable(Sequence4Table::kMemoryShort);
    Finish(kFinishedFailed);
}

// --- load version --------------------------------------------------------------------------------------

CDTW0004_SUB1_5::CDTW0004_SUB1_5(ArchivedControlFunction* workingSet) : CWorkingSetQueryObserver(workingSet)
{
    Reset();
}

void CDTW0004_SUB1_5::Reset()
{
    CWorkingSetQueryObserver::Reset();
    currentStep = &CDTW0004_SUB1_5::Step1_10;
    // statusCount is zeroed again when 1.14 opens, so each wait for a late answer counts from 0.
    statusCount = 0;
}

bool CDTW0004_SUB1_5::Accepts(const J1939Message& message)
{
    const ArchivedControlFunction* terminal = Terminal();
    if (terminal == nullptr)
        return false;
    const std::uint8_t function = DataByte(message, 0);
    // The branches are tried in order: a message from the working set is judged only as a
    // load-version command, one addressed to it only as a load-version answer, and one from the
    // terminal to any other address only as a status message.
    if (message.Source() == WorkingSetAddress())
        return message.PduFormat() == kEcuToVtPf && function == kLoadVersionFunction;
    if (message.Destination() == WorkingSetAddress())
        return message.PduFormat() == kVtToEcuPf && function == kLoadVersionFunction;
    if (message.Source() == terminal->address)
        return message.PduFormat() == kVtToEcuPf && function == kVtStatusFunction;
    return false;
}

void CDTW0004_SUB1_5::Step1_10()
{
    if (!Observing(u"1.10"))
        return;
    if (TakeMessages(Sequence4Key::kEcuToVt).empty())
        return;
    PushStepStatus(kSequence, u"1.10", StepState::kDone, 0);
    // 1.10 passes on any message taken from the ECU-to-VT key, where Accepts lets through only the
    // working set's load-version commands.
    Go(&CDTW0004_SUB1_5::Step1_11);
}

void CDTW0004_SUB1_5::WaitForParsingDone(std::u16string_view stepId, void (CDTW0004_SUB1_5::*next)())
{
    if (!Observing(stepId))
        return;
    bool seen = false;
    bool parsing = false;
    // Only the last stored status decides, because parsing is overwritten on each message: busy
    // then idle moves on, idle then busy keeps waiting, and no status at all waits. Viewing leaves
    // the messages stored.
    for (const J1939Message& m : ViewMessages(Sequence4Key::kVtToEcu)) {
        if (DataByte(m, 0) != kVtStatusFunction)
            continue;
        seen = true;
        parsing = DecodeVtStatus(m.Data()).parsingObjectPool;
    }
    if (seen && !parsing)
        Go(next);
}

void CDTW0004_SUB1_5::Step1_11()
{
    // 1.11 and 1.12 run the same wait; 1.12 is also where 1.14 returns when a late answer arrives.
    WaitForParsingDone(u"1.11", &CDTW0004_SUB1_5::Step1_12);
}

void CDTW0004_SUB1_5::Step1_12()
{
    WaitForParsingDone(u"1.12", &CDTW0004_SUB1_5::Step1_13);
}

void CDTW0004_SUB1_5::Step1_13()
{
    if (!Observing(u"1.13"))
        return;
    // Without an answer in the batch the answer may still come late.
    Go(&CDTW0004_SUB1_5::Step1_14);
    // A load-version answer in the batch overrides the late path: a nonzero d5 leads to 1.15 and
    // zero leads to 1.16. Status messages taken here are not examined.
    for (const J1939Message& m : TakeMessages(Sequence4Key::kVtToEcu)) {
        if (DataByte(m, 0) != kLoadVersionFunction)
            continue;
        // d5: the error code.
        Go(DataByte(m, 5) != 0 ? &CDTW0004_SUB1_5::Step1_15 : &CDTW0004_SUB1_5::Step1_16);
    }
}

void CDTW0004_SUB1_5::Step1_14()
{
    if (stepState == 0) {
        // Opens the late wait with no timeout; the limit is counted in status messages instead.
        PushStepStatus(kSequence, u"1.14", StepState::kObserving, kNoTimeout);
        statusCount = 0;
        stepState = 1;
        return;
    }
    // The limit is checked before this run's batch is counted, so with kStatusesForLateAnswer at
    // 3, a third status counted on one run sends the check to 1.15 on the next run.
    if (statusCount >= kStatusesForLateAnswer)
        Go(&CDTW0004_SUB1_5::Step1_15);
    for (const J1939Message& m : TakeMessages(Sequence4Key::kVtToEcu)) {
        if (DataByte(m, 0) == kVtStatusFunction) {
            ++statusCount;
        } else if (DataByte(m, 0) == kLoadVersionFunction) {
            // Kept for "1.13", which takes it once the terminal is done parsing.
            Offer(m);
            // Returns to the parsing wait, after which 1.13 judges the d5 of the offered answer.
            Go(&CDTW0004_SUB1_5::Step1_12);
        }
    }
}

// This is the shared end of 1.15 and 1.16: a table of both addresses, then Finish with the given
// result. Terminal() is non-null here because Run checked it on this run.
void CDTW0004_SUB1_5::PushResult(std::u16string_view stepId, std::int32_t tableId, std::uint32_t result)
{
    PushStepStatus(kSequence, stepId, StepState::kDone, 0);
    CStatusDataTable table(tableId);
    table.SetText(0, 0, u"WSMaster Address");
    table.SetText(0, 1, u"VT Address");
    table.SetValue(1, 0, WorkingSetAddress());
    table.SetValue(1, 1, Terminal()->address);
    PushTable(std::move(table));
    Finish(result);
}

void CDTW0004_SUB1_5::Step1_15()
{
    PushResult(u"1.15", Sequence4Table::kLoadVersionFailed, kFinishedFailed);
}

void CDTW0004_SUB1_5::Step1_16()
{
    PushResult(u"1.16", Sequence4Table::kLoadVersionPassed, kFinishedRegular);
}

} // namespace CheckingSequences
