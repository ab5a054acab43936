// The one-shot flash configuration file "JovJ2534_Config.ini" as a device opening reads it, on any file
// content: the order with its EEPROM fields, the image files it names, the decision of the opening and
// the image slots each device class fills from those files, and the order put back byte for byte.
//
// The program folder is one of the target's own in its private temp folder, with image files in it
// (app.bin, img/loader.bin and boot.bin validly signed, each for its own slot, unsigned.bin, the empty empty.bin and the
// short short.bin, which has no header). The file's relative paths are taken against that folder; a named image file that lies
// outside it is not read (the target reads and deletes nothing outside its folder), every other one is.
#include "platform/System.h"
#include "service/Device.h"
#include "service/DeviceFactory.h"
#include "service/firmware/FirmwareImage.h"
#include "service/firmware/FlashConfig.h"
#include "service/firmware/FlashDevice.h"
#include "tools/jov-fwsign/FirmwareSigner.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace Jov::Dax::ServiceExecutable;
namespace fs = std::filesystem;

namespace {

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

void WriteFile(const fs::path& path, const std::uint8_t* data, std::size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    Check(static_cast<bool>(out));
}

std::vector<std::uint8_t> Signed(const Jov::FwSign::ImageSpec& spec, const std::vector<std::uint8_t>& key)
{
    auto image = Jov::FwSign::MakeUnsignedImage(spec);
    const auto signature = Jov::FwSign::Sign(image, key);
    image.insert(image.end(), signature.begin(), signature.end());
    return image;
}

// The program folder with its image files, made once per process.
const fs::path& TargetFolder()
{
    static const fs::path folder = [] {
        const fs::path temp = Jov::Platform::PrivateTempFolder();
        Check(!temp.empty());
        const fs::path program = temp / "program";
        fs::create_directories(program / "img");
        const auto key = Jov::FwSign::ReadFile(JOV_FW_SIGNING_KEY);
        Check(key && !key->empty());
        const auto app = Signed({"DAX_Application", 0x00010707, 1, 512}, *key);
        const auto loader = Signed({"DAX_Flashloader", 0xBF010002, 2, 256}, *key);
        const auto boot = Signed({"DAX_bootloader", 0xBB010004, 3, 256}, *key);
        auto unsignedImage = Jov::FwSign::MakeUnsignedImage({"DAX_bootloader", 0xBB010004, 3, 256});
        unsignedImage.resize(unsignedImage.size() + kFirmwareSignatureSize);
        const std::vector<std::uint8_t> shortFile(300, 0x5A);
        WriteFile(program / "app.bin", app.data(), app.size());
        WriteFile(program / "img" / "loader.bin", loader.data(), loader.size());
        WriteFile(program / "boot.bin", boot.data(), boot.size());
        WriteFile(program / "unsigned.bin", unsignedImage.data(), unsignedImage.size());
        WriteFile(program / "short.bin", shortFile.data(), shortFile.size());
        WriteFile(program / "empty.bin", nullptr, 0);
        // Whatever the umask: an image file is used only when nobody but its owner may write it.
        for (const char* name : {"app.bin", "img/loader.bin", "boot.bin", "unsigned.bin", "short.bin", "empty.bin"})
            fs::permissions(program / name, fs::perms(0644));
        return program;
    }();
    return folder;
}

// Inside the program folder by the path's own words (the folder holds no links). A path with a zero
// character is cut there by the system, so its words say nothing: it counts as outside.
bool InsideFolder(const fs::path& path)
{
    if (path.native().find('\0') != std::string::npos)
        return false;
    const fs::path normal = path.lexically_normal();
    const fs::path relative = normal.lexically_relative(TargetFolder());
    return !normal.empty() && normal.is_absolute() && !relative.empty() && *relative.begin() != "..";
}

std::vector<std::uint8_t> FileBytes(const fs::path& path)
{
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        return {};
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Whether an image file loads: its sizes, then its signature.
bool Loads(const std::vector<std::uint8_t>& image)
{
    if (image.size() < kMinFirmwareImageSize || image.size() > kMaxFirmwareImageSize)
        return false;
    const auto length = static_cast<std::uint32_t>(image.size() - kFirmwareSignatureSize);
    return VerifyImageSignature(image.data(), image.data() + length, length);
}

// A path of the order: empty, absolute as written, or taken against the program folder.
void CheckResolved(const fs::path& path)
{
    Check(path.empty() || path.is_absolute());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const fs::path& folder = TargetFolder();
    const fs::path file = folder / kFlashConfigFileName;
    WriteFile(file, data, size);
    // Whatever the umask: an order is taken only as a file that nobody but its owner may write.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);

    FlashConfig config;
    config.ReadOrder(folder);
    // An order of no bytes orders nothing, and one beyond the limit is not read: each lies as it is.
    if (size == 0 || size > kMaxFlashOrderSize) {
        Check(!config.HasOrder() && config.orderText.empty() && !config.orderRefusal.empty() && fs::exists(file));
        fs::remove(file);
        return 0;
    }
    Check(!fs::exists(file)); // one order for one opening
    // Kept whole, so that an opening that breaks off can give it back as it was placed.
    Check(config.HasOrder() && config.orderText == std::string(reinterpret_cast<const char*>(data), size));
    Check(config.PutOrderBack() == FlashConfig::OrderReturn::PutBack && FileBytes(file) == std::vector(data, data + size));
    fs::remove(file);
    Check(config.defaultSet.size() == (config.writeDefaultSet != 0 ? kDefaultSetEntries : 0));
    // An order that names no key the service knows says so; every field is then as none had been given.
    const bool namesNothing = std::any_of(config.orderLog.begin(), config.orderLog.end(),
                                          [](const std::string& line) { return line.find(" orders nothing: ") != std::string::npos; });
    if (namesNothing)
        Check(config.flashForce == 0 && config.flashIgnore == 0 && config.resetFblFlag == 0 && config.writeDefaultSet == 0 &&
              config.flashApplication == 0 && config.flashFlashloader == 0 && config.flashBootloader == 0 &&
              config.eepromSizeExt == 0 && config.eepromSizeInt == 0 && config.applicationFile.empty() &&
              config.flashloaderFile.empty() && config.bootloaderFile.empty() && config.dumpFileInt.empty() &&
              config.dumpFileExt.empty());
    // One of plain lines that begins with a key in its section has no such line.
    const std::string text(reinterpret_cast<const char*>(data), size);
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) { return c == '\n' || (c >= 0x20 && c < 0x7F); });
    if (plain && (text.starts_with("[JOVJ2535:APPL]\nFlashForce=") || text.starts_with("[JOVJ2535:EEPROM]\nWriteDefaultSet=")))
        Check(!namesNothing);
    for (const fs::path* path : {&config.applicationFile, &config.flashloaderFile, &config.bootloaderFile, &config.dumpFileInt,
                                 &config.dumpFileExt})
        CheckResolved(*path);

    // The image files that the order has read: those in the folder only.
    for (fs::path* path : {&config.applicationFile, &config.flashloaderFile, &config.bootloaderFile})
        if (!path->empty() && !InsideFolder(*path))
            path->clear();
    config.ReadImageFiles();
    struct Image {
        ImageKind kind;
        int flag;
        const fs::path& path;
        const std::vector<std::uint8_t>& bytes;
    };
    for (const Image& image : {Image{kApplicationImage, config.flashApplication, config.applicationFile, config.applicationImage},
                               Image{kFlashloaderImage, config.flashFlashloader, config.flashloaderFile, config.flashloaderImage},
                               Image{kBootloaderImage, config.flashBootloader, config.bootloaderFile, config.bootloaderImage}}) {
        // Each file it asks for and names, unless it was made for another slot; bytes without the
        // header's magic (short.bin) are for no slot.
        const std::vector<std::uint8_t> file = image.flag != 0 && !image.path.empty() ? FileBytes(image.path) : std::vector<std::uint8_t>{};
        Check(image.bytes == (ImageComponentMismatch(file, image.kind).empty() ? file : std::vector<std::uint8_t>{}));
        Check(image.bytes.empty() || std::equal(FirmwareImageHeader::kMagic.begin(), FirmwareImageHeader::kMagic.end(), image.bytes.begin()));
    }

    // The opening's decision, for a device on the expected version and one on another.
    for (const bool allowed : {true, false}) {
        for (const std::uint32_t version : {0x00010706u, 0x00010705u}) {
            const OpeningWork work = DecideOpeningWork(config, version, 0x00010706u, allowed);
            if (config.flashForce == 1)
                Check(work == OpeningWork::UpdateFirmware);
            else if (work != OpeningWork::UpdateFirmware)
                Check((work == OpeningWork::EepromJobs) == config.WantsEepromJobs());
        }
    }

    // Both kinds of work load the images first: every device class takes the image files in place of
    // its built-in images, and only when each of them loads.
    bool filesLoad = true;
    for (const auto* bytes : {&config.applicationImage, &config.flashloaderImage, &config.bootloaderImage})
        filesLoad = filesLoad && (bytes->empty() || Loads(*bytes));
    for (const std::uint32_t type : {kDeviceTypeDax, kDeviceTypeQar2, kDeviceTypeNyxa, kDeviceTypeLocal}) {
        auto device = MakeDevice(type);
        Check(device->LoadImages(config) == filesLoad);
        if (!filesLoad)
            continue;
        for (const auto& [slot, bytes] : {std::pair{kApplicationSlot, &config.applicationImage},
                                          std::pair{kFlashLoaderSlot, &config.flashloaderImage},
                                          std::pair{kBootLoaderSlot, &config.bootloaderImage}}) {
            const CFlashDevice::ImageSlot& s = device->Slot(slot);
            Check(s.image != nullptr && s.fromResource == bytes->empty());
            if (!bytes->empty())
                Check(s.length + kFirmwareSignatureSize == bytes->size() && std::equal(s.image, s.image + s.length, bytes->begin()));
        }
    }
    config.Release();
    Check(config.applicationImage.empty() && config.flashloaderImage.empty() && config.bootloaderImage.empty() &&
          config.defaultSet.empty());
    return 0;
}
