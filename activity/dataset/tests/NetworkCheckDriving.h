// How the tests drive a network check through the bound exports of libSowline.so: the parameter block
// they start it with and the actions they send, as a host sends them.
#pragma once

#include "SowlineLibraries.h"
#include "activity/dataset/NetworkCheckParameters.h"
#include "platform/Text.h"

#include <cstdint>
#include <filesystem>

namespace SowlineTest {

inline constexpr std::int32_t kCheckBitRate = 250000;

// The tool the tests name, net 1, an archive name of the library's making in resultFolder.
inline NetworkCheckParameters CheckParameters(const std::filesystem::path& resultFolder)
{
    NetworkCheckParameters p;
    p.resultFolder = Jov::Platform::Utf8ToUtf16(resultFolder.string());
    p.toolName = u"Sowline test";
    p.toolManufacturer = u"Jov";
    p.toolVersion = u"1.5";
    p.toolSerialNumber = u"T-1";
    p.netNumber = 1;
    p.useGeneratedArchiveName = true;
    return p;
}

// Action 0 (the check) with its parameter block.
inline std::int32_t StartCheck(const SowlineLibraries& lib, std::uint32_t slot, const NetworkCheckParameters& parameters,
                               std::int32_t bitRate = kCheckBitRate)
{
    const auto block = parameters.Serialize();
    return lib.startAction(slot, 0, u"", bitRate, 0, 0, static_cast<std::int32_t>(block.size()), block.data(), 0, nullptr);
}

// Any other action, without blocks.
inline std::int32_t StartAction(const SowlineLibraries& lib, std::uint32_t slot, std::int32_t action)
{
    return lib.startAction(slot, action, u"", kCheckBitRate, 0, 0, 0, nullptr, 0, nullptr);
}

} // namespace SowlineTest
