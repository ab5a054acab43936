// Function codes and fields of the ISO 11783-6 messages between working sets and a virtual terminal
// (ECU to VT, PGN 0xE700; VT to ECU, PGN 0xE600) that the simulated terminal and working set use.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Jov::Sim {

enum class VtFunction : std::uint8_t {
    ObjectPoolTransfer = 0x11,
    EndOfObjectPool = 0x12,
    GetMemory = 0xC0,
    GetNumberOfSoftKeys = 0xC2,
    GetTextFontData = 0xC3,
    GetHardware = 0xC7,
    LoadVersion = 0xD1,
    VtStatus = 0xFE,
    WorkingSetMaintenance = 0xFF,
};

// Byte 6 of the VT status message.
inline constexpr std::uint8_t kVtBusyParsingObjectPool = 0x10;
// Byte 1 of the working-set maintenance message: the first one after power-up.
inline constexpr std::uint8_t kMaintenanceInitiating = 0x01;
// Byte 2 of the Get Memory response.
inline constexpr std::uint8_t kMemoryAvailable = 0;
inline constexpr std::uint8_t kMemoryNotAvailable = 1;
// Byte 1 of the End of Object Pool response.
inline constexpr std::uint8_t kObjectPoolHasErrors = 0x01;
inline constexpr std::uint64_t kVtStatusPeriodMs = 1000;
// Load Version response: d5 holds the error codes (0: loaded).
inline constexpr std::size_t kLoadVersionErrorByte = 5;
inline constexpr std::uint8_t kLoadVersionLabelUnknown = 0x02;  // bit 1: version label not known
inline constexpr std::size_t kVersionLabelLength = 7;

} // namespace Jov::Sim
