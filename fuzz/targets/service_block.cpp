// The service block and a device block as a client leaves them. The input is the block from offset 0:
// once in a block of the real 4096 bytes (zeros behind the input), where no read may fail, and once as
// a block of exactly the input's size, where a read past the end may only throw std::out_of_range.
// Every request is read as the command loop and a device's command thread read it, with the checks
// they make before acting on it.
#include "common/ChannelBlock.h"
#include "common/DeviceChannelCommands.h"
#include "common/J2534.h"
#include "fuzz/FuzzTouch.h"
#include "service/CommandService.h"
#include "service/DeviceKey.h"
#include "service/ServiceBlocks.h"
#include "service/channel/ChannelClassChoice.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace {

using namespace Jov::Dax;
using namespace Jov::Service;
using Jov::Fuzz::Keep;
using Jov::Fuzz::Touch;
using Layout = ChannelBlockLayout;

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

void ReadServiceRequests(std::span<const std::uint8_t> block)
{
    Keep(ReadCode(block));
    Keep(ReadState(block));
    const OpenDeviceRequest open = ReadOpenDeviceRequest(block);
    Keep(open.deviceSerial ^ open.clientProcessId);
    const DeviceKey key{open.deviceAddress, open.localAddress, open.port, open.port2, open.deviceType};
    Touch(DeviceKeyBytes(key));
    Keep(DeviceKeyHash(key));
    const CloseDeviceRequest close = ReadCloseDeviceRequest(block);
    // Nothing was opened here: every close names no device.
    Check(CommandService::Instance().CloseDevice(close.deviceId, close.clientProcessId) == kStatusInvalidDeviceId);
}

void CheckConnect(const ConnectChannelRequest& connect)
{
    const std::uint32_t c = connect.CommandAreaSize;
    const std::uint32_t r = connect.RingAreaSize;
    const std::int32_t status = CheckChannelAreaSizes(c, r);
    Check(status == STATUS_NOERROR || status == ERR_EXCEEDED_LIMIT);
    if (status == STATUS_NOERROR) {
        // What accepted sizes promise the channel that makes the block and the client that maps it.
        const auto size = Layout::BlockSize(c, r);
        Check(size.has_value() && c >= Layout::kMinCommandAreaSize && c % 4 == 0 && Layout::SlotCount(r) >= 1);
        const std::uint64_t ringEnd = Layout::RingOffset(c) + std::uint64_t{Layout::kRingWordsSize} +
                                      std::uint64_t{static_cast<std::uint32_t>(Layout::SlotCount(r))} * Layout::kSlotSize;
        Check(ringEnd <= *size);
    }
    for (std::uint32_t deviceType = 0; deviceType <= ServiceExecutable::kLocalDeviceType + 1; ++deviceType)
        Keep(static_cast<std::uint32_t>(ServiceExecutable::ChooseChannelClass(deviceType, connect.ProtocolID)));
    Keep(connect.Flags ^ connect.BaudRate ^ connect.OwnerTag ^ connect.DeviceId);
}

void ReadDeviceRequests(std::span<const std::uint8_t> block)
{
    Keep(ReadDeviceCommandCode(block));
    Keep(ReadDeviceCommandState(block));
    CheckConnect(ReadConnectChannelRequest(block));
    const DisconnectChannelRequest disconnect = ReadDisconnectChannelRequest(block);
    Keep(disconnect.ChannelId ^ disconnect.OwnerTag);
    const DeviceIoctlRequest ioctl = ReadDeviceIoctlRequest(block);
    Keep(static_cast<std::uint32_t>(ClassifyDeviceIoctl(ioctl)));
    Keep(ioctl.InputLength ^ ioctl.Count ^ ioctl.ValueSize);
    // The client reads the connect answer from the same block.
    const ConnectChannelAnswer answer = ReadConnectChannelAnswer(block);
    Check(answer.DoneEventName.size() < ConnectChannelAnswer::kNameField + 1);
    Check(answer.ReceiveEventName.size() < ConnectChannelAnswer::kNameField + 1);
    Check(answer.BlockName.size() < ConnectChannelAnswer::kNameField + 1);
    Touch(answer.DoneEventName);
    Touch(answer.ReceiveEventName);
    Touch(answer.BlockName);
    Keep(answer.DeviceWord ^ answer.ChannelId ^ answer.CommandAreaSize ^ answer.BlockSize);
}

// The device answers its ioctl into the block of the real size with the value it serves.
void AnswerDeviceIoctl(std::span<std::uint8_t> block)
{
    const DeviceIoctlRequest request = ReadDeviceIoctlRequest(block);
    std::int32_t status = STATUS_NOERROR;
    std::vector<std::uint8_t> value;
    switch (ClassifyDeviceIoctl(request)) {
    case DeviceIoctlKind::NotifyEventCreate: {
        const std::string name = DeviceReceiveNotifyEventName("00000000-0000-0000-0000-000000000000");
        value.assign(name.begin(), name.end());
        value.push_back(0);
        break;
    }
    case DeviceIoctlKind::ChannelCount:
    case DeviceIoctlKind::SerialNumber:
        value.assign(4, 0x5A);
        break;
    case DeviceIoctlKind::NotSupported:
        status = ERR_NOT_SUPPORTED;
        break;
    }
    WriteDeviceIoctlAnswer(block, request, status, value);
    Check(ReadDeviceCommandCode(block) == kDeviceIoctlAnswer);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::span<const std::uint8_t> input(data, size);

    const Jov::Fuzz::ExactBlock full(input, kCommandBlockSize);
    try {
        ReadServiceRequests(full.Span());
        ReadDeviceRequests(full.Span());
        AnswerDeviceIoctl(full.Span());
    } catch (const std::out_of_range&) {
        std::abort(); // every field lies inside the real block
    }

    const Jov::Fuzz::ExactBlock exact(input, size);
    for (const auto read : {ReadServiceRequests, ReadDeviceRequests}) {
        try {
            read(exact.Span());
        } catch (const std::out_of_range&) {
            // a short block: refused, nothing read past its end
        }
    }
    return 0;
}
