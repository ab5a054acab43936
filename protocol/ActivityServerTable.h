// The servers that run activity libraries out of process, one per library path, shared by the slots
// that name it. Every access holds the module mutex, which is recursive because a failing server start
// releases its entry while the start still holds the mutex.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

struct ActivityServer {
    std::uint32_t users = 0;
    std::uint32_t processId = 0;
};

using ActivityServerTable = std::map<std::u16string, ActivityServer>;

std::recursive_mutex& ModuleMutex();
ActivityServerTable& ServerTable(); // hold ModuleMutex()
