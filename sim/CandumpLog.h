// Frames in the log format of can-utils' candump (-l) and log2asc: "(seconds.microseconds) interface
// identifier#data", the identifier in three hex digits for 11-bit and eight for 29-bit frames. The time
// is the frame's bus time stamp, not the wall clock.
#pragma once

#include <cstdint>
#include <cstdio>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "sim/SimCanBus.h"

namespace Jov::Sim {

std::string FormatCandumpLine(const CanFrame& frame, std::string_view interfaceName);

// Writes every frame on the bus to a stream, one line each, as it is carried.
class CandumpLogger final : private IBusPort {
public:
    CandumpLogger(SimCanBus& bus, std::FILE* out, std::string interfaceName);
    ~CandumpLogger() override;
    CandumpLogger(const CandumpLogger&) = delete;
    CandumpLogger& operator=(const CandumpLogger&) = delete;

private:
    void OnFrame(const CanFrame& frame, const J1939Message*) override;

    SimCanBus& m_bus;
    std::FILE* m_out;
    std::string m_interface;
    PortId m_port = kNoPort;
};

// One frame of a candump log and its time stamp in microseconds.
struct CandumpEntry {
    std::uint64_t timeUs = 0;
    CanFrame frame;
};

// Reads one log line ("(seconds.fraction) interface identifier#data", anything after the data ignored,
// as python-can's " R"/" T"). False for a line that holds no classic data frame (blank, remote, CAN FD
// or malformed).
bool ParseCandumpLine(std::string_view line, CandumpEntry& entry);
// Every frame of a log, in order; lines that hold none are skipped.
std::vector<CandumpEntry> ReadCandumpLog(std::istream& in);

// Puts the frames of a log onto the bus at their times relative to the first one, from its own port:
// a recorded network replayed to whoever listens. The bus stamps the frames with its own clock.
class CandumpReplay final : private IBusPort {
public:
    CandumpReplay(SimCanBus& bus, std::vector<CandumpEntry> frames);
    ~CandumpReplay() override;
    CandumpReplay(const CandumpReplay&) = delete;
    CandumpReplay& operator=(const CandumpReplay&) = delete;

    // The first frame goes out now, the others follow at their distances.
    void Start();
    bool Done() const { return m_next >= m_frames.size(); }
    std::size_t Sent() const { return m_next; }

private:
    void OnFrame(const CanFrame&, const J1939Message*) override {}
    void SendDue();

    SimCanBus& m_bus;
    std::vector<CandumpEntry> m_frames;
    PortId m_port = kNoPort;
    std::size_t m_next = 0;
    std::uint64_t m_startNs = 0;
    ITimerService::TimerId m_timer = ITimerService::kNoTimer;
};

} // namespace Jov::Sim
