/*
 * Picks the channel class for a device type and protocol id by checks in a fixed order. The
 * internal-protocols id wins on any device. The CPH protocols come next, but only on device types
 * 1, 9 and 17. Otherwise the local device gets no channel and every other device gets a plain LAN
 * channel.
 */
#include "service/channel/ChannelClassChoice.h"

namespace Jov::Dax::ServiceExecutable {

namespace {

bool SpeaksCph(std::uint32_t deviceType) { return deviceType == 1 || deviceType == 9 || deviceType == 17; }
bool IsCphProtocol(std::uint32_t protocolId)
{
    // A protocol counts as CPH when it is the single id or lies inside the inclusive range.
    return protocolId == kCphProtocolId || (protocolId >= kCphProtocolIdFirst && protocolId <= kCphProtocolIdLast);
}

} // namespace

ChannelClass ChooseChannelClass(std::uint32_t deviceType, std::uint32_t protocolId)
{
    if (protocolId == kInternalProtocolsProtocolId)
        return ChannelClass::InternalProtocols;
    if (SpeaksCph(deviceType) && IsCphProtocol(protocolId))
        return ChannelClass::LanCph;
    if (deviceType == kLocalDeviceType)
        return ChannelClass::None;
    return ChannelClass::Lan;
}

} // namespace Jov::Dax::ServiceExecutable
