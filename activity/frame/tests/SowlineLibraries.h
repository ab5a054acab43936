// libSowline.so and the simulated pass-thru library it drives, loaded with dlopen and their exports
// bound with dlsym, for tests that use the activity library the way a host does. Both stay loaded
// until the process ends: the activity library registers an exit handler (the removal of its private
// temp folder) that must not outlive it (ThreadSanitizer's interceptor would call it after an unload).
#pragma once

#include "activity/frame/SowlineExports.h"

#include <cstdint>
#include <filesystem>

namespace SowlineTest {

class SowlineLibraries {
public:
    // Loads the pass-thru library first, so that the activity library's loader finds that one beside
    // it, then the activity library, and binds the exports; a failure fails the test (check with
    // Loaded()).
    void Load(const std::filesystem::path& passThruPath, const std::filesystem::path& sowlinePath);
    // Both libraries are loaded and every export below is bound.
    bool Loaded() const { return m_loaded; }

    DLL_Startup_t startup = nullptr;
    DLL_Cleanup_t cleanup = nullptr;
    DLL_Connect_t connect = nullptr;
    DLL_Disconnect_t disconnect = nullptr;
    DLL_StartAction_t startAction = nullptr;
    DLL_StartAction2_t startAction2 = nullptr;
    DLL_AbortAction_t abortAction = nullptr;
    DLL_GetStatus_t getStatus = nullptr;
    DLL_Test_t test = nullptr;
    // The simulated library's test control: a fault on every device opened under the name (1: every
    // write fails, 3: lost).
    std::int32_t (*setDeviceFault)(const char* deviceName, std::uint32_t fault) = nullptr;

private:
    bool m_loaded = false;
};

} // namespace SowlineTest
