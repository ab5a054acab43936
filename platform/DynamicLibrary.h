// Loading of shared libraries by their Windows names: "X.dll" is looked for as "libX.so" in a given folder
// (the folder of the calling module), and only there: a library is opened by the full path that was
// checked, never by a bare name that the system's search path (or an environment) would resolve.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Jov::Platform {

// "JOV44J32_2.dll" -> "libJOV44J32_2.so"; a name without ".dll" is taken as it is.
std::string SharedLibraryFileName(std::string_view windowsName);

// The folder of the loaded module (library or program) that holds `address`, with a trailing '/';
// empty when it cannot be found.
std::filesystem::path ModuleFolderOf(const void* address);
// The full path of that module; empty when it cannot be found.
std::filesystem::path ModulePathOf(const void* address);

// The shared libraries in the folder of `program` (names that end in ".so" or hold ".so."), which its
// RUNPATH ($ORIGIN) and its loads find there: the program's folder free of links (where the system finds
// them), in name order. Empty when the folder cannot be read.
std::vector<std::filesystem::path> LibrariesBeside(const std::filesystem::path& program);

class DynamicLibrary {
public:
    // Loads windowsName from `folder` by its full path, once it has passed the rule for code (kCodeRule
    // of OwnPath.h: root's or the user's, nobody else may write it or a folder or link on its way).
    // Returns null and sets error otherwise: `missing`, when given, tells a library that is not there
    // (nothing else is searched) from one that was refused, whose error names it and says why.
    static std::unique_ptr<DynamicLibrary> Load(std::string_view windowsName, const std::filesystem::path& folder,
                                                std::string* error = nullptr, bool* missing = nullptr);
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
