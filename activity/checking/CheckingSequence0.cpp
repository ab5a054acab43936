/*
 * Runs a demonstration that touches no bus as a chain of steps, each handing control to the next
 * through GoTo on currentStep. The chain is an information record, an acknowledge, a 3 s timed
 * wait, a second acknowledge, a done step carrying a sample table and a closing yes/no question. A
 * yes resets the machine to its first step; a no finishes it as regular.
 */
#include "activity/checking/CheckingSequence0.h"

#include "activity/checking/SequenceSteps.h"

#include <array>

namespace CheckingSequences {

void CDTW0000_SUB1_0::Step1_1()
{
    InfoStep(*this, kSequence, u"1.1", 9999);
    GoTo(currentStep, &CDTW0000_SUB1_0::Step1_2);
}

void CDTW0000_SUB1_0::Step1_2()
{
    if (OperatorStep(*this, kSequence, u"1.2", CStatusUOMessage::kAcknowledge, 9998))
        GoTo(currentStep, &CDTW0000_SUB1_0::Step1_3);
}

void CDTW0000_SUB1_0::Step1_3()
{
    // The wait has two phases kept in stepState: the first call pushes a waiting status with its
    // length and marks the time, and later calls only poll until kWaitMs has passed.
    if (stepState == 0) {
        PushStepStatus(kSequence, u"1.3", StepState::kWaiting, kWaitMs);
        MarkTime();
        stepState = 1;
    } else if (TimePassed(kWaitMs)) {
        PushStepStatus(kSequence, u"1.3", StepState::kDone, 0);
        GoTo(currentStep, &CDTW0000_SUB1_0::Step1_4);
    }
}

void CDTW0000_SUB1_0::Step1_4()
{
    if (OperatorStep(*this, kSequence, u"1.4", CStatusUOMessage::kAcknowledge, 9997))
        GoTo(currentStep, &CDTW0000_SUB1_0::Step1_5);
}

void CDTW0000_SUB1_0::Step1_5()
{
    PushStepStatus(kSequence, u"1.5", StepState::kDone, 0);
    // A sample in the layout of the wheel-based speed table.
    CStatusDataTable table(kSampleTable);
    table.SetText(0, 0, u"Source");
    table.SetText(0, 1, u"Timestamp");
    // Columns 0 and 1 hold texts; the parameter columns start at column 2, and each raw cell below
    // names the same parameter as its column.
    const std::array<std::int32_t, 7> parameters{1862, 1863, 1866, 5244, 5203, 1865, 1864};
    for (std::size_t i = 0; i < parameters.size(); ++i)
        table.SetColumnParameter(2 + i, parameters[i]);
    table.SetValue(1, 0, 246);
    table.SetValue(1, 1, 0);
    table.SetRawValue(1, 2, 1862, std::array<std::uint8_t, 2>{0xFF, 0xFA});
    table.SetRawValue(1, 3, 1863, std::array<std::uint8_t, 4>{0xFF, 0xFF, 0xFF, 0xFA});
    table.SetRawValue(1, 4, 1866, std::array<std::uint8_t, 1>{0xFA});
    table.SetRawValue(1, 5, 5244, std::array<std::uint8_t, 1>{0x00});
    table.SetRawValue(1, 6, 5203, std::array<std::uint8_t, 1>{0x01});
    table.SetRawValue(1, 7, 1865, std::array<std::uint8_t, 1>{0x01});
    table.SetRawValue(1, 8, 1864, std::array<std::uint8_t, 1>{0x01});
    PushTable(std::move(table));
    GoTo(currentStep, &CDTW0000_SUB1_0::Step1_6);
}

void CDTW0000_SUB1_0::Step1_6()
{
    const auto answer = OperatorStep(*this, kSequence, u"1.6", CStatusUOMessage::kYesNo, 9995);
    // With no answer yet, this step stays current, so it is called again and asks OperatorStep
    // once more.
    if (!answer)
        return;
    if (*answer == kYes)
        Reset();  // over again from "1.1"; the done record just pushed goes with the queue
    else
        Finish(kFinishedRegular);
}

} // namespace CheckingSequences
