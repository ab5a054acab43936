/*
 * Implements the recurring step rows as small state machines over the workflow's stepState, where
 * 0 means the row's entry records have not yet been pushed and later values mean it is waiting.
 * The caller invokes the same function on every run until it returns a reply, kMet or kFailed.
 */
#include "activity/checking/SequenceSteps.h"

namespace CheckingSequences {

std::optional<std::int32_t> OperatorStep(CSubWorkflow& workflow, std::int32_t sequence, std::u16string_view stepId,
                                         std::int32_t kind, std::int32_t number, bool pushDone)
{
    // The entry pushes the operator status and message once and answers empty; setting stepState
    // to 1 keeps later runs from pushing them again.
    if (workflow.stepState == 0) {
        workflow.PushStepStatus(sequence, stepId, StepState::kOperator, kNoTimeout);
        workflow.PushOperatorMessage(kind, number);
        workflow.stepState = 1;
        return std::nullopt;
    }
    std::optional<std::int32_t> reply;
    // A yes/no row takes the operator's answer as it is, while any other kind reads an acknowledge
    // as kYes.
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

Precondition PreconditionStep(CSubWorkflow& workflow, std::int32_t sequence, std::u16string_view stepId,
                              PreconditionRun run)
{
    switch (workflow.stepState) {
    case 0: {
        workflow.PushStepStatus(sequence, stepId, StepState::kDone, 0);
        CSubWorkflow* check = workflow.handler != nullptr ? workflow.handler->GetWorkflow(kPreconditionSequence) : nullptr;
        if (check == nullptr || workflow.dispatcher == nullptr)
            return Precondition::kWaiting;
        // With kUnlessSucceeded, a sequence 1 that already finished regularly is not added again,
        // so the next run sees it finished and moves on to state 2.
        if (run == PreconditionRun::kAlways || check->finished != kFinishedRegular) {
            check->Reset();
            workflow.dispatcher->Add(check);
        }
        workflow.stepState = 1;
        return Precondition::kWaiting;
    }
    case 1: {
        // State 1 is set only after case 0 has found a handler, a sequence 1 and a dispatcher.
        CSubWorkflow* check = workflow.handler->GetWorkflow(kPreconditionSequence);
        if (check->finished == kFinishedRegular) {
            workflow.stepState = 2;
        } else if (!workflow.dispatcher->Contains(check)) {
            workflow.stepState = 0;
            return Precondition::kFailed;
        }
        return Precondition::kWaiting;
    }
    // kMet comes one run after success was seen, because case 1 still answers kWaiting when it
    // sets state 2.
    default:
        return Precondition::kMet;
    }
}

} // namespace CheckingSequences
