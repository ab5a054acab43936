// The control functions the checking engine has seen on the network during one run, as the archive keeps
// them and the step machines read them. Entries stay at a fixed address for the whole run, so step
// machines and other entries hold plain pointers to them.
#pragma once

#include <cstdint>
#include <vector>

// One diagnostic trouble code of a DM1 or DM2 message.
struct DiagnosticTroubleCode {
    std::uint32_t spn = 0;               // suspect parameter number, 19 bits used
    std::uint8_t fmi = 0;                // failure mode identifier
    std::uint8_t conversionMethod = 0;
    std::uint8_t occurrenceCount = 0;
};

struct ArchivedControlFunction {
    static constexpr std::uint8_t kNullAddress = 0xFE;

    std::uint64_t name = 0;                      // ISO 11783 NAME; 0 while unknown
    std::uint8_t address = kNullAddress;         // 0xFE while it has none or lost it
    std::uint8_t virtualTerminalFlag = 0;        // its virtual-terminal event has fired
    std::uint8_t workingSetFlag = 0;             // its working-set-master event has fired
    std::vector<ArchivedControlFunction*> members;  // announced by this working-set master, each once
    std::uint8_t timeoutErrorFlag = 0;           // missed the answer deadline of checking sequence 1
    std::uint8_t duplicateInstanceFlag = 0;      // another terminal has the same function instance
    std::uint8_t dm2RequestedFlag = 0;           // its previously active codes were requested
    std::vector<DiagnosticTroubleCode> activeTroubleCodes;            // from its last DM1
    std::vector<DiagnosticTroubleCode> previouslyActiveTroubleCodes;  // from its last DM2
    ArchivedControlFunction* virtualTerminal = nullptr;   // the terminal its maintenance message last went to
    ArchivedControlFunction* activeWorkingSet = nullptr;  // for a terminal: the master its status last named
};

namespace CheckingSequences {

class IControlFunctionArchive {
public:
    virtual ~IControlFunctionArchive() = default;
    // The entries in the order they were added.
    virtual const std::vector<ArchivedControlFunction*>& GetControlFunctions() const = 0;
};

} // namespace CheckingSequences
