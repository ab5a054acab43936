// libSowline.so and the simulated pass-thru library copied into a folder of the test's own, so that a
// settings file "SowlineData.ini" can lie beside the library (the library reads it from its own folder)
// and the check's pass-thru library is the copy the test drives too. Both stay loaded until the process
// ends: the activity library registers an exit handler (the removal of its private temp folder) that
// must not outlive it.
#pragma once

#include "activity/frame/SowlineExports.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace LibraryCopyTest {

class SowlineCopy {
public:
    // Copies both libraries from the folder of sowlinePath into folder, writes the settings file and
    // loads the copies; a failure fails the test (check with Loaded()).
    void Load(const std::filesystem::path& sowlinePath, const std::filesystem::path& folder,
              const std::string& settings);
    bool Loaded() const { return m_sowline != nullptr; }
    // Replaces the settings file; the library reads it anew on every use.
    void WriteSettings(const std::string& settings) const;

    DLL_Startup_t startup = nullptr;
    DLL_Cleanup_t cleanup = nullptr;
    DLL_Connect_t connect = nullptr;
    DLL_Disconnect_t disconnect = nullptr;
    DLL_StartAction_t startAction = nullptr;
    DLL_StartAction2_t startAction2 = nullptr;
    DLL_GetStatus_t getStatus = nullptr;
    DLL_Test_t test = nullptr;
    // The simulated library's test control: a fault on every device opened under the name (3: lost).
    std::int32_t (*setDeviceFault)(const char* deviceName, std::uint32_t fault) = nullptr;

private:
    std::filesystem::path m_folder;
    void* m_passThru = nullptr;
    void* m_sowline = nullptr;
};

} // namespace LibraryCopyTest
