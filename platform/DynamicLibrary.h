// Loading of shared libraries by their Windows names: "X.dll" is looked for as "libX.so", first in a
// given folder (the folder of the calling module), then in the standard search path.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace Jov::Platform {

// "JOV44J32_2.dll" -> "libJOV44J32_2.so"; a name without ".dll" is taken as it is.
std::string SharedLibraryFileName(std::string_view windowsName);

// The folder of the loaded module (library or program) that holds `address`, with a trailing '/';
// empty when it cannot be found.
std::filesystem::path ModuleFolderOf(const void* address);
// The full path of that module; empty when it cannot be found.
std::filesystem::path ModulePathOf(const void* address);

class DynamicLibrary {
public:
    // Loads windowsName from preferredFolder (when given), else through the standard search path.
    // Returns null and sets error when the library cannot be loaded.
    static std::unique_ptr<DynamicLibrary> Load(std::string_view windowsName, const std::filesystem::path& preferredFolder,
                                                std::string* error = nullptr);
    // Loads an explicit path (absolute or relative), nothing searched.
    static std::unique_ptr<DynamicLibrary> LoadPath(const std::filesystem::path& path, std::string* error = nullptr);

    ~DynamicLibrary();
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;

    void* Symbol(const char* name) const;
    template <typename Fn>
    Fn Function(const char* name) const { return reinterpret_cast<Fn>(Symbol(name)); }

private:
    explicit DynamicLibrary(void* handle) : m_handle(handle) {}
    void* m_handle;
};

} // namespace Jov::Platform
