/*
 * Parses the request at the front of a received buffer into a typed request, and writes the
 * device's answers and received-frame messages at their byte offsets in the byte order the caller
 * passes. Parsing reads the id, checks each fixed size through a local need check and each
 * variable length against what arrived, and returns the message's size so the caller can step to
 * the next message. Every refusal comes back as nothing, with a reason in error. Each Append
 * function grows the output by one whole zero-filled message through AppendHeader and then fills
 * in its words, so several answers can be queued in one buffer.
 */
#include "maker/landev/LanMessages.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "maker/landev/DeviceWords.h"

namespace Jov::Sim::LanDev {

namespace {

// The six header words at `offset`, then `dataSize` data bytes at `dataOffset`.
LanRecord ReadRecordWords(const DeviceWordReader& r, std::size_t offset, std::uint32_t& dataSize)
{
    // Reads the six words at offset, offset+4 … offset+20. DataSize, the fifth word, goes to the
    // caller instead of into the record, so the caller decides how many data bytes to take and
    // checks them against what arrived.
    LanRecord record;
    record.protocolId = r.U32(offset);
    record.rxStatus = r.U32(offset + 4);
    record.txFlags = r.U32(offset + 8);
    record.timestamp = r.U32(offset + 12);
    dataSize = r.U32(offset + 16);
    record.extraDataIndex = r.U32(offset + 20);
    return record;
}

// Prints at least four hex digits, so an unknown id reads as 0x000B rather than 0xB. The 16-byte
// buffer fits any 32-bit value with its prefix.
std::string Hex(std::uint32_t v)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", v);
    return text;
}

// Sets the reason and yields the empty result, so each refusal in ParseRequest is a single return.
std::optional<ParsedRequest> Fail(std::string& error, std::string text)
{
    error = std::move(text);
    return std::nullopt;
}

// A periodic message or filter part: six words, then the first 24 data bytes of the message.
LanRecord ReadShortMessage(const DeviceWordReader& r, std::size_t offset)
{
    std::uint32_t dataSize = 0;
    LanRecord record = ReadRecordWords(r, offset, dataSize);
    // All 24 data bytes of the fixed slot are read whatever DataSize says. Only the first
    // min(DataSize, 24) are kept: DataSize 8 keeps 8 bytes, and DataSize 40 keeps 24.
    auto data = r.Bytes(offset + 24, kShortDataBytes);
    std::size_t kept = std::min<std::size_t>(dataSize, kShortDataBytes);
    record.data.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(kept));
    return record;
}

// Grows out by the whole message, zero-filled, and writes the id and the fixed version into its
// first four bytes. Any word a caller never writes, such as 8 and 12 of received frames, stays
// zero.
void AppendHeader(std::vector<std::uint8_t>& out, bool big, std::uint16_t id, std::size_t size)
{
    std::size_t at = out.size();
    out.resize(at + size, 0);
    DeviceWordWriter w(std::span<std::uint8_t>(out).subspan(at), big);
    w.U16(0, id);
    w.U16(2, kMessageVersion);
}

} // namespace

// Only the id at offset 0 is taken from the header; the version word at offset 2 is not read.
std::optional<ParsedRequest> ParseRequest(std::span<const std::uint8_t> bytes, bool big, std::string& error)
{
    if (bytes.size() < kHeaderSize)
        return Fail(error, std::to_string(bytes.size()) + " bytes left, less than a message header");
    ParsedRequest parsed;
    try {
        DeviceWordReader r(bytes, big);
        parsed.id = r.U16(0);
        // Checks a fixed size and records it as the message size. It throws so that a short
        // message leaves from inside the switch; the catch below turns that into a refusal naming
        // the message, for example "connect needs 16 bytes, 10 arrived".
        auto need = [&](std::size_t size) {
            if (bytes.size() < size)
                throw std::out_of_range(std::string(MessageName(parsed.id)) + " needs " + std::to_string(size) + " bytes, " +
                                        std::to_string(bytes.size()) + " arrived");
            parsed.size = size;
        };
        switch (parsed.id) {
        case MessageId::Connect:
            need(kConnectSize);
            parsed.request = ConnectRequest{r.U32(4), r.U32(8), r.U32(12)};
            break;
        case MessageId::Disconnect:
            need(kDisconnectSize);
            parsed.request = DisconnectRequest{r.U32(4)};
            break;
        case MessageId::WriteMsgs: {
            need(kWriteHeadSize);
            WriteRequest write{r.U32(4), r.U32(8), {}};
            std::uint32_t count = r.U32(12);
            // The count is capped before any record is read, so 4096 records pass and 4097 are
            // refused at once.
            if (count > kMaxWriteRecords)
                return Fail(error, "write of " + std::to_string(count) + " messages, more than " + std::to_string(kMaxWriteRecords));
            std::size_t at = kWriteHeadSize;
            // at is the offset of the next record. It never passes bytes.size(), because each
            // advance is checked before it is taken, so the unsigned subtractions below cannot
            // wrap.
            for (std::uint32_t i = 0; i < count; ++i) {
                if (bytes.size() - at < kRecordHeadSize)
                    return Fail(error, "write record " + std::to_string(i) + " cut off after " + std::to_string(bytes.size() - at) + " bytes");
                std::uint32_t recordLength = r.U32(at);
                std::uint32_t dataSize = 0;
                LanRecord record = ReadRecordWords(r, at + 4, dataSize);
                // RecordLength must be DataSize plus 24. A record with 8 data bytes says 32 and
                // occupies 28 + 8 = 36 bytes, so the next record starts 36 bytes further on.
                if (dataSize > kMaxRecordData || recordLength != dataSize + kRecordLengthBias)
                    return Fail(error, "write record " + std::to_string(i) + ": RecordLength " + std::to_string(recordLength) +
                                           " does not match DataSize " + std::to_string(dataSize));
                if (bytes.size() - at - kRecordHeadSize < dataSize)
                    return Fail(error, "write record " + std::to_string(i) + ": " + std::to_string(dataSize) + " data bytes announced, " +
                                           std::to_string(bytes.size() - at - kRecordHeadSize) + " arrived");
                auto data = r.Bytes(at + kRecordHeadSize, dataSize);
                record.data.assign(data.begin(), data.end());
                write.records.push_back(std::move(record));
                at += kRecordHeadSize + dataSize;
            }
            // The write's size is its head plus every record: 16 for no records, or 16 + 36 = 52
            // for one record with 8 data bytes.
            parsed.size = at;
            parsed.request = std::move(write);
            break;
        }
        case MessageId::StartPeriodic:
            need(kPeriodicSize);
            // The six words sit at 16 and the 24 data bytes at 40, ending at 64, which is
            // kPeriodicSize.
            parsed.request = PeriodicRequest{r.U32(4), r.U32(8), r.U32(12), ReadShortMessage(r, 16)};
            break;
        case MessageId::StopPeriodic:
            need(kStopSize);
            parsed.request = StopPeriodicRequest{r.U32(4), r.U32(8)};
            break;
        case MessageId::StartFilter: {
            need(kFilterSize);
            FilterRequest filter{r.U32(4), r.U32(8), {}};
            // Each part is a MsgPresent word, then six words at +4 and 24 data bytes at +28, 52
            // bytes in all, so the last part ends at 116 + 52 = 168. A part whose MsgPresent is 0
            // stays empty.
            for (std::size_t i = 0; i < kFilterPartOffsets.size(); ++i)
                if (r.U32(kFilterPartOffsets[i]) != 0)
                    filter.parts[i] = ReadShortMessage(r, kFilterPartOffsets[i] + 4);
            parsed.request = std::move(filter);
            break;
        }
        case MessageId::StopFilter:
            need(kStopSize);
            parsed.request = StopFilterRequest{r.U32(4), r.U32(8)};
            break;
        case MessageId::Ioctl: {
            need(kIoctlHeadSize);
            std::uint32_t inputLength = r.U32(12);
            // The subtraction cannot wrap because need has already checked the 16-byte head.
            // InputLength 8 needs 24 bytes and gives size 24.
            if (bytes.size() - kIoctlHeadSize < inputLength)
                return Fail(error, "ioctl with InputLength " + std::to_string(inputLength) + ", " +
                                       std::to_string(bytes.size() - kIoctlHeadSize) + " bytes arrived");
            auto input = r.Bytes(kIoctlHeadSize, inputLength);
            parsed.request = IoctlRequest{r.U32(4), r.U32(8), std::vector<std::uint8_t>(input.begin(), input.end())};
            parsed.size = kIoctlHeadSize + inputLength;
            break;
        }
        default:
            return Fail(error, "unknown message id " + Hex(parsed.id));
        }
    } catch (const std::out_of_range& e) {
        return Fail(error, e.what());
    }
    return parsed;
}

void AppendConnectAnswer(std::vector<std::uint8_t>& out, bool big, std::uint32_t status, std::uint32_t deviceWord,
                         std::uint32_t channelId)
{
    std::size_t at = out.size();
    // The answer id is the request id with the top bit set, 0x0003 | 0x8000 = 0x8003, and the
    // message is 16 bytes.
    AppendHeader(out, big, MessageId::Connect | MessageId::AnswerBit, kConnectAnswerSize);
    // The writer is built after AppendHeader because the resize can move the vector's storage. Its
    // offsets count from the start of this message, not of out.
    DeviceWordWriter w(std::span<std::uint8_t>(out).subspan(at), big);
    w.U32(4, status);
    w.U32(8, deviceWord);
    w.U32(12, channelId);
}

void AppendChannelAnswer(std::vector<std::uint8_t>& out, bool big, std::uint16_t id, std::uint32_t channelId,
                         std::uint32_t status, std::uint32_t deviceWord)
{
    std::size_t at = out.size();
    // The id comes from the caller, so this one layout serves every answer that carries only
    // ChannelId, Status and DeviceWord.
    AppendHeader(out, big, id, kChannelAnswerSize);
    DeviceWordWriter w(std::span<std::uint8_t>(out).subspan(at), big);
    w.U32(4, channelId);
    w.U32(8, status);
    w.U32(12, deviceWord);
}

void AppendChannelAnswer(std::vector<std::uint8_t>& out, bool big, std::uint16_t id, std::uint32_t channelId,
                         std::uint32_t status, std::uint32_t deviceWord, std::uint32_t value)
{
    std::size_t at = out.size();
    // Same layout as the three-word answer plus a fourth word at 16, 20 bytes in all.
    AppendHeader(out, big, id, kChannelAnswerWithValueSize);
    DeviceWordWriter w(std::span<std::uint8_t>(out).subspan(at), big);
    w.U32(4, channelId);
    w.U32(8, status);
    w.U32(12, deviceWord);
    w.U32(16, value);
}

void AppendIoctlAnswer(std::vector<std::uint8_t>& out, bool big, std::uint32_t channelId, std::uint32_t status,
                       std::uint32_t deviceWord, std::uint32_t ioctlId, std::span<const std::uint8_t> output)
{
    std::size_t at = out.size();
    // OutputLength and the output follow the 24-byte head, so 10 output bytes give a 34-byte
    // message.
    AppendHeader(out, big, MessageId::Ioctl | MessageId::AnswerBit, kIoctlAnswerHeadSize + output.size());
    DeviceWordWriter w(std::span<std::uint8_t>(out).subspan(at), big);
    w.U32(4, channelId);
    w.U32(8, status);
    w.U32(12, deviceWord);
    w.U32(16, ioctlId);
    w.U32(20, static_cast<std::uint32_t>(output.size()));
    w.Bytes(kIoctlAnswerHeadSize, output);
}

void AppendReceivedFrames(std::vector<std::uint8_t>& out, bool big, std::uint32_t channelId, std::span<const LanRecord> records)
{
    // The size is summed first so that the header grows the buffer only once. Two records with 8
    // and 0 data bytes give 20 + 36 + 28 = 84 bytes.
    std::size_t size = kFramesHeadSize;
    for (const LanRecord& record : records)
        size += kRecordHeadSize + record.data.size();
    std::size_t at = out.size();
    AppendHeader(out, big, MessageId::ReceivedFrames, size);
    DeviceWordWriter w(std::span<std::uint8_t>(out).subspan(at), big);
    w.U32(4, channelId);
    w.U32(16, static_cast<std::uint32_t>(records.size()));
    std::size_t offset = kFramesHeadSize;
    for (const LanRecord& record : records) {
        auto dataSize = static_cast<std::uint32_t>(record.data.size());
        // Each record takes the same layout ParseRequest reads from a write, with RecordLength
        // being DataSize plus 24; 8 data bytes give 32.
        w.U32(offset, dataSize + kRecordLengthBias);
        w.U32(offset + 4, record.protocolId);
        w.U32(offset + 8, record.rxStatus);
        w.U32(offset + 12, record.txFlags);
        w.U32(offset + 16, record.timestamp);
        w.U32(offset + 20, dataSize);
        w.U32(offset + 24, record.extraDataIndex);
        w.Bytes(offset + kRecordHeadSize, record.data);
        offset += kRecordHeadSize + record.data.size();
    }
}

// Names the requests, their answers and received frames; any other id reads as "unknown", which
// also appears in ParseRequest's size errors.
const char* MessageName(std::uint16_t id)
{
    switch (id) {
    case MessageId::Connect: return "connect";
    case MessageId::Disconnect: return "disconnect";
    case MessageId::WriteMsgs: return "write";
    case MessageId::StartPeriodic: return "start periodic";
    case MessageId::StopPeriodic: return "stop periodic";
    case MessageId::StartFilter: return "start filter";
    case MessageId::StopFilter: return "stop filter";
    case MessageId::Ioctl: return "ioctl";
    case MessageId::Connect | MessageId::AnswerBit: return "connect answer";
    case MessageId::Disconnect | MessageId::AnswerBit: return "disconnect answer";
    case MessageId::ReceivedFrames: return "received frames";
    case MessageId::WriteMsgs | MessageId::AnswerBit: return "write answer";
    case MessageId::StartPeriodic | MessageId::AnswerBit: return "periodic answer";
    case MessageId::StopPeriodic | MessageId::AnswerBit: return "stop periodic answer";
    case MessageId::StartFilter | MessageId::AnswerBit: return "filter answer";
    case MessageId::StopFilter | MessageId::AnswerBit: return "stop filter answer";
    case MessageId::Ioctl | MessageId::AnswerBit: return "ioctl answer";
    default: return "unknown";
    }
}

} // namespace Jov::Sim::LanDev
