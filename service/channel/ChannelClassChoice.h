// Which channel class serves a CONNECT CHANNEL on a device: the internal-protocols channel for the
// service's nested J1939 connection, the CPH channel (with the device's duplicate table) for the CPH
// protocols on the device types that speak them, no channel on the local device (it has no LAN), and
// the plain LAN channel otherwise.
#pragma once

#include <cstdint>

namespace Jov::Dax::ServiceExecutable {

inline constexpr std::uint32_t kInternalProtocolsProtocolId = 0x180080;
inline constexpr std::uint32_t kCphProtocolId = 0x10008;
inline constexpr std::uint32_t kCphProtocolIdFirst = 0x80380;
inline constexpr std::uint32_t kCphProtocolIdLast = 0x803FF;
inline constexpr std::uint32_t kLocalDeviceType = 7;

enum class ChannelClass {
    InternalProtocols, // CInternalProtocolsChannel
    LanCph,            // CLANCPHChannel
    Lan,               // CLANChannel
    None,              // answered with ERR_INVALID_PROTOCOL_ID
};

ChannelClass ChooseChannelClass(std::uint32_t deviceType, std::uint32_t protocolId);

} // namespace Jov::Dax::ServiceExecutable
