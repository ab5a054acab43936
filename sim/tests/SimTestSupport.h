// Small helpers that let a test read like a bus trace: a port that records every frame, messages built
// from (priority, PGN, source, destination, data), and a control function made from a JSON snippet.
#pragma once

#include <string>
#include <vector>

#include "platform/Clock.h"
#include "sim/J1939Message.h"
#include "sim/Scenario.h"
#include "sim/SimCanBus.h"

namespace Jov::Sim::Support {

class FrameRecorder final : public IBusPort {
public:
    explicit FrameRecorder(SimCanBus& bus) : m_bus(bus), m_port(bus.Attach(*this)) {}
    ~FrameRecorder() override { m_bus.Detach(m_port); }

    void OnFrame(const CanFrame& frame, const J1939Message*) override { frames.push_back(frame); }
    bool Send(const J1939Message& message) { return m_bus.Send(m_port, *SingleFrame(message)) == SendResult::Sent; }
    PortId Port() const { return m_port; }

    // The frames of one PGN (of any source and destination), in bus order.
    std::vector<J1939Message> Messages(std::uint32_t pgn) const
    {
        std::vector<J1939Message> found;
        for (const auto& frame : frames)
            if (auto m = MessageFromFrame(frame); m && m->pgn == pgn)
                found.push_back(*m);
        return found;
    }
    std::vector<J1939Message> From(std::uint8_t source, std::uint32_t pgn) const
    {
        std::vector<J1939Message> found;
        for (const auto& m : Messages(pgn))
            if (m.source == source)
                found.push_back(m);
        return found;
    }

    std::vector<CanFrame> frames;

private:
    SimCanBus& m_bus;
    PortId m_port;
};

inline J1939Message Msg(std::uint32_t pgn, std::uint8_t source, std::uint8_t destination, std::vector<std::uint8_t> data,
                        std::uint8_t priority = kDefaultPriority)
{
    J1939Message m;
    m.pgn = pgn;
    m.priority = priority;
    m.source = source;
    m.destination = destination;
    m.data = std::move(data);
    return m;
}

inline std::vector<std::uint8_t> Bytes(std::size_t count, std::uint8_t seed = 1)
{
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    return bytes;
}

// A scenario of the given control-function objects (JSON text of each, comma-separated).
inline Scenario ScenarioOf(const std::string& controlFunctions)
{
    return ParseScenario("{\"controlFunctions\": [" + controlFunctions + "]}");
}

} // namespace Jov::Sim::Support
