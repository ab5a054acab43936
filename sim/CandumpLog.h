// Frames in the log format of can-utils' candump (-l) and log2asc: "(seconds.microseconds) interface
// identifier#data", the identifier in three hex digits for 11-bit and eight for 29-bit frames. The time
// is the frame's bus time stamp, not the wall clock.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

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

} // namespace Jov::Sim
