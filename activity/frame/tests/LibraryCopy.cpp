#include "LibraryCopy.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <fstream>

namespace LibraryCopyTest {

namespace {

constexpr char kPassThruLibrary[] = "libJOV44J32_2.so";
constexpr char kSettingsFile[] = "SowlineData.ini";

template <typename Fn>
void Bind(void* handle, const char* name, Fn& function)
{
    function = reinterpret_cast<Fn>(::dlsym(handle, name));
    EXPECT_NE(function, nullptr) << name;
}

} // namespace

void SowlineCopy::Load(const std::filesystem::path& sowlinePath, const std::filesystem::path& folder,
                       const std::string& settings)
{
    namespace fs = std::filesystem;
    m_folder = folder;
    fs::create_directories(folder);
    const auto options = fs::copy_options::overwrite_existing;
    fs::copy_file(sowlinePath, folder / sowlinePath.filename(), options);
    fs::copy_file(sowlinePath.parent_path() / kPassThruLibrary, folder / kPassThruLibrary, options);
    WriteSettings(settings);
    // The pass-thru library first: the activity library's loader then finds this copy beside it.
    m_passThru = ::dlopen((folder / kPassThruLibrary).c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(m_passThru, nullptr) << ::dlerror();
    void* sowline = ::dlopen((folder / sowlinePath.filename()).c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(sowline, nullptr) << ::dlerror();
    Bind(m_passThru, "JovSimBus_SetDeviceFault", setDeviceFault);
    Bind(sowline, "DLL_Startup", startup);
    Bind(sowline, "DLL_Cleanup", cleanup);
    Bind(sowline, "DLL_Connect", connect);
    Bind(sowline, "DLL_Disconnect", disconnect);
    Bind(sowline, "DLL_StartAction", startAction);
    Bind(sowline, "DLL_StartAction2", startAction2);
    Bind(sowline, "DLL_GetStatus", getStatus);
    Bind(sowline, "DLL_Test", test);
    m_sowline = sowline;
}

void SowlineCopy::WriteSettings(const std::string& settings) const
{
    std::ofstream out(m_folder / kSettingsFile, std::ios::binary | std::ios::trunc);
    out << settings;
    ASSERT_TRUE(out.good());
}

} // namespace LibraryCopyTest
