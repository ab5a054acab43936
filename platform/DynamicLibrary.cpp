#include "platform/DynamicLibrary.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "platform/OwnPath.h"

namespace Jov::Platform {

std::string SharedLibraryFileName(std::string_view windowsName)
{
    std::string name(windowsName);
    if (name.size() > 4) {
        std::string ext = name.substr(name.size() - 4);
        for (auto& c : ext)
            c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (ext == ".dll")
            return "lib" + name.substr(0, name.size() - 4) + ".so";
    }
    return name;
}

std::filesystem::path ModulePathOf(const void* address)
{
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr || *info.dli_fname == '\0')
        return {};
    std::error_code ec;
    auto path = std::filesystem::weakly_canonical(info.dli_fname, ec);
    return ec ? std::filesystem::path(info.dli_fname) : path;
}

std::filesystem::path ModuleFolderOf(const void* address)
{
    const auto path = ModulePathOf(address);
    if (path.empty())
        return {};
    std::string folder = path.parent_path().string();
    if (folder.empty() || folder.back() != '/')
        folder.push_back('/');
    return folder;
}

namespace {

namespace fs = std::filesystem;

// A folder where the loader looks for code: root's or the user's, nobody else may write it (the sticky
// bit does not help: whoever may make a name in it may make a library the loader takes). Looked at
// without being read; it is listed through a descriptor of its own.
constexpr OwnRule kCodeFolderRule{OwnRule::Folder | OwnRule::RootMayOwn | OwnRule::FollowOwnLink, O_PATH, 0};

bool IsLibraryName(const std::string& name)
{
    return (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0) || name.find(".so.") != std::string::npos;
}

constexpr std::size_t kMostRefusals = 10;

std::string FolderSubject(const fs::path& folder)
{
    return "the folder " + folder.string() + ", where the loader looks for the program's libraries,";
}

// The program's folder and every folder below it, each checked before anything in it is looked at, each
// walked once however many links lead to it.
class CodeFolderWalk {
public:
    explicit CodeFolderWalk(const fs::path& top) : m_top(top) {}

    void Folder(int fd, const fs::path& folder, int depth)
    {
        if (m_stop)
            return;
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            Refuse(FolderSubject(folder) + " cannot be looked at: " + std::strerror(errno));
            return;
        }
        if (!m_seen.insert({st.st_dev, st.st_ino}).second)
            return;
        if (m_seen.size() > kMostCodeFolders + 1) { // the program's own, and those below it
            Refuse("the program's folder " + m_top.string() + " has more than " + std::to_string(kMostCodeFolders) +
                   " folders below it, more than are checked (" + folder.string() + " is one more)");
            m_stop = true;
            return;
        }
        std::vector<std::string> names;
        if (const int error = List(fd, names); error != 0) {
            Refuse(FolderSubject(folder) + " cannot be listed (" + std::strerror(error) +
                   "), so what the loader could find in it cannot be checked");
            return;
        }
        for (const std::string& name : names) {
            if (m_stop)
                return;
            Entry(fd, folder, name, depth);
        }
    }

    std::vector<std::string> Refusals() && { return std::move(m_refusals); }

    // A tree of many faults makes a line of the first few, not one as long as the tree.
    void Refuse(std::string line)
    {
        if (m_stop)
            return;
        m_refusals.push_back(std::move(line));
        if (m_refusals.size() >= kMostRefusals) {
            m_refusals.push_back("nothing further is looked at after " + std::to_string(kMostRefusals) + " refusals");
            m_stop = true;
        }
    }

private:
    // The names in the folder, in name order; the error when it cannot be read to its end.
    static int List(int fd, std::vector<std::string>& names)
    {
        const int readable = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (readable < 0)
            return errno;
        DIR* dir = ::fdopendir(readable);
        if (dir == nullptr) {
            const int error = errno;
            ::close(readable);
            return error;
        }
        int error = 0;
        for (;;) {
            errno = 0;
            const struct dirent* entry = ::readdir(dir);
            if (entry == nullptr) {
                error = errno;
                break;
            }
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        ::closedir(dir);
        std::sort(names.begin(), names.end());
        return error;
    }

    void Entry(int fd, const fs::path& folder, const std::string& name, int depth)
    {
        const fs::path path = folder / name;
        struct stat st {};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            Refuse(path.string() + " cannot be looked at: " + std::strerror(errno));
            return;
        }
        PathRefusal refusal;
        if (S_ISDIR(st.st_mode)) {
            if (Deeper(path, depth))
                return;
            const FileDescriptor below = OpenOwnIn(fd, name, kCodeFolderRule, refusal, folder);
            if (!below)
                Refuse(FolderSubject(path) + " " + DescribeRefusal(refusal, RefusalWording::Subject));
            else
                Folder(below.get(), path, depth + 1);
        } else if (S_ISLNK(st.st_mode)) {
            Link(path, name, depth);
        } else if (IsLibraryName(name)) {
            if (!OpenOwnIn(fd, name, kCodeRule, refusal, folder))
                Refuse("the library " + path.string() + " " + DescribeRefusal(refusal, RefusalWording::Subject));
        }
    }

    // A link is followed as the loader would follow it, but only the one way: to a folder, which is
    // checked and walked; to a library, which is checked as code; to any other file that nobody else
    // could put a folder in the place of. One that leads nowhere is refused: it is harmless only until
    // somebody makes what it names, and that may be done between a check and the loader's look.
    void Link(const fs::path& link, const std::string& name, int depth)
    {
        const bool library = IsLibraryName(name);
        const std::string subject = (library ? "the library " : "the symbolic link ") + link.string();
        PathRefusal refusal;
        fs::path walked;
        const FileDescriptor target = OpenOwnPath(link, kCodeFolderRule, refusal, &walked);
        if (target) {
            if (!Deeper(link, depth))
                Folder(target.get(), walked, depth + 1);
            return;
        }
        if (refusal.Missing()) {
            Refuse(subject + (library ? " is a symbolic link that leads to " : " leads to ") + refusal.path.string() +
                   ", which does not exist: whoever makes it there chooses what the loader finds");
            return;
        }
        const bool aFile = refusal.why == PathRefusal::Why::Kind;
        if (library) {
            // Not a folder: checked as the library it is, the whole way again.
            if (std::string line = CodeRefusal(link, "the library"); !line.empty())
                Refuse(std::move(line));
            return;
        }
        if (aFile && (refusal.found.st_uid == 0 || refusal.found.st_uid == ::geteuid()))
            return;
        if (aFile)
            refusal.why = PathRefusal::Why::Foreign; // its owner could put a folder in its place
        const bool elsewhere = refusal.path != link &&
                               (refusal.why == PathRefusal::Why::Foreign || refusal.why == PathRefusal::Why::OthersMayWrite);
        Refuse(subject + (elsewhere ? " (to " + refusal.path.string() + ")" : "") + " " +
               DescribeRefusal(refusal, RefusalWording::Subject));
    }

    bool Deeper(const fs::path& path, int depth)
    {
        if (depth < kDeepestCodeFolder)
            return false;
        Refuse(FolderSubject(path) + " lies more than " + std::to_string(kDeepestCodeFolder) +
               " folders below the program's, deeper than is checked");
        return true;
    }

    fs::path m_top;
    std::set<std::pair<dev_t, ino_t>> m_seen;
    std::vector<std::string> m_refusals;
    bool m_stop = false;
};

} // namespace

std::vector<std::string> LoaderFolderRefusals(const std::filesystem::path& program)
{
    // The program's folder free of links: where $ORIGIN points.
    PathRefusal refusal;
    fs::path walked;
    if (!OpenOwnPath(program, kCodeRule, refusal, &walked)) {
        // Said as the program's own check says it; never passed because it was not seen.
        std::string line = CodeRefusal(program, "the program");
        return {line.empty() ? "the program " + program.string() + " changed while it was looked at" : std::move(line)};
    }
    const fs::path folder = walked.parent_path();
    CodeFolderWalk walk(folder);
    if (const FileDescriptor fd = OpenOwnPath(folder, kCodeFolderRule, refusal); !fd)
        walk.Refuse(FolderSubject(folder) + " " + DescribeRefusal(refusal, RefusalWording::Subject));
    else
        walk.Folder(fd.get(), folder, 0);
    return std::move(walk).Refusals();
}

std::unique_ptr<DynamicLibrary> DynamicLibrary::Load(std::string_view windowsName, const std::filesystem::path& folder,
                                                     std::string* error, bool* missing)
{
    const std::string file = SharedLibraryFileName(windowsName);
    if (missing)
        *missing = false;
    if (folder.empty() || file.find('/') != std::string::npos) {
        if (error)
            *error = "the library " + file + " has no folder to be loaded from";
        return nullptr;
    }
    const std::filesystem::path path = folder / file;
    bool absent = false;
    if (std::string refusal = CodeRefusal(path, "the library", &absent); !refusal.empty()) {
        if (missing)
            *missing = absent;
        if (error)
            *error = std::move(refusal);
        return nullptr;
    }
    return LoadPath(path, error);
}

std::unique_ptr<DynamicLibrary> DynamicLibrary::LoadPath(const std::filesystem::path& path, std::string* error)
{
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        if (error) {
            const char* why = dlerror();
            *error = why ? why : "cannot load " + path.string();
        }
        return nullptr;
    }
    return std::unique_ptr<DynamicLibrary>(new DynamicLibrary(handle));
}

DynamicLibrary::~DynamicLibrary()
{
    dlclose(m_handle);
}

void* DynamicLibrary::Symbol(const char* name) const
{
    return dlsym(m_handle, name);
}

} // namespace Jov::Platform
