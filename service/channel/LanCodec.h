// The LAN messages between the device service and an interface device for channels: the requests the
// service sends (connect, disconnect, write, periodic messages, filters, ioctl) and the device's
// answers and received frames. Every message starts with {u16 MessageId, u16 Version}; header words and
// 32-bit fields are in the device's byte order (big-endian for a Motorola device), data bytes are
// never swapped. A receive buffer may hold several messages one after another.
//
// The device is outside input: a message is taken only when it lies whole inside the buffer and its
// lengths agree with each other; the first one that does not ends the buffer, and nothing after it
// is read.
#pragma once

#include "common/ChannelRequests.h"
#include "common/J2534.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace Jov::Dax::ServiceExecutable {

inline constexpr std::uint16_t kLanConnect = 0x0003;
inline constexpr std::uint16_t kLanDisconnect = 0x0004;
inline constexpr std::uint16_t kLanWriteMsgs = 0x0006;
inline constexpr std::uint16_t kLanStartPeriodicMsg = 0x0007;
inline constexpr std::uint16_t kLanStopPeriodicMsg = 0x0008;
inline constexpr std::uint16_t kLanStartMsgFilter = 0x0009;
inline constexpr std::uint16_t kLanStopMsgFilter = 0x000A;
inline constexpr std::uint16_t kLanIoctl = 0x000E;

inline constexpr std::uint16_t kLanConnectAnswer = 0x8003;
inline constexpr std::uint16_t kLanDisconnectAnswer = 0x8004;
inline constexpr std::uint16_t kLanReceivedFrames = 0x8005;
inline constexpr std::uint16_t kLanWriteMsgsAnswer = 0x8006;
inline constexpr std::uint16_t kLanStartPeriodicMsgAnswer = 0x8007;
inline constexpr std::uint16_t kLanStopPeriodicMsgAnswer = 0x8008;
inline constexpr std::uint16_t kLanStartMsgFilterAnswer = 0x8009;
inline constexpr std::uint16_t kLanStopMsgFilterAnswer = 0x800A;
inline constexpr std::uint16_t kLanIoctlAnswer = 0x800E;
// Flash answers: big-endian on every device, and they take the rest of the buffer.
inline constexpr std::array<std::uint16_t, 3> kLanFlashAnswers{0x8100, 0x8200, 0x8300};

inline constexpr std::uint16_t kLanVersion = 1;

inline constexpr std::size_t kLanConnectSize = 16;
inline constexpr std::size_t kLanDisconnectSize = 8;
inline constexpr std::size_t kLanWriteMsgsHeaderSize = 16;
inline constexpr std::size_t kLanWriteMsgsRecordHeaderSize = 28; // RecordLength and the six header words
inline constexpr std::size_t kLanStartPeriodicMsgSize = 64;
inline constexpr std::size_t kLanStopSize = 12;                  // stop periodic message, stop filter
inline constexpr std::size_t kLanStartMsgFilterSize = 168;
inline constexpr std::array<std::size_t, 3> kLanFilterParts{12, 64, 116};
inline constexpr std::size_t kLanFilterPartSize = 52;
inline constexpr std::size_t kLanIoctlHeaderSize = 16;
inline constexpr std::size_t kLanSentDataBytes = 24; // data bytes of a periodic or filter message
static_assert(kLanFilterParts[2] + kLanFilterPartSize == kLanStartMsgFilterSize);
static_assert(40 + kLanSentDataBytes == kLanStartPeriodicMsgSize);

// ---- Messages to the device; each is appended to `out` ----

void EncodeLanConnect(bool motorola, std::uint32_t protocolId, std::uint32_t flags, std::uint32_t baudRate,
                      std::vector<std::uint8_t>& out);
void EncodeLanDisconnect(bool motorola, std::uint32_t channelId, std::vector<std::uint8_t>& out);

// 0x0006 built one record at a time: the message's length grows with each record (28 + DataSize).
// NumMsgs is sent as given, whatever number of records follows.
class LanWriteMsgsEncoder {
public:
    LanWriteMsgsEncoder(bool motorola, std::vector<std::uint8_t>& out, std::uint32_t channelId, std::uint32_t timeout,
                        std::uint32_t numMsgs);
    // The record's DataSize is the number of data bytes given.
    void Add(const PassThruMsgHeader& header, std::span<const std::uint8_t> data);

private:
    bool m_motorola;
    std::vector<std::uint8_t>& m_out;
};
void EncodeLanWriteMsgs(bool motorola, std::uint32_t channelId, std::uint32_t timeout, std::uint32_t numMsgs,
                        std::span<const PassThruMsgView> msgs, std::vector<std::uint8_t>& out);

// Periodic and filter messages travel with their header and their first 24 data bytes (zeros for any
// of them a view lacks).
void EncodeLanStartPeriodicMsg(bool motorola, std::uint32_t channelId, std::uint32_t timeInterval, std::uint32_t msgPresent,
                               const PassThruMsgView& msg, std::vector<std::uint8_t>& out);
void EncodeLanStopPeriodicMsg(bool motorola, std::uint32_t channelId, std::uint32_t msgId, std::vector<std::uint8_t>& out);
void EncodeLanStartMsgFilter(bool motorola, std::uint32_t channelId, std::uint32_t filterType,
                             const std::array<std::uint32_t, 3>& msgPresent, const std::array<PassThruMsgView, 3>& msgs,
                             std::vector<std::uint8_t>& out);
void EncodeLanStopMsgFilter(bool motorola, std::uint32_t channelId, std::uint32_t filterId, std::vector<std::uint8_t>& out);
void EncodeLanIoctl(bool motorola, std::uint32_t channelId, std::uint32_t ioctlId, std::span<const std::uint8_t> input,
                    std::vector<std::uint8_t>& out);

// ---- Messages from the device ----

struct LanConnectAnswerMsg {
    std::uint32_t Status = 0;
    std::uint32_t DeviceWord = 0;
    std::uint32_t ChannelId = 0;
};
struct LanDisconnectAnswerMsg {
    std::uint32_t ChannelId = 0;
    std::uint32_t Status = 0;
    std::uint32_t DeviceWord = 0;
};
// 0x8006 to 0x800A; Value is NumMsgs, MsgID or FilterID for 0x8006, 0x8007 and 0x8009, else 0.
struct LanChannelAnswerMsg {
    std::uint16_t MessageId = 0;
    std::uint32_t ChannelId = 0;
    std::uint32_t Status = 0;
    std::uint32_t DeviceWord = 0;
    std::uint32_t Value = 0;
};
struct LanIoctlAnswerMsg {
    std::uint32_t ChannelId = 0;
    std::uint32_t Status = 0;
    std::uint32_t DeviceWord = 0;
    std::uint32_t IoctlID = 0;
    std::span<const std::uint8_t> Output;
};

// The checked records of one 0x8005 message, read one after another into a PASSTHRU_MSG.
class LanReceivedFramesMsg {
public:
    LanReceivedFramesMsg(bool motorola, std::uint32_t channelId, std::uint32_t count, std::span<const std::uint8_t> records);

    std::uint32_t ChannelId() const { return m_channelId; }
    std::uint32_t Count() const { return m_count; }
    // The next frame: header words and DataSize data bytes; the data bytes beyond stay as they were.
    // False after the last one.
    bool Next(PASSTHRU_MSG& msg);

private:
    bool m_motorola;
    std::uint32_t m_channelId;
    std::uint32_t m_count;
    std::span<const std::uint8_t> m_records;
    std::uint32_t m_taken = 0;
    std::size_t m_at = 0;
};

// Receives the decoded messages; a handler that answers false drops the rest of the buffer (an answer
// that its channel cannot hold, for instance).
class ILanMessageHandler {
public:
    virtual ~ILanMessageHandler() = default;
    virtual bool OnConnectAnswer(const LanConnectAnswerMsg& answer) = 0;
    virtual bool OnDisconnectAnswer(const LanDisconnectAnswerMsg& answer) = 0;
    virtual bool OnReceivedFrames(LanReceivedFramesMsg& frames) = 0;
    virtual bool OnChannelAnswer(const LanChannelAnswerMsg& answer) = 0;
    virtual bool OnIoctlAnswer(const LanIoctlAnswerMsg& answer) = 0;
    // The flash answer with every byte that follows it in the buffer.
    virtual void OnFlashAnswer(std::span<const std::uint8_t> rest) = 0;
};

enum class LanDecodeEnd {
    Complete,       // every message taken (fewer than 4 bytes may remain)
    FlashAnswer,    // the rest went to OnFlashAnswer
    UnknownMessage, // an id that is no answer of a device
    Malformed,      // a message shorter than its fields, or lengths that do not agree
    Refused,        // a handler refused the message
};
struct LanDecodeResult {
    LanDecodeEnd end = LanDecodeEnd::Complete;
    std::size_t offset = 0; // where decoding stopped
};

LanDecodeResult DecodeLanMessages(std::span<const std::uint8_t> data, bool motorola, ILanMessageHandler& handler);

} // namespace Jov::Dax::ServiceExecutable
