// How long the binding takes for data sets of realistic size: building, saving, loading, and walking
// children by index (every At walks from the first child, so a walk over n children costs n^2/2 steps).
#include "SampleDataSet.h"

#include "ISO11783_DataSet/Binding.h"
#include "activity/dataset/xmlbinding/XercesPlatform.h"

#include <benchmark/benchmark.h>

namespace {

using namespace ISO11783_DataSet;

// A bus with n control functions, each with its identity section, as a network check leaves it.
IsoBusDataSet BuildBus(int controlFunctions)
{
    IsoBusDataSet doc = Jov::XmlBinding::TestSupport::BuildSampleDataSet();
    ISO11783Part2 bus = doc.DataSet.At(0).ISO11783Bus.At(0);
    for (int i = 0; i < controlFunctions; ++i) {
        ControlFunctionData cf = bus.ControlFunction.Append();
        Jov::XmlBinding::TestSupport::MarkOk(cf);
        ISO11783Part5Data part5 = cf.ISO11783Part5.Append();
        NameManagement name = part5.ISO11783Name.Append();
        name.NAME.Set(0xA00E840000000000ull + static_cast<std::uint64_t>(i));
        name.Function.Append().String.Set(u"Virtual Terminal");
        part5.ECUAddress.Append().CurrentAddress.Set(static_cast<std::uint32_t>(i % 254));
        ISO11783Part7Data part7 = cf.ISO11783Part7.Append();
        TractorFacilities facilities = part7.TractorFacilityResponse.Append();
        for (bool flag : {true, false, true})
            facilities.LightingFull.Set(flag);
    }
    return doc;
}

// A network check keeps the platform up for its whole run; a reader action brackets its work with it.
void BM_PlatformBracket(benchmark::State& state)
{
    for (auto _ : state)
        Jov::XmlBinding::XercesPlatform bracket;
}
BENCHMARK(BM_PlatformBracket);

void BM_BuildAndSave(benchmark::State& state)
{
    Jov::XmlBinding::XercesPlatform lease;
    for (auto _ : state) {
        IsoBusDataSet doc = BuildBus(static_cast<int>(state.range(0)));
        benchmark::DoNotOptimize(doc.SaveToBuffer(true));
    }
}
BENCHMARK(BM_BuildAndSave)->Arg(10)->Arg(100);

void BM_Load(benchmark::State& state)
{
    Jov::XmlBinding::XercesPlatform lease;
    const std::vector<std::uint8_t> bytes = BuildBus(static_cast<int>(state.range(0))).SaveToBuffer(true);
    for (auto _ : state)
        benchmark::DoNotOptimize(IsoBusDataSet::LoadFromBuffer(bytes));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Load)->Arg(10)->Arg(100);

void BM_IndexedWalk(benchmark::State& state)
{
    IsoBusDataSet doc = BuildBus(static_cast<int>(state.range(0)));
    ISO11783Part2 bus = doc.DataSet.At(0).ISO11783Bus.At(0);
    for (auto _ : state) {
        std::uint64_t sum = 0;
        for (std::size_t i = 0, n = bus.ControlFunction.Count(); i < n; ++i)
            sum += bus.ControlFunction.At(i).ISO11783Part5.At(0).ISO11783Name.At(0).NAME.Get();
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_IndexedWalk)->Arg(10)->Arg(100)->Arg(1000);

} // namespace

BENCHMARK_MAIN();
