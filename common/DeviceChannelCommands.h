// The device-block records that make and end channels and the device ioctl, as the device service
// serves them and the client's J2534 library writes and reads them (offsets in the 4096-byte device
// block; the record starts at 16, Code at 16 and State at 20).
//
// CONNECT CHANNEL 0x00030000: 24 ProtocolID, 28 Flags, 32 BaudRate, 36 C, 40 R, 44 OwnerTag, 48 DeviceId
//   answer ConnectChannelAnswer, 816 bytes over 16-831 (see below)
// DISCONNECT CHANNEL 0x00040000: 24 ChannelId, 28 OwnerTag -> 0x80040000: 24 Status, 28 DeviceWord
// device ioctl 14: 24 IoctlID, 28 InputLength, 32 ExtParameterList (only its first entry counts)
//   -> 0x800E: 24 Status, 28 0, 32 IoctlID, 36 OutputLength, 40 Count 1, 44 ParameterId, 48 ValueSize, 52 value
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace Jov::Dax {

inline constexpr std::uint32_t kDeviceConnectChannel = 0x00030000;
inline constexpr std::uint32_t kDeviceConnectChannelAnswer = 0x80030000;
inline constexpr std::uint32_t kDeviceDisconnectChannel = 0x00040000;
inline constexpr std::uint32_t kDeviceDisconnectChannelAnswer = 0x80040000;
inline constexpr std::uint32_t kDeviceIoctl = 14;
inline constexpr std::uint32_t kDeviceIoctlAnswer = 0x0000800E;
inline constexpr std::size_t kDeviceBlockSize = 4096;

struct ConnectChannelRequest {
    std::uint32_t ProtocolID = 0;
    std::uint32_t Flags = 0;
    std::uint32_t BaudRate = 0;
    std::uint32_t CommandAreaSize = 0;
    std::uint32_t RingAreaSize = 0;
    std::uint32_t OwnerTag = 0;
    std::uint32_t DeviceId = 0;
};

struct ConnectChannelAnswer {
    static constexpr std::size_t kStatus = 24;
    static constexpr std::size_t kDeviceWord = 28;
    static constexpr std::size_t kChannelId = 32;
    static constexpr std::size_t kCommandAreaSize = 36;
    static constexpr std::size_t kDoneEventNameLength = 40;
    static constexpr std::size_t kDoneEventName = 44;
    static constexpr std::size_t kReceiveEventName = 304;
    static constexpr std::size_t kBlockSize = 564;
    static constexpr std::size_t kBlockNameLength = 568;
    static constexpr std::size_t kBlockName = 572;
    static constexpr std::size_t kNameField = 260; // terminator included
    static constexpr std::size_t kEnd = kBlockName + kNameField;

    std::int32_t Status = 0;
    std::uint32_t DeviceWord = 0;
    std::uint32_t ChannelId = 0;
    std::uint32_t CommandAreaSize = 0;
    std::string DoneEventName;
    std::string ReceiveEventName;
    std::uint32_t BlockSize = 0;
    std::string BlockName;
};
static_assert(ConnectChannelAnswer::kEnd - 16 == 816, "the connect answer covers 816 bytes from offset 16");
static_assert(ConnectChannelAnswer::kReceiveEventName == ConnectChannelAnswer::kDoneEventName + ConnectChannelAnswer::kNameField);
static_assert(ConnectChannelAnswer::kBlockSize == ConnectChannelAnswer::kReceiveEventName + ConnectChannelAnswer::kNameField);

struct DisconnectChannelRequest {
    std::uint32_t ChannelId = 0;
    std::uint32_t OwnerTag = 0;
};

struct DeviceIoctlRequest {
    std::uint32_t IoctlID = 0;
    std::uint32_t InputLength = 0;
    std::uint32_t Count = 0;
    std::uint32_t ParameterId = 0; // of the first entry
    std::uint32_t ValueSize = 0;
};

// What a device ioctl asks for; only the first parameter decides.
enum class DeviceIoctlKind {
    NotifyEventCreate, // SET_CONFIG_EXT, EXT_PARAM_NOTIFY_EVENT_CREATE: the receive notify event's name
    ChannelCount,      // SET_CONFIG_EXT, EXT_PARAM_CHANNEL_COUNT: channels of all the device's clients
    SerialNumber,      // GET_CONFIG_EXT, EXT_PARAM_SERIAL_NUMBER: the device's serial
    NotSupported,
};

// `block` is the device block (any size; reads and writes outside it throw std::out_of_range).
std::uint32_t ReadDeviceCommandCode(std::span<const std::uint8_t> block);
std::uint16_t ReadDeviceCommandState(std::span<const std::uint8_t> block);

void WriteConnectChannelRequest(std::span<std::uint8_t> block, const ConnectChannelRequest& request);
ConnectChannelRequest ReadConnectChannelRequest(std::span<const std::uint8_t> block);
// Status 0 writes every field; any other Status only code, state, Status and DeviceWord, the rest of
// the record keeps what it held. Names longer than their fields are cut (the service's never are).
void WriteConnectChannelAnswer(std::span<std::uint8_t> block, const ConnectChannelAnswer& answer);
ConnectChannelAnswer ReadConnectChannelAnswer(std::span<const std::uint8_t> block);

void WriteDisconnectChannelRequest(std::span<std::uint8_t> block, const DisconnectChannelRequest& request);
DisconnectChannelRequest ReadDisconnectChannelRequest(std::span<const std::uint8_t> block);
void WriteDisconnectChannelAnswer(std::span<std::uint8_t> block, std::int32_t status, std::uint32_t deviceWord);

DeviceIoctlRequest ReadDeviceIoctlRequest(std::span<const std::uint8_t> block);
DeviceIoctlKind ClassifyDeviceIoctl(const DeviceIoctlRequest& request);
// The answer; for a served parameter (Status 0) also Count 1, the ParameterId, the request's ValueSize
// and `value` at 52, cut at the end of the block.
void WriteDeviceIoctlAnswer(std::span<std::uint8_t> block, const DeviceIoctlRequest& request, std::int32_t status,
                            std::span<const std::uint8_t> value);

// "Global\EV_J2534_DEV_" followed by the text form of a UUID.
std::string DeviceReceiveNotifyEventName(const std::string& uuidText);

} // namespace Jov::Dax
