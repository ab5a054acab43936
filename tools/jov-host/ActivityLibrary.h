// The activity library as jov-host sees it: loaded with dlopen and its ten exports bound by name.
#pragma once

#include <string>

#include "activity/frame/SowlineExports.h"

namespace JovHost {

class ActivityLibrary {
public:
    // Loads the library at path and binds every export; false with a one-line reason otherwise.
    bool Load(const std::string& path, std::string& error);
    ~ActivityLibrary();

    DLL_Startup_t Startup = nullptr;
    DLL_Cleanup_t Cleanup = nullptr;
    DLL_Connect_t Connect = nullptr;
    DLL_Disconnect_t Disconnect = nullptr;
    DLL_StartAction_t StartAction = nullptr;
    DLL_StartAction2_t StartAction2 = nullptr;
    DLL_AbortAction_t AbortAction = nullptr;
    DLL_GetStatus_t GetStatus = nullptr;
    DLL_GetVersion_t GetVersion = nullptr;
    DLL_Test_t Test = nullptr;

private:
    void* m_handle = nullptr;
};

// libSowline.so in the folder of the running program.
std::string DefaultLibraryPath();

} // namespace JovHost
