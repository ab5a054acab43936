// A firmware image file as the device service takes it, from the bytes the flash configuration's file
// gave (in memory: nothing is written or read). The header's fields and texts, the payload's CRC over
// the length the header claims, the signature check under the key compiled into the service, and the
// image slots of each device class filled from the file (LoadImages, as an opening does) in place of
// one of the built-in images. So that the loader's paths behind a valid signature are reached too, the
// same bytes before the last 128 are also signed with this build's throw-away key and loaded: such an
// image is refused only for its size.
#include "service/Device.h"
#include "service/DeviceFactory.h"
#include "service/firmware/FirmwareFiles.h"
#include "service/firmware/FirmwareImage.h"
#include "service/firmware/FlashConfig.h"
#include "service/firmware/FlashDevice.h"
#include "tools/jov-fwsign/FirmwareSigner.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

using namespace Jov::Dax::ServiceExecutable;

namespace {

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

// The header as read, written and read again: the same fields whenever its texts fit to be written.
void CheckHeader(std::span<const std::uint8_t> image)
{
    const auto header = FirmwareImageHeader::Read(image);
    Check(header.has_value() == (image.size() >= FirmwareImageHeader::Size));
    if (!header)
        return;
    std::size_t textBytes = 0;
    for (const auto& text : header->texts) {
        Check(text.find('\0') == std::string::npos);
        textBytes += text.size();
    }
    Check(textBytes <= FirmwareImageHeader::Size - FirmwareImageHeader::TextsOffset);
    std::array<std::uint8_t, FirmwareImageHeader::Size> written{};
    if (header->Write(written)) {
        const auto again = FirmwareImageHeader::Read(written);
        Check(again && again->magic == header->magic && again->format == header->format && again->buildWord == header->buildWord &&
              again->word12 == header->word12 && again->word14 == header->word14 && again->headerLength == header->headerLength &&
              again->payloadLength == header->payloadLength && again->payloadCrc == header->payloadCrc &&
              again->version == header->version && again->texts == header->texts);
    }
    // The payload as long as the header says, where the file holds that much.
    const std::size_t payload = image.size() - FirmwareImageHeader::Size;
    if (header->payloadLength <= payload) {
        volatile std::uint32_t crc = Crc32(image.subspan(FirmwareImageHeader::Size, header->payloadLength));
        (void)crc;
    }
}

// Whether the loader takes these bytes as an image file: the sizes, then the signature.
bool Loads(std::span<const std::uint8_t> image)
{
    if (image.size() < kMinFirmwareImageSize || image.size() > kMaxFirmwareImageSize)
        return false;
    const auto length = static_cast<std::uint32_t>(image.size() - kFirmwareSignatureSize);
    return VerifyImageSignature(image.data(), image.data() + length, length);
}

// The file in one slot of a device class, the other two slots from its built-in images.
void LoadAsOpeningDoes(const std::vector<std::uint8_t>& file, bool expected)
{
    struct Case {
        std::uint32_t deviceType;
        int slot;
        std::vector<std::uint8_t> FlashConfig::*image;
    };
    for (const Case& c : {Case{kDeviceTypeDax, kApplicationSlot, &FlashConfig::applicationImage},
                          Case{kDeviceTypeQar2, kFlashLoaderSlot, &FlashConfig::flashloaderImage},
                          Case{kDeviceTypeNyxa, kBootLoaderSlot, &FlashConfig::bootloaderImage}}) {
        auto device = MakeDevice(c.deviceType);
        FlashConfig config;
        config.*c.image = file;
        Check(device->LoadImages(config) == expected);
        const CFlashDevice::ImageSlot& slot = device->Slot(c.slot);
        Check((slot.image != nullptr) == expected);
        if (expected) {
            // The slot keeps its own copy of header and payload, without the signature.
            Check(!slot.fromResource && slot.length == file.size() - kFirmwareSignatureSize);
            Check(std::equal(slot.image, slot.image + slot.length, file.begin()));
            config.Release();
            Check(std::equal(slot.image, slot.image + slot.length, file.begin()));
        }
    }
}

const std::vector<std::uint8_t>& SigningKey()
{
    static const std::vector<std::uint8_t> key = [] {
        auto bytes = Jov::FwSign::ReadFile(JOV_FW_SIGNING_KEY);
        Check(bytes && !bytes->empty());
        return *bytes;
    }();
    return key;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0; // no bytes: the built-in image
    const std::vector<std::uint8_t> file(data, data + size);
    // A copy of exactly the file's size, so that a read past its end shows under AddressSanitizer.
    const std::span<const std::uint8_t> image(file);
    CheckHeader(image);
    const bool loads = Loads(image);
    LoadAsOpeningDoes(file, loads);

    // The same content as a maker would sign it.
    std::vector<std::uint8_t> resigned(file.begin(), file.end() - static_cast<std::ptrdiff_t>(std::min(size, kFirmwareSignatureSize)));
    const auto signature = Jov::FwSign::Sign(resigned, SigningKey());
    Check(signature.size() == kFirmwareSignatureSize);
    resigned.insert(resigned.end(), signature.begin(), signature.end());
    const bool fits = resigned.size() >= kMinFirmwareImageSize && resigned.size() <= kMaxFirmwareImageSize;
    Check(Loads(resigned) == fits);
    LoadAsOpeningDoes(resigned, fits);
    return 0;
}
