// The numbers of the activity protocol: the configuration item and its sub-codes, the status codes of
// the exports and the sizes of the response pieces.
#pragma once

#include <cstddef>
#include <cstdint>

// PConfig item and sub-codes.
inline constexpr std::uint32_t P_CFG_ITEM = 0x1000c;
inline constexpr std::uint32_t P_CFG_ACTION_VALUES = 0x20001;   // two u32: first value, second value (bit rate)
inline constexpr std::uint32_t P_CFG_ACTIVITY = 0x20002;        // ActivityConfig, connection not kept
inline constexpr std::uint32_t P_CFG_ACTIVITY_KEEP = 0x20003;   // ActivityConfig with KeepConnection
inline constexpr std::uint32_t P_CFG_ACTIVITY_SERVER = 0x20004; // ActivityConfig with KeepConnection and OutOfProcess

// Status codes of the exports (0 = done).
inline constexpr std::uint32_t P_OK = 0;
inline constexpr std::uint32_t P_RESPONSE_PENDING = 9;        // the action runs, no record ready yet
inline constexpr std::uint32_t P_ERR_LENGTH = 0xc0002;        // request record too short or its block lengths do not fit
inline constexpr std::uint32_t P_ERR_FORMAT = 0xc0003;        // request record's first byte is not 0
inline constexpr std::uint32_t P_ERR_ITEM = 0xc0004;          // PConfig item is not P_CFG_ITEM
inline constexpr std::uint32_t P_ERR_SUBITEM = 0xc0005;       // PConfig sub-code unknown
inline constexpr std::uint32_t P_ERR_NULL = 0xc0006;          // data, record, buffer or length pointer NULL
inline constexpr std::uint32_t P_ERR_NOT_CONFIGURED = 0xc0007; // slot outside 1..512 or without activity library
inline constexpr std::uint32_t P_ERR_LOAD = 0xc000a;          // the activity library cannot be loaded
inline constexpr std::uint32_t P_ERR_ACTIVITY = 0xc000b;      // a required DLL_ function missing, or DLL_Startup failed
inline constexpr std::uint32_t P_ERR_NOT_BOUND = 0xc000c;     // DLL_ function not bound, or no action thread
inline constexpr std::uint32_t P_ERR_BUSY = 0xc000d;          // the previous action still runs after a second
inline constexpr std::uint32_t P_RESPONSE_END = 0xc000e;      // no action runs, or nothing is left to hand out
inline constexpr std::uint32_t P_ERR_VERSION = 0xc000f;       // version unreadable or outside the configured window
inline constexpr std::uint32_t P_ERR_EXCEPTION = 0xc0010;     // an exception was caught

inline constexpr std::uint32_t P_FIRST_SLOT = 1;
inline constexpr std::uint32_t P_SLOT_COUNT = 512;

// Response pieces. A record is handed out as a stream: byte P_STREAM_STATUS, then the record exactly as
// DLL_GetStatus returned it, in pieces of at most P_PIECE_SIZE bytes; a piece with more to come is
// followed by a u32 with the stream bytes that were outstanding before it. A final record is byte
// P_STREAM_FINAL and the action's u32 result, then the 2048-byte error text when the library has one.
inline constexpr std::uint8_t P_STREAM_STATUS = 0;
inline constexpr std::uint8_t P_STREAM_FINAL = 1;
inline constexpr std::size_t P_PIECE_SIZE = 4124;
inline constexpr std::size_t P_RESPONSE_BUFFER_SIZE = P_PIECE_SIZE + 4; // what a host must offer
inline constexpr std::size_t P_FINAL_SIZE = 5;
inline constexpr std::size_t P_ERROR_TEXT_UNITS = 1024;
inline constexpr std::size_t P_FINAL_WITH_TEXT_SIZE = P_FINAL_SIZE + 2 * P_ERROR_TEXT_UNITS;
static_assert(P_FINAL_WITH_TEXT_SIZE == 2053);
static_assert(P_RESPONSE_BUFFER_SIZE == 4128);
