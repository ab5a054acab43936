#include "platform/Environment.h"
#include "platform/System.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Jov::Platform {
namespace {

bool IsNameChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The home folder of the effective user from the user database: a process started without HOME still
// gets a folder of its own, never one that another user could have made first.
std::filesystem::path UserHome()
{
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || found->pw_dir[0] != '/')
        return {};
    return found->pw_dir;
}

// The configured root, or an empty path with the reason when there is none.
std::filesystem::path ConfiguredRoot(std::string& reason)
{
    if (const char* v = std::getenv("JOV_ROOT"); v && *v)
        return v;
    if (const char* x = std::getenv("XDG_STATE_HOME"); x && *x)
        return std::filesystem::path(x) / "jov";
    if (const char* h = std::getenv("HOME"); h && *h)
        return std::filesystem::path(h) / ".local/state/jov";
    if (auto home = UserHome(); !home.empty())
        return home / ".local/state/jov";
    reason = "cannot be chosen: JOV_ROOT, XDG_STATE_HOME and HOME are unset and the user has no home folder";
    return {};
}

// Opens the folder `name` (relative to `parent`, or a whole path with AT_FDCWD), made with mode 0700 when
// it does not exist, and checks that only the effective user can change it: the descriptor, or -1 with
// the reason. A symbolic link in its place is refused, not followed.
int OpenOwnFolder(int parent, const char* name, std::string& reason)
{
    if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) {
        reason = std::string("cannot be created: ") + std::strerror(errno);
        return -1;
    }
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        struct stat st {};
        if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            reason = "is a symbolic link";
        else
            reason = std::string("cannot be opened as a folder: ") + std::strerror(error);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        reason = std::string("cannot be examined: ") + std::strerror(errno);
    else if (st.st_uid != ::geteuid())
        reason = "is owned by uid " + std::to_string(st.st_uid) + ", not by uid " + std::to_string(::geteuid());
    else if (st.st_mode & (S_IWGRP | S_IWOTH))
        reason = "is writable by group or others (mode " + OctalMode(st.st_mode) + ")";
    else
        return fd;
    ::close(fd);
    return -1;
}

[[noreturn]] void RefuseStateFolder(const std::filesystem::path& folder, const std::string& reason)
{
    std::fflush(stdout);
    const std::string shown = folder.empty() ? std::string() : folder.string() + " ";
    std::fprintf(stderr, "%s: state folder %s%s; refusing to use it\n", program_invocation_short_name, shown.c_str(),
                 reason.c_str());
    std::fflush(stderr);
    std::_Exit(kStateFolderRefused);
}

// Why `folder`, one of the folders above the root, lets another user change what it holds, or empty when
// only this user and the superuser can. Such a user could put a folder or link of theirs in the root's
// place between our check of the root and our use of it (a sticky folder, as /tmp, lets nobody move
// what is not theirs).
std::string UnsafeAncestor(const std::filesystem::path& folder, const struct stat& st)
{
    if (!S_ISDIR(st.st_mode))
        return "is inside " + folder.string() + ", which is not a folder";
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        return "is inside " + folder.string() + ", which is owned by uid " + std::to_string(st.st_uid) +
               ", who could put another folder in its place";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
        return "is inside " + folder.string() + ", which group or others may write without the sticky bit (mode " +
               OctalMode(st.st_mode) + ")";
    return {};
}

// The kernel's own limit on the symbolic links that one path may pass through.
constexpr int kMostLinks = 40;

// The words of a path, without empty ones and ".".
std::deque<std::string> PathWords(const std::filesystem::path& path)
{
    std::deque<std::string> words;
    for (const auto& part : path.relative_path())
        if (!part.empty() && part != ".")
            words.push_back(part.string());
    return words;
}

// Opens the folder `parent` (absolute) for use as the root's parent, walking down from "/": each folder
// is checked with UnsafeAncestor before anything in it is looked at, a missing folder is made (mode 0700)
// only inside one that passed, and a symbolic link on the way is followed only when it is root's or ours.
// The kernel's protected_symlinks applies that rule in sticky folders, but it is off on some machines, and
// a link of another user's in /tmp would let them choose which of our folders is the state root. `walked`
// becomes the folder reached, free of links. The descriptor is an O_PATH one: enough to make, open and
// examine what lies in it; -1 with the reason when a folder on the way is unsafe or cannot be had.
int OpenSafeParent(const std::filesystem::path& parent, std::filesystem::path& walked, std::string& reason)
{
    std::deque<std::string> left = PathWords(parent);
    walked = "/";
    int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    int links = 0;
    for (bool check = true;; check = true) {
        if (check) {
            struct stat st {};
            if (fd < 0 || ::fstat(fd, &st) != 0)
                reason = "cannot be reached: " + walked.string() + ": " + std::strerror(errno);
            else
                reason = UnsafeAncestor(walked, st);
            if (!reason.empty())
                break;
        }
        if (left.empty())
            return fd;
        const std::string name = std::move(left.front());
        left.pop_front();
        const std::filesystem::path path = walked / name;
        struct stat st {};
        if (name != ".." && ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT || (::mkdirat(fd, name.c_str(), 0700) != 0 && errno != EEXIST)) {
                reason = "cannot be created: " + path.string() + ": " + std::strerror(errno);
                break;
            }
        } else if (name != ".." && S_ISLNK(st.st_mode)) {
            if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
                reason = "is reached through " + path.string() + ", a symbolic link of uid " + std::to_string(st.st_uid);
                break;
            }
            std::vector<char> target(PATH_MAX);
            const ssize_t length = ::readlinkat(fd, name.c_str(), target.data(), target.size());
            if (++links > kMostLinks || length <= 0 || static_cast<std::size_t>(length) >= target.size()) {
                reason = "cannot be reached: " + path.string() + ": " + std::strerror(length < 0 ? errno : ELOOP);
                break;
            }
            const std::filesystem::path to(std::string(target.data(), static_cast<std::size_t>(length)));
            const std::deque<std::string> words = PathWords(to);
            left.insert(left.begin(), words.begin(), words.end());
            if (to.is_absolute()) {
                ::close(fd);
                fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
                walked = "/";
                continue;
            }
            check = false; // still in the folder just checked
            continue;
        }
        const int next = ::openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int error = errno;
        ::close(fd);
        fd = next;
        errno = error;
        walked = name == ".." ? walked.parent_path() : path;
    }
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// The root, checked and open; ends the process when it cannot be used. `root` becomes the root's path
// with the folders above it free of links, as checked.
int OpenStateRoot(std::filesystem::path& root)
{
    std::string reason;
    root = ConfiguredRoot(reason);
    if (root.empty())
        RefuseStateFolder(root, reason);
    std::error_code ec;
    std::string text = std::filesystem::absolute(root, ec).lexically_normal().string();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    root = text;
    const std::filesystem::path leaf = root.filename();
    if (leaf.empty() || leaf == "." || leaf == "..")
        RefuseStateFolder(root, "is not a folder of its own");
    // The folders above the root are made as the user's own business (a home folder, /tmp for tests), but
    // made and used only inside folders that nobody else can change.
    std::filesystem::path parent;
    const int parentFd = OpenSafeParent(root.parent_path(), parent, reason);
    if (parentFd < 0)
        RefuseStateFolder(root, reason);
    root = parent / leaf;
    const int fd = OpenOwnFolder(parentFd, leaf.c_str(), reason);
    ::close(parentFd);
    if (fd < 0)
        RefuseStateFolder(root, reason);
    return fd;
}

} // namespace

std::filesystem::path StateRoot()
{
    std::filesystem::path root;
    ::close(OpenStateRoot(root));
    return root;
}

namespace {

// Opens the folder `child` of the state root, checked as the root is, and sets it to 0700 on the opened
// folder, so that a link put in its place meanwhile changes nothing; false (with the reason) when it
// cannot be used.
bool OpenPrivateChild(const std::string& child, std::filesystem::path& folder, std::string& reason)
{
    std::filesystem::path root;
    const int rootFd = OpenStateRoot(root);
    folder = root / child;
    const int fd = OpenOwnFolder(rootFd, child.c_str(), reason);
    ::close(rootFd);
    if (fd < 0)
        return false;
    ::fchmod(fd, 0700);
    ::close(fd);
    return true;
}

} // namespace

std::filesystem::path StateFolder(std::string_view name)
{
    std::filesystem::path folder;
    std::string reason;
    if (!OpenPrivateChild(std::string(name), folder, reason))
        RefuseStateFolder(folder, reason);
    return folder;
}

std::filesystem::path RuntimeFolder()
{
    // One that cannot be used is left as it is: the local RPC checks the folder before it trusts it and
    // refuses it with an error of its own.
    std::filesystem::path folder;
    std::string reason;
    OpenPrivateChild("run", folder, reason);
    return folder;
}

std::string NamespacePrefix()
{
    std::string ns;
    if (const char* v = std::getenv("JOV_NS"))
        for (const char* p = v; *p; ++p)
            if (IsNameChar(*p))
                ns.push_back(*p);
    // Every user of the machine can make names in /dev/shm: without a setting, each user's processes use
    // names of their own, so two users side by side each reach their own service.
    return ns.empty() ? "jov-" + std::to_string(::geteuid()) : ns;
}

std::string ObjectName(std::string_view name)
{
    std::string out = "/" + NamespacePrefix() + ".";
    for (char c : name)
        out.push_back(IsNameChar(c) || c == '.' ? c : '_');
    return out;
}

} // namespace Jov::Platform
