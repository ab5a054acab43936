#include "service/firmware/FlashOrder.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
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

// A lease break is told by a signal, SIGIO unless another is named, and SIGIO's default action ends the
// process. A break is found by asking for the lease instead, so it is told by a signal whose default is
// to be ignored and that the service handles nowhere: it reaches no handler and cuts no wait short.
constexpr int kLeaseBreakSignal = SIGWINCH;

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

// A read lease on `fd`, the order placed: 0, or why not (EAGAIN: a process has it open for writing).
// The system gives none while the file is open for writing, and breaks it when a process opens it so.
int TakeReadLease(int fd)
{
    return ::fcntl(fd, F_SETSIG, kLeaseBreakSignal) == 0 && ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0 ? 0 : errno;
}

// Nobody has opened the file for writing since its read lease was taken.
bool ReadLeaseHolds(int fd)
{
    return ::fcntl(fd, F_GETLEASE) == F_RDLCK;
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

// What lies at `name` in the folder, for a log line: "a folder, uid 1000's".
std::string WhatLies(int folder, const std::string& name)
{
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::string("gone: ") + std::strerror(errno);
    return Platform::FileKind(st.st_mode) + ", uid " + std::to_string(st.st_uid) + "'s";
}

// What lies aside under a hidden name with a number: a held copy, a done one, or an order placed that a
// taking moved aside.
enum class AsideKind { Held, Done, Taking };

struct Aside {
    std::string name;
    std::uint64_t number;
    AsideKind kind;
};

// The names aside in the folder, the newest first.
std::vector<Aside> NamesAside(int folder)
{
    std::vector<Aside> aside;
    // A descriptor of its own: reading the folder moves its offset.
    FileDescriptor own(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* dir = own ? ::fdopendir(own.get()) : nullptr;
    if (dir == nullptr)
        return aside;
    own.Release(); // closedir closes it
    constexpr std::pair<const char*, AsideKind> kPrefixes[] = {
        {kHeldFlashOrderPrefix, AsideKind::Held}, {kDoneFlashOrderPrefix, AsideKind::Done}, {kTakingFlashOrderPrefix, AsideKind::Taking}};
    while (const dirent* entry = ::readdir(dir))
        for (const auto& [prefix, kind] : kPrefixes)
            if (const std::uint64_t number = AsideNumber(entry->d_name, prefix); number != 0)
                aside.push_back({entry->d_name, number, kind});
    ::closedir(dir);
    std::sort(aside.begin(), aside.end(), [](const Aside& a, const Aside& b) { return a.number > b.number; });
    return aside;
}

// The copies held or done in the folder, the newest first.
std::vector<Aside> CopiesAside(int folder)
{
    std::vector<Aside> copies = NamesAside(folder);
    std::erase_if(copies, [](const Aside& a) { return a.kind == AsideKind::Taking; });
    return copies;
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
    // Still the lock at its name: not removed or replaced since it was taken.
    bool AtItsName(int folder) const { return Locked() && NameLeadsTo(folder, kFlashOrderLockName, m_fd.get()); }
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

// An error, or 0 when the whole file was read; EFBIG when it holds more than `limit` bytes (of which
// `bytes` then holds one more).
int ReadWhole(int fd, std::string& bytes, std::size_t limit = kMaxFlashOrderSize)
{
    char buffer[4096];
    while (bytes.size() <= limit) {
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit + 1 - bytes.size()));
        if (n > 0)
            bytes.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0)
            return 0;
        else if (errno != EINTR)
            return errno;
    }
    return EFBIG;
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

// The order placed that the taking of the copy `number` had moved aside, when it lies there still as the
// service user's own file: it is that order, and goes back or goes with its copy.
FileDescriptor MovedAside(int folder, std::uint64_t number)
{
    PathRefusal refusal;
    return Platform::OpenOwnIn(folder, AsideName(kTakingFlashOrderPrefix, number), kOrderRule, refusal, {});
}

// Removes the order placed that was moved aside to `name` and opened as `fd` (none: nothing lies there);
// what the log line of its copy adds.
std::string RemoveMovedAside(int folder, const std::string& name, const FileDescriptor& fd)
{
    if (!fd)
        return {};
    if (NameLeadsTo(folder, name, fd.get()))
        ::unlinkat(folder, name.c_str(), 0);
    return "; the order placed, which its taking had moved aside to " + name + ", is removed with it";
}

// Puts back the orders held aside whose holders are gone, the newest first, so that the newest of them
// comes back and the older ones, and those older than an order taken since, go; an order whose jobs were
// done goes too. An order placed that the taking of one of them had moved aside goes back to its name
// only when that order is put back; when the copy goes, it goes too.
void TakeUpLeftOrders(int folder, const std::filesystem::path& shown, const FolderCount& count, std::vector<std::string>& log)
{
    const FolderCount::Last last = count.Read();
    for (const Aside& aside : CopiesAside(folder)) {
        const bool done = aside.kind == AsideKind::Done;
        const std::string left = "flash order " + (shown / aside.name).string() + ", left by a service that ended " +
                                 (done ? "after its jobs were done, " : "before its jobs were done, ");
        PathRefusal refusal;
        const FileDescriptor order = Platform::OpenOwnIn(folder, aside.name, kOrderRule, refusal, shown);
        // Held by a service that runs: only services of this user can open the copies they made.
        if (!order || !LockAtOnce(order.get()) || !NameLeadsTo(folder, aside.name, order.get())) {
            if (!order && !refusal.Missing())
                log.push_back(left + "not taken up: " + Platform::DescribeRefusal(refusal, Platform::RefusalWording::Order));
            continue;
        }
        const std::string takingName = AsideName(kTakingFlashOrderPrefix, aside.number);
        const FileDescriptor taking = done ? FileDescriptor() : MovedAside(folder, aside.number);
        const auto drop = [&](const std::string& why) {
            const std::string also = RemoveMovedAside(folder, takingName, taking);
            ::unlinkat(folder, aside.name.c_str(), 0);
            log.push_back(left + why + also);
        };
        if (done) {
            drop("removed: it is not carried out again");
        } else if (TakenSince(last, aside.number)) {
            drop("dropped: a newer order has been taken since");
        } else if (taking) {
            // The order placed goes back as it lies, which is what its placer left there.
            if (::renameat2(folder, takingName.c_str(), folder, kFlashConfigFileName, RENAME_NOREPLACE) == 0) {
                ::unlinkat(folder, aside.name.c_str(), 0);
                log.push_back(left + "put back as the order placed, which its taking had moved aside to " + takingName +
                              ": this opening carries it out");
            } else if (errno == EEXIST) {
                drop("dropped: a newer order has been placed");
            } else {
                log.push_back(left + "cannot be put back: " + std::strerror(errno));
            }
        } else if (::renameat2(folder, aside.name.c_str(), folder, kFlashConfigFileName, RENAME_NOREPLACE) == 0) {
            log.push_back(left + "put back: this opening carries it out");
        } else if (errno == EEXIST) {
            drop(TakingBrokeOff(folder, last, aside.number, order.get())
                     ? "dropped: its taking broke off before the order placed was removed, and this opening takes that order"
                     : "dropped: a newer order has been placed");
        } else {
            log.push_back(left + "cannot be put back: " + std::strerror(errno));
        }
    }
}

// The highest number of the names aside, which orders are numbered above. A taking name beside which no
// copy lies is no order of the service's (nothing takes it up, nor puts it back): it lies as it is, and
// the log says what it is. A name at the last number leaves none above it: orders are numbered below it
// then, so that it stops none.
std::uint64_t HighestAside(int folder, const std::filesystem::path& shown, std::vector<std::string>& log)
{
    const std::vector<Aside> aside = NamesAside(folder);
    std::uint64_t highest = 0;
    for (const Aside& name : aside) {
        if (name.number < kLastNumber)
            highest = std::max(highest, name.number);
        const bool copied = std::any_of(aside.begin(), aside.end(), [&](const Aside& a) {
            return a.number == name.number && a.kind != AsideKind::Taking;
        });
        if (name.kind != AsideKind::Taking || copied)
            continue;
        log.push_back("flash orders in " + shown.string() + ": " + name.name + " (" + WhatLies(folder, name.name) +
                      ") is no order the service has aside: it is left as it is, and orders are numbered " +
                      (name.number < kLastNumber ? "above it" : "below it, since it lies at the last number"));
    }
    return highest;
}

// The number of the order taken now: one beyond the count and every name aside. A count that is no
// count, or has come to its end, starts again above the names aside, with a line that says so; 0 when
// even that cannot be.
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

// A copy of `bytes` in `folder` that only the service can open (mode 0600 whatever the order's), a file
// without a name until it is written whole and locked: an order found held is never cut short, nobody
// else can hold its lock, and a taking that breaks off leaves nothing behind. None, and `error`, when it
// cannot be made.
FileDescriptor UnnamedCopy(int folder, const std::string& bytes, int& error)
{
    FileDescriptor copy(::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    error = copy ? 0 : errno;
    if (error == 0 && (!LockAtOnce(copy.get()) || ::fchmod(copy.get(), 0600) != 0))
        error = errno;
    if (error == 0) {
        errno = EIO; // what a write that takes nothing, and sets no error, means here
        if (!Platform::WriteAll(copy.get(), bytes.data(), bytes.size()))
            error = errno;
    }
    return error == 0 ? std::move(copy) : FileDescriptor();
}

} // namespace

// The steps of taking the order placed in one folder, in their order. Each says why it took nothing in
// the opening's refusal line; a step that fails ends the taking, and the copy made by then goes with it.
class HeldOrder::Taking {
public:
    Taking(const std::filesystem::path& folder, std::string& refusal, std::vector<std::string>& log)
        : m_shown(folder), m_orderPath((folder / kFlashConfigFileName).string()), m_refusal(refusal), m_log(log)
    {
    }

    // The folder's lock held, once the folder has been reached the one way and what lies at the order's
    // name is the service user's own. False, and no line, when there is nothing to take.
    bool Lock()
    {
        if (!Reach())
            return false;
        // The count is looked at before anything is made beside it.
        if (const FolderCount probe(m_dir.get(), m_shown); !probe.Had())
            return CountRefused(probe);
        m_folderLock.emplace(m_dir.get(), m_shown);
        if (!m_folderLock->Locked()) {
            // A folder the service may not change: the order could never be used up.
            if (m_folderLock->Why() == FolderLock::State::Refused && m_folderLock->Refusal().why == PathRefusal::Why::Failed)
                return CannotTakeAside(m_folderLock->Refusal().error);
            m_refusal = NotLocked(*m_folderLock, m_shown);
            return false;
        }
        // The one at its name now that the lock is held.
        m_count.emplace(m_dir.get(), m_shown);
        return m_count->Had() || CountRefused(*m_count);
    }

    // Orders left aside by holders that are gone are put back or dropped; one put back is then the
    // order placed.
    bool TakeUpLeftOrders()
    {
        ServiceExecutable::TakeUpLeftOrders(m_dir.get(), m_shown, *m_count, m_log);
        return true;
    }

    // The order placed, read whole while nobody writes it: the read lease taken first, and held until
    // the taking ends, fails while a process has the file open for writing and is broken when one opens
    // it so meanwhile. An order that is empty or beyond the size limit is not read.
    bool Read(std::string& text)
    {
        m_placed = Platform::OpenOwnIn(m_dir.get(), kFlashConfigFileName, kOrderRule, m_why, m_shown);
        if (!m_placed)
            return Refuse(m_why);
        m_isPlaced = true; // one put back by the step before
        if (const int error = TakeReadLease(m_placed.get()); error != 0)
            return NotTaken(error == EAGAIN ? "it is open for writing: the first opening after its writer has closed it takes it"
                                            : "whether a process has it open for writing cannot be told on its filesystem, which "
                                              "gives no lease on it (" + std::string(std::strerror(error)) + ")");
        if (::fstat(m_placed.get(), &m_asRead) != 0)
            return NotTaken(std::string("it cannot be read: ") + std::strerror(errno));
        if (static_cast<std::uint64_t>(m_asRead.st_size) > kMaxFlashOrderSize)
            return TooLarge(std::to_string(m_asRead.st_size));
        if (const int error = ReadWhole(m_placed.get(), text); error == EFBIG)
            return TooLarge("more than " + std::to_string(kMaxFlashOrderSize));
        else if (error != 0)
            return NotTaken(std::string("it cannot be read: ") + std::strerror(error));
        return !text.empty() || NotTaken("it is empty, and orders nothing");
    }

    // The bytes read go into a copy that only the service can open, held under the next number of the
    // count, past every name aside.
    bool Copy(const std::string& text, HeldOrder& held)
    {
        m_numberedAt = m_count->Read();
        const std::uint64_t number = NextNumber(*m_count, HighestAside(m_dir.get(), m_shown, m_log), m_shown, m_log);
        if (number == 0)
            return NotTaken("no number is left for it");
        int error = 0;
        FileDescriptor copy = UnnamedCopy(m_dir.get(), text, error);
        if (error == EOPNOTSUPP || error == EISDIR)
            return NotTaken(std::string("its folder's filesystem cannot make the service's copy of it, a file without a name "
                                        "until it is whole (O_TMPFILE: ") + std::strerror(error) + ")");
        FileDescriptor folder(copy ? ::fcntl(m_dir.get(), F_DUPFD_CLOEXEC, 0) : -1);
        if (copy && !folder)
            error = errno;
        std::string name;
        const std::uint64_t named = folder ? NameCopy(copy.get(), number, name, error) : 0;
        if (named == 0)
            return CannotTakeAside(error);
        held.m_folder = std::move(folder);
        held.m_order = std::move(copy);
        held.m_path = m_shown;
        held.m_name = std::move(name);
        held.m_number = named;
        return true;
    }

    // The order placed is moved aside in one step to the taking name of the copy's number, so of two
    // openings only one gets it.
    bool MoveAside(const HeldOrder& held)
    {
        m_taking = AsideName(kTakingFlashOrderPrefix, held.m_number);
        if (::renameat2(m_dir.get(), kFlashConfigFileName, m_dir.get(), m_taking.c_str(), RENAME_NOREPLACE) == 0)
            return true;
        // Gone since it was read: another opening took it, or it was removed.
        if (errno == ENOENT)
            return false;
        if (errno == EEXIST)
            return NotTaken(m_taking + " lies in the way of its taking (" + WhatLies(m_dir.get(), m_taking) +
                            "): the next opening numbers its order above it");
        return CannotTakeAside(errno);
    }

    // What was moved aside is the very file that was read, as it was read, and nobody opened it for
    // writing since; one placed, changed or opened so goes back to its name for the next opening.
    bool Compare(const std::string& text)
    {
        struct stat now {};
        const char* why = nullptr;
        if (!NameLeadsTo(m_dir.get(), m_taking, m_placed.get()) || ::fstat(m_placed.get(), &now) != 0 ||
            now.st_size != m_asRead.st_size || now.st_mtim.tv_sec != m_asRead.st_mtim.tv_sec ||
            now.st_mtim.tv_nsec != m_asRead.st_mtim.tv_nsec || !Holds(m_placed.get(), text))
            why = "it was replaced or changed after it was read";
        else if (!ReadLeaseHolds(m_placed.get()))
            why = "it was opened for writing while it was taken";
        else
            return true;
        if (::renameat2(m_dir.get(), m_taking.c_str(), m_dir.get(), kFlashConfigFileName, RENAME_NOREPLACE) == 0)
            return NotTaken(std::string(why) + ", and lies at its name again for the next opening");
        // Removed only for a newer order at its name: otherwise it is what its placer wrote, and stays.
        if (errno != EEXIST)
            return NotTaken(std::string(why) + ", and cannot be given its name back (" + std::strerror(errno) + "): it lies as " +
                            m_taking + ", and no opening takes it");
        ::unlinkat(m_dir.get(), m_taking.c_str(), 0);
        return NotTaken(std::string(why) + ", and a newer order lies at its name");
    }

    // The order placed goes, and the count comes to the copy's number, unless a newer order has been
    // taken since: the copy is then dropped, and nothing of it is carried out. A writer whose opening of
    // it came as it went (after the comparison) would write into the file removed: the order is then not
    // carried out either.
    bool Remove(HeldOrder& held)
    {
        ::unlinkat(m_dir.get(), m_taking.c_str(), 0);
        if (!ReadLeaseHolds(m_placed.get()))
            return NotTaken("it was opened for writing as it was taken, and what is written into it now is written into the "
                            "file removed: it is not carried out, and must be placed again");
        // The count is read and stored under the folder's lock as it lies now. Removed while this taking
        // held it, the lock file no longer keeps another opening out, which may have taken a newer order
        // under a lock file of its own since: that one is waited for, and so is every opening after it.
        if (!m_folderLock->AtItsName(m_dir.get()))
            m_folderLock.emplace(m_dir.get(), m_shown);
        if (m_folderLock->Locked())
            m_count.emplace(m_dir.get(), m_shown); // the one at its name now
        if (!m_folderLock->Locked() || !m_count->Had()) {
            held.m_order.Reset(); // its lock goes, its name stays
            return NotTaken("it stays taken aside, and the next opening takes it up: " +
                            (m_folderLock->Locked() ? CountLine(*m_count) : NotLocked(*m_folderLock, m_shown)));
        }
        // A count that has not changed since this order was numbered claims no newer order, even one
        // beyond its number: it came to its end, and counting started again below it.
        const FolderCount::Last last = m_count->Read();
        if (TakenSince(last, held.m_number) && !(last.state == m_numberedAt.state && last.number == m_numberedAt.number))
            return NotTaken("a newer order has been taken since (number " + std::to_string(last.number) + " of the count, this one " +
                            std::to_string(held.m_number) + "): it is dropped, and nothing of it is carried out");
        m_count->Store(held.m_number);
        return true;
    }

private:
    // The folder, reached the one way; what is not ours is left where it lies before anything in the
    // folder is made or changed.
    bool Reach()
    {
        m_dir = Platform::OpenOwnPath(m_shown, kFolderRule, m_why);
        if (!m_dir) {
            // A folder where no order lies is no concern of the service's.
            struct stat st {};
            if (!m_why.Missing() && ::lstat(m_orderPath.c_str(), &st) == 0)
                NotTakenHere(Platform::DescribeRefusal(m_why, Platform::RefusalWording::Order));
            return false;
        }
        struct stat placed {};
        m_isPlaced = ::fstatat(m_dir.get(), kFlashConfigFileName, &placed, AT_SYMLINK_NOFOLLOW) == 0;
        if (!m_isPlaced)
            return !CopiesAside(m_dir.get()).empty();
        const FileDescriptor probe = Platform::OpenOwnIn(m_dir.get(), kFlashConfigFileName, kOrderRule, m_why, m_shown);
        return probe || Refuse(m_why);
    }
    bool Lies(const std::string& name) const
    {
        struct stat st {};
        return ::fstatat(m_dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
    }
    // Gives the unnamed copy `fd` its held name, under `number` or the first one past it whose held and
    // taking names are both free (another taking got it meanwhile, or something lies at its taking name):
    // the number it got, or 0 and `error`.
    std::uint64_t NameCopy(int fd, std::uint64_t number, std::string& name, int& error) const
    {
        const std::string unnamed = "/proc/self/fd/" + std::to_string(fd);
        for (int tries = 0;; ++tries, ++number) {
            name = AsideName(kHeldFlashOrderPrefix, number);
            if (Lies(AsideName(kTakingFlashOrderPrefix, number)))
                error = EEXIST;
            else if (::linkat(AT_FDCWD, unnamed.c_str(), m_dir.get(), name.c_str(), AT_SYMLINK_FOLLOW) == 0)
                return number;
            else
                error = errno;
            if (error != EEXIST || tries == kHeldNameTries || number >= kLastNumber)
                return 0;
        }
    }
    bool NotTaken(const std::string& why)
    {
        m_refusal = "flash order " + m_orderPath + " not taken: " + why;
        return false;
    }
    bool NotTakenHere(const std::string& why)
    {
        m_refusal = "flash orders in " + m_shown.string() + " are not taken: " + why;
        return false;
    }
    // Nothing lying at the order's name is no refusal.
    bool Refuse(const PathRefusal& why)
    {
        if (!why.Missing())
            NotTaken(Platform::DescribeRefusal(why, Platform::RefusalWording::Order));
        return false;
    }
    // Where nothing is placed, there is nothing to refuse.
    bool CannotTakeAside(int error)
    {
        if (m_isPlaced)
            NotTaken(std::string("it cannot be taken aside in its folder: ") + std::strerror(error));
        return false;
    }
    bool TooLarge(const std::string& size)
    {
        return NotTaken("it holds " + size + " bytes, beyond the limit of " + std::to_string(kMaxFlashOrderSize) + " for an order");
    }
    bool CountRefused(const FolderCount& count)
    {
        if (count.Refusal().why == PathRefusal::Why::Failed)
            return CannotTakeAside(count.Refusal().error);
        return NotTakenHere(CountLine(count));
    }
    static std::string CountLine(const FolderCount& count)
    {
        if (count.Refusal().why == PathRefusal::Why::Failed)
            return std::string("their count ") + kFlashOrderMarkerName + " cannot be had: " + std::strerror(count.Refusal().error);
        return std::string("their count ") + kFlashOrderMarkerName + " is not the service user's own file: " +
               Platform::DescribeRefusal(count.Refusal(), Platform::RefusalWording::Order);
    }

    const std::filesystem::path& m_shown;
    const std::string m_orderPath;
    std::string& m_refusal;
    std::vector<std::string>& m_log;
    PathRefusal m_why;
    FileDescriptor m_dir;
    bool m_isPlaced = false;
    std::optional<FolderLock> m_folderLock;
    std::optional<FolderCount> m_count;
    FileDescriptor m_placed; // with the read lease on it
    struct stat m_asRead {};
    std::string m_taking; // the name the order placed is moved aside to
    FolderCount::Last m_numberedAt; // the count as the copy was numbered
};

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
    Taking taking(folder, refusal, log);
    HeldOrder held; // removed again when a step after the copy fails
    if (taking.Lock() && taking.TakeUpLeftOrders() && taking.Read(text) && taking.Copy(text, held) && taking.MoveAside(held) &&
        taking.Compare(text) && taking.Remove(held))
        return held;
    text.clear();
    return {};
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
