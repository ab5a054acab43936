// The interfaces through which step machines reach the engine's parts: the workflow handler (the five
// checking sequences), the workflow dispatcher (the active step machines), the message dispatcher (the
// bus) and the events of the control-function archive.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <vector>

class J1939Message;
struct ArchivedControlFunction;

namespace CheckingSequences {

class CSubWorkflow;

// What the archive tells the active step machines about control functions. Each does nothing unless a
// step machine cares.
class IControlFunctionUpdateEventHandler {
public:
    virtual ~IControlFunctionUpdateEventHandler() = default;
    // A control function is first known to be a virtual terminal.
    virtual void OnVirtualTerminalFound(ArchivedControlFunction* controlFunction) { (void)controlFunction; }
    // A control function is first known to be a working-set master.
    virtual void OnWorkingSetMasterFound(ArchivedControlFunction* controlFunction) { (void)controlFunction; }
    // A working set addressed its maintenance message to another virtual terminal than before.
    virtual void OnWorkingSetVirtualTerminalChanged(ArchivedControlFunction* workingSet) { (void)workingSet; }
};

// The answer of Add and Remove for a null step machine.
inline constexpr std::int32_t kNoWorkflow = INT_MAX;

class IWorkflowDispatcher {
public:
    virtual ~IWorkflowDispatcher() = default;
    // Links the step machine to the engine's parts and appends it to the active list (a second Add lists
    // it twice); 0, or kNoWorkflow for null. Does not reset it.
    virtual std::int32_t Add(CSubWorkflow* workflow) = 0;
    virtual bool Contains(const CSubWorkflow* workflow) const = 0;
    // Takes every occurrence out of the active list; 0, or kNoWorkflow for null.
    virtual std::int32_t Remove(CSubWorkflow* workflow) = 0;
    // The active step machines in list order (a copy: walking it is safe while the list changes).
    virtual std::vector<CSubWorkflow*> GetActiveWorkflows() const = 0;
};

class IWorkflowHandler {
public:
    virtual ~IWorkflowHandler() = default;
    // The checking sequence of that number (0 to 4), or null.
    virtual CSubWorkflow* GetWorkflow(std::size_t index) = 0;
};

class IMessageDispatcher {
public:
    virtual ~IMessageDispatcher() = default;
    // Writes the message on the J1939 channel pair; the pass-thru library's result.
    virtual std::int32_t Send(const J1939Message& message) = 0;
};

} // namespace CheckingSequences
