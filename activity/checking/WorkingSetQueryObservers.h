// The watches of checking sequence 4 that one working set's maintenance watch switches on once the
// terminal accepted the working set: each follows one exchange between the working set and its virtual
// terminal and ends with a pass or a fail. Messages they stored while switched off count.
//
// - language command: the terminal answers the working set's request for it within 3 s;
// - text-font data and hardware queries (0xC3, 0xC7): the terminal answers both within 3 s;
// - memory query (0xC0): the terminal's answer says there is memory enough;
// - load version (0xD1): once the terminal has stopped parsing, it answers without an error code.
//
// Each ends at once without a record when the working set has lost its terminal.
#pragma once

#include "activity/checking/SubWorkflow.h"

#include <cstdint>

namespace CheckingSequences {

// Common ground of the four watches: the working set's terminal and the end when it is gone.
class CWorkingSetQueryObserver : public CObserverSubWorkflow {
public:
    static constexpr std::int32_t kSequence = 4;

    void Run() final;

protected:
    explicit CWorkingSetQueryObserver(ArchivedControlFunction* workingSet)
        : CObserverSubWorkflow(kSourceJ1939, workingSet) {}

    virtual void RunStep() = 0;
    const ArchivedControlFunction* Terminal() const { return observed == nullptr ? nullptr : observed->virtualTerminal; }
    std::uint8_t WorkingSetAddress() const { return observed->address; }
    // On entry the step status (id, 3, -1); true once it was pushed on an earlier run.
    bool Observing(std::u16string_view stepId);
    // A table with the one header "VT Address" over the working set's own address.
    void PushWorkingSetAddressTable(std::int32_t tableId);
};

// Language command (PGN 0xFE0F) on the working set's request.
class CDTW0004_SUB1_2 final : public CWorkingSetQueryObserver {
public:
    static constexpr std::uint32_t kAnswerMs = 3000;

    explicit CDTW0004_SUB1_2(ArchivedControlFunction* workingSet);

    void Reset() override;
    bool Accepts(const J1939Message& message) override;
    WorkflowKind Kind() const override { return WorkflowKind::kDtw0004Sub1_2; }

    void Step1_6();
    void Step1_7();
    void Step1_34();
    void Step1_32();

    void (CDTW0004_SUB1_2::*currentStep)() = &CDTW0004_SUB1_2::Step1_6;

private:
    void RunStep() override { (this->*currentStep)(); }
};

// Text-font data (0xC3) and hardware (0xC7) queries.
class CDTW0004_SUB1_3 final : public CWorkingSetQueryObserver {
public:
    static constexpr std::uint32_t kAnswerMs = 3000;

    explicit CDTW0004_SUB1_3(ArchivedControlFunction* workingSet);

    void Reset() override;
    bool Accepts(const J1939Message& message) override;
    WorkflowKind Kind() const override { return WorkflowKind::kDtw0004Sub1_3; }

    void Step1_8();
    void Step1_9();
    void Step1_28();
    void Step1_33();

    void (CDTW0004_SUB1_3::*currentStep)() = &CDTW0004_SUB1_3::Step1_8;
    std::uint8_t textFontQuerySeen = 0;
    std::uint8_t hardwareQuerySeen = 0;
    std::uint8_t textFontAnswerSeen = 0;
    std::uint8_t hardwareAnswerSeen = 0;

private:
    void RunStep() override { (this->*currentStep)(); }
};

// Memory query (0xC0): the status byte of the terminal's answer.
class CDTW0004_SUB1_4 final : public CWorkingSetQueryObserver {
public:
    explicit CDTW0004_SUB1_4(ArchivedControlFunction* workingSet);

    void Reset() override;
    bool Accepts(const J1939Message& message) override;
    WorkflowKind Kind() const override { return WorkflowKind::kDtw0004Sub1_4; }

    void Step1_27();
    void Step1_26();

    void (CDTW0004_SUB1_4::*currentStep)() = &CDTW0004_SUB1_4::Step1_27;

private:
    void RunStep() override { (this->*currentStep)(); }
};

// Load version (0xD1): the command, the terminal's parsing and its answer.
class CDTW0004_SUB1_5 final : public CWorkingSetQueryObserver {
public:
    // Status messages a late answer may take before the check fails.
    static constexpr std::uint32_t kStatusesForLateAnswer = 3;

    explicit CDTW0004_SUB1_5(ArchivedControlFunction* workingSet);

    void Reset() override;
    bool Accepts(const J1939Message& message) override;
    WorkflowKind Kind() const override { return WorkflowKind::kDtw0004Sub1_5; }

    void Step1_10();
    void Step1_11();
    void Step1_12();
    void Step1_13();
    void Step1_14();
    void Step1_15();
    void Step1_16();

    void (CDTW0004_SUB1_5::*currentStep)() = &CDTW0004_SUB1_5::Step1_10;
    std::uint32_t statusCount = 0;

private:
    void RunStep() override { (this->*currentStep)(); }
    void Go(void (CDTW0004_SUB1_5::*next)()) { GoTo(currentStep, next); }
    // "1.11" and "1.12": on to `next` once the last stored terminal status shows no parsing.
    void WaitForParsingDone(std::u16string_view stepId, void (CDTW0004_SUB1_5::*next)());
    void PushResult(std::u16string_view stepId, std::int32_t tableId, std::uint32_t result);
};

} // namespace CheckingSequences
