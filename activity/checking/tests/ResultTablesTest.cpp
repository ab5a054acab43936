// The shared result tables: rows from the archive's trouble codes and from stored working-set messages.
#include "activity/checking/ResultTables.h"
#include "activity/checking/SubWorkflow.h"

#include "CheckingTestSupport.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

using namespace CheckingSequences;
using CheckingTest::Message;

namespace {

// Tests for the trouble-code and working-set result tables. A fake archive hands out control
// functions in the order they were added. A sub-workflow that accepts every message collects the
// table records, and Posted drains and renders them. The trouble-code tables read the archive
// through the workflow's archive pointer, while the working-set tables read, and use up, messages
// stored through Offer. Each table call returns a count, and a call that returns 0 queues nothing.
class FakeArchive final : public IControlFunctionArchive {
public:
    ArchivedControlFunction& Add(std::uint8_t address)
    {
        ArchivedControlFunction& cf = m_entries.emplace_back();
        cf.address = address;
        m_list.push_back(&cf);
        return cf;
    }
    const std::vector<ArchivedControlFunction*>& GetControlFunctions() const override { return m_list; }

private:
    // A deque keeps each entry at a fixed address when more are appended, so the pointers in
    // m_list and the reference Add returns stay valid.
    std::deque<ArchivedControlFunction> m_entries;
    std::vector<ArchivedControlFunction*> m_list;
};

class AcceptingWorkflow final : public CSubWorkflow {
public:
    AcceptingWorkflow() : CSubWorkflow(kSourceJ1939) {}
    bool Accepts(const J1939Message&) override { return true; }
    void Run() override {}
};

// Every queued record, rendered, and the queue emptied.
std::string Posted(CSubWorkflow& w)
{
    std::string out;
    // Records are taken until the queue is empty and joined by newlines, so two tables come out as
    // two lines.
    while (auto record = w.TakeFront())
        out += (out.empty() ? "" : "\n") + CheckingTest::Render(*record);
    return out;
}

TEST(CheckingResultTables, TroubleCodeTablesListEveryCodeInArchiveOrder)
{
    FakeArchive archive;
    ArchivedControlFunction& implement = archive.Add(0x26);
    archive.Add(0x80);  // no codes: no row, not counted
    ArchivedControlFunction& tractor = archive.Add(0x90);
    implement.activeTroubleCodes = {{91, 3, 0, 1}, {0x7EFFF, 31, 1, 127}};
    tractor.activeTroubleCodes = {{100, 1, 0, 2}};
    implement.previouslyActiveTroubleCodes = {{5, 2, 0, 1}};

    AcceptingWorkflow w;
    w.archive = &archive;
    // The count is of control functions with codes, not of rows: 0x26 gives two rows and 0x90 one,
    // which is three rows but a count of 2. Addresses print in decimal (0x26 as v38), and SPN 91
    // prints as four little-endian bytes, 5b000000.
    EXPECT_EQ(PostActiveDtcTable(w), 2);
    EXPECT_EQ(Posted(w),
              "T12 | 'Source' p1214 p1215 p1706 p1216"
              " | v38 r1214:5b000000 r1215:03 r1706:00 r1216:01"
              " | v38 r1214:ffef0700 r1215:1f r1706:01 r1216:7f"
              " | v144 r1214:64000000 r1215:01 r1706:00 r1216:02");
    EXPECT_EQ(PostPreviouslyActiveDtcTable(w), 1);
    EXPECT_EQ(Posted(w), "T26 | 'Source' p1214 p1215 p1706 p1216 | v38 r1214:05000000 r1215:02 r1706:00 r1216:01");

    // No code anywhere, or no archive: no table.
    implement.activeTroubleCodes.clear();
    tractor.activeTroubleCodes.clear();
    EXPECT_EQ(PostActiveDtcTable(w), 0);
    w.archive = nullptr;
    EXPECT_EQ(PostPreviouslyActiveDtcTable(w), 0);
    EXPECT_TRUE(w.IsEmpty());
}

TEST(CheckingResultTables, WorkingSetTablesTakeTheStoredMessages)
{
    AcceptingWorkflow w;
    EXPECT_EQ(PostWorkingSetMemberTable(w), 0);
    EXPECT_EQ(PostWorkingSetMasterTable(w), 0);
    EXPECT_TRUE(w.IsEmpty());

    w.Offer(Message(kWorkingSetMemberKey, 0x26, 0xFF, {1, 2, 3, 4, 5, 6, 7, 8}));
    w.Offer(Message(kWorkingSetMemberKey, 0x27, 0xFF, {0x0A, 0x0B, 0x0C}));  // short: the missing bytes read 0
    w.Offer(Message(kWorkingSetMasterKey, 0x26, 0xFF, {3, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));

    EXPECT_EQ(PostWorkingSetMemberTable(w), 2);
    EXPECT_EQ(PostWorkingSetMasterTable(w), 1);
    // The member field shows all eight bytes, last byte first, so 1..8 reads 0807060504030201 and
    // the short 0A 0B 0C reads 00000000000c0b0a; the master field is the first byte alone.
    EXPECT_EQ(Posted(w),
              "T25 | 'Source' p2845 | v38 r2845:0807060504030201 | v39 r2845:00000000000c0b0a\n"
              "T24 | 'Source' p2409 | v38 r2409:03");
    // Posting takes the stored member messages away, so a second call finds none and returns 0.
    EXPECT_EQ(w.StoredMessageCount(kWorkingSetMemberKey), 0u);
    EXPECT_EQ(PostWorkingSetMemberTable(w), 0);
}

} // namespace
