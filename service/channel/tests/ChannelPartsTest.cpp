/*
 * Table-driven and clock-driven checks of the channel's small helpers: how device type and
 * protocol pick a channel class, how CPH request and answer bytes become 32-bit keys, how the
 * duplicate table holds back a repeated write for a window measured on a manual clock, how the
 * running marker wraps, and how channel numbers and object names are formed. The duplicate-table
 * tests rely on CphWriteKey and CphAnswerKeys agreeing, so the keys of an answer remove the entry
 * its request marked. Each test builds its own clock and table, so no state passes between tests.
 */
#include "service/channel/ChannelClassChoice.h"
#include "service/channel/ChannelNumbers.h"
#include "service/channel/CphDuplicateTable.h"

#include "HexText.h"
#include "common/J2534.h"

#include <gtest/gtest.h>

#include <set>

using namespace Jov::Dax::ServiceExecutable;
using Jov::Platform::ManualClock;

namespace {

TEST(ChannelClassChoice, FollowsProtocolAndDeviceType)
{
    struct Case {
        std::uint32_t deviceType;
        std::uint32_t protocolId;
        ChannelClass expected;
    };
    // The device type alone can change the class: 0x10008 gives None on type 7, LanCph on type 1
    // and Lan on type 2. The type 9 and 17 rows sit on 0x80380 and 0x803FF and just outside at
    // 0x8037F and 0x80400, while type 5 on 0x80380 stays Lan.
    const Case cases[] = {
        {7, 0x180080, ChannelClass::InternalProtocols},
        {1, 0x180080, ChannelClass::InternalProtocols},
        {7, J1939_PS, ChannelClass::None},
        {7, 0x10008, ChannelClass::None},
        {1, 0x10008, ChannelClass::LanCph},
        {9, 0x80380, ChannelClass::LanCph},
        {17, 0x803FF, ChannelClass::LanCph},
        {9, 0x8037F, ChannelClass::Lan},
        {9, 0x80400, ChannelClass::Lan},
        {5, 0x80380, ChannelClass::Lan},
        {2, 0x10008, ChannelClass::Lan},
        {9, CAN_CH1, ChannelClass::Lan},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ChooseChannelClass(c.deviceType, c.protocolId), c.expected)
            << "type " << c.deviceType << " protocol 0x" << std::hex << c.protocolId;
}

TEST(CphDuplicateTable, KeysOfRequestsAndAnswers)
{
    struct Case {
        const char* data;
        std::optional<std::uint32_t> writeKey;
    };
    // A first byte of 1 needs byte 2 equal to 1 and byte 10 equal to 0x71, and its key is bytes 3
    // to 5 with 0xFF as the low byte. First bytes 2 and 4 take bytes 3 to 6 whole. With these
    // bytes, first bytes 3 and 5 give no key, and neither does an empty record.
    const Case writes[] = {
        {"01 00 01 A1 B2 C3 00 00 00 00 71", 0xA1B2C3FF},
        {"01 00 01 A1 B2 C3 00 00 00 00 61", std::nullopt}, // not a pending request
        {"01 00 00 A1 B2 C3 00 00 00 00 71", std::nullopt}, // d[2] is not 1
        {"01 00 01 A1 B2 C3 00 00 00 00", std::nullopt},    // too short for d[10]
        {"02 00 01 A1 B2 C3 D4 7F", 0xA1B2C3D4},
        {"04 00 01 A1 B2 C3 D4 70", 0xA1B2C3D4},
        {"03 00 01 A1 B2 C3 D4 80", std::nullopt},
        {"05 00 01 A1 B2 C3 D4 70", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : writes)
        EXPECT_EQ(CphWriteKey(FromHex(c.data)), c.writeKey) << c.data;

    // An answer names the request with bytes 4 and 5 the other way round.
    EXPECT_EQ(CphAnswerKeys(FromHex("00 00 00 A1 C3 B2 D4 00 00 00 72")), (std::array<std::uint32_t, 2>{0xA1B2C3FF, 0xA1B2C3D4}));
    // Byte 10 of 0x75 or 0x62, or byte 2 of 1, gives no keys. The 0x72 answer above yields both
    // the 0xFF form and the full form, so it can match a request of either kind.
    EXPECT_EQ(CphAnswerKeys(FromHex("00 00 00 A1 C3 B2 D4 00 00 00 75")), std::nullopt);
    EXPECT_EQ(CphAnswerKeys(FromHex("00 00 01 A1 C3 B2 D4 00 00 00 72")), std::nullopt);
    EXPECT_EQ(CphAnswerKeys(FromHex("00 00 00 A1 C3 B2 D4 00 00 00 62")), std::nullopt);
}

TEST(CphDuplicateTable, RepeatWithin3000MsIsSuppressedUntilAnsweredOrExpired)
{
    ManualClock clock(0xFFFFF000ull * 1000000u); // the tick wraps inside the window
    CphDuplicateTable table(clock);
    // A first byte of 2 gives the full key 0xA1B2C3D4, the same one the answer below removes.
    const std::uint32_t key = *CphWriteKey(FromHex("02 00 01 A1 B2 C3 D4 70"));

    // The first write is not a repeat and marks the key. At 2999 ms it is still held back, and at
    // exactly 3000 ms it passes and marks the key again, so the window ends before its 3000th
    // millisecond.
    EXPECT_FALSE(table.CheckAndMark(key));
    clock.AdvanceMs(2999);
    EXPECT_TRUE(table.CheckAndMark(key)) << "repeat within the window";
    clock.AdvanceMs(1);
    EXPECT_FALSE(table.CheckAndMark(key)) << "3000 ms after the write";
    EXPECT_TRUE(table.CheckAndMark(key)) << "the write that went through marked the key again";

    // The answer has C3 and B2 swapped, yet its keys include 0xA1B2C3D4, so removing every answer
    // key frees the request before its window ends.
    const auto answerKeys = CphAnswerKeys(FromHex("00 00 00 A1 C3 B2 D4 00 00 00 72"));
    for (std::uint32_t answerKey : answerKeys.value())
        table.Remove(answerKey);
    EXPECT_FALSE(table.CheckAndMark(key)) << "after the device's answer";
    EXPECT_FALSE(table.CheckAndMark(key + 1)) << "another request";
}

TEST(CphDuplicateTable, ExpiredEntriesDoNotAccumulate)
{
    ManualClock clock;
    CphDuplicateTable table(clock);
    // Each advance moves the clock by a whole window, which ages every earlier batch out. 100000
    // marks ending under 5000 entries shows that expired keys are swept, not kept.
    for (std::uint32_t key = 0; key < 100000; ++key) {
        if (key % 1000 == 0)
            clock.AdvanceMs(kCphRepeatWindowMs);
        EXPECT_FALSE(table.CheckAndMark(key));
    }
    EXPECT_LT(table.Size(), 5000u);
    // A key still inside its window survives the sweeps.
    EXPECT_TRUE(table.CheckAndMark(99999));
}

TEST(RunningMarker, CountsFromZeroAndWrapsAfter0x7FFFFFFF)
{
    RunningMarker marker;
    EXPECT_EQ(marker.Next(), 0u);
    EXPECT_EQ(marker.Next(), 1u);
    // Reset sets the next value returned. 0x7FFFFFFF is followed by 0, so markers stay within 31
    // bits.
    marker.Reset(0x7FFFFFFE);
    EXPECT_EQ(marker.Next(), 0x7FFFFFFEu);
    EXPECT_EQ(marker.Next(), 0x7FFFFFFFu);
    EXPECT_EQ(marker.Next(), 0u);
    // 0xFFFFFFFF comes out as 0x7FFFFFFF, its low 31 bits, and the counter word then wraps to 0.
    marker.Reset(0xFFFFFFFF); // the counter word itself wraps too
    EXPECT_EQ(marker.Next(), 0x7FFFFFFFu);
    EXPECT_EQ(marker.Next(), 0u);
}

TEST(ChannelNumbers, NamesCarryTheNumberInEightUpperCaseDigits)
{
    // The number appears as eight zero-padded upper-case hex digits, here 00ABCDEF, in all three
    // names.
    const ChannelObjectNames names = MakeChannelObjectNames(0x00ABCDEF);
    EXPECT_EQ(names.Block, "Global\\JovDaxSE_SM_CHANNEL_00ABCDEF_0x0001");
    EXPECT_EQ(names.DoneEvent, "Global\\JovDaxSE_ED_CHANNEL_DONE_00ABCDEF_0x0001");
    EXPECT_EQ(names.ReceiveEvent, "Global\\JovDaxSE_ED_CHANNEL_RECV_00ABCDEF_0x0001");
    // A hundred calls must give a hundred distinct numbers, none of them 0.
    std::set<std::uint32_t> numbers;
    for (int i = 0; i < 100; ++i)
        numbers.insert(NextChannelNumber());
    EXPECT_EQ(numbers.size(), 100u);
    EXPECT_EQ(numbers.count(0), 0u);
}

} // namespace
