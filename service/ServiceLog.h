// The service's log: its standard error, which the service manager points at the service's log file.
#pragma once

#include <string_view>

namespace Jov::Service {

// One line, stamped with the local time and the service's name; control bytes in `what` as \xNN.
void WriteServiceLog(std::string_view what);

} // namespace Jov::Service
