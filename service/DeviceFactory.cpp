#include "service/DeviceFactory.h"

namespace Jov::Dax::ServiceExecutable {

std::shared_ptr<CDevice> MakeDevice(std::uint32_t deviceType)
{
    switch (deviceType) {
    case kDeviceTypeDax:
    case kDeviceTypeQar2:
    case kDeviceTypeNyxa:
        // Their classes (CDevice, CDeviceQarII, CDeviceNYXA) need the firmware update, not here yet.
        return nullptr;
    default:
        return std::make_shared<CDeviceLC>(deviceType);
    }
}

} // namespace Jov::Dax::ServiceExecutable
