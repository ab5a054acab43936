#include "service/ServiceLog.h"

#include <cstdio>
#include <ctime>

#include "service/ServiceInstall.h"

namespace Jov::Service {

void WriteServiceLog(std::string_view what)
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char stamp[32] = "";
    if (::localtime_r(&now, &local))
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    // One call per line, so that lines of threads side by side do not mix.
    std::fprintf(stderr, "%s %s: %.*s\n", stamp, kServiceName, static_cast<int>(what.size()), what.data());
}

} // namespace Jov::Service
