// The exports over the connection table: the codes of every export, the lowest free slot, the start-up
// count and the clean-up at zero, the forwarding of action words, the busy test, and the stop of a
// running action by DLL_AbortAction and DLL_Disconnect. The frame is linked statically, so the test
// connection types can be registered.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "activity/frame/SowlineExports.h"
#include "activity/frame/StatusRecord.h"
#include "activity/frame/tests/TestConnection.h"

namespace {

// The table has slots 0 to 15 (ConnectTakesTheLowestFreeSlot fills exactly sixteen), so 16 is the
// first index past its end.
constexpr std::uint32_t kOutOfRange = 16;

class ConnectionTable : public ::testing::Test {
protected:
    // Registration must come before any DLL_Connect so the test connection types can be created.
    void SetUp() override { TestConnection::Register(); }
    void TearDown() override
    {
        // One clean-up per counted start-up, so the last one deletes the table and no connection
        // outlives the test.
        while (m_startups > 0)
            Cleanup();
        TestConnection::Unregister();
    }

    void Startup()
    {
        // Counted only after the export succeeded, so TearDown never cleans up a start-up that
        // failed.
        ASSERT_EQ(DLL_Startup(), 0);
        ++m_startups;
    }
    void Cleanup()
    {
        ASSERT_EQ(DLL_Cleanup(), 0);
        --m_startups;
    }
    std::uint32_t Connect(std::int32_t type = TestConnection::kType)
    {
        // Prefilled with an index outside the table, so an index the export never wrote cannot
        // pass as a real slot.
        std::uint32_t index = 0xFFFF;
        EXPECT_EQ(DLL_Connect(type, &index), 0);
        return index;
    }
    static std::int32_t Action(std::uint32_t index, std::int32_t action)
    {
        // Only the index and action vary; the export answers whatever the connection's action
        // answers, as the pass-through cases below show.
        return DLL_StartAction(index, action, nullptr, 250000, 0, 0, 0, nullptr, 0, nullptr);
    }
    // With the default time-out of 0 the call does not wait. The record is copied only for code 0,
    // cut to the length the export wrote back; any other code leaves it empty.
    static std::int32_t Poll(std::uint32_t index, std::vector<std::uint8_t>* record = nullptr, std::int32_t timeoutMs = 0)
    {
        std::vector<std::uint8_t> buffer(4096);
        std::uint32_t length = static_cast<std::uint32_t>(buffer.size());
        const auto code = DLL_GetStatus(index, timeoutMs, &length, buffer.data());
        if (record != nullptr)
            *record = code == 0 ? std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + length)
                                : std::vector<std::uint8_t>{};
        return code;
    }

    int m_startups = 0;
};

// The name labels each failing expectation, since the same list is checked for many slots.
struct ExportCall {
    const char* name;
    std::function<std::int32_t()> call;
};

// Every export that works on one slot, called with a harmless argument set.
std::vector<ExportCall> SlotCalls(std::uint32_t index)
{
    return {
        {"DLL_StartAction", [=] { return DLL_StartAction(index, 0, nullptr, 0, 0, 0, 0, nullptr, 0, nullptr); }},
        {"DLL_StartAction2",
         [=] { return DLL_StartAction2(index, 0, nullptr, 0, nullptr, 0, 0, 0, nullptr, 0, nullptr, nullptr); }},
        {"DLL_AbortAction", [=] { return DLL_AbortAction(index); }},
        {"DLL_GetStatus",
         [=] {
             std::array<std::uint8_t, 2048> buffer{};
             std::uint32_t length = buffer.size();
             return DLL_GetStatus(index, 0, &length, buffer.data());
         }},
        {"DLL_Disconnect", [=] { return DLL_Disconnect(index); }}, // last: it frees a taken slot
    };
}

} // namespace

// Both before any table exists and after the last clean-up removed it, connect and every slot
// export answer 4, while the checks that need no table still answer normally.
TEST_F(ConnectionTable, EveryTableExportAnswers4WithoutATable)
{
    auto check = [](const char* when) {
        SCOPED_TRACE(when);
        std::uint32_t index = 0;
        EXPECT_EQ(DLL_Connect(TestConnection::kType, &index), 4);
        for (const auto& c : SlotCalls(0))
            EXPECT_EQ(c.call(), 4) << c.name;
        // Checked before the table: these need no start-up.
        EXPECT_EQ(DLL_Connect(TestConnection::kType, nullptr), 3);
        std::int32_t major = 0, minor = 0;
        EXPECT_EQ(DLL_GetVersion(&major, &minor), 0);
        EXPECT_EQ(DLL_Test(), 0);
        EXPECT_EQ(DLL_Cleanup(), 0); // unmatched: does nothing
    };
    check("before the first start-up");
    Startup();
    Connect();
    Cleanup();
    check("after the last clean-up");
    // The connection made between the start-up and the clean-up was deleted by that clean-up.
    EXPECT_EQ(TestConnection::s_destroyed, 1);
}

TEST_F(ConnectionTable, CodesOfTheSlotExports)
{
    Startup();
    const auto live = Connect();            // slot 0: a test connection
    const auto empty = Connect(TestConnection::kNullType); // slot 1: taken, no object
    const auto thrown = Connect(TestConnection::kThrowingType); // slot 2: its constructor threw
    ASSERT_EQ(live, 0u);
    ASSERT_EQ(empty, 1u);
    ASSERT_EQ(thrown, 2u);
    // Only slots 0 to 2 are taken, so slot 5 is free.
    const std::uint32_t freeSlot = 5;

    // Out of range or free: 2, for every slot export.
    for (std::uint32_t index : {kOutOfRange, 0xFFFFFFFFu, freeSlot}) {
        for (const auto& c : SlotCalls(index))
            EXPECT_EQ(c.call(), 2) << c.name << " slot " << index;
    }
    // Taken without object: 128 until disconnected (the disconnect answers 128 too, and frees the slot).
    for (std::uint32_t index : {empty, thrown}) {
        for (const auto& c : SlotCalls(index))
            EXPECT_EQ(c.call(), 128) << c.name << " slot " << index;
        // SlotCalls ends with DLL_Disconnect, which answered 128 and freed the slot, so a second
        // disconnect finds it free.
        EXPECT_EQ(DLL_Disconnect(index), 2) << "freed by the 128 above";
    }

    struct Case {
        const char* what;
        std::function<std::int32_t()> call;
        std::int32_t expected;
    };
    // Captured by reference by the status cases; the cases run in array order, so the idle case
    // sees the full length.
    std::uint32_t length = 4096;
    std::vector<std::uint8_t> buffer(4096);
    // Actions 12 and 501 mean nothing special to the test connection, so the export's answer is
    // the number itself; the abort case comes after them and still finds the connection idle.
    const Case cases[] = {
        {"connect, NULL index", [] { return DLL_Connect(TestConnection::kType, nullptr); }, 3},
        {"connect, type 4", [] { std::uint32_t i; return DLL_Connect(4, &i); }, 5},
        {"connect, type -1", [] { std::uint32_t i; return DLL_Connect(-1, &i); }, 5},
        {"status, NULL length", [&] { return DLL_GetStatus(live, 0, nullptr, buffer.data()); }, 3},
        {"status, idle and empty", [&] { return DLL_GetStatus(live, 0, &length, buffer.data()); }, 10},
        {"version, NULL major", [] { std::int32_t m; return DLL_GetVersion(nullptr, &m); }, 3},
        {"version, NULL minor", [] { std::int32_t m; return DLL_GetVersion(&m, nullptr); }, 3},
        {"action result passed through", [&] { return Action(live, 12); }, 12},
        {"action result passed through (2)",
         [&] { return DLL_StartAction2(live, 501, nullptr, 0, nullptr, 0, 0, 0, nullptr, 0, nullptr, nullptr); }, 501},
        {"abort of an idle connection", [&] { return DLL_AbortAction(live); }, 0},
        {"self test", [] { return DLL_Test(); }, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.call(), c.expected) << c.what;

    // The refused types took no slot; the next connection gets the lowest free one.
    EXPECT_EQ(Connect(), 1u);
    // The connection taken in slot 1 just above is left for TearDown's last clean-up to delete.
    EXPECT_EQ(DLL_Disconnect(live), 0);
}

TEST_F(ConnectionTable, ConnectTakesTheLowestFreeSlot)
{
    Startup();
    for (std::uint32_t expected = 0; expected < 16; ++expected)
        EXPECT_EQ(Connect(), expected);
    std::uint32_t index = 77;
    // With all sixteen slots taken the answer is 1, and the index argument keeps its old value 77.
    EXPECT_EQ(DLL_Connect(TestConnection::kType, &index), 1);
    EXPECT_EQ(index, 77u);
    EXPECT_EQ(DLL_Connect(4, &index), 1) << "no slot, so the type is never looked at";

    // Frees slot 3 and retakes it, then frees 9 and 0; lowest-first hands out 0 before 9.
    EXPECT_EQ(DLL_Disconnect(3), 0);
    EXPECT_EQ(Connect(), 3u);
    EXPECT_EQ(DLL_Disconnect(9), 0);
    EXPECT_EQ(DLL_Disconnect(0), 0);
    EXPECT_EQ(Connect(), 0u);
    EXPECT_EQ(Connect(), 9u);
    // Sixteen first connections plus three reconnections make 19; the three disconnects deleted
    // three objects.
    EXPECT_EQ(TestConnection::s_created, 19);
    EXPECT_EQ(TestConnection::s_destroyed, 3);
}

TEST_F(ConnectionTable, UnsupportedTypeLeavesEverySlotFree)
{
    Startup();
    // Twenty refusals in a row: if a refused type held a slot, slot 0 would not answer 2 below and
    // the next connection would not get 0.
    for (int i = 0; i < 20; ++i) {
        std::uint32_t index = 0;
        EXPECT_EQ(DLL_Connect(4, &index), 5);
    }
    for (const auto& c : SlotCalls(0))
        EXPECT_EQ(c.call(), 2) << c.name;
    EXPECT_EQ(Connect(), 0u);
}

TEST_F(ConnectionTable, StartupsAreCountedAndTheLastCleanupDeletesEveryConnection)
{
    Startup();
    Startup();
    const auto a = Connect();
    const auto b = Connect();
    // The report action queues a record in a, so a has something to poll while b stays idle.
    ASSERT_EQ(Action(a, TestConnection::kActionReport), 0);

    Cleanup(); // one start-up is still open
    EXPECT_EQ(TestConnection::s_destroyed, 0);
    EXPECT_EQ(Poll(a), 0) << "the table and its connections are still there";
    EXPECT_EQ(Poll(b), 10);

    // A running action does not keep the last clean-up from deleting its connection.
    ASSERT_EQ(Action(a, TestConnection::kActionRun), 0);
    Cleanup();
    EXPECT_EQ(TestConnection::s_destroyed, 2) << "the running connection too";
    EXPECT_EQ(Poll(a), 4);
    // Called directly, not through Cleanup, so m_startups does not drop below zero: an unmatched
    // clean-up answers 0 and does nothing.
    EXPECT_EQ(DLL_Cleanup(), 0);

    Startup(); // a new, empty table
    // The new table starts empty, so slot 0 is free again.
    EXPECT_EQ(Poll(0), 2);
    EXPECT_EQ(Connect(), 0u);
}

TEST_F(ConnectionTable, StartActionPassesTheWordsOnUnchanged)
{
    Startup();
    const auto index = Connect();
    auto* object = TestConnection::s_last.load();
    const std::u16string path = u"C:\\";
    const std::uint8_t data[8] = {};
    const std::uint8_t second[3] = {};
    std::uint8_t result[16] = {};

    // Every word of DLL_StartAction2 must reach the object unchanged: same pointers, not copies,
    // and the same numbers; the test connection answers the action number, 17.
    ASSERT_EQ(DLL_StartAction2(index, 17, path.c_str(), 500000, "CANUSB", 21, 2000, 8, data, 3, second, result), 17);
    auto w = object->LastWords();
    EXPECT_EQ(w.action, 17);
    EXPECT_EQ(w.path, path.c_str());
    EXPECT_EQ(w.bitRate, 500000);
    EXPECT_STREQ(w.deviceName, "CANUSB");
    EXPECT_EQ(w.reserved1, 21);
    EXPECT_EQ(w.reserved2, 2000);
    EXPECT_EQ(w.dataSize, 8);
    EXPECT_EQ(w.data, data);
    EXPECT_EQ(w.secondSize, 3);
    EXPECT_EQ(w.secondBlock, second);
    EXPECT_EQ(w.resultBuffer, result);

    // DLL_StartAction takes no device name and no result buffer, so the frame passes a null name
    // and a buffer of its own, checked only as not null.
    ASSERT_EQ(DLL_StartAction(index, 18, path.c_str(), 250000, -5, 7, 8, data, 3, second), 18);
    w = object->LastWords();
    EXPECT_EQ(w.action, 18);
    EXPECT_EQ(w.path, path.c_str());
    EXPECT_EQ(w.bitRate, 250000);
    EXPECT_EQ(w.deviceName, nullptr) << "DLL_StartAction names no device";
    EXPECT_EQ(w.reserved1, -5);
    EXPECT_EQ(w.reserved2, 7);
    EXPECT_EQ(w.data, data);
    EXPECT_EQ(w.secondBlock, second);
    EXPECT_NE(w.resultBuffer, nullptr);

    // Its own result buffer: 2048 zero bytes, every call anew.
    EXPECT_EQ(Action(index, TestConnection::kActionResultBuffer), 0);
    EXPECT_EQ(Action(index, TestConnection::kActionResultBuffer), 0);
}

// While kActionRun runs, both exports answer 9 for a second run and for action 5, but
// kActionLetThrough is accepted.
TEST_F(ConnectionTable, ARunningConnectionRefusesTheActionsItBlocks)
{
    Startup();
    const auto index = Connect();
    auto* object = TestConnection::s_last.load();
    ASSERT_EQ(Action(index, TestConnection::kActionRun), 0);
    EXPECT_EQ(Action(index, TestConnection::kActionRun), 9);
    EXPECT_EQ(Action(index, 5), 9);
    EXPECT_EQ(DLL_StartAction2(index, 5, nullptr, 0, nullptr, 0, 0, 0, nullptr, 0, nullptr, nullptr), 9);
    EXPECT_EQ(Action(index, TestConnection::kActionLetThrough), 0);
    EXPECT_EQ(Poll(index), 7) << "running, nothing queued";

    // Finish ends the action; the poll with time-out -1 waits for its ended record, the next one
    // answers 10 once the queue is empty.
    object->Finish();
    std::vector<std::uint8_t> record;
    EXPECT_EQ(Poll(index, &record, -1), 0);
    EXPECT_EQ(StatusRecord::ParseStatus(record)->code, TestConnection::kCodeEnded);
    EXPECT_EQ(Poll(index, nullptr, -1), 10);
    EXPECT_EQ(Action(index, 5), 5) << "accepted once the action has ended";
}

// The abort waits for the action to end, leaves the stop request set and queues the ended record,
// but keeps the slot and its object.
TEST_F(ConnectionTable, AbortStopsTheActionAndKeepsTheConnection)
{
    Startup();
    const auto index = Connect();
    auto* object = TestConnection::s_last.load();
    ASSERT_EQ(Action(index, TestConnection::kActionRun), 0);
    EXPECT_EQ(DLL_AbortAction(index), 0);
    EXPECT_FALSE(object->IsActionRunning()) << "returns only after the action ended";
    EXPECT_TRUE(object->IsStopRequested());

    std::vector<std::uint8_t> record;
    EXPECT_EQ(Poll(index, &record), 0);
    EXPECT_EQ(StatusRecord::ParseStatus(record)->code, TestConnection::kCodeEnded);
    EXPECT_EQ(Poll(index), 10);

    EXPECT_EQ(Action(index, TestConnection::kActionRun), 0) << "the slot and its object stay";
    EXPECT_FALSE(object->IsStopRequested()) << "the new action cleared the stop request";
    EXPECT_EQ(TestConnection::s_destroyed, 0);
}

// The disconnect waits for the running action and deletes the object before returning; the slot is
// then free, so later calls answer 2.
TEST_F(ConnectionTable, DisconnectReturnsOnlyAfterTheActionEndedAndTheObjectIsGone)
{
    Startup();
    const auto index = Connect();
    ASSERT_EQ(Action(index, TestConnection::kActionRun), 0);
    EXPECT_EQ(DLL_Disconnect(index), 0);
    EXPECT_EQ(TestConnection::s_destroyed, 1);
    EXPECT_EQ(Poll(index), 2);
    EXPECT_EQ(DLL_Disconnect(index), 2);
}

TEST_F(ConnectionTable, GetStatusKeepsARecordThatDoesNotFit)
{
    Startup();
    const auto index = Connect();
    ASSERT_EQ(Action(index, TestConnection::kActionReport), 0);
    std::vector<std::uint8_t> buffer(StatusRecord::kSize);
    std::uint32_t length = StatusRecord::kSize - 1;
    // A length one byte short answers 13 and keeps the record queued; a null buffer answers 3; the
    // full length then gets the same record and writes back its size.
    EXPECT_EQ(DLL_GetStatus(index, 0, &length, buffer.data()), 13);
    length = StatusRecord::kSize;
    EXPECT_EQ(DLL_GetStatus(index, 0, &length, nullptr), 3) << "no buffer: answered, not written through";
    ASSERT_EQ(DLL_GetStatus(index, 0, &length, buffer.data()), 0);
    EXPECT_EQ(length, StatusRecord::kSize);
    const auto status = StatusRecord::ParseStatus(buffer);
    ASSERT_TRUE(status.has_value());
    // Code 77, progress 50, text "report" and extra 5 are the fields kActionReport queued.
    EXPECT_EQ(status->code, 77);
    EXPECT_EQ(status->progress, 50);
    EXPECT_EQ(status->text, u"report");
    EXPECT_EQ(status->extra, 5);
}

TEST_F(ConnectionTable, GetVersionAnswersTheFirstTwoNumbersOfTheFileVersion)
{
    // Asked twice to show the answer is stable; 1 and 5 are the major and minor fields HelpersTest
    // reads out of GetLibraryFileVersion.
    for (int i = 0; i < 2; ++i) {
        std::int32_t major = -1, minor = -1;
        ASSERT_EQ(DLL_GetVersion(&major, &minor), 0);
        EXPECT_EQ(major, 1);
        EXPECT_EQ(minor, 5);
    }
}
