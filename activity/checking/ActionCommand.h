// One command of the checking engine, as a producer hands it to the engine's worker through the
// command ring: start a sequence, abort, acknowledge or answer an operator message. Its fields follow
// the arguments of the activity interface's action entry; the blocks are the command's own copies, so
// nothing the caller keeps is read after the producer returned.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace CheckingSequences {

namespace CommandType {
inline constexpr std::int32_t kStartSequence = 15;      // parameters: sequence number, CAN net number
inline constexpr std::int32_t kAbort = 16;              // no parameters
inline constexpr std::int32_t kAcknowledge = 17;        // no parameters
inline constexpr std::int32_t kAnswer = 18;             // parameters: answer, 0 or 1
} // namespace CommandType

inline constexpr std::size_t kCommandPathUnits = 260;
// Device names are used through a 256-byte buffer; longer ones are refused.
inline constexpr std::size_t kMaxDeviceNameBytes = 255;

struct STActionCommand {
    std::int32_t type = 0;
    std::array<char16_t, kCommandPathUnits> path{};   // not read by the engine
    std::uint32_t bitRate = 0;
    std::optional<std::string> deviceName;          // none: the default device of the net number
    std::uint32_t reserved1 = 0;                     // not read by the engine
    std::uint32_t reserved2 = 0;
    // Each length is the one the producer was given; a block may hold less only when the command was
    // built by other means, and the engine then refuses the command.
    std::uint32_t dataLength = 0;
    std::vector<std::uint8_t> data;
    std::uint32_t parameterLength = 0;
    std::vector<std::uint8_t> parameters;
};

// The arguments of the action entry, as a producer receives them.
struct ActionArgs {
    std::int32_t action = 0;
    const char16_t* path = nullptr;
    std::int32_t bitRate = 0;
    const char* deviceName = nullptr;
    std::int32_t reserved1 = 0;
    std::int32_t reserved2 = 0;
    std::int32_t dataSize = 0;
    const void* data = nullptr;
    std::int32_t secondSize = 0;
    const void* secondBlock = nullptr;
};

// Answers of the producer.
namespace SubmitResult {
inline constexpr std::int32_t kQueued = 0;
inline constexpr std::int32_t kBadArgument = 3;  // a length without its block, a negative length, a name too long
inline constexpr std::int32_t kRingFull = 9;     // nothing was queued
} // namespace SubmitResult

// The command built from the arguments, or kBadArgument.
std::int32_t MakeActionCommand(const ActionArgs& args, STActionCommand& command);

// Argument blocks of the commands, little-endian.
std::vector<std::uint8_t> StartParameters(std::int32_t sequence, std::int32_t netNumber);
std::vector<std::uint8_t> AnswerParameters(std::int32_t answer);

} // namespace CheckingSequences
