#include "service/ServiceLog.h"

#include <cstdio>
#include <ctime>
#include <string>

#include "service/ServiceInstall.h"

namespace Jov::Service {

void WriteServiceLog(std::string_view what)
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char stamp[32] = "";
    if (::localtime_r(&now, &local))
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    // Texts from outside (an order's paths, an image's header) come into lines: a control byte in them
    // is written as \xNN, so that every line is one line and none can be made up by a file.
    std::string line;
    line.reserve(what.size());
    for (const char c : what) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            line += escaped;
        } else {
            line += c;
        }
    }
    // One call per line, so that lines of threads side by side do not mix.
    std::fprintf(stderr, "%s %s: %s\n", stamp, kServiceName, line.c_str());
}

} // namespace Jov::Service
