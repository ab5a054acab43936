/*
 * Turns each status record the engine posts into one short text line: the first byte selects the
 * kind (S, U, T or C), and the rest is read through a bounds-checked cursor of little-endian
 * fields. Table records hold groups of cells, each tagged by a type byte; raw-value cells need a
 * byte width, looked up by parameter in a table that SetRawValueWidth can extend under a lock.
 * Short, unknown or leftover input throws Malformed, and RecordLine then returns the whole record
 * as hex after "? ".
 */
#include "activity/checking/bench/RecordLines.h"

#include "platform/ByteOrder.h"
#include "platform/Text.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>

namespace CheckingBench {

namespace {

std::mutex g_widthLock;
std::map<std::int32_t, std::size_t>& Widths()
{
    // Byte widths of raw values by parameter; if a parameter is missing here, its raw cells are
    // malformed.
    static std::map<std::int32_t, std::size_t> widths = {
        {1214, 4}, {1215, 1}, {1706, 1}, {1216, 1}, {2409, 1}, {2845, 8}, {1862, 2}, {1863, 4},
    };
    return widths;
}

struct Malformed : std::runtime_error {
    Malformed() : std::runtime_error("malformed record") {}
};

class Cursor {
public:
    explicit Cursor(std::span<const std::uint8_t> bytes) : m_bytes(bytes) {}
    bool AtEnd() const { return m_pos == m_bytes.size(); }
    std::uint8_t U8()
    {
        Need(1);
        return m_bytes[m_pos++];
    }
    std::int32_t I32()
    {
        Need(4);
        const std::int32_t v = Jov::Platform::LeReader(m_bytes).I32(m_pos);
        m_pos += 4;
        return v;
    }
    // A zero-terminated UTF-16 text, as UTF-8.
    std::string Text()
    {
        std::u16string text;
        for (;;) {
            Need(2);
            // Units are read low byte first: bytes 41 00 then 00 00 give "A".
            const char16_t unit = static_cast<char16_t>(m_bytes[m_pos] | (m_bytes[m_pos + 1] << 8));
            m_pos += 2;
            if (unit == 0)
                return Jov::Platform::Utf16ToUtf8(text);
            text += unit;
        }
    }
    std::string Hex(std::size_t count)
    {
        Need(count);
        std::string out;
        char b[3];
        for (std::size_t i = 0; i < count; ++i) {
            // Each byte becomes two lowercase hex digits: {0x0F, 0xFE} gives "0ffe".
            std::snprintf(b, sizeof b, "%02x", m_bytes[m_pos + i]);
            out += b;
        }
        m_pos += count;
        return out;
    }

private:
    void Need(std::size_t count) const
    {
        // m_pos never passes the size, so the subtraction cannot wrap.
        if (m_bytes.size() - m_pos < count)
            throw Malformed();
    }
    std::span<const std::uint8_t> m_bytes;
    std::size_t m_pos = 0;
};

std::string Cell(Cursor& c)
{
    const std::uint8_t type = c.U8();
    switch (type) {
    case 0:
        // An empty cell carries one marker byte, which must be 0xEE.
        if (c.U8() != 0xEE)
            throw Malformed();
        return "-";
    case 1:
        return "'" + c.Text() + "'";
    case 2:
    // Types 2 and 3 both print as a value prefixed by v.
    case 3:
        return "v" + std::to_string(c.I32());
    case 4:
        return "p" + std::to_string(c.I32());
    case 5: {
        const std::int32_t parameter = c.I32();
        const std::size_t width = RawValueWidth(parameter);
        if (width == 0)
            throw Malformed();
        return "r" + std::to_string(parameter) + ":" + c.Hex(width);
    }
    default:
        throw Malformed();
    }
}

std::string Decode(std::span<const std::uint8_t> record)
{
    Cursor c(record);
    const std::uint8_t type = c.U8();
    std::string line;
    switch (type) {
    case 1: {
        line = "S" + std::to_string(c.I32());
        line += " " + c.Text();
        line += " " + std::to_string(c.I32());
        line += " " + std::to_string(c.I32());
        break;
    }
    case 2:
        line = "U" + std::to_string(c.I32());
        line += " " + std::to_string(c.I32());
        break;
    case 3: {
        line = "T" + std::to_string(c.I32());
        while (!c.AtEnd()) {
            // A table body is a run of groups until the record ends, each a cell count followed by
            // that many cells; a count of 2 with cells 'x' and v5 prints " | 'x' v5".
            const std::int32_t cells = c.I32();
            if (cells < 0)
                throw Malformed();
            line += " |";
            for (std::int32_t i = 0; i < cells; ++i)
                line += " " + Cell(c);
        }
        break;
    }
    case 4:
        line = "C" + std::to_string(c.I32());
        break;
    default:
        throw Malformed();
    }
    // Leftover bytes make the whole record malformed, so a line never hides trailing data.
    if (!c.AtEnd())
        throw Malformed();
    return line;
}

} // namespace

std::size_t RawValueWidth(std::int32_t parameter)
{
    std::lock_guard lock(g_widthLock);
    const auto it = Widths().find(parameter);
    return it == Widths().end() ? 0 : it->second;
}

void SetRawValueWidth(std::int32_t parameter, std::size_t width)
{
    std::lock_guard lock(g_widthLock);
    Widths()[parameter] = width;
}

std::string RecordLine(std::span<const std::uint8_t> record)
{
    try {
        return Decode(record);
    } catch (const Malformed&) {
        Cursor c(record);
        // A record that fails to decode, such as the single byte 09, gives "? 09".
        return "? " + c.Hex(record.size());
    }
}

} // namespace CheckingBench
