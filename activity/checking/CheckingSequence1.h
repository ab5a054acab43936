// Checking sequence 1: an operator-guided check of a running ISO 11783 network. It records the
// wheel-based speed messages, checks that every control function answers a request for address claim in
// time, lists the control functions with their NAME fields, looks for a primary virtual terminal and for
// terminals sharing a function instance, watches the terminal status until the terminal is idle, watches
// the working-set announcements and collects the trouble codes of every control function. Sequences 2, 3
// and 4 run it as their first part.
#pragma once

#include "activity/checking/SubWorkflow.h"

#include <array>
#include <string>

namespace CheckingSequences {

// Keys of the messages sequence 1 stores.
namespace Sequence1Key {
inline constexpr std::uint32_t kWheelBasedSpeed = 0x48FE00;  // PGN 0xFE48
inline constexpr std::uint32_t kSpeedPgnFe47 = 0x47FE00;     // PGN 0xFE47
inline constexpr std::uint32_t kRequest = 0x00EA00;          // requests, any destination
inline constexpr std::uint32_t kAddressClaimed = 0x00EE00;
inline constexpr std::uint32_t kVtToEcu = 0x00E600;
inline constexpr std::uint32_t kWorkingSetMaster = 0x0DFE00;
inline constexpr std::uint32_t kWorkingSetMember = 0x0CFE00;
inline constexpr std::uint32_t kPreviouslyActiveDtc = 0xCBFE00;  // DM2, PGN 0xFECB
} // namespace Sequence1Key

// The fields of a 64-bit NAME that the tables show as numbers.
struct NameNumbers {
    std::uint32_t identityNumber = 0;
    std::uint32_t ecuInstance = 0;
    std::uint32_t functionInstance = 0;
    std::uint32_t deviceClassInstance = 0;
    bool selfConfigurable = false;
};
NameNumbers DecodeNameNumbers(std::uint64_t name);
// The NAME as upper-case hexadecimal without leading zeros.
std::u16string NameHexText(std::uint64_t name);
// The header texts of the control-function table, in column order.
extern const std::array<std::u16string_view, 10> kControlFunctionColumns;
// Writes one control function's row of the control-function table from `firstColumn` on.
void SetControlFunctionCells(CStatusDataTable& table, std::size_t row, std::size_t firstColumn,
                             const ArchivedControlFunction& controlFunction);

class CDTW0001_SUB1_0 final : public CSequenceWorkflow<CDTW0001_SUB1_0, WorkflowKind::kDtw0001Sub1_0> {
public:
    static constexpr std::int32_t kSequence = 1;
    static constexpr std::uint32_t kSpeedWaitMs = 30000;
    static constexpr std::uint32_t kSpeedRecordingMs = 5000;
    static constexpr std::uint32_t kRequestWaitMs = 30000;
    static constexpr std::uint32_t kRequestQuietMs = 10000;
    static constexpr std::uint32_t kClaimWindowUs = 1250000;
    static constexpr std::uint32_t kVtSearchMs = 90000;
    static constexpr std::uint32_t kVtStatusWatchMs = 180000;
    static constexpr std::uint32_t kWorkingSetWatchMs = 90000;
    static constexpr std::uint32_t kDm2PacingMs = 500;
    static constexpr std::uint32_t kDm2BaseMs = 1250;
    // Bits 0 to 4 of the terminal's busy codes.
    static constexpr std::uint8_t kVtBusyMask = 0x1F;

    void Reset() override;
    bool Accepts(const J1939Message& message) override;

    void Step1_1();
    void Step1_2();
    void Step1_3();
    void Step1_4();
    void Step1_5();
    void Step1_6();
    void Step1_7();
    void Step1_8();
    void Step1_9();
    void Step1_10();
    void Step1_11();
    void Step1_12();
    void Step1_13();
    void Step1_14();
    void Step1_15();
    void Step1_16();
    void Step1_17();
    void Step1_18();
    void Step1_19();
    void Step1_20();
    void Step1_21();
    void Step1_22();
    void Step1_23();
    void Step1_24();
    void Step1_25();

    std::uint32_t activeDtcSources = 0;
    std::uint32_t workingSetMastersSeen = 0;

private:
    void Go(void (CDTW0001_SUB1_0::*next)()) { GoTo(currentStep, next); }
    const std::vector<ArchivedControlFunction*>& ControlFunctions() const;
};

} // namespace CheckingSequences
