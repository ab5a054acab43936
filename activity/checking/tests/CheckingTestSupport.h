// Helpers of the checking tests: records rendered as short text lines, so a test compares what a client
// would see in one readable string, and messages built like lines of a bus trace.
#pragma once

#include "activity/bus/J1939Message.h"
#include "activity/checking/StatusRecords.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace CheckingTest {

inline std::string Hex(const std::vector<std::uint8_t>& bytes)
{
    std::string out;
    char b[3];
    for (std::uint8_t byte : bytes) {
        std::snprintf(b, sizeof b, "%02x", byte);
        out += b;
    }
    return out;
}

inline std::string Ascii(const std::u16string& text)
{
    std::string out;
    for (char16_t c : text)
        out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

// "S4 1.17 3 -1", "U2 9995", "C1017", "T25 | 'Source' p2845 | v38 r2845:0807060504030201", empty cell "-".
inline std::string Render(const CheckingSequences::CStatus& record)
{
    using namespace CheckingSequences;
    switch (record.RecordType()) {
    case StatusRecordType::kStepStatus: {
        const auto& s = static_cast<const CStatusCSStatus&>(record);
        return "S" + std::to_string(s.Sequence()) + " " + Ascii(s.StepId()) + " " + std::to_string(s.State()) + " " +
               std::to_string(s.TimeoutMs());
    }
    case StatusRecordType::kOperatorMessage: {
        const auto& u = static_cast<const CStatusUOMessage&>(record);
        return "U" + std::to_string(u.Kind()) + " " + std::to_string(u.Number());
    }
    case StatusRecordType::kStatusCode:
        return "C" + std::to_string(static_cast<const CStatusStatusCode&>(record).Code());
    case StatusRecordType::kDataTable: {
        const auto& t = static_cast<const CStatusDataTable&>(record);
        std::string out = "T" + std::to_string(t.TableId());
        for (const auto& row : t.Rows()) {
            out += " |";
            for (const auto& cell : row) {
                out += " ";
                switch (cell.type) {
                case CStatusDataTable::CellType::kEmpty: out += "-"; break;
                case CStatusDataTable::CellType::kText: out += "'" + Ascii(cell.text) + "'"; break;
                case CStatusDataTable::CellType::kValue: out += "v" + std::to_string(cell.value); break;
                case CStatusDataTable::CellType::kParameter: out += "p" + std::to_string(cell.value); break;
                case CStatusDataTable::CellType::kRawValue:
                    out += "r" + std::to_string(cell.value) + ":" + Hex(cell.raw);
                    break;
                }
            }
        }
        return out;
    }
    }
    return "?";
}

// A received J1939 message: key (PS << 16 | PF << 8 | data page), source, destination, data.
inline J1939Message Message(std::uint32_t key, std::uint8_t source, std::uint8_t destination,
                            const std::vector<std::uint8_t>& data)
{
    J1939Message m;
    m.SetHeader((6u << 24) | key);
    m.SetSource(source);
    m.SetDestination(destination);
    m.SetData(data);
    return m;
}

} // namespace CheckingTest
