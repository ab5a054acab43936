// What the firmware tests read back: the built-in images without their signature, a stored file, and
// the "flash ..." lines of a simulated device's log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "service/firmware/FirmwareFiles.h"
#include "service/firmware/FirmwareImage.h"
#include "service/firmware/FlashDevice.h"
#include "service/firmware/tests/TestFiles.h"
#include "maker/landev/tests/SimLanDevProcess.h"

namespace Jov::Dax::ServiceExecutable::Testing {

// A built-in image as a device stores it: without its signature.
inline std::vector<std::uint8_t> Unsigned(std::uint32_t id)
{
    auto image = *FindFirmwareFile(id);
    return {image.begin(), image.end() - kFirmwareSignatureSize};
}

// Where a simulated device listens, as a device opening reaches it.
inline LanEndpoint EndpointOf(const Sim::LanDev::Support::SimLanDevProcess& device)
{
    return {device.Address(), NetworkTP::kLoopbackLocalAddress, device.NetworkPort()};
}

inline std::vector<std::uint8_t> ReadAll(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The device's "flash ..." log lines, in order.
inline std::vector<std::string> FlashLog(const Sim::LanDev::Support::SimLanDevProcess& device)
{
    std::vector<std::string> lines;
    std::istringstream in(device.Log());
    for (std::string line; std::getline(in, line);)
        if (line.rfind("flash ", 0) == 0)
            lines.push_back(line.substr(6));
    return lines;
}

} // namespace Jov::Dax::ServiceExecutable::Testing
