// The device key's hash, the bucket tables and the bounds of the answer texts, in process.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "maker/j2534/DaxServiceClient.h"
#include "service/DeviceTables.h"
#include "service/ServiceBlocks.h"

using namespace Jov::Service;
using Jov::Dax::ServiceExecutable::CDeviceLC;

TEST(DeviceKey, HashIsTheCrc32OfItsSixteenBytesInMemoryOrder)
{
    // Each field is stored low byte first in the sixteen bytes: 0xA21A becomes 1a a2, the zero
    // field fills two bytes and 7 takes the last four.
    const DeviceKey key{0x0200007F, 0x0100007F, 0xA21A, 0, 7};
    const std::array<std::uint8_t, 16> bytes = {0x7f, 0x00, 0x00, 0x02, 0x7f, 0x00, 0x00, 0x01,
                                                0x1a, 0xa2, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00};
    EXPECT_EQ(DeviceKeyBytes(key), bytes);
    EXPECT_EQ(DeviceKeyHash(key), 0x3C56F7E6u); // zlib.crc32 of those bytes
}

TEST(DeviceTables, BucketListsKeepEveryKeyAndReplaceOnlyTheirOwn)
{
    auto a = std::make_shared<CDeviceLC>(7);
    auto b = std::make_shared<CDeviceLC>(7);
    auto c = std::make_shared<CDeviceLC>(7);
    // The three devices must have distinct, nonzero numbers, so that a wrong entry returned by
    // Find or Remove would show.
    EXPECT_TRUE(a->DeviceNumber() != 0 && a->DeviceNumber() != b->DeviceNumber() && b->DeviceNumber() != c->DeviceNumber());

    ClientTable table;
    // 5 and 5 + 50021 share a bucket.
    EXPECT_EQ(table.Put(5 + kTableBuckets, a), nullptr);
    // Put returns the device it replaced, or nullptr when the key is new.
    EXPECT_EQ(table.Put(5, b), nullptr);
    EXPECT_EQ(table.Put(3, c), nullptr);
    EXPECT_EQ(table.Count(), 3u);
    EXPECT_EQ(table.Find(5), b);
    EXPECT_EQ(table.Find(5 + kTableBuckets), a);

    std::vector<std::uint32_t> order;
    table.ForEach([&](const ClientTable::Entry& e) {
        order.push_back(e.key);
        return true;
    });
    // ForEach visits 3's bucket first and then 5's bucket. Within 5's bucket, entries come in
    // order of insertion, so 5 + kTableBuckets comes before 5.
    EXPECT_EQ(order, (std::vector<std::uint32_t>{3, 5 + kTableBuckets, 5}));

    EXPECT_EQ(table.Put(5, c), b) << "an existing key gets the new device";
    EXPECT_EQ(table.Count(), 3u);
    // Remove needs both the key and the very device the entry holds.
    EXPECT_FALSE(table.Remove(5, b.get())) << "not the device the entry holds";
    EXPECT_TRUE(table.Remove(5, c.get()));
    EXPECT_EQ(table.Find(5), nullptr);
    EXPECT_EQ(table.Find(5 + kTableBuckets), a);
    // TakeAll hands back the two remaining entries, for keys 3 and 5 + kTableBuckets, and leaves
    // the table empty.
    EXPECT_EQ(table.TakeAll().size(), 2u);
    EXPECT_EQ(table.Count(), 0u);
}

TEST(ServiceBlocks, AnswerTextsAreCutToTheirFieldsBothWays)
{
    OpenDeviceAnswer answer;
    answer.deviceId = 9;
    answer.versionText = std::string(300, 'v');
    answer.deviceMutex = "Global\\m";
    const auto frame = EncodeOpenDeviceAnswer(answer);
    // The version length is read from frame bytes 24 and 25, low byte first. The 300 characters
    // are cut to 259.
    EXPECT_EQ(frame[40 - 16] | frame[41 - 16] << 8, 259);
    EXPECT_EQ(frame[44 - 16 + 258], 'v');
    // Index 259 of the text holds the terminating zero, right after the last kept 'v'.
    EXPECT_EQ(frame[44 - 16 + 259], 0);
    const auto decoded = Jov::Maker::PassThru::DecodeOpenAnswer(frame);
    EXPECT_EQ(decoded.versionText, std::string(259, 'v'));
    EXPECT_EQ(decoded.deviceMutex, "Global\\m");

    // An answer of nothing but 0xFF: no terminator, lengths far beyond the fields.
    const std::vector<std::uint8_t> hostile(1608, 0xFF);
    // Even with no terminator and huge lengths, decoding must keep every text within its field.
    const auto wild = Jov::Maker::PassThru::DecodeOpenAnswer(hostile);
    for (const std::string* text : {&wild.versionText, &wild.deviceMutex, &wild.deviceCommandEvent,
                                    &wild.deviceChannelEvent, &wild.deviceDoneEvent, &wild.deviceCommandBlock})
        EXPECT_LE(text->size(), 260u);
}
