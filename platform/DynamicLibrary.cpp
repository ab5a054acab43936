#include "platform/DynamicLibrary.h"

#include <dlfcn.h>

#include <algorithm>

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

std::vector<std::filesystem::path> LibrariesBeside(const std::filesystem::path& program)
{
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::canonical(program, ec).parent_path();
    std::vector<std::filesystem::path> libraries;
    if (ec)
        return libraries;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        const bool shared = (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0) || name.find(".so.") != std::string::npos;
        if (shared && !entry.is_directory(ec))
            libraries.push_back(entry.path());
    }
    std::sort(libraries.begin(), libraries.end());
    return libraries;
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
