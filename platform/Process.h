// Processes by id: whether one still runs. A zombie (ended, not yet reaped by its parent) counts as
// gone, since a test's forked or spawned children stay zombies until the test waits for them.
#pragma once

#include <sys/types.h>

namespace Jov::Platform {

bool IsProcessAlive(pid_t pid);

} // namespace Jov::Platform
