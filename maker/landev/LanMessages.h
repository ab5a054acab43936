// The device's side of the LAN messages between the device service and an interface device: the
// requests it takes (connect, disconnect, write, periodic messages, filters, ioctl) and the answers and
// received frames it sends, laid out at their offsets in the device's byte order. Written for the
// simulated device on its own, apart from the service's codec, so that a fault in one is not hidden by
// the same fault in the other. Every length is checked against what arrived: a message that does not
// fit is refused with a reason, never guessed at.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace Jov::Sim::LanDev {

namespace MessageId {
inline constexpr std::uint16_t Connect = 0x0003;
inline constexpr std::uint16_t Disconnect = 0x0004;
inline constexpr std::uint16_t WriteMsgs = 0x0006;
inline constexpr std::uint16_t StartPeriodic = 0x0007;
inline constexpr std::uint16_t StopPeriodic = 0x0008;
inline constexpr std::uint16_t StartFilter = 0x0009;
inline constexpr std::uint16_t StopFilter = 0x000A;
inline constexpr std::uint16_t Ioctl = 0x000E;
inline constexpr std::uint16_t AnswerBit = 0x8000;
inline constexpr std::uint16_t ReceivedFrames = 0x8005;
} // namespace MessageId

inline constexpr std::uint16_t kMessageVersion = 1;
inline constexpr std::size_t kHeaderSize = 4; // u16 MessageId, u16 Version

// Requests (offsets in the message).
inline constexpr std::size_t kConnectSize = 16;          // 4 ProtocolID, 8 Flags, 12 BaudRate
inline constexpr std::size_t kDisconnectSize = 8;        // 4 ChannelId
inline constexpr std::size_t kWriteHeadSize = 16;        // 4 ChannelId, 8 Timeout, 12 NumMsgs, 16 records
inline constexpr std::size_t kPeriodicSize = 64;         // 4 ChannelId, 8 TimeInterval, 12 MsgPresent, 16 six words, 40 data
inline constexpr std::size_t kStopSize = 12;             // 4 ChannelId, 8 MsgID or FilterID
inline constexpr std::size_t kFilterSize = 168;          // 4 ChannelId, 8 FilterType, three parts at 12, 64, 116
inline constexpr std::size_t kIoctlHeadSize = 16;        // 4 ChannelId, 8 IoctlID, 12 InputLength, 16 input
inline constexpr std::size_t kFilterPartSize = 52;       // MsgPresent, six words, 24 data bytes
inline constexpr std::array<std::size_t, 3> kFilterPartOffsets{12, 64, 116};
inline constexpr std::size_t kShortDataBytes = 24;       // periodic and filter messages carry this many
// A record of a write or of received frames: u32 RecordLength (= DataSize + 24), six words, data.
inline constexpr std::size_t kRecordHeadSize = 28;
inline constexpr std::size_t kRecordLengthBias = 24;
inline constexpr std::size_t kMaxRecordData = 4128;
inline constexpr std::uint32_t kMaxWriteRecords = 4096;

// Answers.
inline constexpr std::size_t kConnectAnswerSize = 16;  // 4 Status, 8 DeviceWord, 12 ChannelId
inline constexpr std::size_t kChannelAnswerSize = 16;  // 4 ChannelId, 8 Status, 12 DeviceWord
inline constexpr std::size_t kChannelAnswerWithValueSize = 20; // ... 16 NumMsgs, MsgID or FilterID
inline constexpr std::size_t kIoctlAnswerHeadSize = 24; // ... 16 IoctlID, 20 OutputLength, 24 output
inline constexpr std::size_t kFramesHeadSize = 20;     // 4 ChannelId, 8 and 12 unused, 16 Count

struct LanRecord {
    std::uint32_t protocolId = 0;
    std::uint32_t rxStatus = 0;
    std::uint32_t txFlags = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t extraDataIndex = 0;
    std::vector<std::uint8_t> data; // DataSize bytes
};

struct ConnectRequest {
    std::uint32_t protocolId, flags, baudRate;
};
struct DisconnectRequest {
    std::uint32_t channelId;
};
struct WriteRequest {
    std::uint32_t channelId, timeout;
    std::vector<LanRecord> records;
};
struct PeriodicRequest {
    std::uint32_t channelId, interval, msgPresent;
    LanRecord message; // at most the first 24 data bytes travel
};
struct StopPeriodicRequest {
    std::uint32_t channelId, messageId;
};
struct FilterRequest {
    std::uint32_t channelId, filterType;
    std::array<std::optional<LanRecord>, 3> parts; // mask, pattern, flow control; none when not present
};
struct StopFilterRequest {
    std::uint32_t channelId, filterId;
};
struct IoctlRequest {
    std::uint32_t channelId, ioctlId;
    std::vector<std::uint8_t> input;
};

using LanRequest = std::variant<ConnectRequest, DisconnectRequest, WriteRequest, PeriodicRequest, StopPeriodicRequest,
                                FilterRequest, StopFilterRequest, IoctlRequest>;

struct ParsedRequest {
    std::uint16_t id = 0;
    std::size_t size = 0; // bytes the message occupies
    LanRequest request;
};

// The request at the start of `bytes` (the rest of a received buffer). Nothing, with `error` set, when
// the id is unknown or the message does not fit what arrived or its own length fields.
std::optional<ParsedRequest> ParseRequest(std::span<const std::uint8_t> bytes, bool bigEndian, std::string& error);

// Answers, appended to `out`.
void AppendConnectAnswer(std::vector<std::uint8_t>& out, bool big, std::uint32_t status, std::uint32_t deviceWord,
                         std::uint32_t channelId);
void AppendChannelAnswer(std::vector<std::uint8_t>& out, bool big, std::uint16_t id, std::uint32_t channelId,
                         std::uint32_t status, std::uint32_t deviceWord);
// 0x8006, 0x8007, 0x8009: with NumMsgs, MsgID or FilterID.
void AppendChannelAnswer(std::vector<std::uint8_t>& out, bool big, std::uint16_t id, std::uint32_t channelId,
                         std::uint32_t status, std::uint32_t deviceWord, std::uint32_t value);
void AppendIoctlAnswer(std::vector<std::uint8_t>& out, bool big, std::uint32_t channelId, std::uint32_t status,
                       std::uint32_t deviceWord, std::uint32_t ioctlId, std::span<const std::uint8_t> output);
void AppendReceivedFrames(std::vector<std::uint8_t>& out, bool big, std::uint32_t channelId,
                          std::span<const LanRecord> records);

// A readable name for logs ("connect", "write answer", ...).
const char* MessageName(std::uint16_t id);

} // namespace Jov::Sim::LanDev
