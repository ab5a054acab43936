#include "service/firmware/FlashConfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <system_error>
#include <utility>

#include "platform/OwnPath.h"
#include "platform/PrivateProfile.h"
#include "platform/Text.h"
#include "service/ServiceLog.h"
#include "service/firmware/FirmwareImage.h"

namespace Jov::Dax::ServiceExecutable {

namespace {

std::filesystem::path Resolve(const std::filesystem::path& folder, const std::u16string& text)
{
    if (text.empty())
        return {};
    std::filesystem::path path(Platform::Utf16ToUtf8(text));
    return path.is_relative() ? folder / path : path;
}

// The words of a line for an image file that is not used: the built-in image goes to the device in its
// place, and whoever placed the order must not believe otherwise.
std::string NotUsed(const std::filesystem::path& path, const std::string& why)
{
    return "flash order: image file " + path.string() + " not used (the built-in image is used instead): " + why;
}

// The whole file, or nothing when it is missing, empty, beyond the image limit or reads short, or is
// refused: `refusal` then says which, for the service's log. An order may name any path, so the file is
// reached the one way and opened without waiting: its kind is checked on what was opened, never a FIFO
// or a device. It is taken, as the order is, only when nobody but its owner (the service's user or root)
// may write it: a signed image is checked for being signed, not for being the one the order meant, and
// another user who could write the file would choose which signed image (an older one, say) is flashed.
std::vector<std::uint8_t> ReadImageFile(const std::filesystem::path& path, std::string& refusal)
{
    constexpr Platform::OwnRule kImageRule{Platform::OwnRule::RootMayOwn | Platform::OwnRule::ManyNames, O_RDONLY, 0};
    const auto notUsed = [&](const std::string& why) {
        refusal = NotUsed(path, why);
        return std::vector<std::uint8_t>();
    };
    Platform::PathRefusal why;
    const Platform::FileDescriptor fd = Platform::OpenOwnPath(path, kImageRule, why);
    struct stat st {};
    if (!fd)
        return notUsed(Platform::DescribeRefusal(why, Platform::RefusalWording::Order));
    if (::fstat(fd.get(), &st) != 0)
        return notUsed(std::string("it cannot be looked at: ") + std::strerror(errno));
    if (st.st_size == 0)
        return notUsed("it is empty");
    if (static_cast<std::uint64_t>(st.st_size) > kMaxFirmwareImageSize)
        return notUsed("it holds " + std::to_string(st.st_size) + " bytes, beyond the limit of " +
                       std::to_string(kMaxFirmwareImageSize));
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n > 0)
            got += static_cast<std::size_t>(n);
        else if (n == 0)
            return notUsed("it read short: " + std::to_string(got) + " of its " + std::to_string(bytes.size()) + " bytes");
        else if (errno != EINTR)
            return notUsed(std::string("it cannot be read: ") + std::strerror(errno));
    }
    return bytes;
}

bool EndsWithNoCase(std::string_view text, std::string_view end)
{
    return text.size() >= end.size() &&
           std::equal(end.begin(), end.end(), text.end() - static_cast<std::ptrdiff_t>(end.size()),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); });
}

// The keys of an order, by section.
constexpr std::pair<const char16_t*, const char16_t*> kOrderKeys[] = {
    {kFlashConfigApplSection, u"FlashForce"},           {kFlashConfigApplSection, u"FlashIgnore"},
    {kFlashConfigApplSection, u"FlashApplication"},     {kFlashConfigApplSection, u"FlashFlashloader"},
    {kFlashConfigApplSection, u"FlashBootloader"},      {kFlashConfigApplSection, u"FileApplication"},
    {kFlashConfigApplSection, u"FileFlashloader"},      {kFlashConfigApplSection, u"FileBootloader"},
    {kFlashConfigEepromSection, u"ResetFBLFlag"},       {kFlashConfigEepromSection, u"WriteDefaultSet"},
    {kFlashConfigEepromSection, u"DefaultSet"},         {kFlashConfigEepromSection, u"EEPROM_Size_EXT"},
    {kFlashConfigEepromSection, u"EEPROM_Size_INT"},    {kFlashConfigEepromSection, u"EEPROMDumpfile_INT"},
    {kFlashConfigEepromSection, u"EEPROMDumpfile_EXT"},
};

bool NamesAKnownKey(const Platform::ProfileText& profile)
{
    // A key that is there gives its one value whatever the default; one that is not gives each default.
    return std::any_of(std::begin(kOrderKeys), std::end(kOrderKeys), [&](const auto& key) {
        return profile.GetString(key.first, key.second, u"0", kFlashConfigTextChars) ==
               profile.GetString(key.first, key.second, u"1", kFlashConfigTextChars);
    });
}

} // namespace

std::string ImageComponentMismatch(std::span<const std::uint8_t> image, ImageKind kind)
{
    // Bytes that are no image (too short for a header, or without its magic) name no component, so they
    // are for no slot.
    const auto header = FirmwareImageHeader::Read(image);
    if (!header || header->magic != FirmwareImageHeader::kMagic)
        return "it has no image header";
    const std::string& component = header->texts[0];
    if (EndsWithNoCase(component, std::string("_") + kind.component))
        return {};
    const std::string notOurs = ", not one for the " + std::string(kind.slot) + " slot";
    // What a header says is shown only once its signature has been checked: anybody can write an
    // unsigned one.
    const auto length = static_cast<std::uint32_t>(image.size() - std::min(image.size(), kFirmwareSignatureSize));
    if (image.size() < kMinFirmwareImageSize || !VerifyImageSignature(image.data(), image.data() + length, length))
        return "its component is another" + notOurs + " (its header is not shown: its signature does not match its content under "
                                                      "the service's key)";
    return "its component is " + (component.empty() ? std::string("not named") : component) + notOurs;
}

std::filesystem::path ProgramFolder()
{
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
}

std::vector<JOV_EEPROM> FlashConfig::MakeDefaultSet()
{
    std::vector<JOV_EEPROM> set(kDefaultSetEntries);
    for (std::size_t i = 0; i < set.size(); ++i) {
        set[i].Address = static_cast<std::uint32_t>(4 * i);
        set[i].Data[3] = static_cast<std::uint8_t>(i);
    }
    return set;
}

void FlashConfig::Read()
{
    Read(ProgramFolder());
}

void FlashConfig::Read(const std::filesystem::path& programFolder)
{
    ReadOrder(programFolder);
    for (const std::string& line : orderLog)
        Service::WriteServiceLog(line);
    if (!orderRefusal.empty())
        Service::WriteServiceLog(orderRefusal);
    ReadImageFiles();
    for (const std::string& line : imageLog)
        Service::WriteServiceLog(line);
}

void FlashConfig::ReadOrder(const std::filesystem::path& programFolder)
{
    *this = FlashConfig{};
    order = HeldOrder::Take(programFolder, orderText, orderRefusal, orderLog);
    if (!order.Held())
        return;

    const Platform::ProfileText profile(orderText);
    auto integer = [&](const char16_t* section, const char16_t* key) { return profile.GetInt(section, key, 0); };
    auto text = [&](const char16_t* section, const char16_t* key) { return profile.GetString(section, key, u"", kFlashConfigTextChars); };

    flashForce = integer(kFlashConfigApplSection, u"FlashForce");
    flashIgnore = integer(kFlashConfigApplSection, u"FlashIgnore");
    flashApplication = integer(kFlashConfigApplSection, u"FlashApplication");
    flashFlashloader = integer(kFlashConfigApplSection, u"FlashFlashloader");
    flashBootloader = integer(kFlashConfigApplSection, u"FlashBootloader");
    resetFblFlag = integer(kFlashConfigEepromSection, u"ResetFBLFlag");
    writeDefaultSet = integer(kFlashConfigEepromSection, u"WriteDefaultSet");
    if (writeDefaultSet != 0) {
        // A user-given set has no settled format: the text is read, the fixed default set is written.
        (void)text(kFlashConfigEepromSection, u"DefaultSet");
        defaultSet = MakeDefaultSet();
    }

    applicationFile = Resolve(programFolder, text(kFlashConfigApplSection, u"FileApplication"));
    flashloaderFile = Resolve(programFolder, text(kFlashConfigApplSection, u"FileFlashloader"));
    bootloaderFile = Resolve(programFolder, text(kFlashConfigApplSection, u"FileBootloader"));

    eepromSizeExt = static_cast<std::uint32_t>(integer(kFlashConfigEepromSection, u"EEPROM_Size_EXT"));
    eepromSizeInt = static_cast<std::uint32_t>(integer(kFlashConfigEepromSection, u"EEPROM_Size_INT"));
    dumpFileInt = Resolve(programFolder, text(kFlashConfigEepromSection, u"EEPROMDumpfile_INT"));
    dumpFileExt = Resolve(programFolder, text(kFlashConfigEepromSection, u"EEPROMDumpfile_EXT"));
    // One that names none of the keys (garbage, a misspelt section) is used up as any other, but not
    // without a word: whoever placed it learns that it ordered nothing.
    if (!NamesAKnownKey(profile))
        orderLog.push_back("flash order " + (programFolder / kFlashConfigFileName).string() +
                           " orders nothing: it names no key the service knows in [JOVJ2535:APPL] or [JOVJ2535:EEPROM]");
}

void FlashConfig::ReadImageFiles()
{
    struct ImageFile {
        ImageKind kind;
        int flag;
        const std::filesystem::path& path;
        std::vector<std::uint8_t>& image;
    };
    for (const ImageFile& f : {ImageFile{kApplicationImage, flashApplication, applicationFile, applicationImage},
                               ImageFile{kFlashloaderImage, flashFlashloader, flashloaderFile, flashloaderImage},
                               ImageFile{kBootloaderImage, flashBootloader, bootloaderFile, bootloaderImage}}) {
        f.image.clear();
        // Every image the order speaks of and that is not used gets a line: one that it asks for and names
        // no file for, and one that it names and does not ask for, as much as one that cannot be used.
        if (f.flag == 0) {
            if (!f.path.empty())
                imageLog.push_back(NotUsed(f.path, std::string(f.kind.flagKey) + " is 0"));
            continue;
        }
        if (f.path.empty()) {
            imageLog.push_back("flash order: no image file is named for the " + std::string(f.kind.slot) +
                               " slot (the built-in image is used instead): " + f.kind.flagKey + " is set and " +
                               f.kind.fileKey + " names no file");
            continue;
        }
        std::string refusal;
        f.image = ReadImageFile(f.path, refusal);
        // Flashed only into the slot of its own component: one made for another slot is not used.
        if (const std::string mismatch = f.image.empty() ? std::string() : ImageComponentMismatch(f.image, f.kind); !mismatch.empty()) {
            f.image.clear();
            refusal = NotUsed(f.path, mismatch + " (" + f.kind.fileKey + ")");
        }
        if (!refusal.empty())
            imageLog.push_back(std::move(refusal));
    }
}

void FlashConfig::Release()
{
    std::vector<std::uint8_t>().swap(applicationImage);
    std::vector<std::uint8_t>().swap(flashloaderImage);
    std::vector<std::uint8_t>().swap(bootloaderImage);
    std::vector<JOV_EEPROM>().swap(defaultSet);
}

} // namespace Jov::Dax::ServiceExecutable
