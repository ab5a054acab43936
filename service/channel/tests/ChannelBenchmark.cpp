// What one channel's messages cost on the service's side, per message: a write taken from the command
// area (marker removed, encoded for the device) and a received frame decoded and pushed through the
// channel ring to the client. The goal of the whole chain is at least 50,000 messages a second per
// channel in each direction; these parts should be a small fraction of it.
#include "service/channel/LanCodec.h"

#include "common/ChannelBlock.h"
#include "common/ChannelRequests.h"
#include "common/TptMarker.h"
#include "platform/ByteOrder.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

using namespace Jov::Dax;
using namespace Jov::Dax::ServiceExecutable;

namespace {

constexpr std::uint32_t kCommandArea = 16 + 4152;
constexpr std::uint32_t kRingArea = 12 + 64 * 4152;

// A block in words, so the ring's words are aligned as in a mapping.
struct Block {
    Block() : words((*ChannelBlockLayout::BlockSize(kCommandArea, kRingArea) + 3) / 4) {}
    std::span<std::uint8_t> Bytes() { return {reinterpret_cast<std::uint8_t*>(words.data()), words.size() * 4}; }
    std::vector<std::uint32_t> words;
};

void PutCanWrite(std::span<std::uint8_t> block)
{
    Jov::Platform::LeWriter w(block);
    w.U32(16, kChannelWriteMsgs);
    w.U32(28, 1);
    w.U32(32, CAN_CH1);
    w.U32(32 + 16, 12);
}

void BM_WriteRequestToLanMessage(benchmark::State& state)
{
    const bool motorola = state.range(0) != 0;
    Block block;
    ChannelCommandArea area(block.Bytes(), kCommandArea);
    std::vector<std::uint8_t> out;
    out.reserve(1 << 16);
    for (auto _ : state) {
        PutCanWrite(block.Bytes()); // the client's next message
        WriteMsgsRequest request;
        benchmark::DoNotOptimize(area.ReadWriteMsgs(request));
        out.clear();
        LanWriteMsgsEncoder encoder(motorola, out, 1, request.Timeout, request.NumMsgs);
        for (std::uint32_t i = 0; i < request.NumMsgs; ++i) {
            RemoveTptMarkerInRecord(area.WriteMessage(i));
            const PassThruMsgView msg = ReadPassThruMsgView(area.WriteMessage(i));
            encoder.Add(msg.header, msg.data);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteRequestToLanMessage)->Arg(0)->Arg(1);

// Pushes every frame it is given into the ring and the client takes it out again at once.
class RingFeeder : public ILanMessageHandler {
public:
    explicit RingFeeder(ChannelMessageRing& ring) : m_ring(ring) {}
    bool OnConnectAnswer(const LanConnectAnswerMsg&) override { return true; }
    bool OnDisconnectAnswer(const LanDisconnectAnswerMsg&) override { return true; }
    bool OnReceivedFrames(LanReceivedFramesMsg& frames) override
    {
        while (frames.Next(*m_msg)) {
            if (IsCanProtocol(m_msg->ProtocolID))
                InsertTptMarker(*m_msg, m_marker++ & 0x7FFFFFFF);
            m_ring.Push(*m_msg);
        }
        return true;
    }
    bool OnChannelAnswer(const LanChannelAnswerMsg&) override { return true; }
    bool OnIoctlAnswer(const LanIoctlAnswerMsg&) override { return true; }
    void OnFlashAnswer(std::span<const std::uint8_t>) override {}

private:
    ChannelMessageRing& m_ring;
    std::unique_ptr<PASSTHRU_MSG> m_msg = std::make_unique<PASSTHRU_MSG>();
    std::uint32_t m_marker = 0;
};

// One 0x8005 message with `frames` CAN frames of 8 bytes, as a device batches them.
std::vector<std::uint8_t> FramesMessage(bool motorola, int frames)
{
    std::vector<std::uint8_t> out;
    LanWriteMsgsEncoder encoder(motorola, out, 1, 0, static_cast<std::uint32_t>(frames)); // same record form
    const std::uint8_t data[8] = {0, 0, 1, 0x23, 1, 2, 3, 4};
    PassThruMsgHeader h;
    h.ProtocolID = CAN_CH1;
    for (int i = 0; i < frames; ++i)
        encoder.Add(h, data);
    // Turn the write header (16 bytes) into a frames header (20 bytes, Count at 16).
    std::vector<std::uint8_t> message(20);
    message[motorola ? 0 : 1] = 0x80;
    message[motorola ? 1 : 0] = 0x05;
    message[motorola ? 19 : 16] = static_cast<std::uint8_t>(frames);
    message.insert(message.end(), out.begin() + 16, out.end());
    return message;
}

void BM_ReceivedFramesThroughRing(benchmark::State& state)
{
    const int frames = static_cast<int>(state.range(0));
    Block block;
    ChannelRing serviceSide(kCommandArea, kRingArea);
    ChannelRing clientSide(kCommandArea, kRingArea);
    serviceSide.Create(block.Bytes());
    clientSide.Join(block.Bytes());
    RingFeeder feeder(serviceSide.Ring());
    const auto message = FramesMessage(false, frames);
    auto taken = std::make_unique<PASSTHRU_MSG>();
    if (DecodeLanMessages(message, false, feeder).end != LanDecodeEnd::Complete) {
        state.SkipWithError("the frames message does not decode");
        return;
    }
    for (auto _ : state) {
        DecodeLanMessages(message, false, feeder);
        while (clientSide.Ring().Pop(*taken))
            RemoveTptMarker(*taken);
        benchmark::DoNotOptimize(taken->Data[0]);
    }
    state.SetItemsProcessed(state.iterations() * frames);
}
BENCHMARK(BM_ReceivedFramesThroughRing)->Arg(1)->Arg(16);

} // namespace

BENCHMARK_MAIN();
