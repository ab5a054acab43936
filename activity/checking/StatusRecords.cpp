/*
 * Serialises the status records into their little-endian wire layouts with LeWriter, and builds
 * result tables cell by cell. Each Serialize first sizes the byte vector exactly, then writes the
 * type byte at 0 and the fields at fixed offsets, with texts moving a running offset forward. For
 * the table, the size pass and the write pass must agree cell by cell.
 */
#include "activity/checking/StatusRecords.h"

#include "platform/ByteOrder.h"

using Jov::Platform::LeWriter;

namespace {

// A UTF-16LE text and its 0x0000 terminator; returns the offset after it.
std::size_t WriteTerminatedText(LeWriter& w, std::size_t offset, std::u16string_view text)
{
    // Each UTF-16 code unit is written as two bytes, low byte first, so u"AB" with its terminator
    // takes 6 bytes.
    for (char16_t unit : text) {
        w.U16(offset, static_cast<std::uint16_t>(unit));
        offset += 2;
    }
    w.U16(offset, 0);
    return offset + 2;
}

} // namespace

namespace CheckingSequences {

std::vector<std::uint8_t> CStatusCSStatus::Serialize() const
{
    // SizeFor covers the terminator and both trailing integers, so for the step id "1.17" the
    // vector is 23 bytes, with the state at 15 and the time-out at 19.
    std::vector<std::uint8_t> bytes(SizeFor(m_stepId.size()));
    LeWriter w(bytes);
    w.U8(0, RecordType());
    w.I32(kSequenceOffset, m_sequence);
    std::size_t offset = WriteTerminatedText(w, kStepIdOffset, m_stepId);
    w.I32(offset, m_state);
    w.I32(offset + 4, m_timeoutMs);
    return bytes;
}

std::vector<std::uint8_t> CStatusUOMessage::Serialize() const
{
    std::vector<std::uint8_t> bytes(kSize);
    LeWriter w(bytes);
    w.U8(0, RecordType());
    w.I32(kKindOffset, m_kind);
    w.I32(kNumberOffset, m_number);
    return bytes;
}

std::vector<std::uint8_t> CStatusStatusCode::Serialize() const
{
    std::vector<std::uint8_t> bytes(kSize);
    LeWriter w(bytes);
    w.U8(0, RecordType());
    w.I32(kCodeOffset, m_code);
    return bytes;
}

} // namespace CheckingSequences

std::size_t CStatusDataTable::Cell::SerializedSize() const
{
    // Each size includes the leading type byte: an empty cell is type plus filler, a text is 3 +
    // 2n (type, units and a 2-byte terminator), a value is type plus i32, and a raw cell is type,
    // parameter i32 and its bytes.
    switch (type) {
    case CellType::kEmpty:
        return 2;
    case CellType::kText:
        return 3 + 2 * text.size();
    case CellType::kValue:
    case CellType::kParameter:
        return 5;
    case CellType::kRawValue:
        return 5 + raw.size();
    }
    return 2;
}

std::vector<std::uint8_t> CStatusDataTable::Serialize() const
{
    // In this first pass each row adds its 4-byte cell count; these sizes must match exactly what
    // the write pass below emits.
    std::size_t size = kRowsOffset;
    for (const Row& row : m_rows) {
        size += 4;
        for (const Cell& cell : row)
            size += cell.SerializedSize();
    }

    std::vector<std::uint8_t> bytes(size);
    LeWriter w(bytes);
    w.U8(0, RecordType());
    w.I32(kTableIdOffset, m_tableId);
    std::size_t offset = kRowsOffset;
    for (const Row& row : m_rows) {
        // For example, a header row of "Source" and one parameter column takes 4 + 15 + 5 = 24
        // bytes.
        w.U32(offset, static_cast<std::uint32_t>(row.size()));
        offset += 4;
        for (const Cell& cell : row) {
            w.U8(offset, static_cast<std::uint8_t>(cell.type));
            ++offset;
            switch (cell.type) {
            case CellType::kEmpty:
                w.U8(offset, kEmptyCellFiller);
                ++offset;
                break;
            case CellType::kText:
                offset = WriteTerminatedText(w, offset, cell.text);
                break;
            case CellType::kValue:
            case CellType::kParameter:
                w.I32(offset, cell.value);
                offset += 4;
                break;
            case CellType::kRawValue:
                w.I32(offset, cell.value);
                offset += 4;
                w.Bytes(offset, cell.raw);
                offset += cell.raw.size();
                break;
            }
        }
    }
    return bytes;
}

CStatusDataTable::Cell& CStatusDataTable::At(std::size_t row, std::size_t column)
{
    // Growing the table pads it with default cells, which are kEmpty, so skipped columns serialise
    // as 00 EE.
    if (m_rows.size() <= row)
        m_rows.resize(row + 1);
    Row& cells = m_rows[row];
    if (cells.size() <= column)
        cells.resize(column + 1);
    return cells[column];
}

void CStatusDataTable::SetText(std::size_t row, std::size_t column, std::u16string_view text)
{
    // Assigning a whole Cell clears the fields of its former type, so a text cell overwritten by a
    // value keeps no text.
    At(row, column) = Cell{CellType::kText, std::u16string(text), 0, {}};
}

void CStatusDataTable::SetValue(std::size_t row, std::size_t column, std::int32_t value)
{
    At(row, column) = Cell{CellType::kValue, {}, value, {}};
}

void CStatusDataTable::SetColumnParameter(std::size_t column, std::int32_t parameter)
{
    // The header always lives in row 0; setting a header cell before any data row exists creates
    // that row.
    At(0, column) = Cell{CellType::kParameter, {}, parameter, {}};
}

void CStatusDataTable::SetRawValue(std::size_t row, std::size_t column, std::int32_t parameter,
                                   std::span<const std::uint8_t> bytes)
{
    // The bytes are copied into the cell's own vector, so the caller's array need not outlive the
    // call.
    At(row, column) = Cell{CellType::kRawValue, {}, parameter, std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
}
