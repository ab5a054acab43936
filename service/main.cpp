// JovDaxSE: the device service program (run by the service control manager) and its installer.
#include "service/ServiceFrame.h"

#include <string>
#include <vector>

int main(int argc, char** argv)
{
    return Jov::Service::RunProgram(std::vector<std::string>(argv + 1, argv + argc));
}
