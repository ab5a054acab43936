/*
 * Golden-byte tests of the service's LAN codec. Each request encoder is compared byte for byte
 * with hand-written little- and big-endian messages. DecodeLanMessages is fed hand-written device
 * buffers, and a recording handler turns the decoded fields into text lines, so one expected list
 * covers both byte orders. Further cases build a write straight from a channel command area to
 * show the marker word leaving CAN data. Others feed short, oversized, miscounted, refused,
 * unknown and flash messages to pin down where decoding stops and which result and offset it
 * reports.
 */
#include "service/channel/LanCodec.h"

#include "HexText.h"
#include "common/ChannelRequests.h"
#include "common/TptMarker.h"
#include "platform/ByteOrder.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace Jov::Dax;
using namespace Jov::Dax::ServiceExecutable;

namespace {

// Sets only ProtocolID, TxFlags and DataSize. Every other header field keeps its default, which
// the golden bytes show as zero words.
PassThruMsgView View(std::uint32_t protocolId, std::uint32_t txFlags, std::uint32_t dataSize, std::span<const std::uint8_t> data)
{
    PassThruMsgView v;
    v.header.ProtocolID = protocolId;
    v.header.TxFlags = txFlags;
    v.header.DataSize = dataSize;
    v.data = data;
    return v;
}

const std::vector<std::uint8_t> kFive{1, 2, 3, 4, 5};
const std::vector<std::uint8_t> kAbc{0xAA, 0xBB, 0xCC};
const std::vector<std::uint8_t> kMaskData{0xFF, 0xFF, 0xFF, 0xFF};
const std::vector<std::uint8_t> kPatternData{0x00, 0x00, 0x01, 0x23};
// Sixteen raw bytes that must appear unchanged in the ioctl golden output of both byte orders.
const std::vector<std::uint8_t> kSerialInput = FromHex("01 00 00 00 05 00 02 00 04 00 00 00 00 00 00 00");

// One request: the encoder call and its expected bytes as hex text for each byte order, with '|'
// only marking field borders for the reader.
struct EncodeCase {
    const char* name;
    std::function<void(bool motorola, std::vector<std::uint8_t>& out)> encode;
    std::string little;
    std::string big;
};

const std::vector<EncodeCase>& EncodeCases()
{
    // Every request starts with a 16-bit message id and a 16-bit 1, each in the device's byte
    // order, so 6 becomes 06 00 01 00 or 00 06 00 01. 32-bit fields follow. In connect, 250000 is
    // 0x0003D090, written 90 D0 03 00 little-endian. The periodic message is a 24-byte header with
    // no length word plus a fixed 24-byte data field, so three data bytes are followed by 21
    // zeros.
    static const std::vector<EncodeCase> cases{
        {"connect", [](bool m, auto& out) { EncodeLanConnect(m, 0x9000, 0x800, 250000, out); },
         "03 00 01 00 | 00 90 00 00 | 00 08 00 00 | 90 D0 03 00",
         "00 03 00 01 | 00 00 90 00 | 00 00 08 00 | 00 03 D0 90"},
        {"disconnect", [](bool m, auto& out) { EncodeLanDisconnect(m, 0x11223344, out); },
         "04 00 01 00 | 44 33 22 11",
         "00 04 00 01 | 11 22 33 44"},
        {"write", [](bool m, auto& out) {
             // Message 6 carries channel 7, timeout 100 (0x64) and count 1, then each record as a
             // length word and the record. The length 0x1D is 29: the 24-byte header plus 5 data
             // bytes, not counting its own word. In the header, ProtocolID 0x9000 comes first,
             // TxFlags 0x100 third and DataSize 5 fifth.
             const PassThruMsgView msgs[] = {View(0x9000, 0x100, 5, kFive)};
             EncodeLanWriteMsgs(m, 7, 100, 1, msgs, out);
         },
         "06 00 01 00 | 07 00 00 00 | 64 00 00 00 | 01 00 00 00 | 1D 00 00 00 | 00 90 00 00 | 00 00 00 00 | 00 01 00 00"
         " | 00 00 00 00 | 05 00 00 00 | 00 00 00 00 | 01 02 03 04 05",
         "00 06 00 01 | 00 00 00 07 | 00 00 00 64 | 00 00 00 01 | 00 00 00 1D | 00 00 90 00 | 00 00 00 00 | 00 00 01 00"
         " | 00 00 00 00 | 00 00 00 05 | 00 00 00 00 | 01 02 03 04 05"},
        {"periodic", [](bool m, auto& out) { EncodeLanStartPeriodicMsg(m, 7, 1000, 1, View(0x80000, 0, 3, kAbc), out); },
         "07 00 01 00 | 07 00 00 00 | E8 03 00 00 | 01 00 00 00 | 00 00 08 00 | 00 00 00 00 | 00 00 00 00 | 00 00 00 00"
         " | 03 00 00 00 | 00 00 00 00 | AA BB CC" + Zeros(21),
         "00 07 00 01 | 00 00 00 07 | 00 00 03 E8 | 00 00 00 01 | 00 08 00 00 | 00 00 00 00 | 00 00 00 00 | 00 00 00 00"
         " | 00 00 00 03 | 00 00 00 00 | AA BB CC" + Zeros(21)},
        {"stop periodic", [](bool m, auto& out) { EncodeLanStopPeriodicMsg(m, 7, 2, out); },
         "08 00 01 00 | 07 00 00 00 | 02 00 00 00",
         "00 08 00 01 | 00 00 00 07 | 00 00 00 02"},
        {"filter", [](bool m, auto& out) {
             // After the filter type come three parts of 52 bytes each: a presence word, a 24-byte
             // header and a 24-byte data field. The absent third part is still sent as 52 zero
             // bytes, so the message length does not depend on which parts are present.
             EncodeLanStartMsgFilter(m, 7, PASS_FILTER, {1, 1, 0},
                                     {View(0x9000, 0, 4, kMaskData), View(0x9000, 0, 4, kPatternData), PassThruMsgView{}}, out);
         },
         "09 00 01 00 | 07 00 00 00 | 01 00 00 00"
         " | 01 00 00 00 | 00 90 00 00" + Zeros(12) + " 04 00 00 00 | 00 00 00 00 | FF FF FF FF" + Zeros(20) +
         " | 01 00 00 00 | 00 90 00 00" + Zeros(12) + " 04 00 00 00 | 00 00 00 00 | 00 00 01 23" + Zeros(20) +
         " |" + Zeros(52),
         "00 09 00 01 | 00 00 00 07 | 00 00 00 01"
         " | 00 00 00 01 | 00 00 90 00" + Zeros(12) + " 00 00 00 04 | 00 00 00 00 | FF FF FF FF" + Zeros(20) +
         " | 00 00 00 01 | 00 00 90 00" + Zeros(12) + " 00 00 00 04 | 00 00 00 00 | 00 00 01 23" + Zeros(20) +
         " |" + Zeros(52)},
        {"stop filter", [](bool m, auto& out) { EncodeLanStopMsgFilter(m, 7, 3, out); },
         "0A 00 01 00 | 07 00 00 00 | 03 00 00 00",
         "00 0A 00 01 | 00 00 00 07 | 00 00 00 03"},
        // The input is the client's bytes and travels unswapped on both devices.
        {"ioctl", [](bool m, auto& out) { EncodeLanIoctl(m, 7, GET_CONFIG_EXT, kSerialInput, out); },
         "0E 00 01 00 | 07 00 00 00 | 02 00 01 00 | 10 00 00 00 | 01 00 00 00 05 00 02 00 04 00 00 00 00 00 00 00",
         "00 0E 00 01 | 00 00 00 07 | 00 01 00 02 | 00 00 00 10 | 01 00 00 00 05 00 02 00 04 00 00 00 00 00 00 00"},
    };
    return cases;
}

TEST(LanCodec, EncodesEveryRequestInBothByteOrders)
{
    for (const EncodeCase& c : EncodeCases()) {
        for (bool motorola : {false, true}) {
            std::vector<std::uint8_t> out{0xEE}; // messages are appended to what the send buffer holds
            c.encode(motorola, out);
            // Comparing hex text rather than vectors makes a failure print both byte strings
            // readably.
            const auto expected = FromHex(std::string("EE ") + (motorola ? c.big : c.little));
            EXPECT_EQ(ToHex(out), ToHex(expected)) << c.name << (motorola ? " big-endian" : " little-endian");
        }
    }
}

// A written CAN message loses its marker word before it is sent: 12 data bytes go out as 8, 6 as 4,
// and the message is as long as the records as sent.
TEST(LanCodec, WriteOfTwoCanMessagesSendsThemWithoutTheirMarkers)
{
    // The block has 16 bytes ahead of a command area that holds 16 bytes plus two message slots of
    // 4152. The request words therefore start at 16 and the slots at 32 and 32 + 4152.
    constexpr std::uint32_t kC = 16 + 2 * 4152;
    std::vector<std::uint8_t> block(16 + kC);
    Jov::Platform::LeWriter w(block);
    // The write request code sits at 16, a 16-bit 1 at 20, timeout 0 at 24 and the message count 2
    // at 28.
    w.U32(16, kChannelWriteMsgs);
    w.U16(20, 1);
    w.U32(24, 0);
    w.U32(28, 2);
    // Each slot holds ProtocolID at its start, DataSize at 16 and the data at 24.
    const auto putMessage = [&](std::size_t at, std::string_view data) {
        const auto bytes = FromHex(data);
        w.U32(at, CAN_CH1);
        w.U32(at + 16, static_cast<std::uint32_t>(bytes.size()));
        w.Bytes(at + 24, bytes);
    };
    // The bytes after the first four are the marker: 04 03 02 01 read little-endian is 0x01020304.
    // The two bytes 0A 0B of the second message give 0x00000B0A, zero-extended.
    putMessage(32, "00 00 01 23 | 04 03 02 01 | 11 22 33 44");
    putMessage(32 + 4152, "00 00 04 56 | 0A 0B");

    ChannelCommandArea area(block, kC);
    WriteMsgsRequest request;
    ASSERT_EQ(area.ReadWriteMsgs(request), STATUS_NOERROR);
    std::vector<std::uint8_t> out;
    // The 5 becomes the channel id in the output header. Timeout and count come from the request
    // just read.
    LanWriteMsgsEncoder encoder(false, out, 5, request.Timeout, request.NumMsgs);
    std::vector<std::uint32_t> markers;
    for (std::uint32_t i = 0; i < request.NumMsgs; ++i) {
        // The marker is removed in the slot before the view is read, so the view already carries
        // the shortened DataSize and data.
        markers.push_back(RemoveTptMarkerInRecord(area.WriteMessage(i)).value());
        const PassThruMsgView msg = ReadPassThruMsgView(area.WriteMessage(i));
        encoder.Add(msg.header, msg.data);
    }
    EXPECT_EQ(markers, (std::vector<std::uint32_t>{0x01020304, 0x00000B0A}));
    // A 16-byte header, then 4 + 32 for the 8-byte frame and 4 + 28 for the 4-byte frame. The
    // lengths 0x20 and 0x1C likewise leave out their own word.
    EXPECT_EQ(out.size(), 16u + 36 + 32);
    EXPECT_EQ(ToHex(out), ToHex(FromHex("06 00 01 00 05 00 00 00 00 00 00 00 02 00 00 00"
                                        " | 20 00 00 00 00 90 00 00" + Zeros(12) + " 08 00 00 00 00 00 00 00 00 00 01 23 11 22 33 44"
                                        " | 1C 00 00 00 00 90 00 00" + Zeros(12) + " 04 00 00 00 00 00 00 00 00 00 04 56")));
}

// Records each decoded message as a line, so one expected list serves both byte orders.
class RecordingHandler : public ILanMessageHandler {
public:
    bool OnConnectAnswer(const LanConnectAnswerMsg& a) override
    {
        return Log("connect status " + Hex(a.Status) + " word " + Hex(a.DeviceWord) + " channel " + Hex(a.ChannelId));
    }
    bool OnDisconnectAnswer(const LanDisconnectAnswerMsg& a) override
    {
        return Log("disconnect channel " + Hex(a.ChannelId) + " status " + Hex(a.Status) + " word " + Hex(a.DeviceWord));
    }
    bool OnReceivedFrames(LanReceivedFramesMsg& frames) override
    {
        auto msg = std::make_unique<PASSTHRU_MSG>();
        std::string line = "frames channel " + Hex(frames.ChannelId());
        // Next refills the same message, so each frame is turned into text before the next call.
        while (frames.Next(*msg))
            line += " [" + Hex(msg->ProtocolID) + " " + Hex(msg->Timestamp) + " " + Hex(msg->DataSize) + ": " +
                    ToHex({msg->Data, msg->DataSize}) + "]";
        return Log(line);
    }
    bool OnChannelAnswer(const LanChannelAnswerMsg& a) override
    {
        return Log("answer " + Hex(a.MessageId) + " channel " + Hex(a.ChannelId) + " status " + Hex(a.Status) + " word " +
                   Hex(a.DeviceWord) + " value " + Hex(a.Value));
    }
    // Output longer than maxOutput makes this return false, which ends decoding with Refused. The
    // line is logged first, so the test can see that the refused message did reach the handler.
    bool OnIoctlAnswer(const LanIoctlAnswerMsg& a) override
    {
        return Log("ioctl channel " + Hex(a.ChannelId) + " status " + Hex(a.Status) + " word " + Hex(a.DeviceWord) + " id " +
                   Hex(a.IoctlID) + ": " + ToHex(a.Output)) &&
               a.Output.size() <= maxOutput;
    }
    void OnFlashAnswer(std::span<const std::uint8_t> rest) override { Log("flash " + ToHex(rest)); }

    std::vector<std::string> lines;
    std::size_t maxOutput = SIZE_MAX;

private:
    // Upper-case hex without padding, so 9 prints as 9 and 0x00009000 as 9000.
    static std::string Hex(std::uint32_t v)
    {
        char text[16];
        std::snprintf(text, sizeof text, "%X", v);
        return text;
    }
    bool Log(std::string line)
    {
        lines.push_back(std::move(line));
        return true;
    }
};

TEST(LanCodec, DecodesEveryAnswerInBothByteOrders)
{
    // Holds one of every answer in order: connect 0x8003, frames 0x8005 with a count of 2 at
    // offset 16, channel answers 0x8006 to 0x800A, ioctl 0x800E and disconnect 0x8004. The connect
    // answer is status, device word, channel, while the disconnect answer is channel, status,
    // device word. Answers 0x8008 and 0x800A are 16 bytes long with no value word.
    const std::string little =
        "03 80 01 00 | 00 00 00 00 | 55 00 00 00 | 0D 0C 0B 0A"
        " | 05 80 01 00 | 09 00 00 00 | 00 00 00 00 | 00 00 00 00 | 02 00 00 00"
        "   | 20 00 00 00 | 00 90 00 00 | 00 00 00 00 | 00 00 00 00 | 78 56 34 12 | 08 00 00 00 | 00 00 00 00 | 00 00 01 23 11 22 33 44"
        "   | 19 00 00 00 | 00 00 08 00 | 00 00 00 00 | 00 00 00 00 | 00 00 00 00 | 01 00 00 00 | 00 00 00 00 | 7F"
        " | 06 80 01 00 | 09 00 00 00 | 00 00 00 00 | 00 00 00 00 | 02 00 00 00"
        " | 07 80 01 00 | 09 00 00 00 | 00 00 00 00 | 00 00 00 00 | 04 00 00 00"
        " | 08 80 01 00 | 09 00 00 00 | 0D 00 00 00 | 00 00 00 00"
        " | 09 80 01 00 | 09 00 00 00 | 00 00 00 00 | 00 00 00 00 | 05 00 00 00"
        " | 0A 80 01 00 | 09 00 00 00 | 16 00 00 00 | 00 00 00 00"
        " | 0E 80 01 00 | 09 00 00 00 | 00 00 00 00 | 01 00 00 00 | 02 00 01 00 | 04 00 00 00 | 78 56 34 12"
        " | 04 80 01 00 | 09 00 00 00 | 00 00 00 00 | 00 00 00 00";
    const std::string big =
        "80 03 00 01 | 00 00 00 00 | 00 00 00 55 | 0A 0B 0C 0D"
        " | 80 05 00 01 | 00 00 00 09 | 00 00 00 00 | 00 00 00 00 | 00 00 00 02"
        "   | 00 00 00 20 | 00 00 90 00 | 00 00 00 00 | 00 00 00 00 | 12 34 56 78 | 00 00 00 08 | 00 00 00 00 | 00 00 01 23 11 22 33 44"
        "   | 00 00 00 19 | 00 08 00 00 | 00 00 00 00 | 00 00 00 00 | 00 00 00 00 | 00 00 00 01 | 00 00 00 00 | 7F"
        " | 80 06 00 01 | 00 00 00 09 | 00 00 00 00 | 00 00 00 00 | 00 00 00 02"
        " | 80 07 00 01 | 00 00 00 09 | 00 00 00 00 | 00 00 00 00 | 00 00 00 04"
        " | 80 08 00 01 | 00 00 00 09 | 00 00 00 0D | 00 00 00 00"
        " | 80 09 00 01 | 00 00 00 09 | 00 00 00 00 | 00 00 00 00 | 00 00 00 05"
        " | 80 0A 00 01 | 00 00 00 09 | 00 00 00 16 | 00 00 00 00"
        " | 80 0E 00 01 | 00 00 00 09 | 00 00 00 00 | 00 00 00 01 | 00 01 00 02 | 00 00 00 04 | 78 56 34 12"
        " | 80 04 00 01 | 00 00 00 09 | 00 00 00 00 | 00 00 00 00";
    // The CAN record with DataSize 8 comes out with 8 bytes, the same as sent, so decoding adds no
    // marker. The 16-byte answers without a value word report value 0.
    const std::vector<std::string> expected{
        "connect status 0 word 55 channel A0B0C0D",
        "frames channel 9 [9000 12345678 8: 00 00 01 23 11 22 33 44] [80000 0 1: 7F]",
        "answer 8006 channel 9 status 0 word 0 value 2",
        "answer 8007 channel 9 status 0 word 0 value 4",
        "answer 8008 channel 9 status D word 0 value 0",
        "answer 8009 channel 9 status 0 word 0 value 5",
        "answer 800A channel 9 status 16 word 0 value 0",
        "ioctl channel 9 status 0 word 1 id 10002: 78 56 34 12",
        "disconnect channel 9 status 0 word 0",
    };
    for (bool motorola : {false, true}) {
        const auto buffer = FromHex(motorola ? big : little);
        RecordingHandler handler;
        const LanDecodeResult result = DecodeLanMessages(buffer, motorola, handler);
        EXPECT_EQ(result.end, LanDecodeEnd::Complete);
        EXPECT_EQ(result.offset, buffer.size());
        EXPECT_EQ(handler.lines, expected) << (motorola ? "big-endian" : "little-endian");
    }
}

// A 0x8005 message holding one record of the given protocol and DataSize, little-endian.
std::vector<std::uint8_t> FramesMessage(std::uint32_t protocolId, std::uint32_t dataSize, std::uint32_t recordLength,
                                        std::uint32_t count = 1)
{
    // Twenty bytes of message header, a 4-byte record length and a 24-byte record header, then
    // dataSize zero bytes. recordLength is written as given, so a test can make it disagree with
    // DataSize.
    std::vector<std::uint8_t> m(20 + 28 + dataSize);
    Jov::Platform::LeWriter w(m);
    w.U16(0, kLanReceivedFrames);
    w.U16(2, 1);
    w.U32(4, 9);
    // The count is set apart from how many records follow, which lets a test claim more records
    // than there are.
    w.U32(16, count);
    w.U32(20, recordLength);
    w.U32(24, protocolId);
    w.U32(40, dataSize);
    return m;
}

std::vector<std::uint8_t> Concat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Every device message that is not whole, or whose lengths disagree, ends the buffer where it starts:
// what came before is taken, nothing after it.
TEST(LanCodec, BadDeviceMessageDropsTheRestOfTheBuffer)
{
    // A valid 20-byte channel answer always comes first. Each case checks that decoding keeps it
    // and stops at the start of the bad message, offset 20.
    const auto answer = FromHex("06 80 01 00 09 00 00 00 00 00 00 00 00 00 00 00 02 00 00 00");
    const std::string answerLine = "answer 8006 channel 9 status 0 word 0 value 2";
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bad;
        LanDecodeEnd end;
    };
    // A record must be exactly 24 bytes longer than its DataSize, so 8 with 33 fails. A CAN
    // DataSize of 4125 leaves no room for the 4-byte marker within 4128, and a J1939_PS DataSize
    // of 4129 exceeds 4128 outright. A length of 0xFFFFFFFF must be rejected even though adding it
    // to an offset overflows 32 bits.
    const std::vector<Case> cases{
        {"connect answer short", FromHex("03 80 01 00 00 00 00 00 00 00 00 00"), LanDecodeEnd::Malformed},
        {"value answer short", FromHex("06 80 01 00 09 00 00 00 00 00 00 00 00 00 00 00"), LanDecodeEnd::Malformed},
        {"frames header short", FromHex("05 80 01 00 09 00 00 00 00 00 00 00 00 00 00 00 01 00"), LanDecodeEnd::Malformed},
        {"record length disagrees", FramesMessage(CAN_CH1, 8, 33), LanDecodeEnd::Malformed},
        {"CAN frame without room for the marker", FramesMessage(CAN_CH1, 4125, 4125 + 24), LanDecodeEnd::Malformed},
        {"frame beyond a message", FramesMessage(J1939_PS, 4129, 4129 + 24), LanDecodeEnd::Malformed},
        // The count claims a record more than there is: the next message would be read as a record.
        {"count beyond the records", Concat(FramesMessage(J1939_PS, 2, 26, 2), answer), LanDecodeEnd::Malformed},
        {"record beyond the buffer", FromHex("05 80 01 00 09 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00 | 20 00 00 00 00 00 08 00" + Zeros(12) +
                                                      " 08 00 00 00 00 00 00 00 01 02"),
         LanDecodeEnd::Malformed},
        {"ioctl output beyond the buffer", FromHex("0E 80 01 00 09 00 00 00 00 00 00 00 00 00 00 00 02 00 01 00 08 00 00 00 01 02 03 04"),
         LanDecodeEnd::Malformed},
        {"ioctl output length near 2^32", FromHex("0E 80 01 00 09 00 00 00 00 00 00 00 00 00 00 00 02 00 01 00 FF FF FF FF 01 02 03 04"),
         LanDecodeEnd::Malformed},
        {"unknown message", Concat(FromHex("10 80 01 00 00 00 00 00"), answer), LanDecodeEnd::UnknownMessage},
    };
    for (const Case& c : cases) {
        RecordingHandler handler;
        const auto buffer = Concat(answer, c.bad);
        const LanDecodeResult result = DecodeLanMessages(buffer, false, handler);
        EXPECT_EQ(result.end, c.end) << c.name;
        EXPECT_EQ(result.offset, answer.size()) << c.name;
        // Only the first answer's line appears, so a frames message is checked in full before any
        // of its records reaches the handler. In the count case its first record was sound yet was
        // not delivered.
        EXPECT_EQ(handler.lines, std::vector<std::string>{answerLine}) << c.name;
    }
}

// The largest frames that fit are taken: a CAN frame of 4124 bytes (the marker makes it 4128) and any
// other frame of 4128.
TEST(LanCodec, TakesFramesUpToTheirLimits)
{
    // 4124 plus the 4-byte marker, and 4128 alone, both reach 4128 exactly, one byte short of the
    // malformed cases above.
    for (const auto& [protocol, size] : {std::pair{CAN_CH128, 4124u}, std::pair{J1939_PS, 4128u}}) {
        RecordingHandler handler;
        const auto buffer = FramesMessage(protocol, size, size + 24);
        EXPECT_EQ(DecodeLanMessages(buffer, false, handler).end, LanDecodeEnd::Complete);
        ASSERT_EQ(handler.lines.size(), 1u);
    }
}

TEST(LanCodec, RefusedMessageDropsTheRestOfTheBuffer)
{
    // An ioctl answer with four output bytes, followed by a disconnect answer.
    const auto buffer = FromHex("0E 80 01 00 09 00 00 00 00 00 00 00 00 00 00 00 02 00 01 00 04 00 00 00 01 02 03 04"
                                " | 04 80 01 00 09 00 00 00 00 00 00 00 00 00 00 00");
    RecordingHandler handler;
    handler.maxOutput = 3; // the channel's command area holds less than the device sent
    const LanDecodeResult result = DecodeLanMessages(buffer, false, handler);
    EXPECT_EQ(result.end, LanDecodeEnd::Refused);
    // Offset 0 is the start of the refused ioctl answer. The disconnect after it is never decoded,
    // so only the ioctl line is logged.
    EXPECT_EQ(result.offset, 0u);
    EXPECT_EQ(handler.lines.size(), 1u);
}

// Flash answers are big-endian on every device and take the rest of the buffer.
TEST(LanCodec, FlashAnswerTakesTheRestOfTheBufferOnBothDevices)
{
    for (bool motorola : {false, true}) {
        // A 16-byte 0x8008 answer with no value word comes first, in the device's own byte order.
        const auto answer = FromHex(motorola ? "80 08 00 01 00 00 00 09 00 00 00 00 00 00 00 00"
                                             : "08 80 01 00 09 00 00 00 00 00 00 00 00 00 00 00");
        // The flash part begins 82 00 00 01 in both runs. Everything from it on goes to
        // OnFlashAnswer, including bytes that look like the start of another answer.
        const auto buffer = Concat(answer, FromHex("82 00 00 01 00 00 00 02 | 08 80 01 00"));
        RecordingHandler handler;
        const LanDecodeResult result = DecodeLanMessages(buffer, motorola, handler);
        EXPECT_EQ(result.end, LanDecodeEnd::FlashAnswer);
        // The offset is where the flash answer starts, 16, not the end of the buffer.
        EXPECT_EQ(result.offset, 16u);
        ASSERT_EQ(handler.lines.size(), 2u);
        EXPECT_EQ(handler.lines[1], "flash 82 00 00 01 00 00 00 02 08 80 01 00");
    }
}

} // namespace
