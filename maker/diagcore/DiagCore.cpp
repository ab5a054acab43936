// Stand-in for the maker's activity diagnostic core beside the device service: records its start and
// stop as lines in $JOV_ROOT/diagcore.log.
#include <fstream>
#include <string>

#include "platform/Environment.h"

namespace {

void Log(const std::string& line)
{
    std::ofstream(Jov::Platform::StateRoot() / "diagcore.log", std::ios::app) << line << "\n";
}

} // namespace

extern "C" __attribute__((visibility("default"))) void DLL_Start()
{
    Log("DLL_Start");
}

extern "C" __attribute__((visibility("default"))) void DLL_Stop()
{
    Log("DLL_Stop");
}
