// What the protocol library costs per status record: one 1040-byte status record taken with
// DLL_GetStatus from a frame-built activity library called directly, against the same record handed
// out by POnServiceResponse (in process, one piece of 1041 bytes) over the same library. The records
// are queued ahead in batches by another thread in both cases, outside the timing.
//
//   protocol_benchmark [--benchmark_min_time=...]
#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "activity/frame/SowlineExports.h"
#include "platform/Text.h"
#include "protocol/ActivityConfig.h"
#include "protocol/ProtocolCodes.h"
#include "protocol/ProtocolExports.h"
#include "protocol/ServiceRequestRecord.h"

namespace {

constexpr std::int32_t kBenchType = 60;
constexpr std::int32_t kBatch = 2000;
// How long the protocol side gives its action thread to queue a batch; the direct side waits as long,
// so both take records that were queued equally long ago.
constexpr auto kSettle = std::chrono::milliseconds(20);

void* Open(const char* path)
{
    void* handle = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "%s\n", ::dlerror());
        std::exit(2);
    }
    return handle;
}

template <typename Fn>
Fn Bind(void* handle, const char* name)
{
    return reinterpret_cast<Fn>(::dlsym(handle, name));
}

void DirectGetStatus(benchmark::State& state)
{
    void* lib = Open(BENCH_ACTIVITY_PATH);
    const auto startup = Bind<DLL_Startup_t>(lib, "DLL_Startup");
    const auto connect = Bind<DLL_Connect_t>(lib, "DLL_Connect");
    const auto startAction = Bind<DLL_StartAction_t>(lib, "DLL_StartAction");
    const auto getStatus = Bind<DLL_GetStatus_t>(lib, "DLL_GetStatus");
    const auto disconnect = Bind<DLL_Disconnect_t>(lib, "DLL_Disconnect");
    const auto cleanup = Bind<DLL_Cleanup_t>(lib, "DLL_Cleanup");
    startup();
    std::uint32_t index = 0;
    connect(kBenchType, &index);
    std::vector<std::uint8_t> buffer(4128);
    int left = 0;
    for (auto _ : state) {
        if (left == 0) {
            state.PauseTiming();
            // Queued from another thread, as the protocol library's action thread does.
            std::thread([&] { startAction(index, 0, u"", 250000, 0, kBatch, 0, nullptr, 0, nullptr); }).join();
            std::this_thread::sleep_for(kSettle); // as long as the protocol side waits for its batch
            left = kBatch;
            state.ResumeTiming();
        }
        std::uint32_t length = static_cast<std::uint32_t>(buffer.size());
        if (getStatus(index, 0, &length, buffer.data()) != 0 || length != 1040)
            state.SkipWithError("no record");
        --left;
        benchmark::DoNotOptimize(buffer.data());
    }
    disconnect(index);
    cleanup();
    state.SetItemsProcessed(state.iterations());
}

void ProtocolResponse(benchmark::State& state)
{
    void* lib = Open(JOVACTI1_PATH);
    const auto config = Bind<PConfig_t>(lib, "PConfig");
    const auto request = Bind<POnServiceRequest_t>(lib, "POnServiceRequest");
    const auto response = Bind<POnServiceResponse_t>(lib, "POnServiceResponse");
    const auto close = Bind<PClose_t>(lib, "PClose");
    ActivityConfig c;
    c.path = Jov::Platform::Utf8ToUtf16(BENCH_ACTIVITY_PATH);
    c.keepConnection = 1;
    const auto block = c.Serialize();
    if (config(1, P_CFG_ITEM, P_CFG_ACTIVITY_KEEP, block.data(), 0, 0) != 0) {
        state.SkipWithError("PConfig failed");
        return;
    }
    const auto record = BuildServiceRequest(kBenchType, 0, u"", kBatch, {});
    std::vector<std::uint8_t> buffer(P_RESPONSE_BUFFER_SIZE);
    std::uint32_t a = 0, b = 0, cl = 0, d = 0;
    int left = 0;
    for (auto _ : state) {
        if (left == 0) {
            state.PauseTiming();
            // The previous batch's stream ends first.
            while (response(1, 0, 0, buffer.data(), &a, &b, &cl, &d, 0, 0) == 0) {
            }
            request(1, record.data(), static_cast<std::uint32_t>(record.size()), 0, 0, 0, 0, 0);
            // The action queues its batch on its own thread; the timing starts once it is queued.
            std::this_thread::sleep_for(kSettle);
            left = kBatch;
            state.ResumeTiming();
        }
        if (response(1, 0, 0, buffer.data(), &a, &b, &cl, &d, 0, 0) != 0 || a != 1041)
            state.SkipWithError("no record");
        --left;
        benchmark::DoNotOptimize(buffer.data());
    }
    close(1, 0);
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(DirectGetStatus);
BENCHMARK(ProtocolResponse);
BENCHMARK_MAIN();
