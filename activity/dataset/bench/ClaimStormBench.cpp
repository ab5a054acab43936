// Does a claim cost the observer the same however many claims came before it? One control function
// claims two addresses in turn, as one caught in a claim storm does, and every claim adds a name and an
// address to its entry's history. The counter per_claim is the time of one claim (or one claim's share
// of the data set's finish); it stays the same from 2,000 to 8,000 claims when no step walks the
// history.
//
//   BM_ClaimStorm/n          n claims through Dispatch, from an empty bus
//   BM_StormDataSetSaved/n   what the check's finish does with the data set after n claims: the
//                            consolidation into ECUs and the pretty-printed save
//   BM_MessageAfterStorm/n   one message that writes the entry (time and date), after n claims
#include "ISO11783_DataSet/Binding.h"
#include "activity/bus/J1939Message.h"
#include "activity/bus/NameFields.h"
#include "activity/dataset/ControlFunctionRecord.h"
#include "activity/dataset/DataSetConsolidation.h"
#include "activity/dataset/MessageHandler.h"
#include "activity/dataset/StatusLogger.h"
#include "activity/dataset/xmlbinding/XercesPlatform.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

namespace {

constexpr std::uint8_t kFirstAddress = 0x14;
constexpr std::uint8_t kSecondAddress = 0x15;

class SilentLogger final : public IStatusLogger {
public:
    std::int32_t Log(std::int32_t, std::int32_t, std::u16string) override { return 0; }
};

std::uint64_t StormName()
{
    return NameValue({.selfConfigurableAddress = 1, .industryGroup = 2, .deviceClassInstance = 1, .deviceClass = 4,
                      .function = 130, .functionInstance = 2, .ecuInstance = 3, .manufacturerCode = 69,
                      .identityNumber = 1000});
}

J1939Message Message(std::uint32_t key, std::uint8_t source, const std::array<std::uint8_t, 8>& data)
{
    J1939Message message;
    message.SetHeader(6u << 24 | key);
    message.SetSource(source);
    message.SetDestination(J1939Message::kGlobalAddress);
    message.SetData(data);
    return message;
}

J1939Message Claim(std::uint8_t source)
{
    std::array<std::uint8_t, 8> data{};
    const std::uint64_t name = StormName();
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(name >> (8 * i));
    return Message(MessageHandler::kAddressClaimedKey, source, data);
}

// A data set with its bus, and an observer over it that queues no requests (the queue is not measured).
struct Storm {
    ISO11783_DataSet::IsoBusDataSet document = ISO11783_DataSet::IsoBusDataSet::CreateDocument();
    ISO11783_DataSet::ISO11783Part2 bus = document.DataSet.Append().ISO11783Bus.Append();
    SilentLogger logger;
    ControlFunctionRecords records;
    std::recursive_mutex lock;
    MessageHandler observer{logger, nullptr, bus, records, lock};
    const J1939Message claims[2] = {Claim(kFirstAddress), Claim(kSecondAddress)};
    std::int64_t claimed = 0;

    void ClaimInTurn(std::int64_t count)
    {
        std::lock_guard guard(lock);
        for (std::int64_t i = 0; i < count; ++i, ++claimed)
            observer.Dispatch(claims[claimed % 2]);
    }
};

// Every iteration on a new storm: `untimed` prepares it, `timed` is measured; per_claim divides by the
// benchmark's argument, the number of claims.
template <class Untimed, class Timed>
void OnNewStorms(benchmark::State& state, Untimed untimed, Timed timed)
{
    Jov::XmlBinding::XercesPlatform platform;
    for (auto _ : state) {
        state.PauseTiming();
        auto storm = std::make_unique<Storm>();
        untimed(*storm);
        state.ResumeTiming();
        timed(*storm);
        state.PauseTiming();
        storm.reset();
        state.ResumeTiming();
    }
    state.counters["per_claim"] =
        benchmark::Counter(static_cast<double>(state.range(0)), benchmark::Counter::kIsIterationInvariantRate |
                                                                    benchmark::Counter::kInvert);
}

void BM_ClaimStorm(benchmark::State& state)
{
    OnNewStorms(state, [](Storm&) {}, [&state](Storm& storm) { storm.ClaimInTurn(state.range(0)); });
}
BENCHMARK(BM_ClaimStorm)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond);

void BM_StormDataSetSaved(benchmark::State& state)
{
    OnNewStorms(
        state, [&state](Storm& storm) { storm.ClaimInTurn(state.range(0)); },
        [](Storm& storm) {
            ConsolidateBus(storm.bus);
            benchmark::DoNotOptimize(storm.document.SaveToBuffer(true));
        });
}
BENCHMARK(BM_StormDataSetSaved)->Arg(2000)->Arg(8000)->Unit(benchmark::kMillisecond);

void BM_MessageAfterStorm(benchmark::State& state)
{
    Jov::XmlBinding::XercesPlatform platform;
    Storm storm;
    storm.ClaimInTurn(state.range(0));
    const std::uint8_t holder = storm.claimed % 2 == 0 ? kSecondAddress : kFirstAddress;
    const J1939Message timeDate = Message(0xE6FE00, holder, {0x10, 0x20, 0x0C, 5, 24, 39, 0, 125});
    std::lock_guard guard(storm.lock);
    for (auto _ : state)
        storm.observer.Dispatch(timeDate);
}
BENCHMARK(BM_MessageAfterStorm)->Arg(2000)->Arg(8000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
