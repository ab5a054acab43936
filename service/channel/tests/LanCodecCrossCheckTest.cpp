// The service's codec against the simulated device's, which was written apart from it: what one side
// writes, the other must read back field for field, in both byte orders.
#include "service/channel/LanCodec.h"

#include "maker/landev/LanMessages.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace Jov::Dax;
using namespace Jov::Dax::ServiceExecutable;
namespace Dev = Jov::Sim::LanDev;

namespace {

// Parses bytes with the simulated device's parser and fails the test when it reports an error or
// consumes other than every byte. It then returns the request of type T from the parsed variant.
// std::get throws std::bad_variant_access when the parser recognised a different request.
template <class T>
T Parse(const std::vector<std::uint8_t>& bytes, bool motorola)
{
    std::string error;
    const auto parsed = Dev::ParseRequest(bytes, motorola, error);
    EXPECT_TRUE(parsed) << error;
    EXPECT_EQ(parsed->size, bytes.size());
    return std::get<T>(parsed->request);
}

TEST(LanCodecCrossCheck, DeviceReadsWhatTheServiceSends)
{
    const std::vector<std::uint8_t> data12{0, 0, 1, 0x23, 1, 2, 3, 4, 5, 6, 7, 8};
    const std::vector<std::uint8_t> data30(30, 0x5C);
    // The golden strings in LanCodecTest show that motorola true means big-endian, so every
    // request here is checked in both orders.
    for (bool motorola : {false, true}) {
        std::vector<std::uint8_t> out;
        // CAN_CH1 + 3 checks that a protocol id other than the base one comes through unchanged.
        EncodeLanConnect(motorola, CAN_CH1 + 3, 0x800, 500000, out);
        const auto connect = Parse<Dev::ConnectRequest>(out, motorola);
        EXPECT_EQ(connect.protocolId, CAN_CH1 + 3);
        EXPECT_EQ(connect.flags, 0x800u);
        EXPECT_EQ(connect.baudRate, 500000u);

        out.clear();
        // The second record has no data and only ExtraDataIndex 3 set, so the device must read a
        // record that is header alone and still keep that index.
        PassThruMsgView msgs[2];
        msgs[0].header.ProtocolID = CAN_CH1;
        msgs[0].header.TxFlags = 0x100;
        msgs[0].header.Timestamp = 0xA0B0C0D0;
        msgs[0].data = data12;
        msgs[1].header.ProtocolID = J1939_PS;
        msgs[1].header.ExtraDataIndex = 3;
        // Channel 0x1234, timeout 50 and a count of 2 that matches the array, as the parsed fields
        // confirm.
        EncodeLanWriteMsgs(motorola, 0x1234, 50, 2, msgs, out);
        const auto write = Parse<Dev::WriteRequest>(out, motorola);
        EXPECT_EQ(write.channelId, 0x1234u);
        EXPECT_EQ(write.timeout, 50u);
        ASSERT_EQ(write.records.size(), 2u);
        EXPECT_EQ(write.records[0].protocolId, CAN_CH1);
        EXPECT_EQ(write.records[0].txFlags, 0x100u);
        EXPECT_EQ(write.records[0].timestamp, 0xA0B0C0D0u);
        EXPECT_EQ(write.records[0].data, data12);
        EXPECT_EQ(write.records[1].extraDataIndex, 3u);
        EXPECT_TRUE(write.records[1].data.empty());

        out.clear();
        PassThruMsgView periodic;
        periodic.header.ProtocolID = J1939_PS;
        // Thirty bytes are given, but the device reads back 24, the fixed size of a periodic
        // message's data field, so only the first 24 are sent.
        periodic.header.DataSize = 30;
        periodic.data = data30;
        EncodeLanStartPeriodicMsg(motorola, 0x1234, 100, 1, periodic, out);
        const auto start = Parse<Dev::PeriodicRequest>(out, motorola);
        EXPECT_EQ(start.interval, 100u);
        EXPECT_EQ(start.msgPresent, 1u);
        EXPECT_EQ(start.message.protocolId, J1939_PS);
        EXPECT_EQ(start.message.data, std::vector<std::uint8_t>(24, 0x5C));

        out.clear();
        PassThruMsgView mask, pattern;
        // The presence array {1, 1, 0} marks mask and pattern present and the third part absent.
        // The empty view fills the third slot, and the device must report that part as missing.
        mask.header.ProtocolID = pattern.header.ProtocolID = CAN_CH1;
        mask.header.DataSize = pattern.header.DataSize = 4;
        const std::vector<std::uint8_t> maskData{0xFF, 0xFF, 0xFF, 0xFF}, patternData{0, 0, 1, 0x23};
        mask.data = maskData;
        pattern.data = patternData;
        EncodeLanStartMsgFilter(motorola, 0x1234, PASS_FILTER, {1, 1, 0}, {mask, pattern, PassThruMsgView{}}, out);
        const auto filter = Parse<Dev::FilterRequest>(out, motorola);
        EXPECT_EQ(filter.filterType, PASS_FILTER);
        ASSERT_TRUE(filter.parts[0] && filter.parts[1]);
        EXPECT_FALSE(filter.parts[2]);
        EXPECT_EQ(filter.parts[0]->data, maskData);
        EXPECT_EQ(filter.parts[1]->data, patternData);

        out.clear();
        EncodeLanStopPeriodicMsg(motorola, 0x1234, 7, out);
        EXPECT_EQ(Parse<Dev::StopPeriodicRequest>(out, motorola).messageId, 7u);
        out.clear();
        EncodeLanStopMsgFilter(motorola, 0x1234, 8, out);
        EXPECT_EQ(Parse<Dev::StopFilterRequest>(out, motorola).filterId, 8u);
        out.clear();
        EncodeLanDisconnect(motorola, 0x1234, out);
        EXPECT_EQ(Parse<Dev::DisconnectRequest>(out, motorola).channelId, 0x1234u);
        out.clear();
        // The ioctl input is raw client bytes, so the device must get data12 back unchanged
        // whichever byte order the header uses.
        EncodeLanIoctl(motorola, 0x1234, GET_CONFIG_EXT, data12, out);
        const auto ioctl = Parse<Dev::IoctlRequest>(out, motorola);
        EXPECT_EQ(ioctl.ioctlId, GET_CONFIG_EXT);
        EXPECT_EQ(ioctl.input, data12);
    }
}

// Stores everything the service decodes so the test can compare it after DecodeLanMessages
// returns. Every method returns true, so decoding never stops at a refusal.
class Collector : public ILanMessageHandler {
public:
    bool OnConnectAnswer(const LanConnectAnswerMsg& a) override { connect = a; return true; }
    bool OnDisconnectAnswer(const LanDisconnectAnswerMsg& a) override { disconnect = a; return true; }
    bool OnReceivedFrames(LanReceivedFramesMsg& frames) override
    {
        // Next refills this one message for each frame, so protocol, timestamp and data are copied
        // out before the next call.
        auto msg = std::make_unique<PASSTHRU_MSG>();
        while (frames.Next(*msg))
            received.push_back({msg->ProtocolID, msg->Timestamp, std::vector<std::uint8_t>(msg->Data, msg->Data + msg->DataSize)});
        return true;
    }
    bool OnChannelAnswer(const LanChannelAnswerMsg& a) override { answers.push_back(a); return true; }
    bool OnIoctlAnswer(const LanIoctlAnswerMsg& a) override
    {
        ioctlOutput.assign(a.Output.begin(), a.Output.end());
        ioctlId = a.IoctlID;
        return true;
    }
    // The buffer holds no flash answer, so a call here means the decoder took some other message
    // for one.
    void OnFlashAnswer(std::span<const std::uint8_t>) override { ADD_FAILURE() << "no flash answer was sent"; }

    struct Frame {
        std::uint32_t protocolId, timestamp;
        std::vector<std::uint8_t> data;
    };
    LanConnectAnswerMsg connect;
    LanDisconnectAnswerMsg disconnect;
    std::vector<LanChannelAnswerMsg> answers;
    std::vector<Frame> received;
    std::vector<std::uint8_t> ioctlOutput;
    std::uint32_t ioctlId = 0;
};

TEST(LanCodecCrossCheck, ServiceReadsWhatTheDeviceSends)
{
    // The device appends six messages back to back: connect answer, frames, two channel answers,
    // ioctl answer and disconnect answer. One decode call must hand each to its handler method in
    // turn.
    for (bool motorola : {false, true}) {
        std::vector<std::uint8_t> buffer;
        // Status 0, device word 0x77 and channel 0x00C0FFEE, checked below as DeviceWord and
        // ChannelId.
        Dev::AppendConnectAnswer(buffer, motorola, 0, 0x77, 0x00C0FFEE);
        std::vector<Dev::LanRecord> records(2);
        records[0].protocolId = CAN_CH1;
        records[0].timestamp = 0x01020304;
        records[0].data = {0, 0, 1, 0x23, 9, 8, 7};
        records[1].protocolId = J1939_PS;
        // 1785 data bytes make a long non-CAN record, which must come through byte for byte.
        records[1].data = std::vector<std::uint8_t>(1785, 0x3C);
        Dev::AppendReceivedFrames(buffer, motorola, 0x00C0FFEE, records);
        // After the message id come channel, status, device word and value. Here that yields
        // DeviceWord 5 and Value 2, and the filter answer carries ERR_INVALID_FILTER_ID as its
        // status with device word 6.
        Dev::AppendChannelAnswer(buffer, motorola, kLanWriteMsgsAnswer, 0x00C0FFEE, 0, 5, 2);
        Dev::AppendChannelAnswer(buffer, motorola, kLanStopMsgFilterAnswer, 0x00C0FFEE, ERR_INVALID_FILTER_ID, 6);
        // The output is passed through as raw bytes, so it must come back unchanged in both byte
        // orders.
        const std::vector<std::uint8_t> output{1, 0, 0, 0, 5, 0, 2, 0, 4, 0, 0, 0, 0x78, 0x56, 0x34, 0x12};
        Dev::AppendIoctlAnswer(buffer, motorola, 0x00C0FFEE, 0, 0, GET_CONFIG_EXT, output);
        Dev::AppendChannelAnswer(buffer, motorola, kLanDisconnectAnswer, 0x00C0FFEE, 0, 9);

        Collector c;
        const LanDecodeResult result = DecodeLanMessages(buffer, motorola, c);
        EXPECT_EQ(result.end, LanDecodeEnd::Complete);
        // An offset equal to the buffer size shows that no trailing bytes were left undecoded.
        EXPECT_EQ(result.offset, buffer.size());
        EXPECT_EQ(c.connect.DeviceWord, 0x77u);
        EXPECT_EQ(c.connect.ChannelId, 0x00C0FFEEu);
        ASSERT_EQ(c.received.size(), 2u);
        EXPECT_EQ(c.received[0].timestamp, 0x01020304u);
        EXPECT_EQ(c.received[0].data, records[0].data);
        EXPECT_EQ(c.received[1].protocolId, J1939_PS);
        EXPECT_EQ(c.received[1].data, records[1].data);
        ASSERT_EQ(c.answers.size(), 2u);
        EXPECT_EQ(c.answers[0].MessageId, kLanWriteMsgsAnswer);
        EXPECT_EQ(c.answers[0].DeviceWord, 5u);
        EXPECT_EQ(c.answers[0].Value, 2u);
        EXPECT_EQ(c.answers[1].MessageId, kLanStopMsgFilterAnswer);
        EXPECT_EQ(c.answers[1].Status, static_cast<std::uint32_t>(ERR_INVALID_FILTER_ID));
        EXPECT_EQ(c.ioctlId, GET_CONFIG_EXT);
        EXPECT_EQ(c.ioctlOutput, output);
        EXPECT_EQ(c.disconnect.ChannelId, 0x00C0FFEEu);
        EXPECT_EQ(c.disconnect.DeviceWord, 9u);
    }
}

} // namespace
