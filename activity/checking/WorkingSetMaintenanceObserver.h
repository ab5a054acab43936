// The first watch of checking sequence 4 on one working set: it reports the working set's announcements,
// waits for its maintenance message to the virtual terminal, lists the maintenance messages, and then
// gives the terminal 1250 ms to refuse one with a NACK. Refusals are reported and the watch starts again;
// an accepted, non-initiating maintenance message switches on the working set's other watches (language,
// queries, memory, load version, object-pool upload) and ends this one.
#pragma once

#include "activity/checking/SubWorkflow.h"

#include <cstdint>
#include <vector>

namespace CheckingSequences {

// Keys of the ISO 11783-6 and acknowledgement messages the sequence 4 watches store.
namespace Sequence4Key {
inline constexpr std::uint32_t kVtToEcu = 0x00E600;          // PGN 0xE600
inline constexpr std::uint32_t kEcuToVt = 0x00E700;          // PGN 0xE700
inline constexpr std::uint32_t kAcknowledgement = 0x00E800;  // PGN 0xE800
inline constexpr std::uint32_t kRequest = 0x00EA00;          // PGN 0xEA00
inline constexpr std::uint32_t kLanguageCommand = 0x0FFE00;  // PGN 0xFE0F
} // namespace Sequence4Key

namespace Sequence4Table {
inline constexpr std::int32_t kMemoryShort = 400;
inline constexpr std::int32_t kLoadVersionFailed = 401;
inline constexpr std::int32_t kMaintenance = 403;
inline constexpr std::int32_t kRefusals = 404;
inline constexpr std::int32_t kNoLanguageCommand = 405;
inline constexpr std::int32_t kLanguageCommands = 406;
inline constexpr std::int32_t kNoQueryAnswer = 407;
inline constexpr std::int32_t kTextFontData = 408;
inline constexpr std::int32_t kHardware = 409;
inline constexpr std::int32_t kLoadVersionPassed = 410;
} // namespace Sequence4Table

// Whether the µs stamp of `a` is later than that of `b`; the stamps wrap, so the nearer way round decides.
inline bool StampedAfter(std::uint32_t a, std::uint32_t b)
{
    return static_cast<std::int32_t>(a - b) > 0;
}

class CDTW0004_SUB1_1 final : public CObserverSubWorkflow {
public:
    static constexpr std::int32_t kSequence = 4;
    // How long the terminal has to refuse a maintenance message.
    static constexpr std::uint32_t kRefusalWindowMs = 1250;
    // Control byte of a negative acknowledgement.
    static constexpr std::uint8_t kNack = 1;

    explicit CDTW0004_SUB1_1(ArchivedControlFunction* workingSet);

    void Reset() override;
    bool Accepts(const J1939Message& message) override;
    void Run() override;
    WorkflowKind Kind() const override { return WorkflowKind::kDtw0004Sub1_1; }

    void Step1_25();
    void Step1_2();
    void Step1_3();
    void Step1_4();
    void Step1_5();
    void Step1_55();

    void (CDTW0004_SUB1_1::*currentStep)() = &CDTW0004_SUB1_1::Step1_25;
    // Acknowledgements of the refusal window; after its evaluation the NACKs of maintenance messages.
    std::vector<J1939Message> refusals;
    // The working set's messages to its terminal of the window's batch.
    std::vector<J1939Message> traffic;

private:
    void Go(void (CDTW0004_SUB1_1::*next)()) { GoTo(currentStep, next); }
    bool WindowOver() const;
    void Evaluate();
    // Whether the sender of a NACK may refuse for a terminal: unknown to the archive, or a terminal.
    bool FromTerminal(const J1939Message& acknowledgement) const;
    bool RefusedMaintenance(const J1939Message& nack) const;
    void EnableSiblings();
};

} // namespace CheckingSequences
