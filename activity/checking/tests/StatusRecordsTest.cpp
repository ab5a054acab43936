// The records as a client decodes them: golden bytes, deep copies, and the status queue's ownership.
#include "activity/checking/StatusRecords.h"
#include "activity/checking/StatusSender.h"
#include "platform/ByteOrder.h"
#include "platform/System.h"

#include "CheckingTestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace CheckingSequences;
using CheckingTest::Hex;

namespace {

// One golden case: a name shown on failure, a function that builds the bytes, and the expected
// lowercase hex, compared through Hex.
struct GoldenCase {
    const char* name;
    std::function<std::vector<std::uint8_t>()> serialize;
    const char* expectedHex;
};

// Table 25 with text in row 0, column 0, and a column parameter at column 1; one case uses it, and
// so does the 29-byte size check.
CStatusDataTable Table25Header()
{
    CStatusDataTable table(25);
    table.SetText(0, 0, u"Source");
    table.SetColumnParameter(1, 2845);
    return table;
}

TEST(CheckingStatusRecords, SerialiseToTheClientsBytes)
{
    const GoldenCase cases[] = {
        {"step status of sequence 4, step 1.17, observing open-ended",
         [] { return CStatusCSStatus(4, u"1.17", 3, kNoTimeout).Serialize(); },
         "01" "04000000" "31002e00310037000000" "03000000" "ffffffff"},
        {"status code 1017", [] { return CStatusStatusCode(1017).Serialize(); }, "04f9030000"},
        {"operator question 9995", [] { return CStatusUOMessage(CStatusUOMessage::kYesNo, 9995).Serialize(); },
         "02" "02000000" "0b270000"},
        {"table 25 with only its header row", [] { return Table25Header().Serialize(); },
         "03" "19000000" "02000000" "01" "53006f0075007200630065000000" "04" "1d0b0000"},
        {"a cell never set between two values",
         [] {
             CStatusDataTable table(7);
             table.SetValue(1, 0, 0x26);
             table.SetValue(1, 2, -2);
             return table.Serialize();
         },
         "03" "07000000" "00000000" "03000000" "0226000000" "00ee" "02feffffff"},
        {"raw values carry no length",
         [] {
             CStatusDataTable table(12);
             const std::array<std::uint8_t, 4> spn{0x5B, 0, 0, 0};
             const std::array<std::uint8_t, 1> fmi{3};
             table.SetRawValue(0, 0, 1214, spn);
             table.SetRawValue(0, 1, 1215, fmi);
             return table.Serialize();
         },
         "03" "0c000000" "02000000" "05be0400005b000000" "05bf04000003"},
        {"a table with no row is its identifier alone", [] { return CStatusDataTable(9996).Serialize(); },
         "030c270000"},
    };
    for (const GoldenCase& c : cases)
        EXPECT_EQ(Hex(c.serialize()), c.expectedHex) << c.name;
    // 1 type byte, 4 for the sequence, 10 for "1.17" as four UTF-16 units plus a terminator, 4 for
    // the state and 4 for the timeout make 23.
    EXPECT_EQ(CStatusCSStatus(4, u"1.17", 3, -1).Serialize().size(), 23u);
    // 1 type byte, 4 for the identifier, 4 for the cell count, 1 text tag, 14 for "Source" and its
    // terminator, 1 parameter tag and 4 for 2845 make 29.
    EXPECT_EQ(Table25Header().Serialize().size(), 29u);
}

TEST(CheckingStatusRecords, SettingACellReplacesItWholeAndCopiesAreDeep)
{
    CStatusDataTable table(404);
    const std::array<std::uint8_t, 3> raw{1, 2, 3};
    table.SetRawValue(2, 1, 59393, raw);
    table.SetText(2, 3, u"x");
    // Copied before the changes below; the copy's rendering at the end must still show the old raw
    // bytes and the text.
    CStatusDataTable copy = table;

    // A raw cell set to a value keeps none of its bytes; a text cell set to raw keeps no text.
    table.SetValue(2, 1, 5);
    table.SetRawValue(2, 3, 59394, raw);
    // A column parameter at column 4 makes row 0 five cells long, so the four unset cells before
    // it render as - and serialize as 00ee.
    table.SetColumnParameter(4, 59395);

    EXPECT_EQ(CheckingTest::Render(table), "T404 | - - - - p59395 | | - v5 - r59394:010203");
    // substr(10) drops the type byte 03 and the four identifier bytes 94010000 of 404; after that
    // come rows 0, 1 and 2 with 5, 0 and 4 cells.
    EXPECT_EQ(Hex(table.Serialize()).substr(10),
              "05000000" "00ee00ee00ee00ee" "0403e80000" "00000000" "04000000" "00ee" "0205000000" "00ee"
              "0502e80000010203");
    EXPECT_EQ(CheckingTest::Render(copy), "T404 | | | - r59393:010203 - 'x'");
}

// Counts its own destructions, so a test sees which records the queue freed.
class CountedRecord final : public CStatus {
public:
    // Holds a reference, so the counter must outlive every record made with it.
    explicit CountedRecord(int& destroyed) : m_destroyed(destroyed) {}
    ~CountedRecord() override { ++m_destroyed; }
    std::vector<std::uint8_t> Serialize() const override { return {0x7F}; }
    std::uint8_t RecordType() const override { return 0x7F; }

private:
    int& m_destroyed;
};

TEST(CheckingStatusRecords, StatusQueueOwnsItsRecordsUntilTaken)
{
    int destroyed = 0;
    {
        // Scoped so that the queue's destructor runs before the last check.
        CStatusSender queue;
        for (int i = 0; i < 3; ++i)
            queue.Push(std::make_unique<CountedRecord>(destroyed));
        queue.acknowledged = 1;
        queue.answered = 1;
        queue.answerValue = 1;
        // Clear frees all three records and resets to 0 the acknowledge and answer fields set just
        // above.
        queue.Clear();
        EXPECT_EQ(destroyed, 3);
        EXPECT_TRUE(queue.IsEmpty());
        EXPECT_EQ(queue.acknowledged, 0);
        EXPECT_EQ(queue.answered, 0);
        EXPECT_EQ(queue.answerValue, 0);

        queue.Push(std::make_unique<CountedRecord>(destroyed));
        queue.Push(std::make_unique<CountedRecord>(destroyed));
        // TakeFront hands the front record over while the queue keeps the other one; the taken
        // record is freed only by reset, which raises the count to 4.
        std::unique_ptr<CStatus> taken = queue.TakeFront();
        EXPECT_EQ(queue.QueuedCount(), 1u);
        taken.reset();
        EXPECT_EQ(destroyed, 4);
    }
    // The queue's destruction frees what it still holds.
    EXPECT_EQ(destroyed, 5);
}

std::string ReadAll(FILE* pipe)
{
    std::string out;
    char chunk[512];
    // fread returns 0 at the end of the stream or on an error, which ends the loop; each read
    // appends only the n bytes it got.
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe))
        out.append(chunk, n);
    return out;
}

TEST(CheckingStatusRecords, IndependentDecoderReadsEveryRecordType)
{
    std::vector<std::unique_ptr<CStatus>> records;
    records.push_back(std::make_unique<CStatusCSStatus>(0, u"1.3", StepState::kWaiting, 3000));
    records.push_back(std::make_unique<CStatusUOMessage>(CStatusUOMessage::kAcknowledge, 9998));
    records.push_back(std::make_unique<CStatusStatusCode>(-1));
    auto table = std::make_unique<CStatusDataTable>(9996);
    table->SetText(0, 0, u"Source");
    table->SetText(0, 1, u"Max. time [\u00B5s]");
    table->SetColumnParameter(2, 1862);
    table->SetColumnParameter(3, 1863);
    table->SetValue(1, 0, 246);
    table->SetRawValue(1, 2, 1862, std::array<std::uint8_t, 2>{0xFF, 0xFA});
    table->SetRawValue(1, 3, 1863, std::array<std::uint8_t, 4>{0xFF, 0xFF, 0xFF, 0xFA});
    // An empty text in row 3, column 1, after an untouched row 2; the decoder prints it as - ''
    // after an empty | |.
    table->SetText(3, 1, u"");
    records.push_back(std::move(table));
    records.push_back(std::make_unique<CStatusCSStatus>(4, u"1.39", StepState::kDone, 0));

    // Each record is written as a 4-byte little-endian length followed by its serialized bytes,
    // the framing the decoder script reads.
    const auto path = Jov::Platform::PrivateTempFolder() / "records.bin";
    {
        std::ofstream out(path, std::ios::binary);
        for (const auto& record : records) {
            const std::vector<std::uint8_t> bytes = record->Serialize();
            std::array<std::uint8_t, 4> length{};
            Jov::Platform::LeWriter(length).U32(0, static_cast<std::uint32_t>(bytes.size()));
            out.write(reinterpret_cast<const char*>(length.data()), length.size());
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
    }
    // CHECKING_RECORD_DECODER is a string literal joined to the command at compile time; 2>&1 puts
    // the script's errors into out, so a failing pclose shows them.
    const std::string command = "/usr/bin/python3 " CHECKING_RECORD_DECODER " " + path.string() + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    const std::string out = ReadAll(pipe);
    ASSERT_EQ(::pclose(pipe), 0) << out;
    // The decoder prints one line per record, in write order; it shows µ as \xb5 and the status
    // code -1 as C-1.
    EXPECT_EQ(out,
              "S0 1.3 1 3000\n"
              "U1 9998\n"
              "C-1\n"
              "T9996 | 'Source' 'Max. time [\\xb5s]' p1862 p1863 | v246 - r1862:fffa r1863:fffffffa | | - ''\n"
              "S4 1.39 0 0\n");
}

} // namespace
