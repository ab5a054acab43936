// The request and answer records of a channel's command area (offsets in the channel block; the
// record starts at 16). A client writes one request, the service answers over the same record.
// Requests come from any local process, so every length and count in them is checked against the
// command area before anything is read or sent: a request that does not fit is answered with a
// status and goes no further.
//
//   code 6   WriteMsgs         24 Timeout, 28 NumMsgs, 32 NumMsgs x PASSTHRU_MSG
//   code 7   StartPeriodicMsg  24 TimeInterval, 28 MsgPresent, 32 PASSTHRU_MSG
//   code 8   StopPeriodicMsg   24 MsgID
//   code 9   StartMsgFilter    24 FilterType, {MsgPresent, PASSTHRU_MSG} at 28, 4184, 8340
//   code 10  StopMsgFilter     24 FilterID
//   code 14  Ioctl             24 IoctlID, 28 InputLength, 32 input
//   answers  code | 0x8000, u16 1 at 20, 24 Status, 28 DeviceWord, 32 the answer's own word
//            0x800E: 32 IoctlID, 36 OutputLength, 40 output
#pragma once

#include "common/J2534.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace Jov::Dax {

// Request codes and their answers.
inline constexpr std::uint32_t kChannelWriteMsgs = 6;
inline constexpr std::uint32_t kChannelStartPeriodicMsg = 7;
inline constexpr std::uint32_t kChannelStopPeriodicMsg = 8;
inline constexpr std::uint32_t kChannelStartMsgFilter = 9;
inline constexpr std::uint32_t kChannelStopMsgFilter = 10;
inline constexpr std::uint32_t kChannelIoctl = 14;
inline constexpr std::uint32_t kChannelAnswerBit = 0x8000;
inline constexpr std::uint16_t kRequestStatePosted = 1;

// The maker's ext-parameter ids used through the channel and device blocks.
inline constexpr std::uint32_t EXT_PARAM_NOTIFY_EVENT_CREATE = 0x20000;
inline constexpr std::uint32_t EXT_PARAM_NOTIFY_EVENT_OPEN = 0x20001;
inline constexpr std::uint32_t EXT_PARAM_CHANNEL_COUNT = 0x20004;

struct ChannelRecordOffset {
    static constexpr std::size_t kCode = 16;
    static constexpr std::size_t kState = 20;
    static constexpr std::size_t kStatus = 24;       // answers; the first request word in requests
    static constexpr std::size_t kDeviceWord = 28;   // answers; the second request word in requests
    static constexpr std::size_t kAnswerValue = 32;  // NumMsgs sent, MsgID, FilterID or IoctlID
    static constexpr std::size_t kWriteMessages = 32;
    static constexpr std::size_t kPeriodicMsgPresent = 28;
    static constexpr std::size_t kPeriodicMessage = 32;
    static constexpr std::array<std::size_t, 3> kFilterParts{28, 4184, 8340}; // MsgPresent, then the message
    static constexpr std::size_t kFilterPartSize = 4 + 4152;
    static constexpr std::size_t kIoctlInputLength = 28;
    static constexpr std::size_t kIoctlInput = 32;
    static constexpr std::size_t kIoctlOutputLength = 36;
    static constexpr std::size_t kIoctlOutput = 40;
    static constexpr std::size_t kMessageSize = 4152;
    static constexpr std::size_t kMessageData = 24; // within a message
};
static_assert(ChannelRecordOffset::kFilterParts[1] == ChannelRecordOffset::kFilterParts[0] + ChannelRecordOffset::kFilterPartSize);
static_assert(ChannelRecordOffset::kFilterParts[2] == ChannelRecordOffset::kFilterParts[1] + ChannelRecordOffset::kFilterPartSize);
// A filter request needs a command area of 12480 bytes.
static_assert(ChannelRecordOffset::kFilterParts[2] + ChannelRecordOffset::kFilterPartSize - 16 == 12480);

// The six header words of a PASSTHRU_MSG.
struct PassThruMsgHeader {
    std::uint32_t ProtocolID = 0;
    std::uint32_t RxStatus = 0;
    std::uint32_t TxFlags = 0;
    std::uint32_t Timestamp = 0;
    std::uint32_t DataSize = 0;
    std::uint32_t ExtraDataIndex = 0;
};

// A message in a block: its header and the first `data.size()` bytes of its data array.
struct PassThruMsgView {
    PassThruMsgHeader header;
    std::span<const std::uint8_t> data;
};

struct WriteMsgsRequest {
    std::uint32_t Timeout = 0;
    std::uint32_t NumMsgs = 0;
};
struct PeriodicMsgRequest {
    std::uint32_t TimeInterval = 0;
    std::uint32_t MsgPresent = 0;
    PassThruMsgView Msg; // the header and the first 24 data bytes
};
struct MsgFilterRequest {
    std::uint32_t FilterType = 0;
    std::array<std::uint32_t, 3> MsgPresent{};
    std::array<PassThruMsgView, 3> Msg; // mask, pattern, flow control: header and first 24 data bytes
};
struct IoctlRequest {
    std::uint32_t IoctlID = 0;
    std::uint32_t InputLength = 0;
    std::span<const std::uint8_t> Input;
};

// Walks an ExtParameterList (u32 Count, then Count entries {u32 ParameterId, u32 ValueSize, value},
// packed). False when any part of it lies outside `input`.
bool ExtParameterListFits(std::span<const std::uint8_t> input);

// The command area of one mapped channel block. Readers return STATUS_NOERROR or the status to
// answer with; a refused request was not read any further.
class ChannelCommandArea {
public:
    // `block` is the whole mapped block, C its command-area size (the block holds at least 16 + C).
    ChannelCommandArea(std::span<std::uint8_t> block, std::uint32_t commandAreaSize);

    std::uint32_t Code() const;
    std::uint16_t State() const;

    // NumMsgs messages inside the area, none with more than 4128 data bytes, no CAN message shorter
    // than its identifier (ERR_INVALID_MSG).
    std::int32_t ReadWriteMsgs(WriteMsgsRequest& request) const;
    // The 4152 bytes of message `index` of a checked WriteMsgs request, changed in place when the
    // marker word goes; empty for a message outside the area (a CPH write of no messages has no first).
    std::span<std::uint8_t> WriteMessage(std::uint32_t index) const;
    std::int32_t ReadStartPeriodicMsg(PeriodicMsgRequest& request) const;
    std::int32_t ReadStartMsgFilter(MsgFilterRequest& request) const;
    // The 4152 bytes of filter part `part` (0 mask, 1 pattern, 2 flow control) of a checked request;
    // empty outside the area.
    std::span<std::uint8_t> FilterMessage(std::size_t part) const;
    std::uint32_t ReadStopId() const; // MsgID or FilterID of codes 8 and 10
    std::int32_t ReadIoctl(IoctlRequest& request) const;

    // The channel ioctl that the service serves itself: SET_CONFIG_EXT with EXT_PARAM_NOTIFY_EVENT_OPEN
    // first. Its event name is the first value, zero-terminated within the value; a checked request
    // with a name that is not terminated gives ERR_NOT_SUPPORTED.
    static bool IsNotifyEventOpen(const IoctlRequest& request);
    static std::int32_t ReadNotifyEventName(const IoctlRequest& request, std::string& name);
    void WriteNotifyEventOpenAnswer(const IoctlRequest& request, std::int32_t status) const;

    // Answers 0x8008 and 0x800A (no value) and 0x8006, 0x8007, 0x8009 (with their value).
    void WriteAnswer(std::uint32_t answerCode, std::int32_t status, std::uint32_t deviceWord) const;
    void WriteAnswer(std::uint32_t answerCode, std::int32_t status, std::uint32_t deviceWord, std::uint32_t value) const;
    // The device's 0x800E answer: the record's first 255 bytes (no more than the area) are filled with
    // 0xFF first. False, and nothing written, when the output does not fit the area (beyond C - 24).
    bool WriteIoctlAnswer(std::int32_t status, std::uint32_t deviceWord, std::uint32_t ioctlId,
                          std::span<const std::uint8_t> output) const;

private:
    std::span<std::uint8_t> m_area; // block bytes 0 to 16 + C: offsets stay those of the block
    std::uint32_t m_commandAreaSize;
};

// Header and first `dataBytes` data bytes of the PASSTHRU_MSG at `offset` of `bytes`.
PassThruMsgView ReadPassThruMsgView(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t dataBytes);
// The same for a message record of 4152 bytes: its header and its DataSize data bytes (DataSize at
// most 4128 is the caller's check).
PassThruMsgView ReadPassThruMsgView(std::span<const std::uint8_t> record);
std::optional<std::uint32_t> RemoveTptMarkerInRecord(std::span<std::uint8_t> record);

} // namespace Jov::Dax
