/*
 * Encodes and decodes the device-block records that connect and disconnect channels and answer the
 * device ioctl, at fixed little-endian offsets through LeWriter and LeReader. Every writer first
 * stamps the command code at 16 and state 1 at 20 through WriteHead, then the record's own fields
 * from 24. A connect or ioctl answer with a non-zero status stops after its first words, and
 * ReadConnectChannelAnswer stops at the same point. The service and the client use the same
 * functions, so both sides share one layout.
 */
#include "common/DeviceChannelCommands.h"

#include "common/ChannelRequests.h"
#include "common/J2534.h"
#include "platform/ByteOrder.h"

#include <algorithm>

namespace Jov::Dax {

using Platform::LeReader;
using Platform::LeWriter;

namespace {

// The code and state words sit ahead of every record's fields, which start at 24.
constexpr std::size_t kCode = 16;
constexpr std::size_t kState = 20;

// Requests and answers alike are written with state 1.
void WriteHead(LeWriter& w, std::uint32_t code) { w.U32(kCode, code); w.U16(kState, 1); }

} // namespace

std::uint32_t ReadDeviceCommandCode(std::span<const std::uint8_t> block) { return LeReader(block).U32(kCode); }
std::uint16_t ReadDeviceCommandState(std::span<const std::uint8_t> block) { return LeReader(block).U16(kState); }

void WriteConnectChannelRequest(std::span<std::uint8_t> block, const ConnectChannelRequest& request)
{
    LeWriter w(block);
    WriteHead(w, kDeviceConnectChannel);
    w.U32(24, request.ProtocolID);
    w.U32(28, request.Flags);
    w.U32(32, request.BaudRate);
    w.U32(36, request.CommandAreaSize);
    w.U32(40, request.RingAreaSize);
    w.U32(44, request.OwnerTag);
    w.U32(48, request.DeviceId);
}

ConnectChannelRequest ReadConnectChannelRequest(std::span<const std::uint8_t> block)
{
    LeReader r(block);
    // The braces fill the struct in declaration order: ProtocolID from 24, then Flags, BaudRate,
    // CommandAreaSize, RingAreaSize, OwnerTag and DeviceId from 48.
    return {r.U32(24), r.U32(28), r.U32(32), r.U32(36), r.U32(40), r.U32(44), r.U32(48)};
}

void WriteConnectChannelAnswer(std::span<std::uint8_t> block, const ConnectChannelAnswer& answer)
{
    using A = ConnectChannelAnswer;
    LeWriter w(block);
    WriteHead(w, kDeviceConnectChannelAnswer);
    w.I32(A::kStatus, answer.Status);
    w.U32(A::kDeviceWord, answer.DeviceWord);
    if (answer.Status != STATUS_NOERROR)
        return;
    // The length is clamped to 259 so it matches the substr below. A 300-character name records
    // length 259, which leaves the field's last byte for the terminator.
    const auto length = [](const std::string& name) {
        return static_cast<std::uint32_t>(std::min(name.size(), A::kNameField - 1));
    };
    w.U32(A::kChannelId, answer.ChannelId);
    w.U32(A::kCommandAreaSize, answer.CommandAreaSize);
    w.U32(A::kDoneEventNameLength, length(answer.DoneEventName));
    w.Narrow(A::kDoneEventName, A::kNameField, answer.DoneEventName.substr(0, A::kNameField - 1));
    w.Narrow(A::kReceiveEventName, A::kNameField, answer.ReceiveEventName.substr(0, A::kNameField - 1));
    w.U32(A::kBlockSize, answer.BlockSize);
    w.U32(A::kBlockNameLength, length(answer.BlockName));
    w.Narrow(A::kBlockName, A::kNameField, answer.BlockName.substr(0, A::kNameField - 1));
}

ConnectChannelAnswer ReadConnectChannelAnswer(std::span<const std::uint8_t> block)
{
    using A = ConnectChannelAnswer;
    LeReader r(block);
    ConnectChannelAnswer a;
    a.Status = r.I32(A::kStatus);
    a.DeviceWord = r.U32(A::kDeviceWord);
    // This mirrors the writer, which leaves every later field unwritten on failure.
    if (a.Status != STATUS_NOERROR)
        return a;
    a.ChannelId = r.U32(A::kChannelId);
    a.CommandAreaSize = r.U32(A::kCommandAreaSize);
    // The length words are not trusted beyond the fields they describe.
    a.DoneEventName = r.Narrow(A::kDoneEventName, std::min<std::size_t>(r.U32(A::kDoneEventNameLength), A::kNameField));
    // This field has no length word, so the whole 260-byte field is read.
    a.ReceiveEventName = r.Narrow(A::kReceiveEventName, A::kNameField);
    a.BlockSize = r.U32(A::kBlockSize);
    a.BlockName = r.Narrow(A::kBlockName, std::min<std::size_t>(r.U32(A::kBlockNameLength), A::kNameField));
    return a;
}

void WriteDisconnectChannelRequest(std::span<std::uint8_t> block, const DisconnectChannelRequest& request)
{
    LeWriter w(block);
    WriteHead(w, kDeviceDisconnectChannel);
    w.U32(24, request.ChannelId);
    w.U32(28, request.OwnerTag);
}

DisconnectChannelRequest ReadDisconnectChannelRequest(std::span<const std::uint8_t> block)
{
    LeReader r(block);
    return {r.U32(24), r.U32(28)};
}

void WriteDisconnectChannelAnswer(std::span<std::uint8_t> block, std::int32_t status, std::uint32_t deviceWord)
{
    LeWriter w(block);
    WriteHead(w, kDeviceDisconnectChannelAnswer);
    w.I32(24, status);
    w.U32(28, deviceWord);
}

DeviceIoctlRequest ReadDeviceIoctlRequest(std::span<const std::uint8_t> block)
{
    LeReader r(block);
    // The fields are IoctlID, InputLength and Count, then ParameterId at 36 and ValueSize at 40
    // from the first parameter entry.
    return {r.U32(24), r.U32(28), r.U32(32), r.U32(36), r.U32(40)};
}

DeviceIoctlKind ClassifyDeviceIoctl(const DeviceIoctlRequest& request)
{
    // Both the ioctl id and the parameter must match. For example, GET_CONFIG_EXT with
    // EXT_PARAM_CHANNEL_COUNT falls through to NotSupported.
    if (request.IoctlID == SET_CONFIG_EXT && request.ParameterId == EXT_PARAM_NOTIFY_EVENT_CREATE)
        return DeviceIoctlKind::NotifyEventCreate;
    if (request.IoctlID == SET_CONFIG_EXT && request.ParameterId == EXT_PARAM_CHANNEL_COUNT)
        return DeviceIoctlKind::ChannelCount;
    if (request.IoctlID == GET_CONFIG_EXT && request.ParameterId == EXT_PARAM_SERIAL_NUMBER)
        return DeviceIoctlKind::SerialNumber;
    return DeviceIoctlKind::NotSupported;
}

void WriteDeviceIoctlAnswer(std::span<std::uint8_t> block, const DeviceIoctlRequest& request, std::int32_t status,
                            std::span<const std::uint8_t> value)
{
    LeWriter w(block);
    WriteHead(w, kDeviceIoctlAnswer);
    w.I32(24, status);
    w.U32(28, 0);
    w.U32(32, request.IoctlID);
    // The request's InputLength is echoed into the answer's output-length word.
    w.U32(36, request.InputLength);
    if (status != STATUS_NOERROR)
        return;
    w.U32(40, 1);
    w.U32(44, request.ParameterId);
    // This is the request's ValueSize, not value.size().
    w.U32(48, request.ValueSize);
    constexpr std::size_t kValue = 52;
    // The guard keeps block.size() - kValue from wrapping. In a 56-byte block, an 8-byte value is
    // cut to its first 4 bytes.
    if (block.size() > kValue)
        w.Bytes(kValue, value.first(std::min(value.size(), block.size() - kValue)));
}

// The "Global\" prefix puts the event in the Windows global kernel-object namespace.
std::string DeviceReceiveNotifyEventName(const std::string& uuidText) { return "Global\\EV_J2534_DEV_" + uuidText; }

} // namespace Jov::Dax
