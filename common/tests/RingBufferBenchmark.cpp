// Cost of moving one J2534 message through a ring: one copy in, one copy out, two index publications.
#include "common/J2534.h"
#include "common/RingBuffer.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

using namespace Jov::Collection;

namespace {

// Each iteration pushes one message and pops it at once, so the ring never holds more than one;
// DoNotOptimize on the popped data keeps the copy out from being dropped, and each iteration
// counts one message's bytes.
template <class Ring>
void PushPop(benchmark::State& state, Ring& ring)
{
    PASSTHRU_MSG in{};
    in.ProtocolID = J1939_PS;
    in.DataSize = 14;
    auto out = std::make_unique<PASSTHRU_MSG>();
    for (auto _ : state) {
        ring.Push(in);
        ring.Pop(*out);
        benchmark::DoNotOptimize(out->Data[0]);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sizeof(PASSTHRU_MSG)));
}

void BM_MessageRingPushPop(benchmark::State& state)
{
    CRingBuffer<PASSTHRU_MSG, const PASSTHRU_MSG&> ring;
    PushPop(state, ring);
}
BENCHMARK(BM_MessageRingPushPop);

void BM_SharedMessageRingPushPop(benchmark::State& state)
{
    using Ring = CRingBufferSM<PASSTHRU_MSG, const PASSTHRU_MSG&>;
    // The block is counted in 32-bit words rounded up from BlockSize(10), so it is 4-aligned and
    // large enough for a ten-slot ring.
    std::vector<std::uint32_t> block((Ring::BlockSize(10) + 3) / 4);
    Ring ring(10);
    ring.Attach(block.data());
    PushPop(state, ring);
}
BENCHMARK(BM_SharedMessageRingPushPop);

} // namespace

BENCHMARK_MAIN();
