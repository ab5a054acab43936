// The virtual-time bench of the checking engine: a scenario's simulated network on a manual clock that
// is the process clock, and an engine without worker whose two connections are simulated pass-thru
// channels on that network, read inside the engine's turn. Each 1 ms step runs the bus, then one engine
// turn, then takes the records the turn posted; an address claim runs the bus for the time it waits.
// A run of a sequence's 30 to 180 s windows takes a fraction of that in real time, and time-outs of
// 3000 or 1250 ms fall on exact milliseconds.
//
// Operator replies go in through the engine's SubmitCommand, like any client's. Records are kept as the
// client receives them (raw bytes) and as short lines (RecordLines.h).
#pragma once

#include "activity/checking/CheckingSequenceProt.h"
#include "activity/checking/ObjectPoolUploadObserver.h"
#include "activity/checking/bench/SimChannelPort.h"
#include "platform/Clock.h"
#include "sim/CandumpLog.h"
#include "sim/Scenario.h"
#include "sim/SimNetwork.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace CheckingBench {

struct BenchOptions {
    Jov::Sim::Scenario scenario;
    // The sequences the engine runs; tests put step machines of their own in.
    CheckingSequences::WorkflowFactory workflows = CheckingSequences::MakeCheckingSequence;
    // Every frame on the bus in candump's log format, when set.
    std::FILE* candumpLog = nullptr;
    // Far from 0, so a step's time mark of 0 reads as long ago.
    std::uint64_t startMs = 1000000;
};

class Bench {
public:
    static constexpr std::uint32_t kStepMs = 1;

    explicit Bench(BenchOptions options);
    ~Bench();
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

    // One millisecond: the bus, then one engine turn, then the records it posted.
    void Step();
    void RunFor(std::uint64_t ms);
    // Steps until `done` holds (checked after each step) or `limitMs` passed; whether it held.
    bool RunUntil(const std::function<bool()>& done, std::uint64_t limitMs);
    // Steps until a record line equal to `line` arrives (counted from record `from` on).
    bool RunUntilLine(const std::string& line, std::uint64_t limitMs, std::size_t from = 0);

    // Adds the object-pool upload watch of the working set at `workingSetAddress` (switched on) as soon
    // as the archive links it to its terminal, the way checking sequence 4 does, so the watch runs
    // without that sequence. Call it once a sequence holds the bus.
    void WatchUploadsOf(std::uint8_t workingSetAddress);
    // The watch once it was added, else null.
    CheckingSequences::CDTW0004_SUB1_6* UploadWatch() const;

    CheckingSequences::CCheckingSequenceProt& Engine() { return *m_engine; }
    Jov::Platform::ManualClock& Clock() { return m_clock; }
    Jov::Sim::SimNetwork& Network() { return *m_network; }
    SimDevices& Devices() { return *m_devices; }
    SimChannelPort& J1939Port() { return *m_j1939Port; }
    SimChannelPort& RawCanPort() { return *m_rawCanPort; }

    const std::vector<std::vector<std::uint8_t>>& Records() const { return m_records; }
    const std::vector<std::string>& Lines() const { return m_lines; }
    // The lines from record `from` on, joined by blanks.
    std::string LinesFrom(std::size_t from) const;
    std::uint32_t NowMs() const { return m_clock.TickMs(); }

private:
    void TakeRecords();

    Jov::Platform::ManualClock m_clock;
    std::unique_ptr<Jov::Sim::SimNetwork> m_network;
    std::unique_ptr<Jov::Sim::CandumpLogger> m_candump;
    std::unique_ptr<SimDevices> m_devices;
    SimChannelPort* m_j1939Port = nullptr;
    SimChannelPort* m_rawCanPort = nullptr;
    std::unique_ptr<CheckingSequences::CCheckingSequenceProt> m_engine;
    std::unique_ptr<CheckingSequences::CSubWorkflow> m_uploadWatchStarter;  // freed after the engine
    std::vector<std::vector<std::uint8_t>> m_records;
    std::vector<std::string> m_lines;
};

} // namespace CheckingBench
