#include "service/firmware/FlashConfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include "platform/PrivateProfile.h"
#include "platform/System.h"
#include "platform/Text.h"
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

// The whole file, or nothing when it is missing, empty, beyond the image limit or reads short.
std::vector<std::uint8_t> ReadImageFile(const std::filesystem::path& path)
{
    std::error_code ec;
    if (path.empty() || !std::filesystem::is_regular_file(path, ec))
        return {};
    auto size = std::filesystem::file_size(path, ec);
    if (ec || size == 0 || size > kMaxFirmwareImageSize)
        return {};
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!in || static_cast<std::size_t>(in.gcount()) != bytes.size())
        return {};
    return bytes;
}

// Orders are taken and put back one at a time; the count tells an order taken later from an older one.
std::mutex g_orderLock;
std::uint64_t g_ordersTaken = 0; // guarded by g_orderLock

// A new empty file of a name of its own beside the order file (hidden, so never taken for an order);
// its descriptor, or -1 when the folder allows none.
int MakeFileBeside(const std::filesystem::path& folder, std::string& name)
{
    name = (folder / (std::string(".") + kFlashConfigFileName + ".XXXXXX")).string();
    return ::mkstemp(name.data());
}

} // namespace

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
    ReadImageFiles();
}

void FlashConfig::ReadOrder(const std::filesystem::path& programFolder)
{
    *this = FlashConfig{};
    std::lock_guard lock(g_orderLock);
    const std::filesystem::path order = programFolder / kFlashConfigFileName;
    // Taken aside first; in a folder where no name can be made the order is read where it lies.
    std::filesystem::path file = order;
    std::string aside;
    if (const int fd = MakeFileBeside(programFolder, aside); fd >= 0) {
        ::close(fd);
        const bool taken = ::rename(order.c_str(), aside.c_str()) == 0;
        const int error = errno;
        if (!taken)
            ::unlink(aside.c_str());
        if (!taken && error == ENOENT)
            return; // no order
        if (taken)
            file = aside;
    }
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0)
        return; // no order
    {
        std::ifstream in(file, std::ios::binary);
        orderText.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    orderMode = static_cast<std::uint32_t>(st.st_mode & 07777);
    orderNumber = ++g_ordersTaken;

    auto integer = [&](const char16_t* section, const char16_t* key) { return Platform::GetProfileInt(file, section, key, 0); };
    auto text = [&](const char16_t* section, const char16_t* key) {
        return Platform::GetProfileString(file, section, key, u"", kFlashConfigTextChars);
    };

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

    std::error_code ec;
    std::filesystem::remove(file, ec);
}

FlashConfig::OrderReturn FlashConfig::PutOrderBack(const std::filesystem::path& programFolder) const
{
    std::lock_guard lock(g_orderLock);
    if (orderNumber != g_ordersTaken)
        return OrderReturn::NewerOrder; // taken since, whether or not it is still there
    // Written whole under a name of its own, then given the order's name only where no order lies: a
    // half-written order is never read, and an order placed meanwhile is never replaced.
    std::string aside;
    const int fd = MakeFileBeside(programFolder, aside);
    if (fd < 0)
        return OrderReturn::Failed;
    const bool written = Platform::WriteAll(fd, orderText.data(), orderText.size()) && ::fchmod(fd, static_cast<mode_t>(orderMode)) == 0 && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    const std::filesystem::path order = programFolder / kFlashConfigFileName;
    const bool linked = written && closed && ::link(aside.c_str(), order.c_str()) == 0;
    const int error = errno;
    ::unlink(aside.c_str());
    if (linked)
        return OrderReturn::PutBack;
    return written && closed && error == EEXIST ? OrderReturn::NewerOrder : OrderReturn::Failed;
}

void FlashConfig::ReadImageFiles()
{
    struct ImageFile {
        int flag;
        const std::filesystem::path& path;
        std::vector<std::uint8_t>& image;
    };
    for (const ImageFile& f : {ImageFile{flashApplication, applicationFile, applicationImage},
                               ImageFile{flashFlashloader, flashloaderFile, flashloaderImage},
                               ImageFile{flashBootloader, bootloaderFile, bootloaderImage}})
        f.image = f.flag != 0 ? ReadImageFile(f.path) : std::vector<std::uint8_t>{};
}

void FlashConfig::Release()
{
    std::vector<std::uint8_t>().swap(applicationImage);
    std::vector<std::uint8_t>().swap(flashloaderImage);
    std::vector<std::uint8_t>().swap(bootloaderImage);
    std::vector<JOV_EEPROM>().swap(defaultSet);
}

} // namespace Jov::Dax::ServiceExecutable
