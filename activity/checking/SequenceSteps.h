// Steps that recur in the checking sequences' step tables: the operator row (a message that waits for the
// operator's acknowledge or answer) and the info row (a message and on). Each is called from a step on
// every run and keeps its progress in the step machine's `stepState`.
#pragma once

#include "activity/checking/SubWorkflow.h"

#include <cstdint>
#include <array>
#include <optional>
#include <string_view>

namespace CheckingSequences {

// The operator's reply as an operator row sees it; an acknowledge reads as kYes.
inline constexpr std::int32_t kNo = 0;
inline constexpr std::int32_t kYes = 1;

// An operator row: on entry the step status (id, 2, -1) and the operator message of `kind` (1
// acknowledge, 2 yes/no) and `number`; then, once the reply came, the step status (id, 0, 0) unless
// `pushDone` is false, and the reply (kYes for an acknowledge). Empty while it waits.
std::optional<std::int32_t> OperatorStep(CSubWorkflow& workflow, std::int32_t sequence, std::u16string_view stepId,
                                         std::int32_t kind, std::int32_t number, bool pushDone = true);

// An info row: the step status (id, 0, 0) and the information message `number`.
void InfoStep(CSubWorkflow& workflow, std::int32_t sequence, std::u16string_view stepId, std::int32_t number);

// The sequence a precondition row runs: checking sequence 1.
inline constexpr std::size_t kPreconditionSequence = 1;

// Whether a precondition row runs sequence 1 again when it succeeded before and was not reset since.
enum class PreconditionRun { kAlways, kUnlessSucceeded };
// What a precondition row found.
enum class Precondition { kWaiting, kMet, kFailed };

// A precondition row: checking sequence 1 runs before the sequence's own steps. On entry the step status
// (id, 0, 0), and sequence 1 reset and added to the dispatcher (with kUnlessSucceeded not when it
// succeeded before and was not reset since); without a handler, a sequence 1 or a dispatcher the entry is
// taken again on the next run. Then kWaiting until sequence 1 ends: kFailed once it left the dispatcher
// without success, with `stepState` back at 0; kMet from the run after it succeeded on.
Precondition PreconditionStep(CSubWorkflow& workflow, std::int32_t sequence, std::u16string_view stepId,
                              PreconditionRun run);

// A 32-bit value as a table's raw bytes, lowest byte first.
inline std::array<std::uint8_t, 4> LittleEndian32(std::uint32_t value)
{
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

} // namespace CheckingSequences
