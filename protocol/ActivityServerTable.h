// The servers that run activity libraries out of process, one per library path (exact comparison),
// shared by the slots that name it. Every access holds the module mutex, and only for the table: no
// call to a server is made while it is held, so a hung server cannot hold up the slots of another.
//
// A proxy holds its server's entry itself: a server that died or hung is replaced in the table by the
// next start, while the proxies still bound to the old one release their own count there.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "protocol/ActivityServerProcess.h"

struct ActivityServer {
    std::uint32_t users = 0;
    std::uint32_t processId = 0;
    std::shared_ptr<ActivityServerProcess> process;
    // Set when a call found it hung (no reply within the call's limit): it is being ended, no call goes
    // to it any more, and the next start replaces it.
    std::atomic<bool> unresponsive{false};
};

using ActivityServerTable = std::map<std::u16string, std::shared_ptr<ActivityServer>>;

std::recursive_mutex& ModuleMutex();
ActivityServerTable& ServerTable(); // hold ModuleMutex()
ActivityServerReaper& ServerReaper();
