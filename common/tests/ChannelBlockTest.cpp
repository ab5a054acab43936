/*
 * Checks the channel block and its request and answer encoders against fixed byte offsets. It
 * covers the size checks a connect applies, the received-message ring shared by a service view and
 * a client view of one block, and marker removal and insertion. It also covers the bounds checks
 * on client requests in the command area and the encoding of device-level connect, disconnect and
 * ioctl commands. Every block is a plain vector here, with one mapping simulated by two
 * ChannelRing objects over the same bytes.
 */
#include "common/ChannelBlock.h"
#include "common/ChannelRequests.h"
#include "common/DeviceChannelCommands.h"
#include "common/J2534.h"
#include "common/TptMarker.h"
#include "platform/ByteOrder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

using namespace Jov::Dax;
using Jov::Platform::LeReader;
using Jov::Platform::LeWriter;

namespace {

// A channel block of exactly C + R + 20 bytes, word-aligned as a mapping is.
struct TestBlock {
    // The vector of 32-bit words gives the 4-byte alignment a mapping has and rounds up to whole
    // words; the span then covers exactly C + R + 20 bytes, so any padding word stays outside it.
    // For C 24 and R 4164 that is 4208 bytes in 1052 words.
    TestBlock(std::uint32_t c, std::uint32_t r) : C(c), R(r), words((std::size_t{c} + r + 20 + 3) / 4)
    {
        bytes = {reinterpret_cast<std::uint8_t*>(words.data()), std::size_t{c} + r + 20};
    }
    LeReader Reader() const { return LeReader(bytes); }
    LeWriter Writer() { return LeWriter(bytes); }
    // The command area is viewed over the whole block, so the offsets used below (24, 28, 32 and
    // on) count from the block's start.
    ChannelCommandArea Area() { return ChannelCommandArea(bytes, C); }

    std::uint32_t C, R;
    std::vector<std::uint32_t> words;
    std::span<std::uint8_t> bytes;
};

// Ring words plus one 4152-byte slot. The ring logic keeps one slot free, so such a ring holds no
// frame. Tests using it need a valid ring, not room in it.
constexpr std::uint32_t kOneSlotRing = 12 + 4152;

// A new channel block with its ring as the service sets it up and a client that joined it.
struct SharedRing {
    // The header is written first and the service creates the ring, zeroing its words, before the
    // client joins and takes the words as they are. `ready` is true only when both succeed, and
    // every test using this asserts it.
    SharedRing(std::uint32_t c, std::uint32_t r) : block(c, r), service(c, r), client(c, r)
    {
        InitChannelBlock(block.bytes, block.C);
        ready = service.Create(block.bytes) && client.Join(block.bytes);
    }
    TestBlock block;
    ChannelRing service;
    ChannelRing client;
    bool ready = false;
};

TEST(ChannelBlock, SizesAskedByConnect)
{
    struct Case {
        std::uint32_t c, r;
        std::int32_t status;
    };
    // The last two rows bracket the 32-bit limit: C + R + 20 is exactly 0xFFFFFFFC in the accepted
    // row and reaches 2^32 in the row above it. With C 26 the ring would start at 16 + 26 = 42,
    // not a multiple of four.
    const Case cases[] = {
        {12480, 12 + 4152, STATUS_NOERROR},
        {24, 12 + 4152, STATUS_NOERROR},
        {24, 12 + 4151, ERR_EXCEEDED_LIMIT},     // no usable slot
        {24, 11, ERR_EXCEEDED_LIMIT},            // the slot count would underflow
        {20, 12 + 4152, ERR_EXCEEDED_LIMIT},     // too small for the answers
        {26, 12 + 4152, ERR_EXCEEDED_LIMIT},     // the ring words would be misaligned
        {0xFFFFFFFC - 4164 - 20 + 4, 4164, ERR_EXCEEDED_LIMIT}, // C + R + 20 past 32 bits
        {0xFFFFFFFC - 4164 - 20, 4164, STATUS_NOERROR},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CheckChannelAreaSizes(c.c, c.r), c.status) << "C " << c.c << " R " << c.r;
    // The slot count rounds down, so 4151 spare bytes after three slots add none.
    EXPECT_EQ(ChannelBlockLayout::SlotCount(12 + 3 * 4152 + 4151), 3);
}

TEST(ChannelBlock, NewBlockHasItsHeaderAndAnEmptyRingBehindTheCommandArea)
{
    TestBlock block(64, 12 + 3 * 4152 + 100);
    // The 0xA5 fill makes every zero read below proof that the block was written, not merely new.
    std::memset(block.bytes.data(), 0xA5, block.bytes.size());
    InitChannelBlock(block.bytes, block.C);
    ChannelRing service(block.C, block.R);
    ASSERT_TRUE(service.Create(block.bytes));
    const LeReader r = block.Reader();
    EXPECT_EQ(r.U32(0), 1u);  // Valid
    EXPECT_EQ(r.U32(4), 0u);  // RequestPosted
    EXPECT_EQ(r.U32(8), 1u);
    EXPECT_EQ(r.U32(12), 64u);
    EXPECT_EQ(r.U32(16), 0u); // the area is zeroed
    // The last word lies past the ring's third slot and the 100 spare bytes, yet it is cleared
    // too.
    EXPECT_EQ(r.U32(block.bytes.size() - 4), 0u);
    EXPECT_EQ(service.Ring().Capacity(), 3);

    // A block too small for its sizes is refused, on both sides.
    ChannelRing tooBig(64, block.R + 4152);
    EXPECT_FALSE(tooBig.Create(block.bytes));
    EXPECT_FALSE(tooBig.Join(block.bytes));
}

// The service pushes, the client (its own view of the same block) takes; the N-th unread frame of
// N slots is dropped and reported once.
TEST(ChannelBlock, RingCarriesFramesToTheClientAndReportsOverflowOnce)
{
    SharedRing shared(24, 12 + 3 * 4152);
    ASSERT_TRUE(shared.ready);
    const TestBlock& block = shared.block;
    ChannelRing& service = shared.service;
    ChannelRing& client = shared.client;

    auto msg = std::make_unique<PASSTHRU_MSG>();
    // Three slots take two frames; the third push fails and raises the overflow word.
    for (std::uint32_t n = 1; n <= 3; ++n) {
        msg->Timestamp = n;
        EXPECT_EQ(service.Ring().Push(*msg), n < 3) << n;
    }
    // The ring's three words start right behind the 16-byte header and the C-byte command area.
    const std::size_t ring = 16 + block.C;
    EXPECT_EQ(block.Reader().U32(ring + 0), 0u); // ReadIndex
    EXPECT_EQ(block.Reader().U32(ring + 4), 2u); // WriteIndex
    EXPECT_EQ(block.Reader().U32(ring + 8), 1u); // Overflow
    // Slot 1 begins at ring + 12 + 4152, and Timestamp is the message's fourth word, 12 bytes in.
    EXPECT_EQ(block.Reader().U32(ring + 12 + 4152 + 12), 2u) << "second slot holds the second frame";

    // A client joining later leaves the words as they are.
    ChannelRing lateClient(block.C, block.R);
    ASSERT_TRUE(lateClient.Join(block.bytes));
    EXPECT_EQ(lateClient.Ring().Size(), 2);

    // The first call lowers the word it reports, so the second finds nothing.
    EXPECT_TRUE(client.Ring().TakeOverflow());
    EXPECT_FALSE(client.Ring().TakeOverflow());
    ASSERT_TRUE(client.Ring().Pop(*msg));
    EXPECT_EQ(msg->Timestamp, 1u);
    // DiscardAll moves the read index up to the write index (2), leaving the second frame unread
    // and the ring empty.
    client.Ring().DiscardAll();
    EXPECT_EQ(block.Reader().U32(ring + 0), 2u);
    EXPECT_FALSE(client.Ring().Pop(*msg));
}

// A slot's DataSize is a word of the shared block: the client hands out no more data than a message
// holds, and takes the service's marker out of what there is.
TEST(ChannelBlock, ClientTakesNoMoreDataThanTheMessageHolds)
{
    struct Case {
        std::uint32_t protocol, slotDataSize, takenDataSize;
    };
    // For CAN_CH1 the four marker bytes come off after the size is limited, so 12 becomes 8 and
    // 0xFFFFFFFF ends at 4124, the 4128 limit less four.
    const Case cases[] = {
        {J1939_PS, 8, 8},
        {J1939_PS, 4128, 4128},
        {J1939_PS, 4129, 4128},
        {J1939_PS, 0xFFFFFFFF, 4128},
        {CAN_CH1, 12, 8},
        {CAN_CH1, 0xFFFFFFFF, 4124},
    };
    for (const Case& c : cases) {
        // Two slots are the fewest that take one frame.
        SharedRing shared(24, 12 + 2 * 4152);
        ASSERT_TRUE(shared.ready);
        auto msg = std::make_unique<PASSTHRU_MSG>();
        msg->ProtocolID = c.protocol;
        msg->DataSize = c.slotDataSize;
        ASSERT_TRUE(shared.service.Ring().Push(*msg));
        ASSERT_TRUE(TakeReceivedMessage(shared.client.Ring(), *msg));
        EXPECT_EQ(msg->DataSize, c.takenDataSize) << std::hex << c.protocol << " " << c.slotDataSize;
        EXPECT_FALSE(TakeReceivedMessage(shared.client.Ring(), *msg));
    }
}

TEST(TptMarker, RemovedBeforeSendingAndInsertedOnReceipt)
{
    struct Case {
        std::uint32_t dataSize;
        std::uint32_t removedSize;
    };
    // Data[i] holds i, so bytes 4 to 7 always read as 0x07060504. Byte 3 is never moved, and from
    // 12 bytes on the old byte 8 lands at 4. For 4128 the last kept byte, 4123, holds the old byte
    // 4127, stored as its low byte.
    for (const Case& c : {Case{12, 8}, Case{8, 4}, Case{6, 4}, Case{4, 4}, Case{4128, 4124}}) {
        auto msg = std::make_unique<PASSTHRU_MSG>();
        for (std::size_t i = 0; i < sizeof msg->Data; ++i)
            msg->Data[i] = static_cast<std::uint8_t>(i);
        msg->DataSize = c.dataSize;
        EXPECT_EQ(RemoveTptMarker(*msg), 0x07060504u);
        EXPECT_EQ(msg->DataSize, c.removedSize);
        EXPECT_EQ(msg->Data[3], 3);
        if (c.dataSize >= 12) {
            EXPECT_EQ(msg->Data[4], 8);
        }
        if (c.dataSize == 4128) {
            EXPECT_EQ(msg->Data[4123], static_cast<std::uint8_t>(4127));
        }
    }

    auto msg = std::make_unique<PASSTHRU_MSG>();
    msg->DataSize = 4129;
    // 4129 is past the data array, so neither the size nor the data are touched.
    EXPECT_EQ(RemoveTptMarker(*msg), std::nullopt);
    EXPECT_EQ(msg->DataSize, 4129u);

    // A received 8-byte frame reaches the client with 12: identifier, marker, payload.
    const std::uint8_t frame[] = {0x00, 0x00, 0x01, 0x23, 0xA1, 0xA2, 0xA3, 0xA4};
    std::memcpy(msg->Data, frame, sizeof frame);
    msg->DataSize = 8;
    // 0x7FFFFFFE goes in low byte first as FE FF FF 7F, between the identifier and the old
    // payload.
    ASSERT_TRUE(InsertTptMarker(*msg, 0x7FFFFFFE));
    const std::uint8_t expected[] = {0x00, 0x00, 0x01, 0x23, 0xFE, 0xFF, 0xFF, 0x7F, 0xA1, 0xA2, 0xA3, 0xA4};
    EXPECT_EQ(msg->DataSize, 12u);
    EXPECT_EQ(std::memcmp(msg->Data, expected, sizeof expected), 0);

    std::memset(msg->Data, 0xEE, 8);
    msg->DataSize = 2;
    ASSERT_TRUE(InsertTptMarker(*msg, 1));
    // The two kept bytes stay 0xEE, bytes 2 and 3 are zeroed, and the marker takes 4 to 7, giving
    // 2 + 4 = 6.
    const std::uint8_t shortExpected[] = {0xEE, 0xEE, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
    EXPECT_EQ(msg->DataSize, 6u);
    EXPECT_EQ(std::memcmp(msg->Data, shortExpected, sizeof shortExpected), 0);

    // 4125 is one above the 4124 that still leaves room for four more bytes.
    msg->DataSize = 4125;
    EXPECT_FALSE(InsertTptMarker(*msg, 1));
    EXPECT_EQ(msg->DataSize, 4125u);
    // Both ends of the CAN_CH1 to CAN_CH128 range count, and plain CAN is protocol 5.
    EXPECT_TRUE(IsCanProtocol(5) && IsCanProtocol(CAN_CH1) && IsCanProtocol(CAN_CH128));
    EXPECT_FALSE(IsCanProtocol(CAN_CH128 + 1) || IsCanProtocol(J1939_PS) || IsCanProtocol(6));
}

// Requests from a client's block that do not fit their command area are refused with a status before
// anything of them is used.
TEST(ChannelRequests, ClientBlockChecks)
{
    // Requests start at block offset 24. In a write, byte 28 holds the message count and the first
    // message starts at 32. For an ioctl, 24 is the ioctl id, 28 the input length and the input
    // starts at 32.
    constexpr std::size_t kMsg = 32; // first message of a write
    struct Case {
        const char* name;
        std::uint32_t c;
        std::function<void(LeWriter&)> fill;
        std::function<std::int32_t(const ChannelCommandArea&)> read;
        std::int32_t status;
    };
    const auto write = [](const ChannelCommandArea& a) { WriteMsgsRequest r; return a.ReadWriteMsgs(r); };
    const auto periodic = [](const ChannelCommandArea& a) { PeriodicMsgRequest r; return a.ReadStartPeriodicMsg(r); };
    const auto filter = [](const ChannelCommandArea& a) { MsgFilterRequest r; return a.ReadStartMsgFilter(r); };
    const auto ioctl = [](const ChannelCommandArea& a) { IoctlRequest r; return a.ReadIoctl(r); };
    const auto numMsgs = [](std::uint32_t n) { return [n](LeWriter& w) { w.U32(28, n); }; };
    // Sets a single message whose ProtocolID is at its start and whose DataSize word is 16 bytes
    // in.
    const auto message = [](std::uint32_t protocol, std::uint32_t size) {
        return [=](LeWriter& w) { w.U32(28, 1); w.U32(kMsg, protocol); w.U32(kMsg + 16, size); };
    };
    const auto ioctlInput = [](std::uint32_t id, std::vector<std::uint32_t> words, std::uint32_t length) {
        return [=](LeWriter& w) {
            w.U32(24, id);
            w.U32(28, length);
            for (std::size_t i = 0; i < words.size(); ++i)
                w.U32(32 + 4 * i, words[i]);
        };
    };
    // An area of 16 + 4152 ends at block byte 4184, exactly one 4152-byte message after offset 32,
    // so a second message or a count whose product wraps past 2^32 is refused. With C 64 the area
    // ends at 80, so 48 input bytes from 32 fit and 49 do not. A parameter list needs its 4-byte
    // count, 12 bytes per entry and each entry's value inside the input: one entry with a 4-byte
    // value fills 16 bytes, while an 8-byte value or a second entry does not fit.
    const std::vector<Case> cases{
        {"one message fits", 16 + 4152, numMsgs(1), write, STATUS_NOERROR},
        {"two messages in room for one", 16 + 4152, numMsgs(2), write, ERR_EXCEEDED_LIMIT},
        {"message count near 2^32", 16 + 4152, numMsgs(0x80000001), write, ERR_EXCEEDED_LIMIT},
        {"no messages", 24, numMsgs(0), write, STATUS_NOERROR},
        {"data beyond the message", 16 + 4152, message(J1939_PS, 4129), write, ERR_EXCEEDED_LIMIT},
        {"full message", 16 + 4152, message(J1939_PS, 4128), write, STATUS_NOERROR},
        {"CAN message without its identifier", 16 + 4152, message(CAN_CH1, 3), write, ERR_INVALID_MSG},
        {"CAN message of its identifier only", 16 + 4152, message(CAN_CH1, 4), write, STATUS_NOERROR},
        {"empty J1939 message", 16 + 4152, message(J1939_PS, 0), write, STATUS_NOERROR},
        {"periodic message in a small area", 60, [](LeWriter&) {}, periodic, ERR_EXCEEDED_LIMIT},
        {"periodic message with its sent bytes", 64, [](LeWriter&) {}, periodic, STATUS_NOERROR},
        {"filter in a small area", 12476, [](LeWriter&) {}, filter, ERR_EXCEEDED_LIMIT},
        {"filter", 12480, [](LeWriter&) {}, filter, STATUS_NOERROR},
        {"ioctl input to the end", 64, ioctlInput(0x12345, {}, 48), ioctl, STATUS_NOERROR},
        {"ioctl input beyond the area", 64, ioctlInput(0x12345, {}, 49), ioctl, ERR_EXCEEDED_LIMIT},
        {"ioctl input length near 2^32", 64, ioctlInput(0x12345, {}, 0xFFFFFFF0), ioctl, ERR_EXCEEDED_LIMIT},
        {"parameter list", 64, ioctlInput(SET_CONFIG_EXT, {1, 0x30002, 4, 1}, 16), ioctl, STATUS_NOERROR},
        {"parameter list of none", 64, ioctlInput(GET_CONFIG_EXT, {0}, 4), ioctl, STATUS_NOERROR},
        {"no input for a parameter list", 64, ioctlInput(SET_CONFIG_EXT, {7}, 0), ioctl, STATUS_NOERROR},
        {"parameter list without its count", 64, ioctlInput(GET_CONFIG_EXT, {}, 2), ioctl, ERR_EXCEEDED_LIMIT},
        {"parameter count beyond the entries", 64, ioctlInput(SET_CONFIG_EXT, {2, 0x30002, 4, 1}, 16), ioctl, ERR_EXCEEDED_LIMIT},
        {"parameter value beyond the input", 64, ioctlInput(GET_CONFIG_EXT, {1, 0x20005, 8, 0}, 16), ioctl, ERR_EXCEEDED_LIMIT},
        {"parameter value size near 2^32", 64, ioctlInput(GET_CONFIG_EXT, {1, 0x20005, 0xFFFFFFFC, 0}, 16), ioctl, ERR_EXCEEDED_LIMIT},
    };
    // Each case gets a fresh zeroed block, so words its fill leaves alone read as 0.
    for (const Case& c : cases) {
        TestBlock block(c.c, kOneSlotRing);
        LeWriter w = block.Writer();
        c.fill(w);
        EXPECT_EQ(c.read(block.Area()), c.status) << c.name;
    }

    // Messages are handed out only inside the area: a write of no messages in a small area has none.
    TestBlock small(24, kOneSlotRing);
    // In an area ending at byte 40 not even message 0 fits whole, so both come back empty.
    EXPECT_TRUE(small.Area().WriteMessage(0).empty());
    EXPECT_TRUE(small.Area().FilterMessage(0).empty());
    TestBlock large(12480, kOneSlotRing);
    // Write messages follow one another every 4152 bytes from offset 32. Index 3 would end past
    // the 12496-byte end of a 12480-byte area.
    EXPECT_EQ(large.Area().WriteMessage(2).data(), large.bytes.data() + 32 + 2 * 4152);
    EXPECT_EQ(large.Area().FilterMessage(2).data(), large.bytes.data() + 8344);
    EXPECT_TRUE(large.Area().WriteMessage(3).empty());
}

TEST(ChannelRequests, NotifyEventOpenNeedsATerminatedName)
{
    TestBlock block(64, kOneSlotRing);
    LeWriter w = block.Writer();
    w.U32(24, SET_CONFIG_EXT);
    w.U32(28, 20);
    w.U32(32, 1);
    w.U32(36, EXT_PARAM_NOTIFY_EVENT_OPEN);
    w.U32(40, 8);
    // The 8-byte value holds the name, its terminator and three trailing bytes.
    w.Bytes(44, std::vector<std::uint8_t>{'E', 'V', '_', 'A', 0, 'x', 'x', 'x'});
    IoctlRequest request;
    ASSERT_EQ(block.Area().ReadIoctl(request), STATUS_NOERROR);
    ASSERT_TRUE(ChannelCommandArea::IsNotifyEventOpen(request));
    std::string name;
    EXPECT_EQ(ChannelCommandArea::ReadNotifyEventName(request, name), STATUS_NOERROR);
    EXPECT_EQ(name, "EV_A");

    // Replacing the terminator leaves no zero in the value, and the name is then refused rather
    // than read past the value.
    w.U8(44 + 4, 'B');
    ASSERT_EQ(block.Area().ReadIoctl(request), STATUS_NOERROR);
    EXPECT_EQ(ChannelCommandArea::ReadNotifyEventName(request, name), ERR_NOT_SUPPORTED);

    // The answer carries status 1 at 24 and a zero word at 28. The request's ioctl id, input
    // length and parameter list follow, moved up eight bytes to start at 32.
    block.Area().WriteNotifyEventOpenAnswer(request, ERR_NOT_SUPPORTED);
    const LeReader r = block.Reader();
    EXPECT_EQ(r.U32(16), 0x800Eu);
    EXPECT_EQ(r.U16(20), 1u);
    EXPECT_EQ(r.U32(24), 1u);
    EXPECT_EQ(r.U32(28), 0u);
    EXPECT_EQ(r.U32(32), SET_CONFIG_EXT);
    EXPECT_EQ(r.U32(36), 20u);
    EXPECT_EQ(r.U32(40), 1u);
    EXPECT_EQ(r.U32(44), EXT_PARAM_NOTIFY_EVENT_OPEN);
    EXPECT_EQ(r.U32(48), 8u);
}

TEST(ChannelRequests, AnswersStayInTheCommandArea)
{
    const std::vector<std::uint8_t> output{1, 2, 3, 4};
    // The output of four bytes goes to 40..43, so it fits from C 28 on, where the area ends at 44.
    // At C 24 nothing is written and the call returns false.
    for (std::uint32_t c : {24u, 28u, 100u, 4168u}) {
        TestBlock block(c, kOneSlotRing);
        ChannelRing ring(c, kOneSlotRing);
        ASSERT_TRUE(ring.Create(block.bytes));
        const bool fits = c >= 28;
        EXPECT_EQ(block.Area().WriteIoctlAnswer(0, 7, GET_CONFIG_EXT, output), fits) << c;
        const LeReader r = block.Reader();
        // Create zeroed the ring's read word, so a zero here shows that the answer stayed out of
        // it.
        EXPECT_EQ(r.U32(16 + c), 0u) << "ring words untouched, C " << c;
        if (!fits)
            continue;
        EXPECT_EQ(r.U32(16), 0x800Eu);
        EXPECT_EQ(r.U32(28), 7u);
        EXPECT_EQ(r.U32(32), GET_CONFIG_EXT);
        EXPECT_EQ(r.U32(36), 4u);
        EXPECT_EQ(r.U32(40), 0x04030201u);
        // At C 28 byte 44 is already the ring's read word, hence 0. In larger areas the 0xFF fill
        // follows the output but stops at area byte 254 even at C 4168.
        EXPECT_EQ(r.U8(44), c > 28 ? 0xFF : 0) << "the fill covers the rest of the record";
        if (c == 4168) {
            EXPECT_EQ(r.U8(16 + 254), 0xFF);
            EXPECT_EQ(r.U8(16 + 255), 0);
        }
    }

    TestBlock block(24, kOneSlotRing);
    // The plain answer puts the code at 16, the 16-bit 1 at 20, the status at 24 and the two
    // values at 28 and 32.
    block.Area().WriteAnswer(0x8006, 0, 0x55, 3);
    const LeReader r = block.Reader();
    EXPECT_EQ(r.U32(16), 0x8006u);
    EXPECT_EQ(r.U16(20), 1u);
    EXPECT_EQ(r.U32(24), 0u);
    EXPECT_EQ(r.U32(28), 0x55u);
    EXPECT_EQ(r.U32(32), 3u);
}

TEST(DeviceChannelCommands, ConnectRequestAndAnswerAtTheirOffsets)
{
    std::vector<std::uint8_t> block(kDeviceBlockSize);
    LeWriter w(block);
    // The code word and the 16-bit 1 at 20 precede the seven request words. Each word is set to
    // 0x100 plus its index, so a field read from the wrong offset shows at once.
    w.U32(16, 0x00030000);
    w.U16(20, 1);
    for (std::uint32_t i = 0; i < 7; ++i)
        w.U32(24 + 4 * i, 0x100 + i);
    const ConnectChannelRequest request = ReadConnectChannelRequest(block);
    EXPECT_EQ(request.ProtocolID, 0x100u);
    EXPECT_EQ(request.Flags, 0x101u);
    EXPECT_EQ(request.BaudRate, 0x102u);
    EXPECT_EQ(request.CommandAreaSize, 0x103u);
    EXPECT_EQ(request.RingAreaSize, 0x104u);
    EXPECT_EQ(request.OwnerTag, 0x105u);
    EXPECT_EQ(request.DeviceId, 0x106u);

    ConnectChannelAnswer answer;
    answer.DeviceWord = 9;
    answer.ChannelId = 0x4711;
    answer.CommandAreaSize = 12480;
    answer.DoneEventName = "Global\\JovDaxSE_ED_CHANNEL_DONE_00000001_0x0001";
    answer.ReceiveEventName = "Global\\JovDaxSE_ED_CHANNEL_RECV_00000001_0x0001";
    answer.BlockSize = 12480 + 4164 + 20;
    answer.BlockName = "Global\\JovDaxSE_SM_CHANNEL_00000001_0x0001";
    // The 0xCC fill shows which bytes the answer writes.
    std::fill(block.begin(), block.end(), 0xCC);
    WriteConnectChannelAnswer(block, answer);
    const LeReader r(block);
    EXPECT_EQ(r.U32(16), 0x80030000u);
    EXPECT_EQ(r.U16(20), 1u);
    EXPECT_EQ(r.U32(24), 0u);
    EXPECT_EQ(r.U32(28), 9u);
    EXPECT_EQ(r.U32(32), 0x4711u);
    EXPECT_EQ(r.U32(36), 12480u);
    EXPECT_EQ(r.U32(40), answer.DoneEventName.size());
    // Each name field is 260 bytes: the done name at 44, the receive name at 304 and the block
    // name at 572, ending at 832. Only the done and block names have a length word before them, at
    // 40 and 568.
    EXPECT_EQ(r.Narrow(44, 260), answer.DoneEventName);
    EXPECT_EQ(r.Narrow(304, 260), answer.ReceiveEventName);
    EXPECT_EQ(r.U32(564), 12480u + 4164 + 20);
    EXPECT_EQ(r.U32(568), answer.BlockName.size());
    EXPECT_EQ(r.Narrow(572, 260), answer.BlockName);
    // Byte 831 is the last byte of the block-name field, zero behind the short name.
    EXPECT_EQ(r.U8(831), 0);
    EXPECT_EQ(r.U8(832), 0xCC) << "nothing beyond the answer";
    const ConnectChannelAnswer back = ReadConnectChannelAnswer(block);
    EXPECT_EQ(back.ChannelId, answer.ChannelId);
    EXPECT_EQ(back.DoneEventName, answer.DoneEventName);
    EXPECT_EQ(back.ReceiveEventName, answer.ReceiveEventName);
    EXPECT_EQ(back.BlockName, answer.BlockName);
    EXPECT_EQ(back.BlockSize, answer.BlockSize);

    // A refused connect writes its first four fields only.
    std::fill(block.begin(), block.end(), 0xCC);
    ConnectChannelAnswer refused;
    refused.Status = ERR_INVALID_PROTOCOL_ID;
    WriteConnectChannelAnswer(block, refused);
    EXPECT_EQ(r.U32(16), 0x80030000u);
    EXPECT_EQ(r.U32(24), 3u);
    EXPECT_EQ(r.U32(28), 0u);
    EXPECT_EQ(r.U32(32), 0xCCCCCCCCu);
}

TEST(DeviceChannelCommands, DisconnectAnswersInPlace)
{
    std::vector<std::uint8_t> block(kDeviceBlockSize);
    // The request writer also sets the code 0x00040000 and the state word 1 read back below.
    WriteDisconnectChannelRequest(block, {0x4711, 0xBEEF});
    EXPECT_EQ(ReadDeviceCommandCode(block), 0x00040000u);
    EXPECT_EQ(ReadDeviceCommandState(block), 1u);
    const DisconnectChannelRequest request = ReadDisconnectChannelRequest(block);
    EXPECT_EQ(request.ChannelId, 0x4711u);
    EXPECT_EQ(request.OwnerTag, 0xBEEFu);
    // The answer keeps the block in place, putting its code at 16, status 2 at 24 and the value 0
    // at 28.
    WriteDisconnectChannelAnswer(block, ERR_INVALID_CHANNEL_ID, 0);
    const LeReader r(block);
    EXPECT_EQ(r.U32(16), 0x80040000u);
    EXPECT_EQ(r.U32(24), 2u);
    EXPECT_EQ(r.U32(28), 0u);
}

TEST(DeviceChannelCommands, DeviceIoctlTable)
{
    struct Case {
        std::uint32_t ioctlId, parameterId;
        DeviceIoctlKind kind;
    };
    // The kind depends on the ioctl id and the first parameter's id together. The same parameter
    // under the other ioctl, or under any other ioctl id, is NotSupported.
    const Case cases[] = {
        {SET_CONFIG_EXT, EXT_PARAM_NOTIFY_EVENT_CREATE, DeviceIoctlKind::NotifyEventCreate},
        {SET_CONFIG_EXT, EXT_PARAM_CHANNEL_COUNT, DeviceIoctlKind::ChannelCount},
        {GET_CONFIG_EXT, EXT_PARAM_SERIAL_NUMBER, DeviceIoctlKind::SerialNumber},
        {SET_CONFIG_EXT, EXT_PARAM_SERIAL_NUMBER, DeviceIoctlKind::NotSupported},
        {GET_CONFIG_EXT, EXT_PARAM_CHANNEL_COUNT, DeviceIoctlKind::NotSupported},
        {GET_CONFIG_EXT, EXT_PARAM_NOTIFY_EVENT_CREATE, DeviceIoctlKind::NotSupported},
        {CLEAR_RX_BUFFER, EXT_PARAM_SERIAL_NUMBER, DeviceIoctlKind::NotSupported},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> block(kDeviceBlockSize);
        LeWriter w(block);
        // Device ioctl requests use command code 14 at 16, with the ioctl id and input from 24 as
        // in a channel request.
        w.U32(16, 14);
        w.U16(20, 1);
        w.U32(24, c.ioctlId);
        w.U32(28, 20);
        w.U32(32, 1);
        w.U32(36, c.parameterId);
        w.U32(40, 8);
        const DeviceIoctlRequest request = ReadDeviceIoctlRequest(block);
        EXPECT_EQ(ClassifyDeviceIoctl(request), c.kind) << std::hex << c.ioctlId << " " << c.parameterId;
    }

    // The serial goes into the first four bytes of the value; the rest of the value keeps the request's.
    std::vector<std::uint8_t> block(kDeviceBlockSize);
    LeWriter w(block);
    w.U32(24, GET_CONFIG_EXT);
    w.U32(28, 20);
    w.U32(32, 1);
    w.U32(36, EXT_PARAM_SERIAL_NUMBER);
    w.U32(40, 8);
    w.U32(56, 0x5A5A5A5A);
    const DeviceIoctlRequest request = ReadDeviceIoctlRequest(block);
    const std::uint8_t serial[] = {0x78, 0x56, 0x34, 0x12};
    // The answer moves the list eight bytes up behind status and a zero word, so the entry's value
    // starts at 52. The serial's bytes land there as 0x12345678, and the word at 56 is left as it
    // was.
    WriteDeviceIoctlAnswer(block, request, STATUS_NOERROR, serial);
    const LeReader r(block);
    EXPECT_EQ(r.U32(16), 0x800Eu);
    EXPECT_EQ(r.U16(20), 1u);
    EXPECT_EQ(r.U32(24), 0u);
    EXPECT_EQ(r.U32(28), 0u);
    EXPECT_EQ(r.U32(32), GET_CONFIG_EXT);
    EXPECT_EQ(r.U32(36), 20u);
    EXPECT_EQ(r.U32(40), 1u);
    EXPECT_EQ(r.U32(44), EXT_PARAM_SERIAL_NUMBER);
    EXPECT_EQ(r.U32(48), 8u);
    EXPECT_EQ(r.U32(52), 0x12345678u);
    EXPECT_EQ(r.U32(56), 0x5A5A5A5Au);
    EXPECT_EQ(DeviceReceiveNotifyEventName("0f8fad5b-d9cb-469f-a165-70867728950e"),
              "Global\\EV_J2534_DEV_0f8fad5b-d9cb-469f-a165-70867728950e");
}

} // namespace
