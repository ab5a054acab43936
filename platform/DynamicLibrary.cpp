#include "platform/DynamicLibrary.h"

#include <dlfcn.h>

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

std::unique_ptr<DynamicLibrary> DynamicLibrary::Load(std::string_view windowsName, const std::filesystem::path& preferredFolder,
                                                     std::string* error)
{
    const std::string file = SharedLibraryFileName(windowsName);
    if (!preferredFolder.empty()) {
        const auto candidate = preferredFolder / file;
        std::error_code ec;
        if (std::filesystem::exists(candidate, ec))
            return LoadPath(candidate, error);
    }
    // A bare file name makes dlopen use the standard search path.
    if (file.find('/') != std::string::npos) {
        if (error)
            *error = "library name must not contain a path: " + file;
        return nullptr;
    }
    return LoadPath(file, error);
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
