/*
 * Reads request records out of a channel's command area and writes the service's answers over
 * them. ChannelCommandArea limits its view to the block's first 16 + C bytes. Every read first
 * uses Fits to check that the words and messages it needs lie in that view, and reports
 * ERR_EXCEEDED_LIMIT otherwise. The readers hand out views of the mapped bytes, not copies, so a
 * request must be read in full before its answer is written over it. The free helpers split a
 * PASSTHRU_MSG record into its header and data, and take the marker word out of a record in place.
 */
#include "common/ChannelRequests.h"

#include "common/TptMarker.h"
#include "platform/ByteOrder.h"

#include <algorithm>
#include <cstring>

namespace Jov::Dax {

using Platform::LeReader;
using Platform::LeWriter;
using Off = ChannelRecordOffset;

namespace {

constexpr std::size_t kSentDataBytes = 24; // periodic and filter messages travel with 24 data bytes
// Number of bytes of the record set to 0xFF before an ioctl answer.
constexpr std::size_t kIoctlAnswerFill = 255;

// Compares count with the room left after offset, so neither side can overflow: size 100, offset
// 96, count 8 gives false because only 4 bytes are left.
bool Fits(std::size_t size, std::uint64_t offset, std::uint64_t count) { return offset <= size && count <= size - offset; }

} // namespace

// Each entry's fixed words are checked before its value size is read, and its value before the
// next entry starts, so at never passes the input's end: count 1 with one entry of value size 4
// needs exactly 16 bytes.
bool ExtParameterListFits(std::span<const std::uint8_t> input)
{
    if (input.size() < 4)
        return false;
    LeReader r(input);
    const std::uint32_t count = r.U32(0);
    std::size_t at = 4;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (!Fits(input.size(), at, 8))
            return false;
        const std::uint32_t valueSize = r.U32(at + 4);
        if (!Fits(input.size(), at + 8, valueSize))
            return false;
        at += 8 + std::size_t{valueSize};
    }
    return true;
}

PassThruMsgView ReadPassThruMsgView(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t dataBytes)
{
    LeReader r(bytes);
    PassThruMsgView v;
    v.header.ProtocolID = r.U32(offset);
    v.header.RxStatus = r.U32(offset + 4);
    v.header.TxFlags = r.U32(offset + 8);
    v.header.Timestamp = r.U32(offset + 12);
    v.header.DataSize = r.U32(offset + 16);
    v.header.ExtraDataIndex = r.U32(offset + 20);
    v.data = r.Bytes(offset + Off::kMessageData, dataBytes);
    return v;
}

PassThruMsgView ReadPassThruMsgView(std::span<const std::uint8_t> record)
{
    const std::uint32_t dataSize = LeReader(record).U32(16);
    // A DataSize above the array is cut at 4128, so the view never reaches past the record's data
    // array.
    return ReadPassThruMsgView(record, 0, std::min<std::size_t>(dataSize, PASSTHRU_MSG_DATA_SIZE));
}

std::optional<std::uint32_t> RemoveTptMarkerInRecord(std::span<std::uint8_t> record)
{
    // Shorter than one message record means no data array to work on.
    if (record.size() < Off::kMessageSize)
        return std::nullopt;
    std::uint32_t dataSize = LeReader(record).U32(16);
    auto data = record.subspan(Off::kMessageData).first<PASSTHRU_MSG_DATA_SIZE>();
    const auto marker = RemoveTptMarker(dataSize, data);
    if (marker)
        LeWriter(record).U32(16, dataSize);
    return marker;
}

ChannelCommandArea::ChannelCommandArea(std::span<std::uint8_t> block, std::uint32_t commandAreaSize)
    : m_area(block.first(std::min<std::size_t>(block.size(), std::size_t{16} + commandAreaSize)))
    , m_commandAreaSize(commandAreaSize)
{
}

std::uint32_t ChannelCommandArea::Code() const { return LeReader(m_area).U32(Off::kCode); }
std::uint16_t ChannelCommandArea::State() const { return LeReader(m_area).U16(Off::kState); }

std::int32_t ChannelCommandArea::ReadWriteMsgs(WriteMsgsRequest& request) const
{
    // Timeout and NumMsgs, the words at 24 and 28, must both lie in the area.
    if (!Fits(m_area.size(), Off::kStatus, 8))
        return ERR_EXCEEDED_LIMIT;
    LeReader r(m_area);
    request.Timeout = r.U32(24);
    request.NumMsgs = r.U32(28);
    // The product is taken in 64 bits, so a huge NumMsgs cannot wrap; with C 8320 the area ends at
    // 8336, exactly two messages after offset 32.
    if (!Fits(m_area.size(), Off::kWriteMessages, std::uint64_t{request.NumMsgs} * Off::kMessageSize))
        return ERR_EXCEEDED_LIMIT;
    for (std::uint32_t i = 0; i < request.NumMsgs; ++i) {
        const std::size_t at = Off::kWriteMessages + std::size_t{i} * Off::kMessageSize;
        const std::uint32_t dataSize = r.U32(at + 16);
        // Checks every message's DataSize before any of them is used.
        if (dataSize > PASSTHRU_MSG_DATA_SIZE)
            return ERR_EXCEEDED_LIMIT;
        // Without its identifier a CAN message has nowhere for the marker word to come from.
        if (IsCanProtocol(r.U32(at)) && dataSize < kTptMarkerOffset)
            return ERR_INVALID_MSG;
    }
    return STATUS_NOERROR;
}

std::span<std::uint8_t> ChannelCommandArea::WriteMessage(std::uint32_t index) const
{
    // Computed in 64 bits for the same reason as the NumMsgs check.
    const std::uint64_t at = Off::kWriteMessages + std::uint64_t{index} * Off::kMessageSize;
    if (!Fits(m_area.size(), at, Off::kMessageSize))
        return {};
    return m_area.subspan(static_cast<std::size_t>(at), Off::kMessageSize);
}

std::int32_t ChannelCommandArea::ReadStartPeriodicMsg(PeriodicMsgRequest& request) const
{
    // Offset 32 plus a 24-byte header plus 24 data bytes needs the area to reach 80, that is C of
    // at least 64.
    if (!Fits(m_area.size(), Off::kPeriodicMessage, Off::kMessageData + kSentDataBytes))
        return ERR_EXCEEDED_LIMIT;
    LeReader r(m_area);
    request.TimeInterval = r.U32(24);
    request.MsgPresent = r.U32(Off::kPeriodicMsgPresent);
    request.Msg = ReadPassThruMsgView(m_area, Off::kPeriodicMessage, kSentDataBytes);
    return STATUS_NOERROR;
}

std::int32_t ChannelCommandArea::ReadStartMsgFilter(MsgFilterRequest& request) const
{
    // The parts lie in rising order, so fitting the last one means all three fit.
    if (!Fits(m_area.size(), Off::kFilterParts[2], Off::kFilterPartSize))
        return ERR_EXCEEDED_LIMIT;
    LeReader r(m_area);
    request.FilterType = r.U32(24);
    for (std::size_t part = 0; part < 3; ++part) {
        request.MsgPresent[part] = r.U32(Off::kFilterParts[part]);
        // Each part's message begins after its MsgPresent word.
        request.Msg[part] = ReadPassThruMsgView(m_area, Off::kFilterParts[part] + 4, kSentDataBytes);
    }
    return STATUS_NOERROR;
}

std::span<std::uint8_t> ChannelCommandArea::FilterMessage(std::size_t part) const
{
    if (part >= Off::kFilterParts.size() || !Fits(m_area.size(), Off::kFilterParts[part] + 4, Off::kMessageSize))
        return {};
    return m_area.subspan(Off::kFilterParts[part] + 4, Off::kMessageSize);
}

std::uint32_t ChannelCommandArea::ReadStopId() const { return LeReader(m_area).U32(24); }

std::int32_t ChannelCommandArea::ReadIoctl(IoctlRequest& request) const
{
    if (!Fits(m_area.size(), Off::kStatus, 8))
        return ERR_EXCEEDED_LIMIT;
    LeReader r(m_area);
    request.IoctlID = r.U32(24);
    request.InputLength = r.U32(Off::kIoctlInputLength);
    // InputLength comes straight from the request, so it is checked against the area before its
    // bytes are taken.
    if (!Fits(m_area.size(), Off::kIoctlInput, request.InputLength))
        return ERR_EXCEEDED_LIMIT;
    request.Input = r.Bytes(Off::kIoctlInput, request.InputLength);
    // No input at all stands for a list without entries.
    if ((request.IoctlID == SET_CONFIG_EXT || request.IoctlID == GET_CONFIG_EXT) && request.InputLength != 0 &&
        !ExtParameterListFits(request.Input))
        return ERR_EXCEEDED_LIMIT;
    return STATUS_NOERROR;
}

bool ChannelCommandArea::IsNotifyEventOpen(const IoctlRequest& request)
{
    if (request.IoctlID != SET_CONFIG_EXT || request.Input.size() < 8)
        return false;
    LeReader r(request.Input);
    // Needs at least one entry, and the first entry's id must be the notify-event one.
    return r.U32(0) >= 1 && r.U32(4) == EXT_PARAM_NOTIFY_EVENT_OPEN;
}

std::int32_t ChannelCommandArea::ReadNotifyEventName(const IoctlRequest& request, std::string& name)
{
    if (!IsNotifyEventOpen(request) || !ExtParameterListFits(request.Input))
        return ERR_EXCEEDED_LIMIT;
    LeReader r(request.Input);
    // The list walk above proves that the first value, its size at 8 and its bytes from 12, lies
    // inside the input.
    const auto value = r.Bytes(12, r.U32(8));
    const auto end = std::find(value.begin(), value.end(), std::uint8_t{0});
    if (end == value.end())
        return ERR_NOT_SUPPORTED;
    // The name ends at the first zero: a value of "ev", zero, "x" gives "ev".
    name.assign(value.begin(), end);
    return STATUS_NOERROR;
}

void ChannelCommandArea::WriteNotifyEventOpenAnswer(const IoctlRequest& request, std::int32_t status) const
{
    // The answer's output lies over the input, so the request's words are taken first.
    const std::uint32_t inputLength = request.InputLength;
    // An input too short to hold the value size answers with a size of 0.
    const std::uint32_t valueSize = request.Input.size() >= 12 ? LeReader(request.Input).U32(8) : 0;
    WriteAnswer(kChannelIoctl | kChannelAnswerBit, status, 0, request.IoctlID);
    LeWriter w(m_area);
    if (!Fits(m_area.size(), Off::kIoctlOutputLength, 4))
        return;
    // The output length repeats the request's input length.
    w.U32(Off::kIoctlOutputLength, inputLength);
    // A command area only just large enough for the request keeps what of the output fits.
    const std::array<std::uint32_t, 3> output{1, EXT_PARAM_NOTIFY_EVENT_OPEN, valueSize};
    for (std::size_t i = 0; i < output.size(); ++i)
        if (Fits(m_area.size(), Off::kIoctlOutput + 4 * i, 4))
            w.U32(Off::kIoctlOutput + 4 * i, output[i]);
}

void ChannelCommandArea::WriteAnswer(std::uint32_t answerCode, std::int32_t status, std::uint32_t deviceWord) const
{
    LeWriter w(m_area);
    w.U32(Off::kCode, answerCode);
    w.U16(Off::kState, 1);
    w.I32(Off::kStatus, status);
    w.U32(Off::kDeviceWord, deviceWord);
}

void ChannelCommandArea::WriteAnswer(std::uint32_t answerCode, std::int32_t status, std::uint32_t deviceWord, std::uint32_t value) const
{
    WriteAnswer(answerCode, status, deviceWord);
    LeWriter(m_area).U32(Off::kAnswerValue, value);
}

bool ChannelCommandArea::WriteIoctlAnswer(std::int32_t status, std::uint32_t deviceWord, std::uint32_t ioctlId,
                                          std::span<const std::uint8_t> output) const
{
    // Checked before the fill, so a refused answer leaves the record as it was.
    if (!Fits(m_area.size(), Off::kIoctlOutput, output.size()))
        return false;
    // The fill marks the bytes of the record that the answer leaves alone; it stays inside the area.
    std::memset(m_area.data() + Off::kCode, 0xFF, std::min<std::size_t>(kIoctlAnswerFill, m_area.size() - Off::kCode));
    WriteAnswer(kChannelIoctl | kChannelAnswerBit, status, deviceWord, ioctlId);
    LeWriter w(m_area);
    w.U32(Off::kIoctlOutputLength, static_cast<std::uint32_t>(output.size()));
    w.Bytes(Off::kIoctlOutput, output);
    return true;
}

} // namespace Jov::Dax
