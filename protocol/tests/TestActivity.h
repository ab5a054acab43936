// The behaviours of the test activity library, chosen by the action number; the third action value
// (value 6 of a request) is the behaviour's parameter.
#pragma once

#include <cstdint>

namespace TestActivity {

inline constexpr std::int32_t kPostRecord = 0;     // posts one record of value6 bytes (Pattern), returns 0
inline constexpr std::int32_t kReturn = 1;         // returns value6 (with an error text of 1024 'E' when nonzero)
inline constexpr std::int32_t kSleep = 2;          // sleeps value6 ms (cut short by DLL_AbortAction), returns 0
inline constexpr std::int32_t kThrow = 3;          // throws a C++ exception out of the action
inline constexpr std::int32_t kPostFromThread = 4; // returns 0; its own thread then posts value6 status records
inline constexpr std::int32_t kPostThenReturn = 5; // sleeps value6 ms, posts one 16-byte record, returns 0;
                                                   // from then on the connection answers an empty look late
inline constexpr std::int32_t kEcho = 6;           // posts the words and blocks it received (EchoRecord)
inline constexpr std::int32_t kPostMany = 7;       // posts value6 status records of 1040 bytes, returns 0

inline constexpr std::int32_t kUnsupportedType = 99; // DLL_Connect answers 5
inline constexpr std::int32_t kThreadPostIntervalMs = 20;

// Byte i of a record posted by kPostRecord.
inline std::uint8_t Pattern(std::size_t i) { return static_cast<std::uint8_t>(i * 31 + 7); }

// kEcho's record: u32 bit rate (value 4), reserved 1 (value 5), reserved 2 (value 6), data size, data
// pointer given (0/1), second size, second pointer given (0/1), path length in units; then the path's
// units, the data and the second block.
namespace Echo {
inline constexpr std::size_t kBitRate = 0;
inline constexpr std::size_t kReserved1 = 4;
inline constexpr std::size_t kReserved2 = 8;
inline constexpr std::size_t kDataSize = 12;
inline constexpr std::size_t kHasData = 16;
inline constexpr std::size_t kSecondSize = 20;
inline constexpr std::size_t kHasSecond = 24;
inline constexpr std::size_t kPathUnits = 28;
inline constexpr std::size_t kPath = 32;
} // namespace Echo

} // namespace TestActivity
