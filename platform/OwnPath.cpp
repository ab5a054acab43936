/*
 * Opens a file or folder by walking its path from the root descriptor one name at a time with
 * openat, so each folder and link on the way is checked before anything in it is used. OpenOwnPath
 * splits the path into words and hands all but the last to WalkTo, which returns an O_PATH
 * descriptor of the last folder. OpenOwnIn then opens the last name there (through OpenFileIn for
 * a file) and checks the descriptor with CheckOwn. Every refusal or failure is written into the
 * caller's PathRefusal by Refuse or Fail, and DescribeRefusal, FileKind and FitRefusal turn that
 * PathRefusal into the words of a message.
 */
#include "platform/OwnPath.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>
#include <vector>

#include "platform/System.h"

namespace Jov::Platform {
namespace {

using Why = PathRefusal::Why;
using Step = PathRefusal::Step;

// The kernel's own limit on the symbolic links that one path may pass through.
constexpr int kMostLinks = 40;
// A name that changes between our look and our open is looked at again this often, then given up.
constexpr int kLooksAgain = 3;

// The words of a path, without empty ones and ".".
std::deque<std::string> PathWords(const std::filesystem::path& path)
{
    // relative_path drops the root, and an empty part comes from a trailing separator, so
    // "/a/./b/" gives "a", "b"; ".." is kept for WalkTo to climb.
    std::deque<std::string> words;
    for (const auto& part : path.relative_path())
        if (!part.empty() && part != ".")
            words.push_back(part.string());
    return words;
}

// Returns an empty descriptor so that a caller can refuse in one return statement; `found` is the
// unfollowed stat of what was refused.
FileDescriptor Refuse(PathRefusal& refusal, Why why, const std::filesystem::path& path, const struct stat& found)
{
    refusal.why = why;
    refusal.path = path;
    refusal.found = found;
    return {};
}

// Leaves `found` as Begin zeroed it: a failure has nothing looked at to show.
FileDescriptor Fail(PathRefusal& refusal, Step step, const std::filesystem::path& path, int error)
{
    refusal.why = Why::Failed;
    refusal.path = path;
    refusal.step = step;
    refusal.error = error;
    return {};
}

void Begin(PathRefusal& refusal, const OwnRule& rule)
{
    // Cleared first so nothing of an earlier call stays; the rule's flags are kept because
    // DescribeRefusal words a folder or a file, and "or root", by them.
    refusal = PathRefusal{};
    refusal.flags = rule.flags;
}

// A folder on the way: whoever may move what is in it could put a folder or link of theirs in the place of
// the next name between our look and our use.
Why CheckWay(const struct stat& st)
{
    if (!S_ISDIR(st.st_mode))
        return Why::WayNotAFolder;
    // Only a folder of root's or of the effective user's passes: any other owner could rename or
    // replace what is in it.
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        return Why::WayForeign;
    // Group or others may write only with the sticky bit: /tmp at 1777 passes, a folder at 0777 is
    // WayOpen.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
        return Why::WayOpen;
    return Why::None;
}

FileDescriptor OpenRoot()
{
    // May fail; WalkTo finds the empty descriptor at its next check and fails with Step::Reach.
    return FileDescriptor(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// Walks down the words from "/", each folder checked before anything in it is looked at; an O_PATH
// descriptor of the folder reached (enough to make, open and look at what lies in it). `walked` becomes
// that folder's path, free of links.
FileDescriptor WalkTo(std::deque<std::string> left, unsigned flags, PathRefusal& refusal, std::filesystem::path& walked)
{
    walked = "/";
    FileDescriptor fd = OpenRoot();
    int links = 0;
    // Each pass begins by checking the folder `fd` now is, so a folder entered by name, by "..",
    // or by an absolute link is checked before any name in it is looked at.
    for (bool check = true;; check = true) {
        if (check) {
            struct stat st {};
            if (!fd || ::fstat(fd.get(), &st) != 0)
                return Fail(refusal, Step::Reach, walked, errno);
            if (const Why why = CheckWay(st); why != Why::None)
                return Refuse(refusal, why, walked, st);
        }
        if (left.empty())
            return fd;
        const std::string name = std::move(left.front());
        left.pop_front();
        if (name == "..") {
            // The parent of the descriptor, not of the text: the real folder above. `walked` holds
            // no links, so its parent names that same folder; at "/" both stay at "/". A failed
            // open leaves `fd` empty for the next check to fail.
            fd.Reset(::openat(fd.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
            walked = walked.parent_path();
            continue;
        }
        const std::filesystem::path path = walked / name;
        struct stat st {};
        if (::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // A missing name is a failure unless the rule makes the way; EEXIST is let through
            // since another process may have made it meanwhile, and the openat below with
            // O_NOFOLLOW and the next check still judge what is there.
            if (errno != ENOENT || !(flags & OwnRule::MakeTheWay))
                return Fail(refusal, Step::Reach, path, errno);
            if (::mkdirat(fd.get(), name.c_str(), 0700) != 0 && errno != EEXIST)
                return Fail(refusal, Step::Make, path, errno);
        } else if (S_ISLNK(st.st_mode)) {
            // A link passes only as root's or the user's, like a folder on the way; anybody else's
            // could point it anywhere.
            if (st.st_uid != 0 && st.st_uid != ::geteuid())
                return Refuse(refusal, Why::WayForeignLink, path, st);
            std::vector<char> target(PATH_MAX);
            const ssize_t length = ::readlinkat(fd.get(), name.c_str(), target.data(), target.size());
            // The count runs over the whole walk, so the 41st link fails with ELOOP; a target that
            // fills the PATH_MAX buffer may be cut, and fails too.
            if (++links > kMostLinks || length <= 0 || static_cast<std::size_t>(length) >= target.size())
                return Fail(refusal, Step::Reach, path, length < 0 ? errno : ELOOP);
            const std::filesystem::path to(std::string(target.data(), static_cast<std::size_t>(length)));
            const std::deque<std::string> words = PathWords(to);
            // The target's words go in front of what is left: "/a/l/c" with l pointing to "x/y"
            // goes on with "x", "y", "c" from the folder holding l, and an absolute target starts
            // again from "/".
            left.insert(left.begin(), words.begin(), words.end());
            if (to.is_absolute()) {
                fd = OpenRoot();
                walked = "/";
                continue;
            }
            check = false; // still in the folder just checked
            continue;
        } else if (!S_ISDIR(st.st_mode)) {
            return Refuse(refusal, Why::WayNotAFolder, path, st);
        }
        // O_NOFOLLOW: if the name was replaced by a link since the fstatat, the open fails instead
        // of following it.
        fd.Reset(::openat(fd.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        walked = path;
    }
}

// The file `name` in `folder`, looked at before it is opened and opened without following or waiting;
// made when the rule says so. Not yet checked on its descriptor.
FileDescriptor OpenFileIn(int folder, const std::string& name, const OwnRule& rule, PathRefusal& refusal,
                          const std::filesystem::path& shown)
{
    // O_NONBLOCK keeps an open from waiting, and O_NOFOLLOW makes a link put in place after the
    // look fail with ELOOP.
    constexpr int kHow = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    // Making is decided here, not by the rule's open flags, so those are stripped and only the
    // access mode (or O_PATH) stays.
    const int access = rule.open & ~(O_CREAT | O_EXCL | O_TRUNC | O_DIRECTORY);
    const bool exclusive = rule.flags & OwnRule::Exclusive;
    for (int look = 0;; ++look) {
        struct stat st {};
        Step step = Step::Open;
        FileDescriptor fd;
        // The look comes before the open, so a FIFO, device or foreign file is refused by CheckOwn
        // without ever being opened.
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (exclusive)
                return Fail(refusal, Step::Make, shown, EEXIST);
            if (const Why why = CheckOwn(st, rule.flags); why != Why::None)
                return Refuse(refusal, why, shown, st);
            fd.Reset(::openat(folder, name.c_str(), access | kHow));
        } else if (errno == ENOENT && (rule.flags & (OwnRule::Create | OwnRule::Exclusive))) {
            step = Step::Make;
            // O_EXCL: a name that appeared since the look is not taken over; the open fails with
            // EEXIST and the name is looked at again.
            fd.Reset(::openat(folder, name.c_str(), access | O_CREAT | O_EXCL | kHow, rule.mode));
        } else {
            return Fail(refusal, Step::Reach, shown, errno);
        }
        if (fd)
            return fd;
        // Changed between the look and the open (gone, made, or replaced by a link): looked at again.
        const int error = errno;
        // At most four tries (looks 0 to 3). ENOENT (gone), EEXIST (made) and ELOOP (now a link)
        // are the races worth another look, except EEXIST under Exclusive, which is final; any
        // other error fails at once.
        if (look >= kLooksAgain || (exclusive && error == EEXIST) || (error != ENOENT && error != EEXIST && error != ELOOP))
            return Fail(refusal, step, shown, error);
    }
}

std::string Uid(uid_t uid)
{
    return "uid " + std::to_string(uid);
}

} // namespace

// The first rule broken is the one reported, in this order: kind, owner, group or other write,
// names. A foreign FIFO reports Kind.
PathRefusal::Why CheckOwn(const struct stat& st, unsigned flags)
{
    const bool folder = flags & OwnRule::Folder;
    if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
        return Why::Kind;
    if (st.st_uid != ::geteuid() && !((flags & OwnRule::RootMayOwn) && st.st_uid == 0))
        return Why::Foreign;
    if (!(flags & OwnRule::OthersMayWrite) && (st.st_mode & (S_IWGRP | S_IWOTH)))
        return Why::OthersMayWrite;
    // Only files: a folder has several links (its "." and its parent's entry), so its count tells
    // nothing.
    if (!folder && !(flags & OwnRule::ManyNames) && st.st_nlink != 1)
        return Why::ManyNames;
    return Why::None;
}

FileDescriptor OpenOwnIn(int folder, const std::string& name, const OwnRule& rule, PathRefusal& refusal,
                         const std::filesystem::path& shown)
{
    Begin(refusal, rule);
    // "." is the folder itself, as OpenOwnPath passes for "/", and is shown as the folder's own
    // path.
    const std::filesystem::path path = name == "." ? shown : shown / name;
    FileDescriptor fd;
    if (rule.flags & OwnRule::Folder) {
        // EEXIST is not an error: what is there, whoever made it, is opened and checked like any
        // other.
        if ((rule.flags & OwnRule::Create) && ::mkdirat(folder, name.c_str(), rule.mode) != 0 && errno != EEXIST)
            return Fail(refusal, Step::Make, path, errno);
        // O_NOFOLLOW with O_DIRECTORY makes the open fail on a link or on anything but a folder.
        fd.Reset(::openat(folder, name.c_str(), ((rule.open & O_PATH) ? O_PATH : O_RDONLY) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) {
            const int error = errno;
            struct stat st {};
            // After a failed open, a look tells a thing of the wrong kind (reported as Kind) from
            // a plain system error.
            if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
                return Refuse(refusal, Why::Kind, path, st);
            return Fail(refusal, Step::Open, path, error);
        }
    } else if (!(fd = OpenFileIn(folder, name, rule, refusal, path))) {
        return {};
    }
    struct stat st {};
    // Checked again on the descriptor because the name may have changed between the look and the
    // open; what is kept is what the descriptor holds.
    if (::fstat(fd.get(), &st) != 0)
        return Fail(refusal, Step::Open, path, errno);
    if (const Why why = CheckOwn(st, rule.flags); why != Why::None)
        return Refuse(refusal, why, path, st);
    return fd;
}

FileDescriptor OpenOwnPath(const std::filesystem::path& given, const OwnRule& rule, PathRefusal& refusal,
                           std::filesystem::path* walked)
{
    Begin(refusal, rule);
    if (walked)
        walked->clear();
    std::error_code ec;
    std::filesystem::path path = given.is_absolute() ? given : std::filesystem::absolute(given, ec);
    // Only a followed last link comes round again: its target is walked anew, at most 40 such
    // links, counted apart from those on the way.
    for (int links = 0;; ++links) {
        std::deque<std::string> words = PathWords(path);
        // "/" itself has no name in a folder: it is the last name, as "." of itself.
        std::string last = ".";
        if (!words.empty()) {
            last = std::move(words.back());
            words.pop_back();
        }
        // ".." as the last name would name the folder above rather than a name in the folder
        // reached, so it is refused.
        if (last == "..")
            return Fail(refusal, Step::Open, path, EINVAL);
        std::filesystem::path folder;
        const FileDescriptor dir = WalkTo(std::move(words), rule.flags, refusal, folder);
        if (!dir)
            return {};
        struct stat st {};
        if ((rule.flags & OwnRule::FollowOwnLink) && last != "." &&
            ::fstatat(dir.get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
            // Followed as a link on the way would be: only one that nobody else can turn elsewhere.
            const std::filesystem::path link = folder / last;
            if (st.st_uid != 0 && st.st_uid != ::geteuid())
                return Refuse(refusal, Why::WayForeignLink, link, st);
            std::vector<char> target(PATH_MAX);
            const ssize_t length = ::readlinkat(dir.get(), last.c_str(), target.data(), target.size());
            if (links >= kMostLinks || length <= 0 || static_cast<std::size_t>(length) >= target.size())
                return Fail(refusal, Step::Reach, link, length < 0 ? errno : ELOOP);
            // Joined to the link-free folder the link lies in; an absolute target replaces that
            // folder whole, as path's operator/ does.
            path = folder / std::filesystem::path(std::string(target.data(), static_cast<std::size_t>(length)));
            continue;
        }
        if (walked)
            *walked = last == "." ? folder : folder / last;
        return OpenOwnIn(dir.get(), last, rule, refusal, folder);
    }
}

std::string CodeRefusal(const std::filesystem::path& path, std::string_view what, bool* missing)
{
    PathRefusal refusal;
    // Looked at with kCodeRule's O_PATH: the descriptor only tells whether the code may run, and
    // is closed at once.
    const bool found = static_cast<bool>(OpenOwnPath(path, kCodeRule, refusal));
    if (missing)
        *missing = refusal.Missing();
    if (found)
        return {};
    const std::string subject = std::string(what) + " " + path.string();
    // Missing, or a folder or link on the way to it is: said as what it is, not as a fault of access.
    if (refusal.Missing())
        return subject + " does not exist" + (refusal.path == path ? "" : " (" + refusal.path.string() + " is missing)");
    return subject + " " + DescribeRefusal(refusal, RefusalWording::Subject);
}

std::string FileKind(unsigned mode)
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

std::string DescribeRefusal(const PathRefusal& refusal, RefusalWording wording)
{
    const bool folder = refusal.flags & OwnRule::Folder;
    const std::string where = refusal.path.string();
    const struct stat& st = refusal.found;
    const std::string owner = Uid(st.st_uid);
    const std::string mode = OctalMode(st.st_mode);
    // After "not taken: " the subject is named again.
    const std::string it = wording == RefusalWording::Order ? "it " : "";
    // Failed and the reasons on the way read the same in every wording; Order only puts "it "
    // before them.
    switch (refusal.why) {
    case Why::None:
        return {};
    case Why::Failed: {
        // Indexed by Step in its order Reach, Make, Open: a Failed open with EACCES reads "cannot
        // be opened: <path>: Permission denied".
        static constexpr const char* kSteps[] = {"reached", "created", "opened"};
        return it + "cannot be " + kSteps[static_cast<int>(refusal.step)] + ": " + where + ": " + std::strerror(refusal.error);
    }
    case Why::WayNotAFolder:
        return it + "is inside " + where + ", which is not a folder";
    case Why::WayForeign:
        return it + "is inside " + where + ", which is owned by " + owner + ", who could put another " +
               (folder ? "folder" : "file") + " in its place";
    case Why::WayOpen:
        return it + "is inside " + where + ", which group or others may write without the sticky bit (mode " + mode + ")";
    case Why::WayForeignLink:
        return it + "is reached through " + where + ", a symbolic link of " + owner;
    default:
        break;
    }
    // "or root" is added only when the rule lets root own it and we are not root, where it would
    // repeat the same uid.
    const std::string self =
        Uid(::geteuid()) + ((refusal.flags & OwnRule::RootMayOwn) && ::geteuid() != 0 ? " or root" : "");
    // Used only for ManyNames, which every default below reports.
    const std::string links = std::to_string(st.st_nlink) + " links";
    switch (wording) {
    case RefusalWording::Subject:
        switch (refusal.why) {
        case Why::Kind:
            return S_ISLNK(st.st_mode) ? "is a symbolic link"
                                       : "is " + FileKind(st.st_mode) + (folder ? ", not a folder" : ", not a regular file");
        case Why::Foreign: return "is owned by " + owner + ", not by " + self;
        case Why::OthersMayWrite: return "is writable by group or others (mode " + mode + ")";
        default: return "has " + links;
        }
    case RefusalWording::Order:
        switch (refusal.why) {
        case Why::Kind: return FileKind(st.st_mode) + ", " + owner + "'s";
        case Why::Foreign: return std::string(folder ? "the folder is owned by " : "owned by ") + owner + ", not by " + self;
        case Why::OthersMayWrite:
            return std::string("group or others may write ") + (folder ? "the folder" : "it") + " (mode " + mode + ")";
        default: return "it has " + links;
        }
    case RefusalWording::Short:
        break;
    }
    switch (refusal.why) {
    case Why::Kind: return "is " + FileKind(st.st_mode);
    case Why::Foreign: return owner + "'s, not ours";
    case Why::OthersMayWrite: return "others may write (" + mode + ")";
    default: return "has " + links;
    }
}

std::string FitRefusal(std::string_view name, std::string_view reason, std::size_t limit)
{
    std::string whole = std::string(name) + ": " + std::string(reason);
    if (whole.size() <= limit)
        return whole;
    constexpr std::string_view kGap = "...";
    // What always stays whole: the gap, ": " and the reason.
    const std::size_t fixed = kGap.size() + 2 + reason.size();
    constexpr std::size_t kLeastOfTheName = 8;
    // With no room for even 8 characters of the name, the whole line is cut at `limit`, reason
    // included.
    if (fixed + kLeastOfTheName > limit)
        return whole.substr(0, limit);
    // The name's start tells its namespace; its end, the object's kind and number.
    constexpr std::size_t kHead = 8;
    // Example: a 40-character name, a 20-character reason and limit 50 give fixed 25 and room 25:
    // the first 8 and last 17 characters of the name, 50 in all.
    const std::size_t room = limit - fixed;
    const std::size_t head = std::min(kHead, room / 2);
    // Reached only when the name is longer than room + 3 (else the whole line fit), so the tail's
    // start never goes below zero.
    return std::string(name.substr(0, head)) + std::string(kGap) + std::string(name.substr(name.size() - (room - head))) +
           ": " + std::string(reason);
}

} // namespace Jov::Platform
