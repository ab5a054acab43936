/*
 * Loads the activity library with dlopen and fills ActivityLibrary's function pointers from its
 * exports by name. The destructor closes the handle. DefaultLibraryPath looks for the library
 * beside the running program.
 */
#include "tools/jov-host/ActivityLibrary.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

namespace JovHost {

namespace {

template <typename Fn>
bool Bind(void* handle, const char* name, Fn& fn, std::string& error)
{
    // dlsym gives a void* that is cast to the export's pointer type; a missing symbol leaves the
    // pointer nullptr and names it in error.
    fn = reinterpret_cast<Fn>(::dlsym(handle, name));
    if (fn == nullptr)
        error = std::string("library has no export ") + name;
    return fn != nullptr;
}

} // namespace

bool ActivityLibrary::Load(const std::string& path, std::string& error)
{
    // RTLD_NOW resolves the library's symbols at load, so an unresolved dependency fails here
    // rather than on a later call.
    m_handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m_handle == nullptr) {
        const char* reason = ::dlerror();
        error = "cannot load " + path + ": " + (reason != nullptr ? reason : "unknown reason");
        return false;
    }
    // The && chain stops at the first missing export, so error names only that one and the
    // pointers after it stay nullptr.
    return Bind(m_handle, "DLL_Startup", Startup, error) && Bind(m_handle, "DLL_Cleanup", Cleanup, error) &&
           Bind(m_handle, "DLL_Connect", Connect, error) && Bind(m_handle, "DLL_Disconnect", Disconnect, error) &&
           Bind(m_handle, "DLL_StartAction", StartAction, error) &&
           Bind(m_handle, "DLL_StartAction2", StartAction2, error) &&
           Bind(m_handle, "DLL_AbortAction", AbortAction, error) &&
           Bind(m_handle, "DLL_GetStatus", GetStatus, error) && Bind(m_handle, "DLL_GetVersion", GetVersion, error) &&
           Bind(m_handle, "DLL_Test", Test, error);
}

ActivityLibrary::~ActivityLibrary()
{
    if (m_handle != nullptr)
        ::dlclose(m_handle);
}

std::string DefaultLibraryPath()
{
    std::error_code ec;
    // If /proc/self/exe cannot be read, the bare file name is returned and dlopen searches its
    // usual library path.
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return "libSowline.so";
    return (self.parent_path() / "libSowline.so").string();
}

} // namespace JovHost
