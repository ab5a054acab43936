#include "service/firmware/FlashOrder.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/OwnPath.h"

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

// The highest number a count takes: one beyond it would wrap to 0, which is no order.
constexpr std::uint64_t kLastNumber = std::numeric_limits<std::uint64_t>::max() - 1;
constexpr std::size_t kNumberDigits = 20;
// A marker is locked and then found to be the one its name leads to, or looked for again this often.
constexpr int kMarkerLooks = 8;

// Orders are taken and put back one at a time in this process; the marker's lock orders them with those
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

std::string HeldName(std::uint64_t number)
{
    char digits[kNumberDigits + 1];
    std::snprintf(digits, sizeof digits, "%020llu", static_cast<unsigned long long>(number));
    return kHeldFlashOrderPrefix + std::string(digits);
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

// The number of an order held aside under `name`; 0 for any other name.
std::uint64_t HeldNumber(const std::string& name)
{
    const std::string_view prefix = kHeldFlashOrderPrefix;
    if (name.size() != prefix.size() + kNumberDigits || name.compare(0, prefix.size(), prefix) != 0)
        return 0;
    return ParseNumber(std::string_view(name).substr(prefix.size())).value_or(0);
}

struct Aside {
    std::string name;
    std::uint64_t number;
};

// The orders held aside in the folder, the newest first.
std::vector<Aside> HeldAside(int folder)
{
    std::vector<Aside> held;
    // A descriptor of its own: reading the folder moves its offset.
    FileDescriptor own(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* dir = own ? ::fdopendir(own.get()) : nullptr;
    if (dir == nullptr)
        return held;
    own.Release(); // closedir closes it
    while (const dirent* entry = ::readdir(dir))
        if (const std::uint64_t number = HeldNumber(entry->d_name); number != 0)
            held.push_back({entry->d_name, number});
    ::closedir(dir);
    std::sort(held.begin(), held.end(), [](const Aside& a, const Aside& b) { return a.number > b.number; });
    return held;
}

// The count of the orders taken from one folder, in the marker beside them, held locked while orders are
// taken and put back.
class FolderCount {
public:
    enum class State { Fresh, Counted, NoCount };
    struct Last {
        State state = State::Fresh;
        std::uint64_t number = 0; // Counted
        std::string text;         // NoCount: what it holds instead
    };

    FolderCount(int folder, const std::filesystem::path& shown)
    {
        for (int look = 0; look < kMarkerLooks; ++look) {
            m_fd = Platform::OpenOwnIn(folder, kFlashOrderMarkerName, kCountRule, m_refusal, shown);
            if (!m_fd)
                return;
            int locked;
            do
                locked = ::flock(m_fd.get(), LOCK_EX);
            while (locked != 0 && errno == EINTR);
            // Removed or replaced while we waited for its lock: the count is the one at its name.
            if (locked == 0 && NameLeadsTo(folder, kFlashOrderMarkerName, m_fd.get()))
                return;
        }
        m_fd.Reset();
        m_refusal.why = PathRefusal::Why::Failed;
        m_refusal.step = PathRefusal::Step::Open;
        m_refusal.error = EAGAIN;
    }

    bool Locked() const { return static_cast<bool>(m_fd); }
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
    FileDescriptor m_fd; // the lock goes with it
    PathRefusal m_refusal;
};

// A newer order than `number` has been taken since: the count has gone beyond it. A fresh marker, or one
// that holds no count, has seen no order taken since it was made or spoilt: every taking stores a count.
bool TakenSince(const FolderCount::Last& last, std::uint64_t number)
{
    return last.state == FolderCount::State::Counted && last.number > number;
}

// Puts back the orders held aside whose holders are gone, the newest first, so that the newest of them
// comes back and the older ones, and those older than an order taken since, go; the highest number of
// those that stay aside (their holders carry them out).
std::uint64_t TakeUpLeftOrders(int folder, const std::filesystem::path& shown, const FolderCount& count,
                               std::vector<std::string>& log)
{
    const FolderCount::Last last = count.Read();
    std::uint64_t highest = 0;
    for (const Aside& aside : HeldAside(folder)) {
        const std::string left = "flash order " + (shown / aside.name).string() +
                                 ", left by a service that ended before its jobs were done, ";
        PathRefusal refusal;
        const FileDescriptor order = Platform::OpenOwnIn(folder, aside.name, kOrderRule, refusal, shown);
        if (!order || !LockAtOnce(order.get()) || !NameLeadsTo(folder, aside.name, order.get())) {
            if (!order && !refusal.Missing())
                log.push_back(left + "not taken up: " + Platform::DescribeRefusal(refusal, Platform::RefusalWording::Order));
            if (!refusal.Missing())
                highest = std::max(highest, aside.number);
            continue;
        }
        if (TakenSince(last, aside.number)) {
            ::unlinkat(folder, aside.name.c_str(), 0);
            log.push_back(left + "dropped: a newer order has been taken since");
        } else if (::renameat2(folder, aside.name.c_str(), folder, kFlashConfigFileName, RENAME_NOREPLACE) == 0) {
            log.push_back(left + "put back: this opening carries it out");
        } else if (errno == EEXIST) {
            ::unlinkat(folder, aside.name.c_str(), 0);
            log.push_back(left + "dropped: a newer order has been placed");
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

bool ReadWhole(int fd, std::string& bytes)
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
    const FolderCount count(dir.get(), folder);
    if (!count.Locked()) {
        if (count.Refusal().why != PathRefusal::Why::Failed) {
            refusal = "flash orders in " + folder.string() + " are not taken: their count " + kFlashOrderMarkerName +
                      " is not the service user's own file: " +
                      Platform::DescribeRefusal(count.Refusal(), Platform::RefusalWording::Order);
            return {};
        }
        // A folder the service may not change: the order could never be used up.
        return isPlaced ? cannotTakeAside(count.Refusal().error) : HeldOrder();
    }
    const std::uint64_t highestAside = TakeUpLeftOrders(dir.get(), folder, count, log);

    FileDescriptor order = Platform::OpenOwnIn(dir.get(), kFlashConfigFileName, kOrderRule, why, folder);
    if (!order)
        return refuse(why);
    struct stat st {};
    if (!LockAtOnce(order.get()) || ::fstat(order.get(), &st) != 0)
        return {};
    const std::uint64_t number = NextNumber(count, highestAside, folder, log);
    if (number == 0) {
        refusal = "flash order " + orderPath + " not taken: no number is left for it";
        return {};
    }
    // Taken aside first, under a name of its own, so an order placed meanwhile is left for the next opening
    // and the bytes kept are the bytes read.
    const std::string aside = HeldName(number);
    if (::renameat2(dir.get(), kFlashConfigFileName, dir.get(), aside.c_str(), RENAME_NOREPLACE) != 0)
        return errno == ENOENT ? HeldOrder() : cannotTakeAside(errno);
    // Another file came in its place between the check and the taking, or it cannot be read: it goes back
    // unread.
    if (!NameLeadsTo(dir.get(), aside, order.get()) || !ReadWhole(order.get(), text)) {
        ::renameat2(dir.get(), aside.c_str(), dir.get(), kFlashConfigFileName, RENAME_NOREPLACE);
        text.clear();
        return {};
    }
    // Whatever bits it came with, it is kept, and goes back, for its owner alone, never set-uid.
    ::fchmod(order.get(), st.st_mode & 0700);
    count.Store(number);
    HeldOrder held;
    held.m_folder = std::move(dir);
    held.m_order = std::move(order);
    held.m_path = folder;
    held.m_name = aside;
    held.m_number = number;
    return held;
}

HeldOrder::Return HeldOrder::PutBack()
{
    if (!Held())
        return Return::Failed;
    std::lock_guard lock(g_orderLock);
    const FolderCount count(m_folder.get(), m_path);
    if (!count.Locked() || !NameLeadsTo(m_folder.get(), m_name, m_order.get())) {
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
