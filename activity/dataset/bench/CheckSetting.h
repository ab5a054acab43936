// The setting of a benchmark's network check on the simulated pass-thru library: a private folder with
// the scenario, the settings file and the result folder, the library loaded from beside the program, and
// the check's parameter block.
#pragma once

#include "activity/dataset/NetworkCheckParameters.h"
#include "activity/frame/Settings.h"
#include "platform/DynamicLibrary.h"
#include "platform/System.h"
#include "platform/Text.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace BenchThreads {

struct CheckSetting {
    std::filesystem::path folder;                            // results/ inside it
    std::unique_ptr<Jov::Platform::DynamicLibrary> library; // null when it could not be loaded (said on stderr)
};

// Writes the scenario (as the library's JOV_J2534_SCENARIO) and a settings file of the [Config] lines
// given (CRLF-ended), and loads the pass-thru library from the folder of the module that holds anchor.
inline CheckSetting PrepareCheckSetting(const char* program, const std::string& scenarioFile, const std::string& scenarioJson,
                                    const std::string& configLines, const void* anchor)
{
    CheckSetting check;
    check.folder = Jov::Platform::PrivateTempFolder();
    std::ofstream(check.folder / scenarioFile) << scenarioJson;
    ::setenv("JOV_J2534_SCENARIO", (check.folder / scenarioFile).c_str(), 1);
    const auto settings = check.folder / "SowlineData.ini";
    std::ofstream(settings, std::ios::binary) << "[Config]\r\n" << configLines;
    SetSettingsFilePathForTesting(Jov::Platform::Utf8ToUtf16(settings.string()));
    std::filesystem::create_directories(check.folder / "results");
    check.library = Jov::Platform::DynamicLibrary::Load("JOV44J32_2.dll", Jov::Platform::ModuleFolderOf(anchor));
    if (!check.library)
        std::fprintf(stderr, "%s: cannot load the pass-thru library\n", program);
    return check;
}

// The parameters of a check into the folder's results/, with a boot-up time base of 1 s; observation 0:
// until stopped.
inline NetworkCheckParameters BenchParameters(const CheckSetting& check, const std::u16string& toolName,
                                              std::int32_t observationSeconds)
{
    NetworkCheckParameters parameters;
    parameters.resultFolder = Jov::Platform::Utf8ToUtf16((check.folder / "results").string());
    parameters.toolName = toolName;
    parameters.netNumber = 1;
    parameters.useGeneratedArchiveName = true;
    parameters.bootupTimeBase = 1;
    parameters.observationTime = observationSeconds;
    return parameters;
}

} // namespace BenchThreads
