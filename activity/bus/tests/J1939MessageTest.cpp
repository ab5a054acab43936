/*
 * Tests J1939Message conversions from and to pass-thru records, request building, the
 * requested-PGN field and copy and move semantics. Received records live on the heap with every
 * byte past DataSize poisoned under AddressSanitizer, so a conversion that reads beyond the data
 * size fails the test; without the sanitizer the poison macros do nothing. Converters are wrapped
 * in functions, so a table can build each message fresh and check every accessor and the
 * J1939-form bytes ToPassThruMsg writes. Raw records start with a 4-byte big-endian CAN
 * identifier; J1939-form records start with a 6-byte head: three key bytes, priority, source,
 * destination.
 */
#include "activity/bus/J1939Message.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#else
// Evaluates both arguments only so they do not count as unused.
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Range(std::uint8_t first, std::size_t count)
{
    Bytes b(count);
    for (std::size_t i = 0; i < count; ++i)
        b[i] = static_cast<std::uint8_t>(first + i);
    return b;
}

Bytes Join(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A received pass-thru message on the heap whose data bytes beyond the data size are poisoned, so that
// the address sanitizer stops any conversion that reads past the data size.
class Received {
public:
    Received(std::uint32_t protocol, const Bytes& data, std::uint32_t timeStamp = 0,
             std::optional<std::uint32_t> dataSize = std::nullopt)
        : m_msg(std::make_unique<PASSTHRU_MSG>())
    {
        m_msg->ProtocolID = protocol;
        m_msg->Timestamp = timeStamp;
        std::copy(data.begin(), data.end(), m_msg->Data);
        m_msg->DataSize = dataSize.value_or(static_cast<std::uint32_t>(data.size()));
        // When DataSize exceeds the array, used is 0 and the whole Data array is poisoned, so the
        // conversion must reject the size without reading any byte.
        const std::size_t used = m_msg->DataSize <= sizeof m_msg->Data ? m_msg->DataSize : 0;
        ASAN_POISON_MEMORY_REGION(m_msg->Data + used, sizeof m_msg->Data - used);
    }
    // Unpoisoned before the memory is freed, so later reuse of it by the allocator does not trip
    // the sanitizer.
    ~Received() { ASAN_UNPOISON_MEMORY_REGION(m_msg->Data, sizeof m_msg->Data); }
    Received(const Received&) = delete;
    Received& operator=(const Received&) = delete;

    const PASSTHRU_MSG& Msg() const { return *m_msg; }

private:
    std::unique_ptr<PASSTHRU_MSG> m_msg;
};

Bytes DataOf(const J1939Message& m) { return Bytes(m.Data().begin(), m.Data().end()); }

Bytes PassThruBytes(const J1939Message& m)
{
    // Zeroed first, so the checks below show which fields ToPassThruMsg leaves at zero.
    auto out = std::make_unique<PASSTHRU_MSG>();
    *out = PASSTHRU_MSG{};
    // An empty result stands for failure; no table case expects it.
    if (!J1939Message::ToPassThruMsg(m, *out))
        return {};
    EXPECT_EQ(out->ProtocolID, J1939_PS);
    EXPECT_EQ(out->RxStatus, 0u);
    EXPECT_EQ(out->TxFlags, 0u);
    EXPECT_EQ(out->Timestamp, 0u);
    EXPECT_EQ(out->ExtraDataIndex, 0u);
    return Bytes(out->Data, out->Data + out->DataSize);
}

std::function<std::optional<J1939Message>()> Convert(std::uint32_t protocol, Bytes data, std::uint32_t timeStamp = 0)
{
    // Captures by value, so each call builds a new record; the Received is destroyed before the
    // message is returned, so the message must own a copy of any data it has.
    return [=]() -> std::optional<J1939Message> {
        Received in(protocol, data, timeStamp);
        J1939Message m;
        if (!J1939Message::FromPassThruMsg(m, in.Msg()))
            return std::nullopt;
        EXPECT_TRUE(m.HasHeapCopy() || m.Length() == 0) << "a converted message keeps a copy of its data";
        return m;
    };
}

std::function<std::optional<J1939Message>()> Request(std::uint8_t destination, std::uint32_t key)
{
    return [=]() -> std::optional<J1939Message> {
        J1939Message m;
        // Starts from a message with a 20-byte heap copy, so MakeRequest must drop that copy and
        // set every field anew.
        EXPECT_TRUE(J1939Message::FromPassThruMsg(m, Received(J1939_PS, Join({0xE6, 0xFE, 0, 3, 0x21, 0xFF}, Range(1, 20))).Msg()));
        J1939Message::MakeRequest(m, destination, key);
        EXPECT_FALSE(m.HasHeapCopy());
        return m;
    };
}

} // namespace

TEST(J1939Message, ConversionsAndRequests)
{
    const Bytes eight = Range(0x11, 8);
    const Bytes twelve = Range(0xA0, 12);
    struct Case {
        std::string what;
        std::function<std::optional<J1939Message>()> make;
        std::uint32_t key;
        std::uint8_t priority, source, destination;
        bool pdu2;
        Bytes data;
        std::uint32_t timeStamp;
        Bytes passThru; // what ToPassThruMsg writes, J1939 form
    };
    // Raw 0x18FEE6FE: priority 0x18 >> 2 = 6, PF 0xFE is at least 0xF0, so PDU2 with destination
    // 255 and key 0xE6FE00. Raw 0x18EA80F9: PF 0xEA is below 0xF0, so 0x80 is the destination and
    // the key's first byte is zeroed to 0x00EA00. Raw 0x0FFECA21: 0x0F >> 2 = 3 and 0x0F & 3 = 3
    // give priority 3 and key byte 0x03.
    const Case cases[] = {
        {"raw 0x18FEE6FE, time and date broadcast", Convert(CAN_CH1, Join({0x18, 0xFE, 0xE6, 0xFE}, eight), 123456),
         0xE6FE00, 6, 0xFE, 255, true, eight, 123456, Join({0xE6, 0xFE, 0x00, 6, 0xFE, 0xFF}, eight)},
        {"raw 0x18EA80F9, request for address claimed", Convert(CAN_CH128, {0x18, 0xEA, 0x80, 0xF9, 0x00, 0xEE, 0x00}),
         0x00EA00, 6, 0xF9, 0x80, false, {0x00, 0xEE, 0x00}, 0, {0x00, 0xEA, 0x00, 6, 0xF9, 0x80, 0x00, 0xEE, 0x00}},
        {"raw 0x0FFECA21, both data-page bits, priority 3", Convert(CAN_CH1 + 5, {0x0F, 0xFE, 0xCA, 0x21, 0x42}),
         0xCAFE03, 3, 0x21, 255, true, {0x42}, 0, {0xCA, 0xFE, 0x03, 3, 0x21, 0xFF, 0x42}},
        {"raw identifier only", Convert(CAN_CH1, {0x18, 0xE8, 0x26, 0x80}), 0x00E800, 6, 0x80, 0x26, false, {}, 0,
         {0x00, 0xE8, 0x00, 6, 0x80, 0x26}},
        {"J1939 form E6 FE 00 06 21 FF round trip", Convert(J1939_PS, Join({0xE6, 0xFE, 0x00, 0x06, 0x21, 0xFF}, eight), 0xFFFFFFFF),
         0xE6FE00, 6, 0x21, 0xFF, true, eight, 0xFFFFFFFF, Join({0xE6, 0xFE, 0x00, 0x06, 0x21, 0xFF}, eight)},
        {"J1939 form, 12-byte payload", Convert(J1939_PS, Join({0x00, 0xE7, 0x00, 0x07, 0x81, 0x26}, twelve)),
         0x00E700, 7, 0x81, 0x26, false, twelve, 0, Join({0x00, 0xE7, 0x00, 0x07, 0x81, 0x26}, twelve)},
        {"J1939 form of another protocol, only the low 3 priority bits count",
         Convert(0x80080, {0x26, 0xEF, 0x01, 0xFB, 0x80, 0x26, 0x01}), 0x26EF01, 3, 0x80, 0x26, false, {0x01}, 0,
         {0x26, 0xEF, 0x01, 0x03, 0x80, 0x26, 0x01}},
        {"J1939 head only", Convert(J1939_PS, {0xCB, 0xFE, 0x00, 0x06, 0x80, 0xFF}), 0xCBFE00, 6, 0x80, 0xFF, true, {}, 0,
         {0xCB, 0xFE, 0x00, 0x06, 0x80, 0xFF}},
        {"MakeRequest for address claimed, global", Request(255, 0xEE00), 0x00EA00, 6, 0, 255, false, {0x00, 0xEE, 0x00},
         0, {0x00, 0xEA, 0x00, 6, 0x00, 0xFF, 0x00, 0xEE, 0x00}},
        {"MakeRequest for PGN 0xFECB to 0x26", Request(0x26, 0xCBFE00), 0x00EA00, 6, 0, 0x26, false, {0xCB, 0xFE, 0x00},
         0, {0x00, 0xEA, 0x00, 6, 0x00, 0x26, 0xCB, 0xFE, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<J1939Message> m = c.make();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->Key(), c.key);
        // The header's top byte holds the priority.
        EXPECT_EQ(m->Header() >> 24, c.priority);
        EXPECT_EQ(m->Priority(), c.priority);
        EXPECT_EQ(m->Source(), c.source);
        EXPECT_EQ(m->Destination(), c.destination);
        EXPECT_EQ(m->IsPdu2(), c.pdu2);
        EXPECT_EQ(m->Length(), c.data.size());
        EXPECT_EQ(DataOf(*m), c.data);
        // The inline bytes hold the start of the data and are zero past its length.
        for (std::size_t i = 0; i < J1939Message::kInlineBytes; ++i)
            EXPECT_EQ(m->InlineData()[i], i < c.data.size() ? c.data[i] : 0) << "inline byte " << i;
        EXPECT_EQ(m->TimeStamp(), c.timeStamp);
        // No conversion or request sets the receive tick.
        EXPECT_EQ(m->ReceiveTick(), 0u);
        EXPECT_EQ(PassThruBytes(*m), c.passThru);
    }
}

TEST(J1939Message, DataSizeOutsideTheFormCarriesNoMessage)
{
    struct Case {
        std::string what;
        std::uint32_t protocol;
        std::uint32_t dataSize;
    };
    // A raw record needs at least 4 bytes of identifier and a J1939-form record 6 bytes of head;
    // sizes past the record's Data array are refused too.
    const Case cases[] = {
        {"raw, empty", CAN_CH1, 0},
        {"raw, 3 bytes of identifier", CAN_CH1, 3},
        {"J1939 form, empty", J1939_PS, 0},
        {"J1939 form, 5 bytes of head", J1939_PS, 5},
        {"raw, more than the record holds", CAN_CH1, 4129},
        {"J1939 form, more than the record holds", J1939_PS, 0xFFFFFFFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The target held a message before: nothing of it may survive.
        J1939Message m;
        // Leaves a heap copy, time stamp 99 and tick 5 behind, so the failed conversion below must
        // clear each of them.
        ASSERT_TRUE(J1939Message::FromPassThruMsg(m, Received(J1939_PS, Join({1, 2, 3, 4, 5, 6}, Range(0, 20)), 99).Msg()));
        J1939Message::SetReceiveTick(m, 5);

        // The given DataSize overrides the six bytes actually copied.
        const Received in(c.protocol, Range(0x18, 6), 77, c.dataSize);
        EXPECT_FALSE(J1939Message::FromPassThruMsg(m, in.Msg()));
        EXPECT_EQ(m.Header(), 0u);
        EXPECT_EQ(m.Source(), 0);
        EXPECT_EQ(m.Destination(), 0);
        EXPECT_EQ(m.Length(), 0u);
        EXPECT_FALSE(m.HasHeapCopy());
        EXPECT_EQ(m.TimeStamp(), 0u);
        EXPECT_EQ(m.ReceiveTick(), 0u);
    }
}

TEST(J1939Message, LongestRawFrameConvertsButDoesNotFitTheJ1939Form)
{
    // 4 + 4124 bytes fill the record; in J1939 form they need 6 + 4124 = 4130, so ToPassThruMsg
    // refuses and leaves out untouched.
    const Received in(CAN_CH1, Join({0x18, 0xEB, 0xFF, 0x26}, Bytes(4124, 0x5A)));
    J1939Message m;
    ASSERT_TRUE(J1939Message::FromPassThruMsg(m, in.Msg()));
    EXPECT_EQ(m.Length(), 4124u);
    EXPECT_EQ(m.Data().back(), 0x5A);

    auto out = std::make_unique<PASSTHRU_MSG>();
    *out = PASSTHRU_MSG{};
    EXPECT_FALSE(J1939Message::ToPassThruMsg(m, *out));
    EXPECT_EQ(out->ProtocolID, 0u);
    EXPECT_EQ(out->DataSize, 0u);

    // 6 + 4122 = 4128 bytes fit exactly, the last at index 4127.
    m.SetData(Bytes(4122, 0x33));
    ASSERT_TRUE(J1939Message::ToPassThruMsg(m, *out));
    EXPECT_EQ(out->DataSize, 4128u);
    EXPECT_EQ(out->Data[4127], 0x33);
}

TEST(J1939Message, RequestedPgnGoesWhereTheLengthReaches)
{
    J1939Message converted;
    // The key's three bytes replace the first three data bytes in both the heap copy and the
    // inline bytes; the rest of Range(0x70, 12) stays, from 0x73 on.
    ASSERT_TRUE(J1939Message::FromPassThruMsg(converted, Received(J1939_PS, Join({0, 0xEA, 0, 6, 0x26, 0x80}, Range(0x70, 12))).Msg()));
    J1939Message::SetRequestedPgn(converted, 0xC5FD00);
    EXPECT_EQ(DataOf(converted), Join({0xC5, 0xFD, 0x00}, Range(0x73, 9))) << "heap copy updated";
    EXPECT_EQ(converted.InlineData()[0], 0xC5) << "inline bytes updated";
    EXPECT_EQ(converted.InlineData()[2], 0x00);

    J1939Message two;
    // Only two data bytes: just 0x00 0xEE of 0xEE00 are written, and inline byte 2 stays zero.
    ASSERT_TRUE(J1939Message::FromPassThruMsg(two, Received(CAN_CH1, {0x18, 0xEA, 0x26, 0x80, 0x11, 0x22}).Msg()));
    J1939Message::SetRequestedPgn(two, 0xEE00);
    EXPECT_EQ(DataOf(two), (Bytes{0x00, 0xEE}));
    EXPECT_EQ(two.InlineData()[2], 0x00);
}

TEST(J1939Message, CopiesAreDeepAndMovesHandTheDataOver)
{
    J1939Message original;
    ASSERT_TRUE(J1939Message::FromPassThruMsg(original, Received(J1939_PS, Join({0, 0xE7, 0, 7, 0x81, 0x26}, Range(1, 40)), 321).Msg()));
    J1939Message::SetReceiveTick(original, 1000);

    // A copy gets its own heap buffer with the same bytes, time stamp and receive tick.
    J1939Message copy(original);
    EXPECT_NE(copy.Data().data(), original.Data().data());
    EXPECT_EQ(DataOf(copy), DataOf(original));
    EXPECT_EQ(copy.TimeStamp(), 321u);
    EXPECT_EQ(copy.ReceiveTick(), 1000u);
    J1939Message::SetRequestedPgn(copy, 0xFFFFFF);
    EXPECT_EQ(original.Data()[0], 1) << "the original keeps its own bytes";

    J1939Message assigned;
    ASSERT_TRUE(J1939Message::FromPassThruMsg(assigned, Received(CAN_CH1, Join({0x18, 0xFE, 0xE6, 0xFE}, Range(9, 30))).Msg()));
    // Replaces the 30-byte copy assigned had before with a copy of original's 40 bytes.
    assigned = original; // frees the bytes it had
    EXPECT_EQ(DataOf(assigned), DataOf(original));
    EXPECT_EQ(assigned.Key(), original.Key());
    J1939Message& self = assigned;
    // Self-assignment must keep the 40 bytes.
    assigned = self;
    EXPECT_EQ(DataOf(assigned), Range(1, 40));

    const std::uint8_t* bytes = original.Data().data();
    // The move hands the buffer over without copying; the moved-from message keeps only its inline
    // bytes, the first eight of the data.
    J1939Message moved(std::move(original));
    EXPECT_EQ(moved.Data().data(), bytes);
    EXPECT_EQ(moved.Length(), 40u);
    EXPECT_FALSE(original.HasHeapCopy()); // NOLINT(bugprone-use-after-move): what a move leaves behind
    EXPECT_EQ(DataOf(original), Range(1, 8)) << "a moved-from message offers only its inline bytes";

    J1939Message target;
    ASSERT_TRUE(J1939Message::FromPassThruMsg(target, Received(J1939_PS, Join({0, 0xE6, 0, 7, 0x81, 0x26}, Range(50, 20))).Msg()));
    // Move assignment replaces target's own data with moved's buffer and its receive tick.
    target = std::move(moved);
    EXPECT_EQ(target.Data().data(), bytes);
    EXPECT_EQ(target.ReceiveTick(), 1000u);
    EXPECT_FALSE(moved.HasHeapCopy()); // NOLINT(bugprone-use-after-move)
    J1939Message& alias = target;
    // Self move-assignment must keep the data.
    target = std::move(alias);
    EXPECT_EQ(DataOf(target), Range(1, 40));

    std::vector<J1939Message> list;
    for (int i = 0; i < 20; ++i)
        list.push_back(target); // reallocations move the elements
    EXPECT_EQ(DataOf(list.front()), Range(1, 40));
    EXPECT_EQ(DataOf(list.back()), Range(1, 40));
}
