// The simulated device's codec against hand-written messages in both byte orders, and the refusal of
// messages that do not fit what arrived.
#include <gtest/gtest.h>

#include "maker/landev/LanMessages.h"
#include "common/J2534.h"
#include "maker/landev/tests/HexBytes.h"

namespace Jov::Sim::LanDev {
namespace {

using Support::Hex;

// Write on channel 5, time-out 0, two CAN messages: 0x18EF1C30 with 4 and with 2 data bytes.
const char* kWriteLe =
    "06 00 01 00  05 00 00 00  00 00 00 00  02 00 00 00"
    "  20 00 00 00  00 90 00 00  00 00 00 00  00 01 00 00  00 00 00 00  08 00 00 00  00 00 00 00  18 EF 1C 30 01 02 03 04"
    "  1E 00 00 00  00 90 00 00  00 00 00 00  00 01 00 00  00 00 00 00  06 00 00 00  00 00 00 00  18 EF 1C 30 AA BB";
// The same message as kWriteLe, with the bytes of each 16- and 32-bit word reversed. The record
// data keeps its order because it is a byte string and not a word.
const char* kWriteBe =
    "00 06 00 01  00 00 00 05  00 00 00 00  00 00 00 02"
    "  00 00 00 20  00 00 90 00  00 00 00 00  00 00 01 00  00 00 00 00  00 00 00 08  00 00 00 00  18 EF 1C 30 01 02 03 04"
    "  00 00 00 1E  00 00 90 00  00 00 00 00  00 00 01 00  00 00 00 00  00 00 00 06  00 00 00 00  18 EF 1C 30 AA BB";

TEST(LanMessages, WriteReadsTheSameInBothByteOrders)
{
    // The flag picks the byte order the parser reads words in, and both texts must give the same
    // fields.
    for (auto [text, big] : {std::pair{kWriteLe, false}, std::pair{kWriteBe, true}}) {
        auto bytes = Hex(text);
        std::string error;
        auto parsed = ParseRequest(bytes, big, error);
        ASSERT_TRUE(parsed) << error;
        // The reported size equals the whole buffer, so the parser used every byte of both records
        // and left nothing over.
        EXPECT_EQ(parsed->size, bytes.size());
        const auto& write = std::get<WriteRequest>(parsed->request);
        EXPECT_EQ(write.channelId, 5u);
        ASSERT_EQ(write.records.size(), 2u);
        EXPECT_EQ(write.records[0].protocolId, 0x9000u);
        EXPECT_EQ(write.records[0].txFlags, 0x100u);
        EXPECT_EQ(write.records[0].data, Hex("18 EF 1C 30 01 02 03 04"));
        EXPECT_EQ(write.records[1].data, Hex("18 EF 1C 30 AA BB"));
    }
}

TEST(LanMessages, AnswersAreLaidOutInTheDeviceOrder)
{
    LanRecord frame{0x9000, CAN_TX_ECHO, 0, 0x01020304, 6, Hex("18 EF 1C 30 AA BB")};
    std::vector<std::uint8_t> le;
    // Both answers are appended to one buffer, so the expected text is the write answer followed
    // directly by the received-frames message. The word 0x01020304 shows up as 04 03 02 01 because
    // it is written little-endian.
    AppendChannelAnswer(le, false, 0x8006, 5, 0, 0, 2);
    AppendReceivedFrames(le, false, 5, std::vector<LanRecord>{frame});
    EXPECT_EQ(le, Hex("06 80 01 00  05 00 00 00  00 00 00 00  00 00 00 00  02 00 00 00"
                      "  05 80 01 00  05 00 00 00  00 00 00 00  00 00 00 00  01 00 00 00"
                      "  1E 00 00 00  00 90 00 00  00 00 00 04  00 00 00 00  04 03 02 01  06 00 00 00  06 00 00 00  18 EF 1C 30 AA BB"));
    std::vector<std::uint8_t> be;
    // Big-endian this time, and two answer kinds are appended in sequence. Each word appears most
    // significant byte first, for example 0x40012 as 00 04 00 12 and 0x30003 as 00 03 00 03.
    AppendIoctlAnswer(be, true, 5, 0x40012, 0, 0x30003, {});
    AppendConnectAnswer(be, true, 3, 0, 0);
    EXPECT_EQ(be, Hex("80 0E 00 01  00 00 00 05  00 04 00 12  00 00 00 00  00 03 00 03  00 00 00 00"
                      "  80 03 00 01  00 00 00 03  00 00 00 00  00 00 00 00"));
}

TEST(LanMessages, MessagesThatDoNotFitAreRefused)
{
    // Each text is wrong in exactly one way, either too short for what its own fields announce or
    // with a count or size out of range.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"header cut off", "06 00 01"},
        {"connect short by one byte", "03 00 01 00  00 90 00 00  00 01 00 00  90 D0 03"},
        {"unknown id", "05 00 01 00  00 00 00 00"},
        {"write record cut off", "06 00 01 00  05 00 00 00  00 00 00 00  01 00 00 00  1C 00 00 00  00 90 00 00"},
        {"RecordLength beside DataSize",
         "06 00 01 00  05 00 00 00  00 00 00 00  01 00 00 00  20 00 00 00  00 90 00 00  00 00 00 00  00 00 00 00"
         "  00 00 00 00  04 00 00 00  00 00 00 00  01 02 03 04"},
        {"data beyond the buffer",
         "06 00 01 00  05 00 00 00  00 00 00 00  01 00 00 00  1C 00 00 00  00 90 00 00  00 00 00 00  00 00 00 00"
         "  00 00 00 00  04 00 00 00  00 00 00 00  01 02"},
        {"huge DataSize", "06 00 01 00  05 00 00 00  00 00 00 00  01 00 00 00  18 00 00 F0  00 90 00 00  00 00 00 00"
                          "  00 00 00 00  00 00 00 00  00 00 00 F0  00 00 00 00"},
        {"huge NumMsgs", "06 00 01 00  05 00 00 00  00 00 00 00  FF FF FF FF"},
        {"ioctl input beyond the buffer", "0E 00 01 00  05 00 00 00  01 00 01 00  FF FF FF 7F  00 00 00 00"},
        {"filter short", "09 00 01 00  05 00 00 00  01 00 00 00"},
    };
    for (const auto& [name, text] : cases) {
        std::string error;
        // Each case is read little-endian, and every one must be refused.
        EXPECT_FALSE(ParseRequest(Hex(text), false, error)) << name;
        // A refusal must also carry a reason, so an empty error text fails the case too.
        EXPECT_FALSE(error.empty()) << name;
    }
}

} // namespace
} // namespace Jov::Sim::LanDev
