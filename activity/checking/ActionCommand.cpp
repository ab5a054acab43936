/*
 * Builds an engine command from the action entry's arguments, copying the path, device name and
 * both blocks into the command so it owns them, and answers kQueued or kBadArgument. Two helpers
 * lay out the little-endian parameter blocks of the start and answer commands.
 */
#include "activity/checking/ActionCommand.h"

#include "platform/ByteOrder.h"

#include <cstring>

namespace CheckingSequences {

namespace {

// Refuses a negative size or a nonzero size with no block; a size of 0 gives an empty copy
// whatever the pointer.
bool CopyBlock(std::int32_t size, const void* block, std::uint32_t& length, std::vector<std::uint8_t>& target)
{
    if (size < 0 || (size > 0 && block == nullptr))
        return false;
    length = static_cast<std::uint32_t>(size);
    const auto* bytes = static_cast<const std::uint8_t*>(block);
    target.assign(bytes, bytes + size);
    return true;
}

} // namespace

std::int32_t MakeActionCommand(const ActionArgs& args, STActionCommand& command)
{
    // Resetting first keeps nothing from an earlier command in a reused object.
    command = STActionCommand{};
    command.type = args.action;
    if (args.path != nullptr) {
        // The last unit stays 0, so the copy is always terminated.
        for (std::size_t i = 0; i + 1 < kCommandPathUnits && args.path[i] != 0; ++i)
            command.path[i] = args.path[i];
    }
    command.bitRate = static_cast<std::uint32_t>(args.bitRate);
    if (args.deviceName != nullptr) {
        // Scanning at most 256 bytes is enough to tell a 255-byte name, which is kept, from a
        // longer one, which is refused.
        const std::size_t length = strnlen(args.deviceName, kMaxDeviceNameBytes + 1);
        if (length > kMaxDeviceNameBytes)
            return SubmitResult::kBadArgument;
        command.deviceName.emplace(args.deviceName, length);
    }
    command.reserved1 = static_cast<std::uint32_t>(args.reserved1);
    command.reserved2 = static_cast<std::uint32_t>(args.reserved2);
    // The data block is copied before the parameters are checked, so on kBadArgument the command
    // may still hold the data.
    if (!CopyBlock(args.dataSize, args.data, command.dataLength, command.data) ||
        !CopyBlock(args.secondSize, args.secondBlock, command.parameterLength, command.parameters))
        return SubmitResult::kBadArgument;
    return SubmitResult::kQueued;
}

std::vector<std::uint8_t> StartParameters(std::int32_t sequence, std::int32_t netNumber)
{
    // For example, sequence 3 on net 1 gives 03 00 00 00 01 00 00 00.
    std::vector<std::uint8_t> block(8);
    Jov::Platform::LeWriter writer(block);
    writer.I32(0, sequence);
    writer.I32(4, netNumber);
    return block;
}

std::vector<std::uint8_t> AnswerParameters(std::int32_t answer)
{
    std::vector<std::uint8_t> block(4);
    Jov::Platform::LeWriter(block).I32(0, answer);
    return block;
}

} // namespace CheckingSequences
