#include "sim/CandumpLog.h"

#include <mutex>

namespace Jov::Sim {

std::string FormatCandumpLine(const CanFrame& frame, std::string_view interfaceName)
{
    char head[64];
    std::snprintf(head, sizeof head, "(%010u.%06u) ", frame.timestampUs / 1000000u, frame.timestampUs % 1000000u);
    char id[16];
    std::snprintf(id, sizeof id, frame.extended ? "%08X#" : "%03X#", frame.id);
    std::string line = head;
    line.append(interfaceName);
    line += ' ';
    line += id;
    static const char kHex[] = "0123456789ABCDEF";
    for (std::uint8_t i = 0; i < frame.length && i < kMaxFrameData; ++i) {
        line += kHex[frame.data[i] >> 4];
        line += kHex[frame.data[i] & 0xF];
    }
    return line;
}

CandumpLogger::CandumpLogger(SimCanBus& bus, std::FILE* out, std::string interfaceName)
    : m_bus(bus), m_out(out), m_interface(std::move(interfaceName))
{
    std::lock_guard dispatch(m_bus.DispatchLock());
    m_port = m_bus.Attach(*this);
}

CandumpLogger::~CandumpLogger()
{
    m_bus.Detach(m_port);
}

void CandumpLogger::OnFrame(const CanFrame& frame, const J1939Message*)
{
    std::string line = FormatCandumpLine(frame, m_interface);
    line += '\n';
    std::fputs(line.c_str(), m_out);
    std::fflush(m_out);
}

} // namespace Jov::Sim
