// The records through which a checking sequence reports to its client: step progress, operator messages,
// result tables and status codes. Each record serialises to one raw status record whose first byte names
// its type; a client decodes it byte by byte, so the layouts below are a wire format: integers 32-bit
// little-endian, texts UTF-16LE with one 0x0000 terminator, no padding and no overall length.
//
// Type 0 (the typed status record of the other connections) is never produced here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace CheckingSequences {

namespace StatusRecordType {
inline constexpr std::uint8_t kStepStatus = 1;
inline constexpr std::uint8_t kOperatorMessage = 2;
inline constexpr std::uint8_t kDataTable = 3;
inline constexpr std::uint8_t kStatusCode = 4;
} // namespace StatusRecordType

class CStatus {
public:
    virtual ~CStatus() = default;

    // The record's bytes, exactly as the client receives them.
    virtual std::vector<std::uint8_t> Serialize() const = 0;
    // The first byte of the serialised record, so the engine can tell operator messages apart without RTTI.
    virtual std::uint8_t RecordType() const = 0;

protected:
    CStatus() = default;
    CStatus(const CStatus&) = default;
    CStatus& operator=(const CStatus&) = default;
};

// States of a step as a step status reports them.
namespace StepState {
inline constexpr std::int32_t kDone = 0;       // time-out 0
inline constexpr std::int32_t kWaiting = 1;    // for an event, at most the time-out
inline constexpr std::int32_t kOperator = 2;   // for the operator, time-out -1
inline constexpr std::int32_t kObserving = 3;  // the bus for the time-out, -1 when open-ended
} // namespace StepState
inline constexpr std::int32_t kNoTimeout = -1;

// Type 1: progress of one step of a checking sequence.
class CStatusCSStatus final : public CStatus {
public:
    // type, sequence number, then the step identifier with its terminator, state, time-out
    static constexpr std::size_t kSequenceOffset = 1;
    static constexpr std::size_t kStepIdOffset = 5;
    static constexpr std::size_t kFixedSize = 15;  // everything but the identifier's 2n bytes
    static constexpr std::size_t SizeFor(std::size_t stepIdUnits) { return kFixedSize + 2 * stepIdUnits; }

    CStatusCSStatus(std::int32_t sequence, std::u16string_view stepId, std::int32_t state, std::int32_t timeoutMs)
        : m_sequence(sequence), m_stepId(stepId), m_state(state), m_timeoutMs(timeoutMs) {}

    std::vector<std::uint8_t> Serialize() const override;
    std::uint8_t RecordType() const override { return StatusRecordType::kStepStatus; }

    std::int32_t Sequence() const { return m_sequence; }
    const std::u16string& StepId() const { return m_stepId; }
    std::int32_t State() const { return m_state; }
    std::int32_t TimeoutMs() const { return m_timeoutMs; }

private:
    std::int32_t m_sequence;
    std::u16string m_stepId;
    std::int32_t m_state;
    std::int32_t m_timeoutMs;
};
static_assert(CStatusCSStatus::SizeFor(4) == 23, "step \"1.17\" gives a 23-byte record");

// Type 2: a message whose text the client holds under its number.
class CStatusUOMessage final : public CStatus {
public:
    static constexpr std::size_t kKindOffset = 1;
    static constexpr std::size_t kNumberOffset = 5;
    static constexpr std::size_t kSize = 9;
    static_assert(kNumberOffset + 4 == kSize);

    static constexpr std::int32_t kInformation = 0;  // nothing awaited
    static constexpr std::int32_t kAcknowledge = 1;  // the operator must acknowledge
    static constexpr std::int32_t kYesNo = 2;        // the operator answers yes (1) or no (0)

    CStatusUOMessage(std::int32_t kind, std::int32_t number) : m_kind(kind), m_number(number) {}

    std::vector<std::uint8_t> Serialize() const override;
    std::uint8_t RecordType() const override { return StatusRecordType::kOperatorMessage; }

    std::int32_t Kind() const { return m_kind; }
    std::int32_t Number() const { return m_number; }
    // Kinds 1 and 2 hold the engine until the operator replies.
    bool AwaitsOperator() const { return m_kind != kInformation; }

private:
    std::int32_t m_kind;
    std::int32_t m_number;
};

// Type 4: a code of the engine itself (bus connection, command handling).
class CStatusStatusCode final : public CStatus {
public:
    static constexpr std::size_t kCodeOffset = 1;
    static constexpr std::size_t kSize = 5;
    static_assert(kCodeOffset + 4 == kSize);

    explicit CStatusStatusCode(std::int32_t code) : m_code(code) {}

    std::vector<std::uint8_t> Serialize() const override;
    std::uint8_t RecordType() const override { return StatusRecordType::kStatusCode; }

    std::int32_t Code() const { return m_code; }

private:
    std::int32_t m_code;
};

} // namespace CheckingSequences

// Type 3: a result table. Rows may differ in length; the row count is not written, the client reads rows
// until the record ends. The engine's tables put a header in row 0 ("Source" and parameter numbers) and
// one control function or message per further row (its source address, then raw parameter values).
class CStatusDataTable final : public CheckingSequences::CStatus {
public:
    static constexpr std::size_t kTableIdOffset = 1;
    static constexpr std::size_t kRowsOffset = 5;

    enum class CellType : std::uint8_t {
        kEmpty = 0,      // 00 EE
        kText = 1,       // UTF-16LE and 0x0000
        kValue = 2,      // i32
        kParameter = 4,  // i32 parameter number naming a column
        kRawValue = 5,   // i32 parameter number, then the raw bytes without their length
    };
    static constexpr std::uint8_t kEmptyCellFiller = 0xEE;

    struct Cell {
        CellType type = CellType::kEmpty;
        std::u16string text;
        std::int32_t value = 0;          // the value, or the parameter number of types 4 and 5
        std::vector<std::uint8_t> raw;   // type 5 only

        std::size_t SerializedSize() const;
    };
    using Row = std::vector<Cell>;

    explicit CStatusDataTable(std::int32_t tableId) : m_tableId(tableId) {}
    CStatusDataTable(const CStatusDataTable&) = default;
    CStatusDataTable& operator=(const CStatusDataTable&) = default;
    CStatusDataTable(CStatusDataTable&&) = default;
    CStatusDataTable& operator=(CStatusDataTable&&) = default;

    std::vector<std::uint8_t> Serialize() const override;
    std::uint8_t RecordType() const override { return CheckingSequences::StatusRecordType::kDataTable; }

    // Every setter first grows the table to row + 1 rows and that row to column + 1 cells (new cells
    // empty), then replaces the cell whole.
    void SetText(std::size_t row, std::size_t column, std::u16string_view text);
    void SetValue(std::size_t row, std::size_t column, std::int32_t value);
    void SetColumnParameter(std::size_t column, std::int32_t parameter);  // in the header row
    void SetRawValue(std::size_t row, std::size_t column, std::int32_t parameter, std::span<const std::uint8_t> bytes);

    std::int32_t TableId() const { return m_tableId; }
    std::size_t RowCount() const { return m_rows.size(); }
    const std::vector<Row>& Rows() const { return m_rows; }

private:
    Cell& At(std::size_t row, std::size_t column);

    std::int32_t m_tableId;
    std::vector<Row> m_rows;
};
