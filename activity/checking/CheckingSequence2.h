// Checking sequence 2: the heartbeat watch. After checking sequence 1 has succeeded it starts one
// observer per virtual terminal (its status messages) and one per working-set master (its maintenance
// messages) that the archive knows, each at most once per run. An observer reports every new longest
// interval between two messages and, once the messages stop for more than 1.2 s, the lost control
// function and the trouble codes, and ends.
#pragma once

#include "activity/checking/SubWorkflow.h"

#include <string_view>

namespace CheckingSequences {

class CDTW0002_SUB1_0 final : public CSequenceWorkflow<CDTW0002_SUB1_0, WorkflowKind::kDtw0002Sub1_0> {
public:
    static constexpr std::int32_t kSequence = 2;

    void Step1_1();

private:
    // Starts an observer of `kind` for the entry unless this run already has one.
    void Observe(ArchivedControlFunction* entry, WorkflowKind kind);
};

// What tells the two observers apart: the messages they time and the records they send.
struct HeartbeatProfile {
    WorkflowKind kind;
    std::uint8_t pduFormat;     // 0xE6 terminal to ECU, 0xE7 ECU to terminal
    std::uint8_t function;      // data byte 0
    std::uint32_t key;
    std::u16string_view watchStep;      // "1.2" / "1.5"
    std::u16string_view maximumStep;    // "1.7" / "1.8"
    std::u16string_view silentStep;     // "1.3" / "1.6"
    std::int32_t maximumTable;          // 200 / 201
    std::int32_t silentTable;           // 13 / 14
    std::u16string_view addressHeader;  // "VT Address" / "WSMaster Address"
};

// The common steps of the two observers.
class CHeartbeatObserver : public CObserverSubWorkflow {
public:
    static constexpr std::int32_t kSequence = 2;
    static constexpr std::int32_t kAnnouncedMs = 1000;
    // Silence longer than this loses the control function.
    static constexpr std::uint32_t kSilenceMs = 1200;

    void Reset() override;
    bool Accepts(const J1939Message& message) override;
    void Run() override { (this->*currentStep)(); }
    WorkflowKind Kind() const override { return m_profile.kind; }

    void WatchStep();    // "1.2" / "1.5"
    void MaximumStep();  // "1.7" / "1.8"
    void SilentStep();   // "1.3" / "1.6"
    void Step1_4();

    void (CHeartbeatObserver::*currentStep)() = &CHeartbeatObserver::WatchStep;
    std::uint32_t lastTimeStamp = 0;
    std::uint32_t longestInterval = 0;

protected:
    CHeartbeatObserver(ArchivedControlFunction* observed, const HeartbeatProfile& profile);

private:
    const HeartbeatProfile& m_profile;
};

// Times the status messages of one virtual terminal.
class CDTW0002_SUB1_1 final : public CHeartbeatObserver {
public:
    explicit CDTW0002_SUB1_1(ArchivedControlFunction* terminal);
};

// Times the maintenance messages of one working-set master.
class CDTW0002_SUB1_2 final : public CHeartbeatObserver {
public:
    explicit CDTW0002_SUB1_2(ArchivedControlFunction* workingSetMaster);
};

} // namespace CheckingSequences
