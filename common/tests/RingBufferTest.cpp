/*
 * Checks the ring buffer in both its forms, the ring in its own memory and the ring laid over a
 * shared block, through one typed suite, then the shared ring's block layout and how it treats
 * unusable blocks and bad index words. A ten-slot ring holds nine messages, and its overflow flag
 * stays raised until Clear. As the offset tests show, the shared block starts with three 32-bit
 * words (read index, write index, overflow flag) followed by the slots. Attach resets those words,
 * AttachExisting takes them as it finds them, and only the ring that attached empties the block
 * when it is destroyed.
 */
#include "common/J2534.h"
#include "common/RingBuffer.h"
#include "platform/ByteOrder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

using namespace Jov::Collection;
using Jov::Platform::LeReader;
using Jov::Platform::LeWriter;

namespace {

using MsgRing = CRingBuffer<PASSTHRU_MSG, const PASSTHRU_MSG&>;
using SharedMsgRing = CRingBufferSM<PASSTHRU_MSG, const PASSTHRU_MSG&>;

// Message n carries DataSize 6 + n % 9 bytes valued n + i, and n again in the last Data byte; n =
// 10 gives DataSize 7 with Data[0..6] = 10..16 and Data[4151 - 24]... the last byte also 10.
PASSTHRU_MSG Numbered(std::uint32_t n)
{
    PASSTHRU_MSG m{};
    m.ProtocolID = J1939_PS;
    m.Timestamp = n;
    m.DataSize = 6 + n % 9;
    for (std::uint32_t i = 0; i < m.DataSize; ++i)
        m.Data[i] = static_cast<unsigned char>(n + i);
    m.Data[sizeof(m.Data) - 1] = static_cast<unsigned char>(n);
    return m;
}

// Compares the whole struct byte for byte, unused Data included, so a slot left holding an older
// or partly copied message fails the check.
bool IsNumbered(const PASSTHRU_MSG& m, std::uint32_t n)
{
    const PASSTHRU_MSG expected = Numbered(n);
    return std::memcmp(&m, &expected, sizeof m) == 0;
}

// A block as the device service lays it out, with room for the ring and nothing more, so any access
// beyond it is caught by the address sanitizer.
struct SharedBlock {
    // The storage is counted in 32-bit words, rounded up from the exact BlockSize, so the block is
    // 4-aligned and zero-filled while bytes still records the exact size.
    explicit SharedBlock(std::int32_t capacity)
        : bytes(SharedMsgRing::BlockSize(capacity)), storage(new std::uint32_t[(bytes + 3) / 4]())
    {
    }
    std::uint8_t* Data() const { return reinterpret_cast<std::uint8_t*>(storage.get()); }
    LeReader Reader() const { return LeReader({Data(), bytes}); }
    LeWriter Writer() const { return LeWriter({Data(), bytes}); }

    std::size_t bytes;
    std::unique_ptr<std::uint32_t[]> storage;
};

// The same behaviour is asked of the ring in its own memory and of the ring in a shared block.
template <class Ring>
struct RingUnderTest;

template <>
struct RingUnderTest<MsgRing> {
    MsgRing ring;
};

// block is declared before ring, so it is built first and destroyed last; the ring attaches in the
// constructor, and its destructor, as owner, writes into the block, which must still exist.
template <>
struct RingUnderTest<SharedMsgRing> {
    RingUnderTest() { EXPECT_TRUE(ring.Attach(block.Data())); }
    SharedBlock block{10};
    SharedMsgRing ring{10};
};

template <class Ring>
class TenSlotRing : public ::testing::Test {
protected:
    RingUnderTest<Ring> subject;
    // The reference lets each typed test reach either kind of ring under one name.
    Ring& ring = subject.ring;
};

using RingTypes = ::testing::Types<MsgRing, SharedMsgRing>;
TYPED_TEST_SUITE(TenSlotRing, RingTypes);

} // namespace

// Ten slots, but one always stays free to tell full from empty, so nine fit. The tenth push is
// refused without disturbing the nine, and freeing a slot lets a push through while the overflow
// flag stays up.
TYPED_TEST(TenSlotRing, HoldsNineAndRefusesTheTenthWithoutLosingAny)
{
    auto& ring = this->ring;
    PASSTHRU_MSG out{};
    EXPECT_EQ(ring.Capacity(), 10);
    EXPECT_FALSE(ring.Pop(out));
    EXPECT_EQ(ring.Size(), 0);

    for (std::uint32_t n = 0; n < 9; ++n)
        ASSERT_TRUE(ring.Push(Numbered(n))) << n;
    EXPECT_EQ(ring.Size(), 9);
    EXPECT_FALSE(ring.Overflow());

    EXPECT_FALSE(ring.Push(Numbered(99)));
    EXPECT_TRUE(ring.Overflow());
    EXPECT_EQ(ring.Size(), 9);

    ASSERT_TRUE(ring.Pop(out));
    EXPECT_TRUE(IsNumbered(out, 0));
    EXPECT_TRUE(ring.Push(Numbered(9)));
    EXPECT_TRUE(ring.Overflow()) << "only Clear lowers the overflow flag";
    for (std::uint32_t n = 1; n <= 9; ++n) {
        ASSERT_TRUE(ring.Pop(out)) << n;
        EXPECT_TRUE(IsNumbered(out, n)) << n;
    }
    EXPECT_FALSE(ring.Pop(out));
}

TYPED_TEST(TenSlotRing, IndicesWrapOnBothSidesAndSizeFollows)
{
    auto& ring = this->ring;
    PASSTHRU_MSG out{};
    std::uint32_t pushed = 0;
    std::uint32_t popped = 0;
    // Uneven bursts walk both indices across the end of the slots several times.
    const int bursts[][2] = {{7, 5}, {6, 8}, {9, 4}, {3, 8}, {8, 8}, {5, 3}, {9, 9}};
    for (const auto& burst : bursts) {
        for (int i = 0; i < burst[0]; ++i)
            if (ring.Push(Numbered(pushed)))
                ++pushed;
        EXPECT_EQ(ring.Size(), static_cast<int>(pushed - popped));
        for (int i = 0; i < burst[1] && ring.Pop(out); ++i) {
            EXPECT_TRUE(IsNumbered(out, popped)) << popped;
            ++popped;
        }
        EXPECT_EQ(ring.Size(), static_cast<int>(pushed - popped));
    }
    EXPECT_GT(pushed, 30u);
}

TYPED_TEST(TenSlotRing, ClearEmptiesTheRingAndLowersTheOverflowFlag)
{
    auto& ring = this->ring;
    // Twelve pushes into nine usable slots, so three are refused and the flag goes up.
    for (std::uint32_t n = 0; n < 12; ++n)
        ring.Push(Numbered(n));
    ASSERT_TRUE(ring.Overflow());
    ring.Clear();
    PASSTHRU_MSG out{};
    EXPECT_EQ(ring.Size(), 0);
    EXPECT_FALSE(ring.Overflow());
    EXPECT_FALSE(ring.Pop(out));
    EXPECT_TRUE(ring.Push(Numbered(5)));
    ASSERT_TRUE(ring.Pop(out));
    EXPECT_TRUE(IsNumbered(out, 5));
}

// Pointer elements are passed by const reference to the pointer, and each pop gives back the
// address that was pushed, in order.
TEST(RingBuffer, PointerElementsPassAsThemselves)
{
    struct Command {
        int id;
    };
    Command commands[3] = {{1}, {2}, {3}};
    CRingBuffer<Command*, Command* const&> ring;
    for (auto& c : commands)
        ASSERT_TRUE(ring.Push(&c));
    for (auto& c : commands) {
        Command* out = nullptr;
        ASSERT_TRUE(ring.Pop(out));
        EXPECT_EQ(out, &c);
    }
}

TEST(SharedRing, KeepsItsWordsAndSlotsAtTheirOffsets)
{
    SharedBlock block(10);
    SharedMsgRing ring(10);
    ASSERT_TRUE(ring.Attach(block.Data()));
    // 12 bytes of index words plus ten slots of 4152 bytes each.
    ASSERT_EQ(block.bytes, 12u + 10u * 4152u);

    for (std::uint32_t n = 0; n < 3; ++n)
        ASSERT_TRUE(ring.Push(Numbered(n)));
    PASSTHRU_MSG out{};
    ASSERT_TRUE(ring.Pop(out));
    const LeReader r = block.Reader();
    // After three pushes and one pop: read index 1, write index 3, overflow 0. The slot offsets
    // below place ProtocolID at 0, Timestamp at 12, DataSize at 16 and Data at 24.
    EXPECT_EQ(r.I32(0), 1);
    EXPECT_EQ(r.I32(4), 3);
    EXPECT_EQ(r.I32(8), 0);
    for (std::uint32_t n = 0; n < 3; ++n) {
        const std::size_t slot = 12 + n * 4152;
        EXPECT_EQ(r.U32(slot + 0), J1939_PS);
        EXPECT_EQ(r.U32(slot + 12), n);          // Timestamp
        EXPECT_EQ(r.U32(slot + 16), 6 + n % 9);  // DataSize
        EXPECT_EQ(r.U8(slot + 24 + 1), n + 1);   // Data[1]
    }

    // With read at 1, pushes fill slots 3..9 and wrap the write index to 0; the next push would
    // make it equal to read, so it is refused and raises the flag.
    while (ring.Push(Numbered(7))) {
    }
    EXPECT_EQ(block.Reader().I32(8), 1);
    EXPECT_EQ(block.Reader().I32(4), 0) << "write index wrapped to slot 0";
}

TEST(SharedRing, AttachResetsOlderWordsWhileAJoiningSideKeepsThem)
{
    SharedBlock block(10);
    LeWriter w = block.Writer();
    w.I32(0, 4);
    w.I32(4, 7);
    w.I32(8, 1);

    // Words 4, 7, 1 read as three waiting messages with overflow set.
    SharedMsgRing joined(10);
    ASSERT_TRUE(joined.AttachExisting(block.Data()));
    EXPECT_EQ(joined.Size(), 3);
    EXPECT_TRUE(joined.Overflow());

    SharedMsgRing producer(10);
    // Attach zeroes all three words, even with another ring already joined to the block.
    ASSERT_TRUE(producer.Attach(block.Data()));
    EXPECT_EQ(block.Reader().I32(0), 0);
    EXPECT_EQ(block.Reader().I32(4), 0);
    EXPECT_EQ(block.Reader().I32(8), 0);

    // Two ring objects on one block: what one side pushes, the other pops.
    ASSERT_TRUE(producer.Push(Numbered(11)));
    PASSTHRU_MSG out{};
    ASSERT_TRUE(joined.Pop(out));
    EXPECT_TRUE(IsNumbered(out, 11));
    EXPECT_EQ(producer.Size(), 0);
}

// Null, one byte off alignment, zero and negative capacity: both attaches refuse, and the ring
// then refuses every push and pop, reports empty with no overflow, and Clear does no harm. The
// last check shows that no case wrote into the block.
TEST(SharedRing, RingWithoutUsableBlockRefusesEverything)
{
    SharedBlock block(10);
    struct Case {
        const char* what;
        std::int32_t capacity;
        void* block;
    };
    const Case cases[] = {
        {"null block", 10, nullptr},
        {"misaligned block", 10, block.Data() + 1},
        {"no slots", 0, block.Data()},
        {"negative capacity", -3, block.Data()},
    };
    for (const auto& c : cases) {
        SharedMsgRing ring(c.capacity);
        EXPECT_FALSE(ring.Attach(c.block)) << c.what;
        EXPECT_FALSE(ring.AttachExisting(c.block)) << c.what;
        PASSTHRU_MSG out{};
        EXPECT_FALSE(ring.Push(Numbered(1))) << c.what;
        EXPECT_FALSE(ring.Pop(out)) << c.what;
        EXPECT_EQ(ring.Size(), 0) << c.what;
        EXPECT_FALSE(ring.Overflow()) << c.what;
        ring.Clear();
    }
    EXPECT_EQ(block.Reader().U32(0), 0u);
}

TEST(SharedRing, WordsOutsideTheRingFromTheOtherSideAreNotFollowed)
{
    struct Case {
        std::int32_t read, write;
    };
    // Each pair puts at least one index outside 0..9, from just past the end to negative and very
    // large values.
    const Case cases[] = {{0, 10}, {10, 0}, {-1, 3}, {3, -1}, {0x7FFFFFFF, 0}, {5, 0x40000000}};
    for (const auto& c : cases) {
        SharedBlock block(10);
        SharedMsgRing ring(10);
        ASSERT_TRUE(ring.Attach(block.Data()));
        ASSERT_TRUE(ring.Push(Numbered(1)));
        LeWriter w = block.Writer();
        w.I32(0, c.read);
        w.I32(4, c.write);
        PASSTHRU_MSG out{};
        EXPECT_FALSE(ring.Pop(out)) << c.read << " " << c.write;
        EXPECT_FALSE(ring.Push(Numbered(2))) << c.read << " " << c.write;
        EXPECT_EQ(ring.Size(), 0) << c.read << " " << c.write;
        // Words written by the other side come back, as before, untouched by the refusals.
        EXPECT_EQ(block.Reader().I32(0), c.read);
        EXPECT_EQ(block.Reader().I32(4), c.write);
        // Clear makes the ring usable again after the refusals.
        ring.Clear();
        EXPECT_TRUE(ring.Push(Numbered(3)));
    }
}

// The joiner's destruction leaves the write index at 2, and the owner's destruction sets both
// indices back to 0; block is declared first so it outlives both rings.
TEST(SharedRing, OwnerEmptiesTheBlockOnDestructionAJoinerDoesNot)
{
    SharedBlock block(4);
    {
        SharedMsgRing owner(4);
        ASSERT_TRUE(owner.Attach(block.Data()));
        ASSERT_TRUE(owner.Push(Numbered(1)));
        ASSERT_TRUE(owner.Push(Numbered(2)));
        {
            SharedMsgRing joiner(4);
            ASSERT_TRUE(joiner.AttachExisting(block.Data()));
        }
        EXPECT_EQ(block.Reader().I32(4), 2);
    }
    EXPECT_EQ(block.Reader().I32(0), 0);
    EXPECT_EQ(block.Reader().I32(4), 0);
}
