#include "service/DeviceFactory.h"

namespace Jov::Dax::ServiceExecutable {

std::shared_ptr<CDevice> MakeDevice(std::uint32_t deviceType)
{
    switch (deviceType) {
    case kDeviceTypeDax:
        return std::make_shared<CDevice>(deviceType);
    case kDeviceTypeQar2:
        return std::make_shared<CDeviceQarII>(deviceType);
    case kDeviceTypeNyxa:
        return std::make_shared<CDeviceNYXA>(deviceType);
    default:
        return std::make_shared<CDeviceLC>(deviceType);
    }
}

} // namespace Jov::Dax::ServiceExecutable
