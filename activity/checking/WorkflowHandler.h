// The five checking sequences, created once with the engine and reused (reset) for every start. The list
// position is the sequence number.
//
// The sequences come from a factory, so tests can put step machines of their own in their place.
#pragma once

#include "activity/checking/WorkflowInterfaces.h"

#include <array>
#include <cstddef>
#include <functional>
#include <memory>

namespace CheckingSequences {

class CSubWorkflow;

// Makes the step machine of one sequence number (0 to 4), or null when there is none.
using WorkflowFactory = std::function<std::unique_ptr<CSubWorkflow>(std::size_t sequence)>;

// The checking sequences this library ships.
std::unique_ptr<CSubWorkflow> MakeCheckingSequence(std::size_t sequence);

class CWorkflowHandler final : public IWorkflowHandler {
public:
    static constexpr std::size_t kWorkflowCount = 5;

    CWorkflowHandler() : CWorkflowHandler(MakeCheckingSequence) {}
    explicit CWorkflowHandler(const WorkflowFactory& factory);
    ~CWorkflowHandler() override;
    CWorkflowHandler(const CWorkflowHandler&) = delete;
    CWorkflowHandler& operator=(const CWorkflowHandler&) = delete;

    // Null beyond the last sequence number or when the factory made none.
    CSubWorkflow* GetWorkflow(std::size_t index) override;

private:
    std::array<std::unique_ptr<CSubWorkflow>, kWorkflowCount> m_workflows;
};

} // namespace CheckingSequences
