// What the protocol library costs per status record: one 1040-byte status record taken with
// DLL_GetStatus from a frame-built activity library called directly, against the same record handed
// out by POnServiceResponse (in process, one piece of 1041 bytes) over the same library. The records
// are queued ahead in batches by another thread in both cases, outside the timing. Out of process, the
// same record through the activity server program, against a bare request and reply of the same sizes
// (a GetStatus request frame and its reply frame) over an AF_UNIX socket between two processes.
// A slot that ran out of process and was closed is measured again in process: configured with 0x20004
// and OutOfProcess 0 it runs in process; 0x20003 takes no road and keeps the stored one (the server).
//
//   protocol_benchmark [--benchmark_min_time=...]
#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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

// How the measured slot is configured.
struct Road {
    bool outOfProcess;
    std::uint32_t subCode;
    bool afterServer; // the slot ran one action out of process and was closed first
};

// Configures slot 1 as `road` says; false when PConfig refuses.
bool ConfigureSlot(PConfig_t config, bool outOfProcess, std::uint32_t subCode)
{
    ActivityConfig c;
    c.path = Jov::Platform::Utf8ToUtf16(BENCH_ACTIVITY_PATH);
    c.keepConnection = 1;
    c.outOfProcess = outOfProcess ? 1 : 0;
    const auto block = c.Serialize();
    return config(1, P_CFG_ITEM, subCode, block.data(), 0, 0) == 0;
}

void ProtocolResponse(benchmark::State& state, Road road)
{
    void* lib = Open(JOVACTI1_PATH);
    const auto config = Bind<PConfig_t>(lib, "PConfig");
    const auto request = Bind<POnServiceRequest_t>(lib, "POnServiceRequest");
    const auto response = Bind<POnServiceResponse_t>(lib, "POnServiceResponse");
    const auto close = Bind<PClose_t>(lib, "PClose");
    if (road.afterServer) {
        // One action through the activity server, its stream taken to the end, then the slot closed.
        const auto one = BuildServiceRequest(kBenchType, 0, u"", 1, {});
        std::vector<std::uint8_t> buffer(P_RESPONSE_BUFFER_SIZE);
        std::uint32_t a = 0, b = 0, c = 0, d = 0;
        if (!ConfigureSlot(config, true, P_CFG_ACTIVITY_SERVER) ||
            request(1, one.data(), static_cast<std::uint32_t>(one.size()), 0, 0, 0, 0, 0) != 0) {
            state.SkipWithError("the out-of-process use failed");
            return;
        }
        while (response(1, 0, 0, buffer.data(), &a, &b, &c, &d, 1000, 0) == 0) {
        }
        close(1, 0);
    }
    const bool outOfProcess = road.outOfProcess;
    if (!ConfigureSlot(config, outOfProcess, road.subCode)) {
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
            std::this_thread::sleep_for(outOfProcess ? 5 * kSettle : kSettle);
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

// Whole frames both ways: what a request and its reply cost between two processes, no more.
bool WriteAll(int fd, const std::uint8_t* data, std::size_t size)
{
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool ReadAll(int fd, std::uint8_t* data, std::size_t size)
{
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::read(fd, data + done, size - done);
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void BareUnixRequestReply(benchmark::State& state)
{
    // A GetStatus request frame (32 + 12 bytes) and the reply carrying a 1040-byte record (8 + 1052).
    constexpr std::size_t kRequest = 44;
    constexpr std::size_t kReply = 1060;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        std::uint8_t in[kRequest], out[kReply] = {};
        while (ReadAll(fds[1], in, sizeof in) && WriteAll(fds[1], out, sizeof out)) {
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::uint8_t request[kRequest] = {}, reply[kReply];
    for (auto _ : state) {
        if (!WriteAll(fds[0], request, sizeof request) || !ReadAll(fds[0], reply, sizeof reply))
            state.SkipWithError("echo failed");
        benchmark::DoNotOptimize(reply);
    }
    ::close(fds[0]);
    ::waitpid(child, nullptr, 0);
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(DirectGetStatus);
// Each road configured with 0x20004, so that the order of the benchmarks (interleaved or not) leaves
// no stored road behind for the next.
BENCHMARK_CAPTURE(ProtocolResponse, InProcess, Road{false, P_CFG_ACTIVITY_SERVER, false});
BENCHMARK_CAPTURE(ProtocolResponse, OutOfProcess, Road{true, P_CFG_ACTIVITY_SERVER, false});
BENCHMARK_CAPTURE(ProtocolResponse, InProcessAfterServer, Road{false, P_CFG_ACTIVITY_SERVER, true});
BENCHMARK_CAPTURE(ProtocolResponse, InProcessAfterServerBy0x20003, Road{false, P_CFG_ACTIVITY_KEEP, true});
BENCHMARK(BareUnixRequestReply);
BENCHMARK_MAIN();
