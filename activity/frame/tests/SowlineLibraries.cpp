/*
 * Opens the simulated pass-thru library and the activity library with dlopen and binds each export
 * by name into SowlineLibraries' members. Loaded() answers true only when every binding succeeded.
 */
#include "SowlineLibraries.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace SowlineTest {

namespace {

template <typename Fn>
bool Bind(void* handle, const char* name, Fn& function)
{
    // Casts the dlsym result to the member's pointer type. A missing symbol leaves the member null
    // and fails the test with its name.
    function = reinterpret_cast<Fn>(::dlsym(handle, name));
    EXPECT_NE(function, nullptr) << name;
    return function != nullptr;
}

} // namespace

void SowlineLibraries::Load(const std::filesystem::path& passThruPath, const std::filesystem::path& sowlinePath)
{
    void* passThru = ::dlopen(passThruPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    // A failed ASSERT returns from Load at once, so m_loaded stays false.
    ASSERT_NE(passThru, nullptr) << ::dlerror();
    void* sowline = ::dlopen(sowlinePath.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(sowline, nullptr) << ::dlerror();
    bool bound = Bind(passThru, "JovSimBus_SetDeviceFault", setDeviceFault);
    // &= does not short-circuit, so every export is tried and every missing name is reported.
    bound &= Bind(sowline, "DLL_Startup", startup);
    bound &= Bind(sowline, "DLL_Cleanup", cleanup);
    bound &= Bind(sowline, "DLL_Connect", connect);
    bound &= Bind(sowline, "DLL_Disconnect", disconnect);
    bound &= Bind(sowline, "DLL_StartAction", startAction);
    bound &= Bind(sowline, "DLL_StartAction2", startAction2);
    bound &= Bind(sowline, "DLL_AbortAction", abortAction);
    bound &= Bind(sowline, "DLL_GetStatus", getStatus);
    bound &= Bind(sowline, "DLL_Test", test);
    m_loaded = bound;
}

} // namespace SowlineTest
