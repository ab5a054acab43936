/*
 * Looks up built-in firmware files by id and checks image signatures under the public key compiled
 * into the service.
 */
#include "service/firmware/FirmwareFiles.h"

#include "service/firmware/FirmwareImage.h"

namespace Jov::Dax::ServiceExecutable {

std::optional<std::span<const std::uint8_t>> FindFirmwareFile(std::uint32_t id)
{
    // A linear scan in which the first matching id wins, so any later entry with the same id is
    // never returned.
    for (std::size_t i = 0; i < FW_FILES_COUNT; ++i)
        if (FW_FILES[i].id == id)
            return std::span<const std::uint8_t>(FW_FILES[i].bytes, FW_FILES[i].size);
    return std::nullopt;
}

bool VerifyImageSignature(const std::uint8_t* image, const std::uint8_t* signature, std::uint32_t length)
{
    return VerifyImageSignatureWithKey(image, signature, length, kFirmwarePublicKeyHex);
}

} // namespace Jov::Dax::ServiceExecutable
