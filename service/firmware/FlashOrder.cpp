#include "service/firmware/FlashOrder.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/OwnPath.h"
#include "platform/System.h"

namespace Jov::Dax::ServiceExecutable {

namespace {

using Platform::FileDescriptor;
using Platform::OwnRule;
using Platform::PathRefusal;

// The program folder: the service user's or root's, nobody else may write it.
constexpr OwnRule kFolderRule{OwnRule::Folder | OwnRule::RootMayOwn, O_RDONLY, 0};
// An order, placed or held aside, and the count of orders: the service user's own files of one name.
constexpr OwnRule kOrderRule{0, O_RDONLY, 0};
constexpr OwnRule kCountRule{OwnRule::Create, O_RDWR, 0600};
// The folder's lock: made by the service for itself alone.
constexpr OwnRule kLockRule{OwnRule::Create, O_RDONLY, 0600};
// The order placed while it is taken: moved here, under the number of its copy, and looked at again
// before it goes. This and its number in 20 digits.
constexpr char kTakingFlashOrderPrefix[] = ".JovJ2534_Config.ini.taking.";
// Held names tried past one that another taking got meanwhile (only when the folder's lock was removed
// from under its holder).
constexpr int kHeldNameTries = 64;

// The highest number a count takes: one beyond it would wrap to 0, which is no order.
constexpr std::uint64_t kLastNumber = std::numeric_limits<std::uint64_t>::max() - 1;
constexpr std::size_t kNumberDigits = 20;
// The folder's lock is locked and then found to be the one its name leads to, or looked for again this
// often.
constexpr int kLockLooks = 8;
// Only openings of the service hold the folder's lock, each for the moments of a taking: one that waits
// longer gives up, with a line that says so.
constexpr auto kLockLimit = std::chrono::seconds(5);
constexpr auto kLockLook = std::chrono::milliseconds(10);

// Orders are taken and put back one at a time in this process; the folder's lock orders them with those
// of other processes.
std::mutex g_orderLock;

bool NameLeadsTo(int folder, const std::string& name, int fd)
{
    struct stat named {}, open {};
    return ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &open) == 0 &&
           named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

bool LockAtOnce(int fd)
{
    return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

// A file no other user can open: its group and others have no bits at all (so no ACL entry either).
bool OursAlone(int fd)
{
    struct stat st {};
    return ::fstat(fd, &st) == 0 && (st.st_mode & 077) == 0;
}

std::string AsideName(const char* prefix, std::uint64_t number)
{
    char digits[kNumberDigits + 1];
    std::snprintf(digits, sizeof digits, "%020llu", static_cast<unsigned long long>(number));
    return prefix + std::string(digits);
}

// A number of the count as the marker and the held names write it: decimal digits alone, at most 20,
// never beyond the last number; nothing otherwise.
std::optional<std::uint64_t> ParseNumber(std::string_view digits)
{
    std::uint64_t number = 0;
    if (digits.empty() || digits.size() > kNumberDigits)
        return std::nullopt;
    const char* end = digits.data() + digits.size();
    const auto [stop, error] = std::from_chars(digits.data(), end, number);
    if (error != std::errc() || stop != end || number > kLastNumber)
        return std::nullopt;
    return number;
}

// The number of an order aside under `name` with `prefix`; 0 for any other name.
std::uint64_t AsideNumber(const std::string& name, std::string_view prefix)
{
    if (name.size() != prefix.size() + kNumberDigits || name.compare(0, prefix.size(), prefix) != 0)
        return 0;
    return ParseNumber(std::string_view(name).substr(prefix.size())).value_or(0);
}

struct Aside {
    std::string name;
    std::uint64_t number;
    bool done; // its jobs were done
};

// The orders held aside, or done, in the folder, the newest first.
std::vector<Aside> HeldAside(int folder)
{
    std::vector<Aside> held;
    // A descriptor of its own: reading the folder moves its offset.
    FileDescriptor own(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* dir = own ? ::fdopendir(own.get()) : nullptr;
    if (dir == nullptr)
        return held;
    own.Release(); // closedir closes it
    while (const dirent* entry = ::readdir(dir)) {
        if (const std::uint64_t number = AsideNumber(entry->d_name, kHeldFlashOrderPrefix); number != 0)
            held.push_back({entry->d_name, number, false});
        else if (const std::uint64_t done = AsideNumber(entry->d_name, kDoneFlashOrderPrefix); done != 0)
            held.push_back({entry->d_name, done, true});
    }
    ::closedir(dir);
    std::sort(held.begin(), held.end(), [](const Aside& a, const Aside& b) { return a.number > b.number; });
    return held;
}

// The folder's lock, held while orders are taken and put back. Its file is the service's own and opened
// by nobody else; one that others could open is refused, never locked.
class FolderLock {
public:
    enum class State { Locked, Refused, OthersMayOpen, Busy };

    FolderLock(int folder, const std::filesystem::path& shown)
    {
        for (int look = 0; look < kLockLooks; ++look) {
            m_fd = Platform::OpenOwnIn(folder, kFlashOrderLockName, kLockRule, m_refusal, shown);
            if (!m_fd) {
                m_state = State::Refused;
                return;
            }
            if (!OursAlone(m_fd.get())) {
                ::fstat(m_fd.get(), &m_refusal.found);
                m_fd.Reset();
                m_state = State::OthersMayOpen;
                return;
            }
            const auto until = std::chrono::steady_clock::now() + kLockLimit;
            bool locked = LockAtOnce(m_fd.get());
            while (!locked && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(kLockLook);
                locked = LockAtOnce(m_fd.get());
            }
            if (!locked)
                break;
            // Removed or replaced while we waited for its lock: the lock is the one at its name.
            if (NameLeadsTo(folder, kFlashOrderLockName, m_fd.get())) {
                m_state = State::Locked;
                return;
            }
        }
        m_fd.Reset();
        m_state = State::Busy;
    }

    bool Locked() const { return m_state == State::Locked; }
    State Why() const { return m_state; }
    // Refused: why the file was not had; OthersMayOpen: what it is.
    const PathRefusal& Refusal() const { return m_refusal; }

private:
    FileDescriptor m_fd; // the lock goes with it
    State m_state = State::Busy;
    PathRefusal m_refusal;
};

// Why orders are not taken now, for the service's log: `lock` is not held.
std::string NotLocked(const FolderLock& lock, const std::filesystem::path& shown)
{
    const std::string head = "flash orders in " + shown.string() + " are not taken: their lock " + kFlashOrderLockName;
    switch (lock.Why()) {
    case FolderLock::State::Refused:
        return head + " cannot be had: " + Platform::DescribeRefusal(lock.Refusal(), Platform::RefusalWording::Order);
    case FolderLock::State::OthersMayOpen:
        return head + " may be opened by others (mode " + Platform::OctalMode(lock.Refusal().found.st_mode) +
               "), so it proves nothing";
    default:
        return head + " was held by another opening for " + std::to_string(kLockLimit.count()) + " s";
    }
}

// The count of the orders taken from one folder, in the marker beside them; read and written only under
// the folder's lock.
class FolderCount {
public:
    enum class State { Fresh, Counted, NoCount };
    struct Last {
        State state = State::Fresh;
        std::uint64_t number = 0; // Counted
        std::string text;         // NoCount: what it holds instead
    };

    FolderCount(int folder, const std::filesystem::path& shown)
        : m_fd(Platform::OpenOwnIn(folder, kFlashOrderMarkerName, kCountRule, m_refusal, shown))
    {
    }

    bool Had() const { return static_cast<bool>(m_fd); }
    // Why not: the marker is not ours, or cannot be made (Failed).
    const PathRefusal& Refusal() const { return m_refusal; }

    Last Read() const
    {
        char text[32] = {};
        const ssize_t n = ::pread(m_fd.get(), text, sizeof text - 1, 0);
        std::string_view held(text, n > 0 ? static_cast<std::size_t>(n) : 0);
        while (!held.empty() && (held.back() == '\n' || held.back() == '\r'))
            held.remove_suffix(1);
        Last last;
        if (held.empty())
            return last;
        if (const auto number = ParseNumber(held)) {
            last.state = State::Counted;
            last.number = *number;
        } else {
            last.state = State::NoCount;
            last.text = std::string(held.substr(0, kNumberDigits + 4));
        }
        return last;
    }

    // Written at one width in place, so the count is never found cut short; whatever else the file held
    // beyond it goes.
    void Store(std::uint64_t number) const
    {
        char text[32];
        const int n = std::snprintf(text, sizeof text, "%020llu\n", static_cast<unsigned long long>(number));
        if (::pwrite(m_fd.get(), text, static_cast<std::size_t>(n), 0) == n)
            (void)!::ftruncate(m_fd.get(), n);
    }

private:
    PathRefusal m_refusal;
    FileDescriptor m_fd;
};

// A newer order than `number` has been taken since: the count has gone beyond it. A fresh marker, or one
// that holds no count, has seen no order taken since it was made or spoilt: every taking stores a count.
bool TakenSince(const FolderCount::Last& last, std::uint64_t number)
{
    return last.state == FolderCount::State::Counted && last.number > number;
}

// An error, or 0 when the whole file was read.
int ReadWhole(int fd, std::string& bytes)
{
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0)
            bytes.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0)
            return 0;
        else if (errno != EINTR)
            return errno;
    }
}

// The file `fd` holds `bytes` from its start, and no more.
bool Holds(int fd, const std::string& bytes)
{
    std::string now;
    return ::lseek(fd, 0, SEEK_SET) == 0 && ReadWhole(fd, now) == 0 && now == bytes;
}

// The order held aside as `number` (`held`) was copied from the order that lies placed, whose taking was
// cut off before that was removed: the count never came to its number, and the two are alike.
bool TakingBrokeOff(int folder, const FolderCount::Last& last, std::uint64_t number, int held)
{
    if (last.state == FolderCount::State::Counted && last.number >= number)
        return false;
    PathRefusal refusal;
    const FileDescriptor placed = Platform::OpenOwnIn(folder, kFlashConfigFileName, kOrderRule, refusal, {});
    std::string bytes;
    return placed && ::lseek(held, 0, SEEK_SET) == 0 && ReadWhole(held, bytes) == 0 && Holds(placed.get(), bytes);
}

// Puts back the orders held aside whose holders are gone, the newest first, so that the newest of them
// comes back and the older ones, and those older than an order taken since, go; an order whose jobs were
// done goes too. The highest number of those that stay aside (their holders carry them out).
std::uint64_t TakeUpLeftOrders(int folder, const std::filesystem::path& shown, const FolderCount& count,
                               std::vector<std::string>& log)
{
    const FolderCount::Last last = count.Read();
    std::uint64_t highest = 0;
    for (const Aside& aside : HeldAside(folder)) {
        const std::string left = "flash order " + (shown / aside.name).string() + ", left by a service that ended " +
                                 (aside.done ? "after its jobs were done, " : "before its jobs were done, ");
        PathRefusal refusal;
        const FileDescriptor order = Platform::OpenOwnIn(folder, aside.name, kOrderRule, refusal, shown);
        // Held by a service that runs: only services of this user can open the copies they made.
        if (!order || !LockAtOnce(order.get()) || !NameLeadsTo(folder, aside.name, order.get())) {
            if (!order && !refusal.Missing())
                log.push_back(left + "not taken up: " + Platform::DescribeRefusal(refusal, Platform::RefusalWording::Order));
            if (!refusal.Missing())
                highest = std::max(highest, aside.number);
            continue;
        }
        // Its taking broke off while the order placed was moved aside: that goes back to its name first.
        const std::string taking = AsideName(kTakingFlashOrderPrefix, aside.number);
        if (::renameat2(folder, taking.c_str(), folder, kFlashConfigFileName, RENAME_NOREPLACE) != 0 && errno == EEXIST)
            ::unlinkat(folder, taking.c_str(), 0); // a newer order lies there
        if (aside.done) {
            ::unlinkat(folder, aside.name.c_str(), 0);
            log.push_back(left + "removed: it is not carried out again");
        } else if (TakenSince(last, aside.number)) {
            ::unlinkat(folder, aside.name.c_str(), 0);
            log.push_back(left + "dropped: a newer order has been taken since");
        } else if (::renameat2(folder, aside.name.c_str(), folder, kFlashConfigFileName, RENAME_NOREPLACE) == 0) {
            log.push_back(left + "put back: this opening carries it out");
        } else if (errno == EEXIST) {
            ::unlinkat(folder, aside.name.c_str(), 0);
            log.push_back(left + (TakingBrokeOff(folder, last, aside.number, order.get())
                                      ? "dropped: its taking broke off before the order placed was removed, and this "
                                        "opening takes that order"
                                      : "dropped: a newer order has been placed"));
        } else {
            log.push_back(left + "cannot be put back: " + std::strerror(errno));
            highest = std::max(highest, aside.number);
        }
    }
    return highest;
}

// The number of the order taken now: one beyond the count and every order held aside. A count that is
// no count, or has come to its end, starts again above the orders held aside, with a line that says so;
// 0 when even that cannot be.
std::uint64_t NextNumber(const FolderCount& count, std::uint64_t highestAside, const std::filesystem::path& shown,
                         std::vector<std::string>& log)
{
    const FolderCount::Last last = count.Read();
    std::uint64_t base = std::max(last.state == FolderCount::State::Counted ? last.number : 0, highestAside);
    if (last.state == FolderCount::State::NoCount || base >= kLastNumber) {
        const std::string held = last.state == FolderCount::State::NoCount ? last.text : std::to_string(last.number);
        base = highestAside;
        log.push_back("flash orders in " + shown.string() + ": their count " + kFlashOrderMarkerName + " held \"" + held +
                      "\", which is no count below its end: counting starts again at " + std::to_string(base + 1));
    }
    return base >= kLastNumber ? 0 : base + 1;
}

} // namespace

HeldOrder& HeldOrder::operator=(HeldOrder&& other) noexcept
{
    if (this != &other) {
        Finish();
        m_folder = std::move(other.m_folder);
        m_order = std::move(other.m_order);
        m_path = std::move(other.m_path);
        m_name = std::move(other.m_name);
        m_number = std::exchange(other.m_number, 0);
    }
    return *this;
}

HeldOrder::~HeldOrder()
{
    Finish();
}

HeldOrder HeldOrder::Take(const std::filesystem::path& folder, std::string& text, std::string& refusal,
                          std::vector<std::string>& log)
{
    std::lock_guard lock(g_orderLock);
    const std::string orderPath = (folder / kFlashConfigFileName).string();
    PathRefusal why;
    FileDescriptor dir = Platform::OpenOwnPath(folder, kFolderRule, why);
    if (!dir) {
        // A folder where no order lies is no concern of the service's.
        struct stat st {};
        if (!why.Missing() && ::lstat(orderPath.c_str(), &st) == 0)
            refusal = "flash orders in " + folder.string() + " are not taken: " +
                      Platform::DescribeRefusal(why, Platform::RefusalWording::Order);
        return {};
    }
    const auto refuse = [&](const PathRefusal& r) {
        if (!r.Missing())
            refusal = "flash order " + orderPath + " not taken: " + Platform::DescribeRefusal(r, Platform::RefusalWording::Order);
        return HeldOrder();
    };
    const auto cannotTakeAside = [&](int error) {
        refusal = "flash order " + orderPath + " not taken: it cannot be taken aside in its folder: " + std::strerror(error);
        return HeldOrder();
    };
    // What is not ours is left where it lies before anything in the folder is made or changed.
    struct stat placed {};
    const bool isPlaced = ::fstatat(dir.get(), kFlashConfigFileName, &placed, AT_SYMLINK_NOFOLLOW) == 0;
    if (isPlaced) {
        if (FileDescriptor probe = Platform::OpenOwnIn(dir.get(), kFlashConfigFileName, kOrderRule, why, folder); !probe)
            return refuse(why);
    } else if (HeldAside(dir.get()).empty()) {
        return {};
    }
    const auto countRefused = [&](const FolderCount& count) {
        if (count.Refusal().why != PathRefusal::Why::Failed) {
            refusal = "flash orders in " + folder.string() + " are not taken: their count " + kFlashOrderMarkerName +
                      " is not the service user's own file: " +
                      Platform::DescribeRefusal(count.Refusal(), Platform::RefusalWording::Order);
            return HeldOrder();
        }
        return isPlaced ? cannotTakeAside(count.Refusal().error) : HeldOrder();
    };
    // The count is looked at before anything is made beside it.
    if (const FolderCount probe(dir.get(), folder); !probe.Had())
        return countRefused(probe);
    const FolderLock folderLock(dir.get(), folder);
    if (!folderLock.Locked()) {
        // A folder the service may not change: the order could never be used up.
        if (folderLock.Why() == FolderLock::State::Refused && folderLock.Refusal().why == PathRefusal::Why::Failed)
            return isPlaced ? cannotTakeAside(folderLock.Refusal().error) : HeldOrder();
        refusal = NotLocked(folderLock, folder);
        return {};
    }
    // The one at its name now that the lock is held.
    const FolderCount count(dir.get(), folder);
    if (!count.Had())
        return countRefused(count);
    const std::uint64_t highestAside = TakeUpLeftOrders(dir.get(), folder, count, log);

    FileDescriptor order = Platform::OpenOwnIn(dir.get(), kFlashConfigFileName, kOrderRule, why, folder);
    if (!order)
        return refuse(why);
    struct stat asRead {};
    if (const int error = ReadWhole(order.get(), text); error != 0 || ::fstat(order.get(), &asRead) != 0) {
        text.clear();
        refusal = "flash order " + orderPath + " not taken: it cannot be read: " + std::strerror(error != 0 ? error : errno);
        return {};
    }
    std::uint64_t number = NextNumber(count, highestAside, folder, log);
    if (number == 0) {
        text.clear();
        refusal = "flash order " + orderPath + " not taken: no number is left for it";
        return {};
    }
    // The bytes read go into a copy that only the service can open (mode 0600 whatever the order's), a
    // file without a name until it is written whole and locked: an order found held is never cut short,
    // nobody else can hold its lock, and a taking that breaks off leaves nothing behind.
    HeldOrder held;
    FileDescriptor copy(::openat(dir.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    int error = copy ? 0 : errno;
    if (error == 0 && (!LockAtOnce(copy.get()) || ::fchmod(copy.get(), 0600) != 0))
        error = errno;
    if (error == 0) {
        errno = EIO; // what a write that takes nothing, and sets no error, means here
        if (!Platform::WriteAll(copy.get(), text.data(), text.size()))
            error = errno;
    }
    const std::string unnamed = "/proc/self/fd/" + std::to_string(copy.get());
    for (int tries = 0; error == 0 && !held.Held(); ++tries) {
        const std::string aside = AsideName(kHeldFlashOrderPrefix, number);
        if (::linkat(AT_FDCWD, unnamed.c_str(), dir.get(), aside.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            held.m_folder = std::move(dir);
            held.m_order = std::move(copy);
            held.m_path = folder;
            held.m_name = aside;
            held.m_number = number;
        } else if (errno != EEXIST || tries == kHeldNameTries || number >= kLastNumber) {
            error = errno;
        } else {
            ++number;
        }
    }
    if (error != 0) {
        text.clear();
        return cannotTakeAside(error);
    }
    // The order placed goes, and only as the very file that was read: it is moved aside in one step, so
    // of two openings only one gets it, and looked at there. One placed or changed since it was read
    // goes back to its name for the next opening, and this opening takes nothing.
    const std::string taking = AsideName(kTakingFlashOrderPrefix, number);
    if (::renameat2(held.m_folder.get(), kFlashConfigFileName, held.m_folder.get(), taking.c_str(), RENAME_NOREPLACE) != 0) {
        error = errno;
        text.clear();
        // Gone since it was read: another opening took it, or it was removed.
        return error == ENOENT ? HeldOrder() : cannotTakeAside(error);
    }
    struct stat now {};
    if (!NameLeadsTo(held.m_folder.get(), taking, order.get()) || ::fstat(order.get(), &now) != 0 ||
        now.st_size != asRead.st_size || now.st_mtim.tv_sec != asRead.st_mtim.tv_sec ||
        now.st_mtim.tv_nsec != asRead.st_mtim.tv_nsec || !Holds(order.get(), text)) {
        text.clear();
        if (::renameat2(held.m_folder.get(), taking.c_str(), held.m_folder.get(), kFlashConfigFileName, RENAME_NOREPLACE) == 0) {
            refusal = "flash order " + orderPath + " not taken: it was replaced or changed after it was read, and lies at its "
                      "name again for the next opening";
        } else {
            ::unlinkat(held.m_folder.get(), taking.c_str(), 0);
            refusal = "flash order " + orderPath + " not taken: it was replaced or changed after it was read, and a newer "
                      "order lies at its name";
        }
        return {};
    }
    ::unlinkat(held.m_folder.get(), taking.c_str(), 0);
    count.Store(number);
    return held;
}

HeldOrder::Return HeldOrder::PutBack()
{
    if (!Held())
        return Return::Failed;
    std::lock_guard lock(g_orderLock);
    const FolderLock folderLock(m_folder.get(), m_path);
    const FolderCount count(m_folder.get(), m_path);
    if (!folderLock.Locked() || !count.Had() || !NameLeadsTo(m_folder.get(), m_name, m_order.get())) {
        m_order.Reset();
        return Return::Failed;
    }
    if (TakenSince(count.Read(), m_number)) {
        Remove();
        return Return::NewerOrder;
    }
    // Given its name only where no order lies: an order placed meanwhile is never replaced.
    if (::renameat2(m_folder.get(), m_name.c_str(), m_folder.get(), kFlashConfigFileName, RENAME_NOREPLACE) == 0) {
        m_order.Reset();
        return Return::PutBack;
    }
    if (errno == EEXIST) {
        Remove();
        return Return::NewerOrder;
    }
    m_order.Reset();
    return Return::Failed;
}

void HeldOrder::MarkDone()
{
    if (!Held() || m_name.starts_with(kDoneFlashOrderPrefix))
        return;
    const std::string done = AsideName(kDoneFlashOrderPrefix, m_number);
    // Its lock goes with it: an opening that finds it done while this one lives leaves it alone.
    if (NameLeadsTo(m_folder.get(), m_name, m_order.get()) &&
        ::renameat2(m_folder.get(), m_name.c_str(), m_folder.get(), done.c_str(), RENAME_NOREPLACE) == 0)
        m_name = done;
    else
        Remove(); // it cannot be marked: it goes now
}

void HeldOrder::Finish()
{
    if (Held())
        Remove();
}

void HeldOrder::Remove()
{
    if (NameLeadsTo(m_folder.get(), m_name, m_order.get()))
        ::unlinkat(m_folder.get(), m_name.c_str(), 0);
    m_order.Reset();
}

} // namespace Jov::Dax::ServiceExecutable
