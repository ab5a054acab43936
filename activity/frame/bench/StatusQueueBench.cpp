// How many status records a second does a connection's queue carry from eight posting threads to one
// reader? The reader takes every record with a long time-out, as the protocol library's poll does, while
// the posters (a network check's worker, request queue and observer, many times over) post as fast as
// they can. Records are raw records of the size given: 16 bytes, or 1040 as a status record.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include "activity/frame/tests/QueueProbe.h"

namespace {

constexpr int kPosters = 8;
constexpr int kRecordsEach = 20000;
constexpr std::int32_t kReaderTimeoutMs = 5000;

void EightPostersOneReader(benchmark::State& state)
{
    const auto recordSize = static_cast<std::size_t>(state.range(0));
    std::int64_t unexpected = 0;
    for (auto _ : state) {
        QueueProbe connection;
        connection.SetActionRunning(true);
        std::atomic<bool> go{false};
        std::vector<std::thread> posters;
        for (int t = 0; t < kPosters; ++t) {
            posters.emplace_back([&] {
                const std::vector<std::uint8_t> record(recordSize, 0x5A);
                while (!go.load(std::memory_order_acquire))
                    std::this_thread::yield();
                for (int i = 0; i < kRecordsEach; ++i)
                    connection.PostRawRecord(record.data(), record.size());
            });
        }
        std::vector<std::uint8_t> buffer(recordSize);
        go.store(true, std::memory_order_release);
        for (int taken = 0; taken < kPosters * kRecordsEach;) {
            std::uint32_t length = static_cast<std::uint32_t>(buffer.size());
            if (connection.GetStatusRecord(kReaderTimeoutMs, &length, buffer.data()) == 0)
                ++taken;
            else
                ++unexpected; // an answer without a record before the time-out has passed
        }
        for (auto& poster : posters)
            poster.join();
        connection.SetActionRunning(false);
    }
    state.SetItemsProcessed(state.iterations() * kPosters * kRecordsEach);
    state.counters["answers_without_record"] = static_cast<double>(unexpected);
}

} // namespace

BENCHMARK(EightPostersOneReader)->Arg(16)->Arg(1040)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
