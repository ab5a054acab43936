// What an interface device sends over the LAN, as the device service takes it. The first input byte
// picks how, the rest is one receive buffer:
//   bit 0  the byte order of the decoder (set: a Motorola device, big-endian)
//   bit 1  the device's session is open (its objects and both threads made) instead of still opening
//   bit 2  the codec's handler refuses ioctl answers with more than 16 output bytes
// The buffer goes through DecodeLanMessages with a handler that reads every field and byte it is
// given, and then through CDevice::DataReceived of a device without a LAN connection (so in the
// device's own byte order, little-endian) with two listed channels: a LAN channel 5 with the smallest
// command area and a CPH channel 9, each with a ring that holds two frames. The device's answers and
// frames go into the channels' blocks; every frame in a ring is checked to fit a message.
#include "common/ChannelBlock.h"
#include "common/J2534.h"
#include "common/TptMarker.h"
#include "platform/SharedMemory.h"
#include "platform/System.h"
#include "service/Channel.h"
#include "service/Device.h"
#include "service/channel/ChannelClassChoice.h"
#include "service/channel/LanCodec.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

using namespace Jov::Dax;
using namespace Jov::Dax::ServiceExecutable;

namespace {

constexpr std::uint32_t kLanChannelId = 5;
constexpr std::uint32_t kCphChannelId = 9;
// Three slots: two frames wait at most, a third overflows.
constexpr std::uint32_t kRingAreaSize = ChannelBlockLayout::kRingWordsSize + 3 * ChannelBlockLayout::kSlotSize;
constexpr std::size_t kRefusedOutputAbove = 16;

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

bool Inside(std::span<const std::uint8_t> part, std::span<const std::uint8_t> whole)
{
    return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

// Reads every field and every byte it is handed.
class TouchingHandler : public ILanMessageHandler {
public:
    TouchingHandler(std::span<const std::uint8_t> buffer, bool refuseLongOutput) : m_buffer(buffer), m_refuseLongOutput(refuseLongOutput) {}

    bool OnConnectAnswer(const LanConnectAnswerMsg& a) override
    {
        m_sum += a.Status + a.DeviceWord + a.ChannelId;
        return true;
    }
    bool OnDisconnectAnswer(const LanDisconnectAnswerMsg& a) override
    {
        m_sum += a.ChannelId + a.Status + a.DeviceWord;
        return true;
    }
    bool OnReceivedFrames(LanReceivedFramesMsg& frames) override
    {
        // A message of its own, so that a copy beyond its data array shows under AddressSanitizer.
        auto msg = std::make_unique<PASSTHRU_MSG>();
        std::uint32_t taken = 0;
        while (frames.Next(*msg)) {
            ++taken;
            Check(msg->DataSize <= (IsCanProtocol(msg->ProtocolID) ? kMaxCanDataBeforeMarker : PASSTHRU_MSG_DATA_SIZE));
            m_sum += msg->ProtocolID + msg->RxStatus + msg->TxFlags + msg->Timestamp + msg->ExtraDataIndex;
            for (std::uint32_t i = 0; i < msg->DataSize; ++i)
                m_sum += msg->Data[i];
        }
        Check(taken == frames.Count());
        Check(!frames.Next(*msg));
        m_sum += frames.ChannelId();
        return true;
    }
    bool OnChannelAnswer(const LanChannelAnswerMsg& a) override
    {
        Check(a.MessageId >= kLanWriteMsgsAnswer && a.MessageId <= kLanStopMsgFilterAnswer);
        m_sum += a.MessageId + a.ChannelId + a.Status + a.DeviceWord + a.Value;
        return true;
    }
    bool OnIoctlAnswer(const LanIoctlAnswerMsg& a) override
    {
        Check(Inside(a.Output, m_buffer));
        m_sum += a.ChannelId + a.Status + a.DeviceWord + a.IoctlID;
        for (std::uint8_t b : a.Output)
            m_sum += b;
        return !(m_refuseLongOutput && a.Output.size() > kRefusedOutputAbove);
    }
    void OnFlashAnswer(std::span<const std::uint8_t> rest) override
    {
        Check(!flash && rest.size() >= 4 && Inside(rest, m_buffer) && rest.data() + rest.size() == m_buffer.data() + m_buffer.size());
        flash = true;
        flashOffset = static_cast<std::size_t>(rest.data() - m_buffer.data());
        for (std::uint8_t b : rest)
            m_sum += b;
    }

    std::uint64_t Sum() const { return m_sum; }

    bool flash = false;
    std::size_t flashOffset = 0;

private:
    std::span<const std::uint8_t> m_buffer;
    bool m_refuseLongOutput;
    std::uint64_t m_sum = 0;
};

// Where the sums go, so that no read of a field is left out.
volatile std::uint64_t g_sink = 0;

void DecodeAlone(std::span<const std::uint8_t> buffer, bool motorola, bool refuseLongOutput)
{
    TouchingHandler handler(buffer, refuseLongOutput);
    const LanDecodeResult result = DecodeLanMessages(buffer, motorola, handler);
    g_sink = handler.Sum();
    Check(result.offset <= buffer.size());
    Check((result.end == LanDecodeEnd::FlashAnswer) == handler.flash);
    switch (result.end) {
    case LanDecodeEnd::Complete:
        Check(buffer.size() - result.offset < 4);
        break;
    case LanDecodeEnd::FlashAnswer:
        Check(handler.flashOffset == result.offset);
        break;
    case LanDecodeEnd::UnknownMessage:
    case LanDecodeEnd::Malformed:
    case LanDecodeEnd::Refused:
        Check(buffer.size() - result.offset >= 4);
        break;
    }
}

// The state the device service keeps apart from other processes: named objects under a namespace of
// this process, and the program folder whose flash configuration an opening reads in the temp folder.
const std::filesystem::path& PrivateFolder()
{
    static const std::filesystem::path folder = [] {
        const auto temp = Jov::Platform::PrivateTempFolder();
        Check(!temp.empty());
        ::setenv("JOV_NS", ("fuzzlan" + std::to_string(::getpid())).c_str(), 1);
        ::setenv("JOV_ROOT", (temp / "root").c_str(), 1);
        std::filesystem::create_directories(temp / "program");
        return temp;
    }();
    return folder;
}

// A device whose LAN session opens without a device, as the service's tests make it.
class UnconnectedDevice : public CDevice {
public:
    using CDevice::CDevice;

protected:
    bool OpenLanSession(std::uint32_t, std::uint32_t, std::uint16_t, FlashConfig&) override { return true; }
    std::filesystem::path FlashConfigFolder() const override { return PrivateFolder() / "program"; }
};

// A listed channel that the device has connected; returns its block's name.
std::string AddChannel(CDevice& device, std::unique_ptr<CChannel> channel, std::uint32_t channelId)
{
    Check(channel->MakeChannelObjects(channelId));
    std::string name = channel->Names().Block;
    device.AddChannel(std::move(channel));
    return name;
}

// Every frame delivered into a channel's ring fits a message.
void CheckRing(const std::string& blockName, std::uint32_t commandAreaSize)
{
    auto block = Jov::Platform::SharedMemory::Open(blockName);
    Check(block != nullptr);
    ChannelRing ring(commandAreaSize, kRingAreaSize);
    Check(ring.Join(block->Bytes()));
    auto msg = std::make_unique<PASSTHRU_MSG>();
    while (ring.Ring().Pop(*msg))
        Check(msg->DataSize <= PASSTHRU_MSG_DATA_SIZE);
}

void ReceiveOnDevice(std::span<const std::uint8_t> buffer, bool opened)
{
    PrivateFolder();
    UnconnectedDevice device(kDeviceTypeDax);
    if (opened)
        Check(device.OpenSession(0x0200007F, 5, 0x0100007F, 0x9A1A));
    const std::uint32_t lanArea = ChannelBlockLayout::kMinCommandAreaSize;
    const std::uint32_t cphArea = 16 + ChannelBlockLayout::kSlotSize;
    const std::string lanBlock = AddChannel(
        device, std::make_unique<CLANChannel>(device, ConnectChannelRequest{CAN_CH1, 0, 250000, lanArea, kRingAreaSize, 1, 1}),
        kLanChannelId);
    const std::string cphBlock = AddChannel(
        device,
        std::make_unique<CLANCPHChannel>(device, ConnectChannelRequest{kCphProtocolId, 0, 500000, cphArea, kRingAreaSize, 2, 1},
                                         device.CphTable()),
        kCphChannelId);
    // Two CPH requests the device still works on (those that the seed's answer frame clears).
    for (const std::uint32_t key : {0x113322FFu, 0x11332244u})
        Check(!device.CphTable().CheckAndMark(key));
    // The transport hands over no buffer larger than this (its frames are far smaller).
    if (buffer.size() > 0x7FFFFFFF)
        return;
    device.DataReceived(buffer.empty() ? nullptr : buffer.data(), static_cast<int>(buffer.size()));
    Check(device.CphTable().Size() <= 2);
    // A disconnect answer may have closed a channel: its block is gone with it.
    if (Jov::Platform::SharedMemory::Open(lanBlock))
        CheckRing(lanBlock, lanArea);
    if (Jov::Platform::SharedMemory::Open(cphBlock))
        CheckRing(cphBlock, cphArea);
    device.TeardownDevice();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::uint8_t how = data[0];
    const std::span<const std::uint8_t> buffer(data + 1, size - 1);
    DecodeAlone(buffer, (how & 1) != 0, (how & 4) != 0);
    ReceiveOnDevice(buffer, (how & 2) != 0);
    return 0;
}
