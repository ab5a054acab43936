// Loading of shared libraries by their Windows names: "X.dll" is looked for as "libX.so" in a given folder
// (the folder of the calling module), and only there: a library is opened by the full path that was
// checked, never by a bare name that the system's search path (or an environment) would resolve.
#pragma once

#include <cstddef>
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

// Why code that the loader may take for `program` may not run with whoever's rights run it: one line for
// each refusal, none when all may run. The loader looks for the program's libraries (RUNPATH $ORIGIN)
// in the program's folder free of links, and before that in folders below it (glibc-hwcaps/x86-64-v3,
// tls, x86_64, ... as the machine's glibc has it), so that folder and every folder below it, reached
// through symbolic links too, must be root's or the user's and writable by nobody else, sticky or not;
// each is listed, and one that cannot be listed is refused. Every library in them (a name that ends in
// ".so" or holds ".so.") passes the rule for code (kCodeRule of OwnPath.h). A symbolic link in them is
// followed only the one way, and one that leads nowhere is refused: whoever makes what it names chooses
// what the loader finds. A walk beyond kDeepestCodeFolder or kMostCodeFolders is refused, not cut short.
std::vector<std::string> LoaderFolderRefusals(const std::filesystem::path& program);
// The loader searches at most four folders deep (tls/haswell/avx512_1/x86_64); a program's folder with
// more below it is no place for a program that runs as a service.
inline constexpr int kDeepestCodeFolder = 16;
inline constexpr std::size_t kMostCodeFolders = 1000;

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
