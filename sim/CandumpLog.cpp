/*
 * Writes bus frames as candump log lines, reads such lines back, and replays them onto the bus.
 * CandumpLogger and CandumpReplay each attach their own port while holding the bus dispatch lock.
 * The logger formats every frame the bus carries to it, and the replay sends stored frames from
 * timer callbacks. ReadCandumpLog runs ParseCandumpLine over each line, and SendDue walks the
 * resulting vector in order, keeping its place in m_next between timer calls.
 */
#include "sim/CandumpLog.h"

#include <charconv>
#include <mutex>

namespace Jov::Sim {

std::string FormatCandumpLine(const CanFrame& frame, std::string_view interfaceName)
{
    char head[64];
    // The 32-bit microsecond stamp splits into seconds and microseconds: 1234567 prints as
    // "(0000000001.234567) ".
    std::snprintf(head, sizeof head, "(%010u.%06u) ", frame.timestampUs / 1000000u, frame.timestampUs % 1000000u);
    char id[16];
    // Extended identifiers print as eight hex digits and standard ones as three, so 0x18EAFF00
    // gives "18EAFF00#" and 0x123 gives "123#"; ParseCandumpLine tells the two apart by this
    // width.
    std::snprintf(id, sizeof id, frame.extended ? "%08X#" : "%03X#", frame.id);
    std::string line = head;
    line.append(interfaceName);
    line += ' ';
    line += id;
    static const char kHex[] = "0123456789ABCDEF";
    // Capping at the array size keeps a larger length byte from reading past the data, so at most
    // eight uppercase hex pairs print.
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
    // Flushing after each line lets another reader of the stream see each frame as soon as it is
    // carried.
    std::fflush(m_out);
}

namespace {

bool ParseHex(std::string_view text, std::uint32_t& value)
{
    if (text.empty())
        return false;
    // The whole text must be hex digits. Trailing characters, or a value too large for 32 bits,
    // make it false.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return ec == std::errc() && end == text.data() + text.size();
}

} // namespace

bool ParseCandumpLine(std::string_view line, CandumpEntry& entry)
{
    // (seconds.fraction)
    if (line.size() < 3 || line[0] != '(')
        return false;
    const std::size_t close = line.find(')');
    if (close == std::string_view::npos)
        return false;
    const std::string_view stamp = line.substr(1, close - 1);
    const std::size_t dot = stamp.find('.');
    std::uint64_t seconds = 0;
    std::uint64_t micros = 0;
    const std::string_view whole = stamp.substr(0, dot);
    if (whole.empty())
        return false;
    if (const auto r = std::from_chars(whole.data(), whole.data() + whole.size(), seconds);
        r.ec != std::errc() || r.ptr != whole.data() + whole.size())
        return false;
    if (dot != std::string_view::npos) {
        std::string_view fraction = stamp.substr(dot + 1);
        // A fraction of up to nine digits is scaled to microseconds: "5" gives scale 10 and 500000
        // us, and "123456789" gives 123456 us with the extra digits dropped.
        if (fraction.empty() || fraction.size() > 9)
            return false;
        std::uint64_t scale = 1;
        for (char c : fraction) {
            if (c < '0' || c > '9')
                return false;
            scale *= 10;
        }
        std::uint64_t f = 0;
        std::from_chars(fraction.data(), fraction.data() + fraction.size(), f);
        micros = f * 1000000u / scale;
    }
    // interface, then identifier#data, then anything
    std::string_view rest = line.substr(close + 1);
    // Returns the next whitespace-delimited token and advances rest past it, or returns an empty
    // view at the end of the line.
    auto token = [&rest]() {
        const std::size_t start = rest.find_first_not_of(" \t\r\n");
        if (start == std::string_view::npos) {
            rest = {};
            return std::string_view{};
        }
        const std::size_t end = rest.find_first_of(" \t\r\n", start);
        const std::string_view t = rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
        return t;
    };
    // The first token is the interface name, which only has to be present.
    if (token().empty())
        return false;
    const std::string_view frameText = token();
    const std::size_t hash = frameText.find('#');
    if (hash == std::string_view::npos)
        return false;
    const std::string_view idText = frameText.substr(0, hash);
    const std::string_view dataText = frameText.substr(hash + 1);
    CanFrame frame;
    // Three hex digits can reach 0xFFF, so the range check below still matters for 11-bit frames.
    if ((idText.size() != 3 && idText.size() != 8) || !ParseHex(idText, frame.id))
        return false;
    frame.extended = idText.size() == 8;
    if (frame.id > (frame.extended ? kMaxExtendedId : kMaxStandardId))
        return false;
    if (dataText.size() % 2 != 0 || dataText.size() / 2 > kMaxFrameData)
        return false;  // remote frames ("R") and CAN FD ("#...") are not replayed
    for (std::size_t i = 0; i < dataText.size(); i += 2) {
        std::uint32_t byte = 0;
        if (!ParseHex(dataText.substr(i, 2), byte))
            return false;
        frame.data[i / 2] = static_cast<std::uint8_t>(byte);
    }
    frame.length = static_cast<std::uint8_t>(dataText.size() / 2);
    // entry is written only on success, so a rejected line leaves it untouched.
    entry.timeUs = seconds * 1000000u + micros;
    entry.frame = frame;
    return true;
}

std::vector<CandumpEntry> ReadCandumpLog(std::istream& in)
{
    std::vector<CandumpEntry> frames;
    std::string line;
    // One entry is reused for all lines and copied into the vector only when a line parses.
    CandumpEntry entry;
    while (std::getline(in, line))
        if (ParseCandumpLine(line, entry))
            frames.push_back(entry);
    return frames;
}

CandumpReplay::CandumpReplay(SimCanBus& bus, std::vector<CandumpEntry> frames) : m_bus(bus), m_frames(std::move(frames))
{
    std::lock_guard dispatch(m_bus.DispatchLock());
    m_port = m_bus.Attach(*this);
}

CandumpReplay::~CandumpReplay()
{
    std::lock_guard dispatch(m_bus.DispatchLock());
    // The pending timer's callback captures this, so it is cancelled before the port is detached.
    if (m_timer != ITimerService::kNoTimer)
        m_bus.CancelTimer(m_timer);
    m_bus.Detach(m_port);
}

void CandumpReplay::Start()
{
    std::lock_guard dispatch(m_bus.DispatchLock());
    // Log times are measured from this moment, and m_next resets, so Start begins at the first
    // frame.
    m_startNs = m_bus.NowNs();
    m_next = 0;
    SendDue();
}

void CandumpReplay::SendDue()
{
    // Cleared first because SendDue runs from the timer that has just fired, or from Start.
    m_timer = ITimerService::kNoTimer;
    if (m_frames.empty())
        return;
    const std::uint64_t firstUs = m_frames.front().timeUs;
    while (m_next < m_frames.size()) {
        // A log whose times go back (python-can keeps them from going back, others may not) sends at once.
        const std::uint64_t offsetUs = m_frames[m_next].timeUs >= firstUs ? m_frames[m_next].timeUs - firstUs : 0;
        // Log times 10.000000 s and 10.002500 s give offsets 0 and 2500 us, so the second frame is
        // due 2500000 ns after Start.
        const std::uint64_t dueNs = m_startNs + offsetUs * 1000u;
        // Every frame already due goes out in this call; only the first future frame gets a timer.
        if (dueNs > m_bus.NowNs()) {
            m_timer = m_bus.ScheduleAtNs(dueNs, [this] { SendDue(); });
            return;
        }
        m_bus.Send(m_port, m_frames[m_next].frame);
        ++m_next;
    }
}

} // namespace Jov::Sim
