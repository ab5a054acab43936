// The exported interface of the activity library libSowline.so, for hosts that load it. Every function
// returns a status code: 0 done; 1 no free slot; 2 slot index 16 or above, or slot not taken; 3 a
// required pointer is NULL; 4 library not started; 5 connection type not supported; 9 action refused
// while the connection runs another; 128 slot taken but without connection object; DLL_GetStatus adds
// 7 (no record within the time-out), 10 (nothing queued and no action running) and 13 (buffer too
// small, the record stays queued). An action's own result codes belong to its connection type.
#pragma once

#include <cstdint>

extern "C" {

std::int32_t DLL_Startup();
std::int32_t DLL_Cleanup();
// Creates a connection of `type` in the lowest free slot and writes the slot through `index`.
std::int32_t DLL_Connect(std::int32_t type, std::uint32_t* index);
// Stops the slot's running action, waits for its end and deletes the connection.
std::int32_t DLL_Disconnect(std::uint32_t index);
std::int32_t DLL_StartAction(std::uint32_t index, std::int32_t action, const char16_t* path, std::int32_t bitRate,
                             std::int32_t reserved1, std::int32_t reserved2, std::int32_t dataSize, const void* data,
                             std::int32_t secondSize, const void* secondBlock);
std::int32_t DLL_StartAction2(std::uint32_t index, std::int32_t action, const char16_t* path, std::int32_t bitRate,
                              const char* deviceName, std::int32_t reserved1, std::int32_t reserved2,
                              std::int32_t dataSize, const void* data, std::int32_t secondSize,
                              const void* secondBlock, void* resultBuffer);
std::int32_t DLL_AbortAction(std::uint32_t index);
// *length: the buffer's capacity on entry, the record's size after 0. timeoutMs -1 waits without limit.
std::int32_t DLL_GetStatus(std::uint32_t index, std::int32_t timeoutMs, std::uint32_t* length, void* buffer);
// The first two numbers of the library's file version.
std::int32_t DLL_GetVersion(std::int32_t* major, std::int32_t* minor);
std::int32_t DLL_Test();

} // extern "C"

// The same functions as pointer types, for binding them by name with dlsym.
using DLL_Startup_t = decltype(&DLL_Startup);
using DLL_Cleanup_t = decltype(&DLL_Cleanup);
using DLL_Connect_t = decltype(&DLL_Connect);
using DLL_Disconnect_t = decltype(&DLL_Disconnect);
using DLL_StartAction_t = decltype(&DLL_StartAction);
using DLL_StartAction2_t = decltype(&DLL_StartAction2);
using DLL_AbortAction_t = decltype(&DLL_AbortAction);
using DLL_GetStatus_t = decltype(&DLL_GetStatus);
using DLL_GetVersion_t = decltype(&DLL_GetVersion);
using DLL_Test_t = decltype(&DLL_Test);
