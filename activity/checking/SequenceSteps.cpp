#include "activity/checking/SequenceSteps.h"

namespace CheckingSequences {

std::optional<std::int32_t> OperatorStep(CSubWorkflow& workflow, std::int32_t sequence, std::u16string_view stepId,
                                         std::int32_t kind, std::int32_t number, bool pushDone)
{
    if (workflow.stepState == 0) {
        workflow.PushStepStatus(sequence, stepId, StepState::kOperator, kNoTimeout);
        workflow.PushOperatorMessage(kind, number);
        workflow.stepState = 1;
        return std::nullopt;
    }
    std::optional<std::int32_t> reply;
    if (kind == CStatusUOMessage::kYesNo)
        reply = workflow.TakeAnswer();
    else if (workflow.TakeAcknowledge())
        reply = kYes;
    if (reply && pushDone)
        workflow.PushStepStatus(sequence, stepId, StepState::kDone, 0);
    return reply;
}

void InfoStep(CSubWorkflow& workflow, std::int32_t sequence, std::u16string_view stepId, std::int32_t number)
{
    workflow.PushStepStatus(sequence, stepId, StepState::kDone, 0);
    workflow.PushOperatorMessage(CStatusUOMessage::kInformation, number);
}

} // namespace CheckingSequences
