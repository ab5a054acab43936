// Decoders of the ISO 11783 messages that the control-function archive and the checking sequences both
// read: the virtual terminal's status, the diagnostic trouble codes of DM1 and DM2, and the language
// command. Each reads only the bytes it is given; missing bytes count as 0.
#pragma once

#include "activity/checking/ArchivedControlFunction.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace CheckingSequences {

// VT status message (VT to ECU, PGN 0xE600, function 0xFE).
struct VtStatus {
    std::uint8_t workingSetMasterAddress = 0;  // the active working set
    std::uint16_t visibleDataMaskId = 0;       // data or alarm mask
    std::uint16_t visibleSoftKeyMaskId = 0;
    std::uint8_t busyCodes = 0;
    bool updatingVisibleMask = false;          // bit 0
    bool savingToNonVolatileMemory = false;    // bit 1
    bool executingCommand = false;             // bit 2
    bool executingMacro = false;               // bit 3
    bool parsingObjectPool = false;            // bit 4
    bool auxiliaryControlLearnMode = false;    // bit 6
    bool outOfMemory = false;                  // bit 7
    std::uint8_t executingFunction = 0;        // function code of the command under way
};

// Language command (PGN 0xFE0F).
struct LanguageCommand {
    char language[2] = {0, 0};
    std::uint8_t decimalSymbol = 0;
    std::uint8_t timeFormat = 0;
    std::uint8_t dateFormat = 0;
    std::uint8_t distanceUnit = 0;
    std::uint8_t areaUnit = 0;
    std::uint8_t volumeUnit = 0;
    std::uint8_t massUnit = 0;
    std::uint8_t temperatureUnit = 0;
    std::uint8_t pressureUnit = 0;
    std::uint8_t forceUnit = 0;
    std::uint8_t genericUnitSystem = 0;
};

VtStatus DecodeVtStatus(std::span<const std::uint8_t> data);
// Every complete 4-byte group after the two lamp bytes, except the "no trouble code" group (SPN 0 and
// FMI 0) that a DM1 or DM2 carries when nothing is active.
std::vector<DiagnosticTroubleCode> DecodeTroubleCodes(std::span<const std::uint8_t> data);
LanguageCommand DecodeLanguageCommand(std::span<const std::uint8_t> data);

} // namespace CheckingSequences
