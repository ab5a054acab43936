#include "platform/Environment.h"
#include "platform/OwnPath.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

[[noreturn]] void RefuseStateFolder(const std::filesystem::path& folder, const std::string& reason)
{
    std::fflush(stdout);
    const std::string shown = folder.empty() ? std::string() : folder.string() + " ";
    std::fprintf(stderr, "%s: state folder %s%s; refusing to use it\n", program_invocation_short_name, shown.c_str(),
                 reason.c_str());
    std::fflush(stderr);
    std::_Exit(kStateFolderRefused);
}

// The root and every folder in it act for this user: only a folder of the user's own that nobody else may
// write, made with mode 0700 when missing.
constexpr OwnRule kStateFolderRule{OwnRule::Folder | OwnRule::Create, O_RDONLY, 0700};

// The root, checked and open; ends the process when it cannot be used. `root` becomes the root's path
// with the folders above it free of links, as checked. The folders above the root are made as the user's
// own business (a home folder, /tmp for tests), but made and used only inside folders that nobody else can
// change, and reached through links of the user's or root's only: a link of another user's in /tmp would
// let them choose which of our folders is the state root.
FileDescriptor OpenStateRoot(std::filesystem::path& root)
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
    OwnRule rule = kStateFolderRule;
    rule.flags |= OwnRule::MakeTheWay;
    PathRefusal refusal;
    std::filesystem::path walked;
    FileDescriptor fd = OpenOwnPath(root, rule, refusal, &walked);
    if (!walked.empty())
        root = walked;
    if (!fd)
        RefuseStateFolder(root, DescribeRefusal(refusal, RefusalWording::Subject));
    return fd;
}

} // namespace

std::filesystem::path StateRoot()
{
    std::filesystem::path root;
    OpenStateRoot(root);
    return root;
}

namespace {

// Opens the folder `child` of the state root, checked as the root is, and sets it to 0700 on the opened
// folder, so that a link put in its place meanwhile changes nothing; false (with the reason) when it
// cannot be used.
bool OpenPrivateChild(const std::string& child, std::filesystem::path& folder, std::string& reason)
{
    std::filesystem::path root;
    const FileDescriptor rootFd = OpenStateRoot(root);
    folder = root / child;
    PathRefusal refusal;
    const FileDescriptor fd = OpenOwnIn(rootFd.get(), child, kStateFolderRule, refusal, root);
    if (!fd) {
        reason = DescribeRefusal(refusal, RefusalWording::Subject);
        return false;
    }
    ::fchmod(fd.get(), 0700);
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
