#include "service/firmware/FlashConfig.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/PrivateProfile.h"
#include "platform/System.h"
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

// Orders are taken and put back one at a time; the count tells an order taken later from an older one
// where the program folder keeps no count of its own.
std::mutex g_orderLock;
std::uint64_t g_ordersTaken = 0; // guarded by g_orderLock

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : m_fd(fd) {}
    Descriptor(Descriptor&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        if (this != &other) {
            Close();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    ~Descriptor() { Close(); }
    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    // Closes now, for the close's own result.
    bool Close()
    {
        const int fd = std::exchange(m_fd, -1);
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int m_fd;
};

std::string Uid(uid_t uid)
{
    return "uid " + std::to_string(uid);
}

const char* Kind(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFREG: return "a regular file";
    case S_IFLNK: return "a symbolic link";
    case S_IFIFO: return "a FIFO";
    case S_IFDIR: return "a folder";
    case S_IFSOCK: return "a socket";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    default: return "a file of unknown kind";
    }
}

// Why a file found at one of the names beside the program is not the service user's own plain file;
// empty when it is. What anybody else could write or swap would be taken with the service's rights.
std::string WhyNotOurs(const struct stat& st)
{
    if (!S_ISREG(st.st_mode))
        return std::string(Kind(st.st_mode)) + ", " + Uid(st.st_uid) + "'s";
    if (st.st_uid != ::geteuid())
        return "owned by " + Uid(st.st_uid) + ", not by " + Uid(::geteuid());
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "group or others may write it (mode " + Platform::OctalMode(st.st_mode) + ")";
    if (st.st_nlink != 1)
        return "it has " + std::to_string(st.st_nlink) + " links";
    return {};
}

// Why no order is taken from the folder at all; empty when orders are. Whoever may add or rename names
// in it could place any file for the service to take, or swap one between the check and the taking.
std::string WhyFolderRefused(const struct stat& st)
{
    const uid_t self = ::geteuid();
    if (st.st_uid != self && st.st_uid != 0)
        return "the folder is owned by " + Uid(st.st_uid) + ", not by " + Uid(self) + (self != 0 ? " or root" : "");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "group or others may write the folder (mode " + Platform::OctalMode(st.st_mode) + ")";
    return {};
}

// The program folder, opened once: every name in it is reached from this descriptor, so the folder that
// was checked is the folder used. Not opened: no order can lie there.
Descriptor OpenFolder(const std::filesystem::path& folder, struct stat& st)
{
    Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir && ::fstat(dir.get(), &st) != 0)
        return Descriptor();
    return dir;
}

// A new empty file of a name of its own beside the order file (hidden, so never taken for an order), in
// the manner of mkstemp; no descriptor when the folder allows none.
Descriptor MakeFileBeside(int dir, std::string& name)
{
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::uint64_t bits = 0;
        if (::getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits))
            bits = (static_cast<std::uint64_t>(::getpid()) << 32) ^ static_cast<std::uint64_t>(::time(nullptr)) ^ attempt;
        name = std::string(".") + kFlashConfigFileName + ".";
        for (int i = 0; i < 6; ++i, bits /= sizeof kLetters - 1)
            name += kLetters[bits % (sizeof kLetters - 1)];
        Descriptor fd(::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd || errno != EEXIST)
            return fd;
    }
    return Descriptor();
}

// The count of the orders taken from one program folder, in the marker file beside them, held locked
// while an order is taken or put back. Services of one user that run the same program share the folder
// but neither state root nor process, so the count lives with the orders.
class FolderCount {
public:
    enum class State { Locked, Unavailable, Refused };

    FolderCount(int dir, const std::filesystem::path& folder)
    {
        struct stat st{};
        if (::fstatat(dir, kFlashOrderMarkerName, &st, AT_SYMLINK_NOFOLLOW) == 0 && !WhyNotOurs(st).empty()) {
            Refuse(folder, st);
            return;
        }
        m_fd = Descriptor(::openat(dir, kFlashOrderMarkerName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600));
        if (!m_fd) {
            // A folder where no marker can be made (read-only, say) keeps no count.
            if (errno == ELOOP && ::fstatat(dir, kFlashOrderMarkerName, &st, AT_SYMLINK_NOFOLLOW) == 0)
                Refuse(folder, st);
            return;
        }
        if (::fstat(m_fd.get(), &st) != 0)
            return;
        if (!WhyNotOurs(st).empty()) {
            Refuse(folder, st);
            return;
        }
        int locked;
        do
            locked = ::flock(m_fd.get(), LOCK_EX);
        while (locked != 0 && errno == EINTR);
        if (locked == 0)
            m_state = State::Locked;
    }

    State state() const { return m_state; }
    const std::string& refusal() const { return m_refusal; }

    std::uint64_t Value() const
    {
        char text[32] = {};
        const ssize_t n = ::pread(m_fd.get(), text, sizeof text - 1, 0);
        std::uint64_t value = 0;
        for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i)
            value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
        return value;
    }

    // Written at one width in place, so the count is never found cut short.
    void Store(std::uint64_t value) const
    {
        char text[32];
        const int n = std::snprintf(text, sizeof text, "%020llu\n", static_cast<unsigned long long>(value));
        (void)!::pwrite(m_fd.get(), text, static_cast<std::size_t>(n), 0);
    }

private:
    void Refuse(const std::filesystem::path& folder, const struct stat& st)
    {
        m_state = State::Refused;
        m_refusal = "flash orders in " + folder.string() + " are not taken: their count " + kFlashOrderMarkerName +
                    " is not the service user's own file: " + WhyNotOurs(st);
    }

    Descriptor m_fd; // the lock goes with it
    State m_state = State::Unavailable;
    std::string m_refusal;
};

bool ReadAllOf(int fd, std::string& bytes)
{
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0)
            bytes.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0)
            return true;
        else if (errno != EINTR)
            return false;
    }
}

bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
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
    if (!orderRefusal.empty())
        Service::WriteServiceLog(orderRefusal);
    ReadImageFiles();
}

void FlashConfig::ReadOrder(const std::filesystem::path& programFolder)
{
    *this = FlashConfig{};
    std::lock_guard lock(g_orderLock);
    struct stat folder{};
    const Descriptor dir = OpenFolder(programFolder, folder);
    struct stat st{};
    if (!dir || ::fstatat(dir.get(), kFlashConfigFileName, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return; // no order
    const std::string orderPath = (programFolder / kFlashConfigFileName).string();
    if (const std::string why = WhyFolderRefused(folder); !why.empty()) {
        orderRefusal = "flash orders in " + programFolder.string() + " are not taken: " + why;
        return;
    }
    // Looked at before it is opened, so that no FIFO or device is ever opened; the descriptor's own
    // status decides.
    const auto refuse = [&](const struct stat& what) {
        orderRefusal = "flash order " + orderPath + " not taken: " + WhyNotOurs(what);
    };
    if (!WhyNotOurs(st).empty())
        return refuse(st);
    const Descriptor order(::openat(dir.get(), kFlashConfigFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!order || ::fstat(order.get(), &st) != 0)
        return; // gone meanwhile
    if (!WhyNotOurs(st).empty())
        return refuse(st);

    {
        FolderCount count(dir.get(), programFolder);
        if (count.state() == FolderCount::State::Refused) {
            orderRefusal = count.refusal();
            return;
        }
        // Taken aside first, under a name of its own, so an order placed meanwhile is left for the next
        // opening; in a folder where no name can be made the order is read where it lies.
        std::string aside;
        bool takenAside = false;
        if (Descriptor blank = MakeFileBeside(dir.get(), aside)) {
            blank.Close();
            takenAside = ::renameat(dir.get(), kFlashConfigFileName, dir.get(), aside.c_str()) == 0;
            const int error = errno;
            if (!takenAside) {
                ::unlinkat(dir.get(), aside.c_str(), 0);
                if (error == ENOENT)
                    return; // another opening took it
            }
        }
        struct stat now{};
        const char* name = takenAside ? aside.c_str() : kFlashConfigFileName;
        if (::fstatat(dir.get(), name, &now, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(now, st)) {
            // Another file came in its place between the check and the taking: it goes back unread.
            if (takenAside)
                ::renameat2(dir.get(), aside.c_str(), dir.get(), kFlashConfigFileName, RENAME_NOREPLACE);
            return;
        }
        if (!ReadAllOf(order.get(), orderText)) {
            if (takenAside)
                ::renameat2(dir.get(), aside.c_str(), dir.get(), kFlashConfigFileName, RENAME_NOREPLACE);
            orderText.clear();
            return;
        }
        ::unlinkat(dir.get(), name, 0);
        orderMode = static_cast<std::uint32_t>(st.st_mode & 07777);
        ++g_ordersTaken;
        const bool counted = count.state() == FolderCount::State::Locked;
        orderNumber = counted ? count.Value() + 1 : g_ordersTaken;
        if (counted)
            count.Store(orderNumber);
        orderCountedInFolder = counted;
    }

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
}

FlashConfig::OrderReturn FlashConfig::PutOrderBack(const std::filesystem::path& programFolder) const
{
    if (!HasOrder())
        return OrderReturn::Failed;
    std::lock_guard lock(g_orderLock);
    struct stat folder{};
    const Descriptor dir = OpenFolder(programFolder, folder);
    if (!dir || !WhyFolderRefused(folder).empty())
        return OrderReturn::Failed;
    const FolderCount count(dir.get(), programFolder);
    if (count.state() == FolderCount::State::Refused || (orderCountedInFolder && count.state() != FolderCount::State::Locked))
        return OrderReturn::Failed;
    if (orderNumber != (orderCountedInFolder ? count.Value() : g_ordersTaken))
        return OrderReturn::NewerOrder; // taken since, whether or not it is still there
    // Written whole under a name of its own, then given the order's name only where no order lies: a
    // half-written order is never read, and an order placed meanwhile is never replaced. Whatever bits it
    // came with, it goes back for its owner alone, never set-uid.
    std::string aside;
    Descriptor fd = MakeFileBeside(dir.get(), aside);
    if (!fd)
        return OrderReturn::Failed;
    const bool written = Platform::WriteAll(fd.get(), orderText.data(), orderText.size()) &&
                         ::fchmod(fd.get(), static_cast<mode_t>(orderMode & 0700)) == 0 && ::fsync(fd.get()) == 0;
    const bool closed = fd.Close();
    const bool linked = written && closed && ::linkat(dir.get(), aside.c_str(), dir.get(), kFlashConfigFileName, 0) == 0;
    const int error = errno;
    ::unlinkat(dir.get(), aside.c_str(), 0);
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
