// Makes the device object for the type an OPEN DEVICE asks for.
#pragma once

#include <cstdint>
#include <memory>

#include "service/Device.h"

namespace Jov::Dax::ServiceExecutable {

// Null for a type whose device class this service does not have (the open then fails with Status 8).
std::shared_ptr<CDevice> MakeDevice(std::uint32_t deviceType);

} // namespace Jov::Dax::ServiceExecutable
