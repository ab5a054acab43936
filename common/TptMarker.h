// The marker word that CAN messages carry between a J2534 client and the device service: four bytes
// right after the 4-byte CAN identifier (data bytes 4 to 7, little-endian). The client puts a marker
// into every CAN message it writes and takes bytes 4 to 7 out of every CAN message it reads; the
// service takes the marker out before a message goes to the device and puts its running number into
// every CAN frame it receives. The word never reaches the device.
#pragma once

#include "common/J2534.h"

#include <cstdint>
#include <optional>
#include <span>

namespace Jov::Dax {

inline constexpr std::uint32_t kCanProtocolId = 0x00000005;
inline constexpr std::size_t kTptMarkerOffset = 4; // data byte of the marker, after the CAN identifier
inline constexpr std::size_t kTptMarkerSize = 4;
// The largest CAN frame that still takes a marker without leaving the message's data array.
inline constexpr std::uint32_t kMaxCanDataBeforeMarker = PASSTHRU_MSG_DATA_SIZE - kTptMarkerSize;

// Marker values a writing client uses to steer the service's timing recorder instead of marking.
inline constexpr std::uint32_t kTptMarkerFlushRecorder = 0xFFFFFFFFu;
inline constexpr std::uint32_t kTptMarkerOpenRecorder = 0x80000000u;

// CAN protocols carry the marker: CAN itself and the raw CAN channels 0x9000 to 0x907F.
constexpr bool IsCanProtocol(std::uint32_t protocolId)
{
    return protocolId == kCanProtocolId || (protocolId >= CAN_CH1 && protocolId <= CAN_CH128);
}

// Takes data bytes 4 to 7 out and returns them: from 8 data bytes on, the rest moves down by four;
// a shorter message keeps its first four bytes only. Nothing changes, and nothing is returned, for a
// DataSize beyond the data array.
std::optional<std::uint32_t> RemoveTptMarker(std::uint32_t& dataSize, std::span<std::uint8_t, PASSTHRU_MSG_DATA_SIZE> data);
std::optional<std::uint32_t> RemoveTptMarker(PASSTHRU_MSG& msg);

// Puts `marker` into data bytes 4 to 7; the bytes from 4 on move up by four. A message of fewer than
// four bytes gets zeros up to the marker. False, and nothing changes, when the message has no room
// (DataSize above 4124).
bool InsertTptMarker(std::uint32_t& dataSize, std::span<std::uint8_t, PASSTHRU_MSG_DATA_SIZE> data, std::uint32_t marker);
bool InsertTptMarker(PASSTHRU_MSG& msg, std::uint32_t marker);

} // namespace Jov::Dax
