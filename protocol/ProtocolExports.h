// The exported interface of the activity protocol library libJOVActi1.so, for host programs that load
// it. A host configures a numbered slot (1 to 512) with an activity library, sends request records that
// start actions on it, and polls the responses, which come in pieces. Every word is 32 bits wide; the
// words marked unused are never read, so a host may pass anything there. Every function returns 0 or
// one of the codes of protocol/ProtocolCodes.h.
#pragma once

#include <cstdint>

extern "C" {

// item must be P_CFG_ITEM. Sub-code P_CFG_ACTION_VALUES: data holds two u32 (the second one is the
// bit rate of the actions). P_CFG_ACTIVITY, P_CFG_ACTIVITY_KEEP, P_CFG_ACTIVITY_SERVER: data holds an
// ActivityConfig record (548 bytes); the slot's activity library is loaded.
std::uint32_t PConfig(std::uint32_t slot, std::uint32_t item, std::uint32_t subCode, const void* data,
                      std::uint32_t unused1, std::uint32_t unused2);
// Starts an action described by a ServiceRequestRecord of `length` bytes; returns before it ends.
std::uint32_t POnServiceRequest(std::uint32_t slot, const void* record, std::uint32_t length, std::uint32_t unused1,
                                std::uint32_t unused2, std::uint32_t unused3, std::uint32_t unused4,
                                std::uint32_t unused5);
// Writes the next response piece into buffer (at least 4128 bytes): *lengthA and *lengthC the bytes
// written (A also counts a trailing u32 with the bytes still outstanding), *lengthB and *lengthD 0.
// P_RESPONSE_PENDING: nothing yet, ask again; P_RESPONSE_END: the action's responses are over.
std::uint32_t POnServiceResponse(std::uint32_t slot, std::uint32_t unused1, std::uint32_t unused2, void* buffer,
                                 std::uint32_t* lengthA, std::uint32_t* lengthB, std::uint32_t* lengthC,
                                 std::uint32_t* lengthD, std::uint32_t timeoutMs, std::uint32_t unused3);
// Unloads the slot's activity library (after its action has ended) and frees its response stream.
std::uint32_t PClose(std::uint32_t slot, std::uint32_t unused);

} // extern "C"

// The same functions as pointer types, for binding them by name with dlsym.
using PConfig_t = decltype(&PConfig);
using POnServiceRequest_t = decltype(&POnServiceRequest);
using POnServiceResponse_t = decltype(&POnServiceResponse);
using PClose_t = decltype(&PClose);
