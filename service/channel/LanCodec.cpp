/*
 * Encodes the service's channel requests into a byte vector and decodes a buffer of the device's
 * answers into handler calls. Each encoder appends one zero-filled message through Begin, which
 * writes the id and version. The fields are then put at fixed offsets in the byte order that the
 * motorola flag picks. Decoding walks the buffer one message at a time and checks each length
 * against the bytes that remain before reading. It stops at the first message it cannot take and
 * reports why and where. A received frame list is checked whole first, then read one frame at a
 * time by LanReceivedFramesMsg.
 */
#include "service/channel/LanCodec.h"

#include "common/TptMarker.h"

#include <algorithm>
#include <cstring>

namespace Jov::Dax::ServiceExecutable {

namespace {

void Put16(std::uint8_t* at, std::uint16_t v, bool motorola)
{
    // Motorola order puts the high byte first: 0x1234 becomes 12 34, otherwise 34 12.
    if (motorola) {
        at[0] = static_cast<std::uint8_t>(v >> 8);
        at[1] = static_cast<std::uint8_t>(v);
    } else {
        at[0] = static_cast<std::uint8_t>(v);
        at[1] = static_cast<std::uint8_t>(v >> 8);
    }
}

void Put32(std::uint8_t* at, std::uint32_t v, bool motorola)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<std::uint8_t>(v >> (motorola ? 24 - 8 * i : 8 * i));
}

std::uint16_t Get16(const std::uint8_t* at, bool motorola)
{
    return motorola ? static_cast<std::uint16_t>(at[0] << 8 | at[1]) : static_cast<std::uint16_t>(at[1] << 8 | at[0]);
}

std::uint32_t Get32(const std::uint8_t* at, bool motorola)
{
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= static_cast<std::uint32_t>(at[i]) << (motorola ? 24 - 8 * i : 8 * i);
    return v;
}

// Appends a zeroed message of `size` bytes with its header and returns where it starts.
std::uint8_t* Begin(std::vector<std::uint8_t>& out, std::uint16_t id, std::size_t size, bool motorola)
{
    // The offset is taken before resize because resize may move the buffer; the returned pointer
    // stays valid only until `out` grows again.
    const std::size_t at = out.size();
    out.resize(at + size);
    std::uint8_t* m = out.data() + at;
    Put16(m, id, motorola);
    Put16(m + 2, kLanVersion, motorola);
    return m;
}

void PutHeaderWords(std::uint8_t* at, const PassThruMsgHeader& h, bool motorola)
{
    // The six words fill 24 bytes, the same layout as a write record after its RecordLength.
    Put32(at, h.ProtocolID, motorola);
    Put32(at + 4, h.RxStatus, motorola);
    Put32(at + 8, h.TxFlags, motorola);
    Put32(at + 12, h.Timestamp, motorola);
    Put32(at + 16, h.DataSize, motorola);
    Put32(at + 20, h.ExtraDataIndex, motorola);
}

void PutSentData(std::uint8_t* at, std::span<const std::uint8_t> data)
{
    // Data beyond 24 bytes is cut off, and a shorter view leaves the remaining bytes zero from
    // Begin.
    const std::size_t n = std::min(data.size(), kLanSentDataBytes);
    if (n)
        std::memcpy(at, data.data(), n);
}

void EncodeStop(bool motorola, std::uint16_t id, std::uint32_t channelId, std::uint32_t value, std::vector<std::uint8_t>& out)
{
    // A stop message is 12 bytes: the id and version, then the channel and the periodic or filter
    // id at offsets 4 and 8.
    std::uint8_t* m = Begin(out, id, kLanStopSize, motorola);
    Put32(m + 4, channelId, motorola);
    Put32(m + 8, value, motorola);
}

} // namespace

void EncodeLanConnect(bool motorola, std::uint32_t protocolId, std::uint32_t flags, std::uint32_t baudRate,
                      std::vector<std::uint8_t>& out)
{
    // A connect message names no channel: the protocol, flags and baud rate sit at offsets 4, 8
    // and 12.
    std::uint8_t* m = Begin(out, kLanConnect, kLanConnectSize, motorola);
    Put32(m + 4, protocolId, motorola);
    Put32(m + 8, flags, motorola);
    Put32(m + 12, baudRate, motorola);
}

void EncodeLanDisconnect(bool motorola, std::uint32_t channelId, std::vector<std::uint8_t>& out)
{
    std::uint8_t* m = Begin(out, kLanDisconnect, kLanDisconnectSize, motorola);
    Put32(m + 4, channelId, motorola);
}

LanWriteMsgsEncoder::LanWriteMsgsEncoder(bool motorola, std::vector<std::uint8_t>& out, std::uint32_t channelId,
                                         std::uint32_t timeout, std::uint32_t numMsgs)
    : m_motorola(motorola), m_out(out)
{
    // NumMsgs is written from the argument here; it is not counted from the records that Add
    // appends later.
    std::uint8_t* m = Begin(out, kLanWriteMsgs, kLanWriteMsgsHeaderSize, motorola);
    Put32(m + 4, channelId, motorola);
    Put32(m + 8, timeout, motorola);
    Put32(m + 12, numMsgs, motorola);
}

void LanWriteMsgsEncoder::Add(const PassThruMsgHeader& header, std::span<const std::uint8_t> data)
{
    const auto dataSize = static_cast<std::uint32_t>(data.size());
    const std::size_t at = m_out.size();
    // Each record is 28 header bytes plus its data, with no padding, so a record with 3 data bytes
    // takes 31 bytes.
    m_out.resize(at + kLanWriteMsgsRecordHeaderSize + data.size());
    std::uint8_t* r = m_out.data() + at;
    // RecordLength counts the header words and the data but not itself: 3 data bytes give 27.
    Put32(r, dataSize + 24, m_motorola);
    // The header is copied so the caller's DataSize is replaced by the number of bytes actually
    // sent.
    PassThruMsgHeader sent = header;
    sent.DataSize = dataSize;
    PutHeaderWords(r + 4, sent, m_motorola);
    if (!data.empty())
        std::memcpy(r + kLanWriteMsgsRecordHeaderSize, data.data(), data.size());
}

void EncodeLanWriteMsgs(bool motorola, std::uint32_t channelId, std::uint32_t timeout, std::uint32_t numMsgs,
                        std::span<const PassThruMsgView> msgs, std::vector<std::uint8_t>& out)
{
    LanWriteMsgsEncoder encoder(motorola, out, channelId, timeout, numMsgs);
    for (const PassThruMsgView& msg : msgs)
        encoder.Add(msg.header, msg.data);
}

void EncodeLanStartPeriodicMsg(bool motorola, std::uint32_t channelId, std::uint32_t timeInterval, std::uint32_t msgPresent,
                               const PassThruMsgView& msg, std::vector<std::uint8_t>& out)
{
    std::uint8_t* m = Begin(out, kLanStartPeriodicMsg, kLanStartPeriodicMsgSize, motorola);
    Put32(m + 4, channelId, motorola);
    Put32(m + 8, timeInterval, motorola);
    Put32(m + 12, msgPresent, motorola);
    // The header words start at 16, after the channel, interval and presence words, and the data
    // starts at 40, which is 16 plus 24.
    PutHeaderWords(m + 16, msg.header, motorola);
    PutSentData(m + 40, msg.data);
}

void EncodeLanStopPeriodicMsg(bool motorola, std::uint32_t channelId, std::uint32_t msgId, std::vector<std::uint8_t>& out)
{
    EncodeStop(motorola, kLanStopPeriodicMsg, channelId, msgId, out);
}

void EncodeLanStartMsgFilter(bool motorola, std::uint32_t channelId, std::uint32_t filterType,
                             const std::array<std::uint32_t, 3>& msgPresent, const std::array<PassThruMsgView, 3>& msgs,
                             std::vector<std::uint8_t>& out)
{
    std::uint8_t* m = Begin(out, kLanStartMsgFilter, kLanStartMsgFilterSize, motorola);
    Put32(m + 4, channelId, motorola);
    Put32(m + 8, filterType, motorola);
    // Each part is 52 bytes long: a presence word, 24 header bytes and 24 data bytes, starting at
    // offsets 12, 64 and 116.
    for (std::size_t part = 0; part < 3; ++part) {
        std::uint8_t* p = m + kLanFilterParts[part];
        Put32(p, msgPresent[part], motorola);
        PutHeaderWords(p + 4, msgs[part].header, motorola);
        PutSentData(p + 28, msgs[part].data);
    }
}

void EncodeLanStopMsgFilter(bool motorola, std::uint32_t channelId, std::uint32_t filterId, std::vector<std::uint8_t>& out)
{
    EncodeStop(motorola, kLanStopMsgFilter, channelId, filterId, out);
}

void EncodeLanIoctl(bool motorola, std::uint32_t channelId, std::uint32_t ioctlId, std::span<const std::uint8_t> input,
                    std::vector<std::uint8_t>& out)
{
    // The length is the 16-byte header plus the input, and the input length written at offset 12
    // tells the device where the message ends.
    std::uint8_t* m = Begin(out, kLanIoctl, kLanIoctlHeaderSize + input.size(), motorola);
    Put32(m + 4, channelId, motorola);
    Put32(m + 8, ioctlId, motorola);
    Put32(m + 12, static_cast<std::uint32_t>(input.size()), motorola);
    if (!input.empty())
        std::memcpy(m + kLanIoctlHeaderSize, input.data(), input.size());
}

// ---- Decoding ----

namespace {

constexpr std::size_t kConnectAnswerSize = 16;
constexpr std::size_t kShortAnswerSize = 16; // 0x8004, 0x8008, 0x800A
constexpr std::size_t kValueAnswerSize = 20; // 0x8006, 0x8007, 0x8009
constexpr std::size_t kFramesHeaderSize = 20;
constexpr std::size_t kIoctlAnswerHeaderSize = 24;

// A linear search over the three flash ids.
bool IsFlashAnswer(std::uint16_t id) { return std::find(kLanFlashAnswers.begin(), kLanFlashAnswers.end(), id) != kLanFlashAnswers.end(); }

// The bytes a checked 0x8005 record list takes, or 0 when a record does not lie whole in `records`,
// its RecordLength disagrees with its DataSize, or it holds more than a message can (less the marker
// a CAN frame gets).
std::size_t CheckFrameRecords(std::span<const std::uint8_t> records, std::uint32_t count, bool motorola, bool& ok)
{
    // The success flag is kept apart from the byte count because zero records validly take 0
    // bytes.
    ok = false;
    std::size_t at = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        // The check is written as a subtraction so it cannot overflow; `at` never passes
        // records.size().
        if (records.size() - at < kLanWriteMsgsRecordHeaderSize)
            return 0;
        const std::uint8_t* r = records.data() + at;
        const std::uint32_t recordLength = Get32(r, motorola);
        const std::uint32_t protocolId = Get32(r + 4, motorola);
        const std::uint32_t dataSize = Get32(r + 20, motorola);
        const std::uint32_t maxData = IsCanProtocol(protocolId) ? kMaxCanDataBeforeMarker : PASSTHRU_MSG_DATA_SIZE;
        // The bound on DataSize is tested first, so dataSize + 24 cannot wrap in the second test.
        if (dataSize > maxData || recordLength != dataSize + 24)
            return 0;
        // A record takes RecordLength plus its own 4-byte field: DataSize 8 gives RecordLength 32,
        // which takes 36 bytes.
        if (records.size() - at < std::size_t{recordLength} + 4)
            return 0;
        at += std::size_t{recordLength} + 4;
    }
    ok = true;
    return at;
}

} // namespace

LanReceivedFramesMsg::LanReceivedFramesMsg(bool motorola, std::uint32_t channelId, std::uint32_t count,
                                           std::span<const std::uint8_t> records)
    : m_motorola(motorola), m_channelId(channelId), m_count(count), m_records(records)
{
}

bool LanReceivedFramesMsg::Next(PASSTHRU_MSG& msg)
{
    // Relies on the records having passed CheckFrameRecords; m_at moves by 28 + DataSize, the same
    // step the check used.
    if (m_taken >= m_count)
        return false;
    const std::uint8_t* r = m_records.data() + m_at;
    // The header words start at offset 4, after RecordLength.
    msg.ProtocolID = Get32(r + 4, m_motorola);
    msg.RxStatus = Get32(r + 8, m_motorola);
    msg.TxFlags = Get32(r + 12, m_motorola);
    msg.Timestamp = Get32(r + 16, m_motorola);
    msg.DataSize = Get32(r + 20, m_motorola);
    msg.ExtraDataIndex = Get32(r + 24, m_motorola);
    if (msg.DataSize)
        std::memcpy(msg.Data, r + kLanWriteMsgsRecordHeaderSize, msg.DataSize);
    m_at += std::size_t{msg.DataSize} + kLanWriteMsgsRecordHeaderSize;
    ++m_taken;
    return true;
}

LanDecodeResult DecodeLanMessages(std::span<const std::uint8_t> data, bool motorola, ILanMessageHandler& handler)
{
    std::size_t at = 0;
    // Because `at` is captured by reference, the result's offset is the start of the message that
    // stopped decoding.
    const auto stop = [&](LanDecodeEnd end) { return LanDecodeResult{end, at}; };
    // Fewer than 4 bytes cannot hold an id and a version; they are left over, and the result is
    // still Complete.
    while (data.size() - at >= 4) {
        const std::uint8_t* m = data.data() + at;
        const std::size_t left = data.size() - at;
        // Flash answers are big-endian on every device; no channel answer reads as one of their ids.
        const std::uint16_t id = Get16(m, motorola);
        // The id is read in both orders because flash ids are always big-endian: the bytes 81 00
        // read little-endian give 0x0081, not 0x8100.
        if (IsFlashAnswer(Get16(m, true)) || IsFlashAnswer(id)) {
            handler.OnFlashAnswer(data.subspan(at));
            return stop(LanDecodeEnd::FlashAnswer);
        }
        std::size_t size = 0;
        bool taken = true;
        switch (id) {
        case kLanConnectAnswer:
            if (left < kConnectAnswerSize)
                return stop(LanDecodeEnd::Malformed);
            // The answer's status, device word and channel id are read from offsets 4, 8 and 12.
            taken = handler.OnConnectAnswer({Get32(m + 4, motorola), Get32(m + 8, motorola), Get32(m + 12, motorola)});
            size = kConnectAnswerSize;
            break;
        case kLanDisconnectAnswer:
            if (left < kShortAnswerSize)
                return stop(LanDecodeEnd::Malformed);
            taken = handler.OnDisconnectAnswer({Get32(m + 4, motorola), Get32(m + 8, motorola), Get32(m + 12, motorola)});
            size = kShortAnswerSize;
            break;
        case kLanReceivedFrames: {
            if (left < kFramesHeaderSize)
                return stop(LanDecodeEnd::Malformed);
            const std::uint32_t count = Get32(m + 16, motorola);
            // The records span runs to the end of the buffer; only the `used` bytes are handed on,
            // and the next message starts right after them.
            const auto records = data.subspan(at + kFramesHeaderSize);
            bool ok = false;
            const std::size_t used = CheckFrameRecords(records, count, motorola, ok);
            if (!ok)
                return stop(LanDecodeEnd::Malformed);
            // The channel is read from offset 4 and the count from offset 16.
            LanReceivedFramesMsg frames(motorola, Get32(m + 4, motorola), count, records.first(used));
            taken = handler.OnReceivedFrames(frames);
            size = kFramesHeaderSize + used;
            break;
        }
        case kLanWriteMsgsAnswer:
        case kLanStartPeriodicMsgAnswer:
        case kLanStartMsgFilterAnswer:
        case kLanStopPeriodicMsgAnswer:
        case kLanStopMsgFilterAnswer: {
            // Stop answers carry no value word and take 16 bytes; the others take 20, with Value
            // at offset 16.
            const bool withValue = id != kLanStopPeriodicMsgAnswer && id != kLanStopMsgFilterAnswer;
            size = withValue ? kValueAnswerSize : kShortAnswerSize;
            if (left < size)
                return stop(LanDecodeEnd::Malformed);
            taken = handler.OnChannelAnswer({id, Get32(m + 4, motorola), Get32(m + 8, motorola), Get32(m + 12, motorola),
                                             withValue ? Get32(m + 16, motorola) : 0});
            break;
        }
        case kLanIoctlAnswer: {
            if (left < kIoctlAnswerHeaderSize)
                return stop(LanDecodeEnd::Malformed);
            const std::uint32_t outputLength = Get32(m + 20, motorola);
            // `left` is at least 24 at this point, so the subtraction cannot wrap, and nothing is
            // added to the device's output length.
            if (left - kIoctlAnswerHeaderSize < outputLength)
                return stop(LanDecodeEnd::Malformed);
            taken = handler.OnIoctlAnswer({Get32(m + 4, motorola), Get32(m + 8, motorola), Get32(m + 12, motorola),
                                           Get32(m + 16, motorola), data.subspan(at + kIoctlAnswerHeaderSize, outputLength)});
            size = kIoctlAnswerHeaderSize + outputLength;
            break;
        }
        default:
            // An unknown id has no known length, so the start of the next message cannot be found.
            return stop(LanDecodeEnd::UnknownMessage);
        }
        if (!taken)
            return stop(LanDecodeEnd::Refused);
        at += size;
    }
    return stop(LanDecodeEnd::Complete);
}

} // namespace Jov::Dax::ServiceExecutable
