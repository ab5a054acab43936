// What the library's own code (the self test) needs of the export layer beyond the exports themselves.
#pragma once

#include <cstdint>

// The dispatcher behind DLL_StartAction and DLL_StartAction2: finds the slot's object under the table
// mutex, refuses the action with 9 while the object runs another one that it blocks, and calls the
// object's StartAction outside the mutex.
std::int32_t ForwardStartAction(std::uint32_t index, std::int32_t action, const char16_t* path, std::int32_t bitRate,
                                const char* deviceName, std::int32_t reserved1, std::int32_t reserved2,
                                std::int32_t dataSize, const void* data, std::int32_t secondSize,
                                const void* secondBlock, void* resultBuffer);

// The library's own file version, read once and kept: bits 0-15 major, 16-31 minor, 32-47 build,
// 48-63 revision.
std::uint64_t CachedLibraryFileVersion();
