// The whole chain measured: the pass-thru library's write of one CAN message through JovDaxSE to a
// simlandev in echo mode, until its echo has been read back (compare with lan_round_trip_bench, the
// LAN alone between two processes), and the messages per second one channel writes and receives when
// a writer and a reader run at once.
//   chain_round_trip_bench [ROUNDS]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "maker/j2534/tests/PassThruTestSupport.h"
#include "platform/Registry.h"
#include "service/bench/BenchSupport.h"
#include "maker/landev/tests/SimLanDevProcess.h"

using namespace Jov;
using Jov::Maker::PassThru::Support::PassThru;
namespace Reg = Jov::Platform::Registry;

namespace {

using Service::Bench::Tool;

// Must equal the "Name" that Register writes, since Open looks the device up by it.
constexpr char kDeviceName[] = "JOV_BENCH_DEVICE";
// Messages per WriteMsgs call in the streaming part.
constexpr std::uint32_t kBatch = 16;

// Writes only the values needed to reach the device, with no Vendor or FunctionLibrary; a failed
// create or write is not checked.
void Register(std::uint16_t port)
{
    Reg::HKEY key{};
    Reg::RegCreateKeyEx(Reg::HKEY_LOCAL_MACHINE, u"Software\\PassThruSupport.04.04\\Jov-bench", Reg::KEY_ALL_ACCESS, &key);
    Reg::RegSetString(key, u"Name", u"JOV_BENCH_DEVICE");
    Reg::RegSetString(key, u"Jov Specific Address", u"127.0.0.2");
    Reg::RegSetString(key, u"Jov Specific Address local", u"127.0.0.1");
    Reg::RegSetDword(key, u"Jov Specifc Port", port);
    Reg::RegSetDword(key, u"Jov Specific Type", 1);
    Reg::RegSetDword(key, u"Jov Specific Serial", 1);
    Reg::RegCloseKey(key);
}

PASSTHRU_MSG Frame(std::uint32_t counter)
{
    PASSTHRU_MSG m{};
    m.ProtocolID = CAN_CH1;
    m.TxFlags = CAN_29BIT_ID;
    m.DataSize = 12;
    const std::uint8_t head[4] = {0x18, 0xEF, 0x1C, 0x30};
    std::copy(head, head + 4, m.Data);
    // Bytes 4-7 hold the counter least significant first, so 0x01020304 gives 04 03 02 01; bytes
    // 8-11 stay zero.
    for (int i = 0; i < 4; ++i)
        m.Data[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
    return m;
}

// Each round times one write plus a read that waits up to 1000 ms for exactly one echo; any
// failure ends the benchmark with 1.
int Measure(int rounds, std::uint32_t channelId)
{
    std::vector<PASSTHRU_MSG> in(64);
    std::vector<double> us;
    for (int i = 0; i < rounds; ++i) {
        PASSTHRU_MSG m = Frame(static_cast<std::uint32_t>(i));
        const auto t0 = std::chrono::steady_clock::now();
        std::uint32_t count = 1;
        if (PassThru().WriteMsgs(channelId, &m, &count, 0) != STATUS_NOERROR)
            return 1;
        count = 1;
        const std::int32_t r = PassThru().ReadMsgs(channelId, in.data(), &count, 1000);
        if (r != STATUS_NOERROR || count != 1) {
            std::fprintf(stderr, "no echo: %d\n", r);
            return 1;
        }
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    // The list is sorted and indexed: with 2000 rounds the median is element 1000 and p99 is
    // element 1980. main keeps rounds at 10 or more, so the list is never empty.
    std::sort(us.begin(), us.end());
    std::printf("write -> echo through the service, %d rounds: min %.1f us, median %.1f us, p99 %.1f us, max %.1f us\n", rounds,
                us.front(), us[us.size() / 2], us[us.size() * 99 / 100], us.back());

    // Streaming: a writer of batches and a reader at once, for two seconds.
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> written{0}, received{0};
    // A short 5 ms read timeout lets the reader notice the stop flag soon after it is set.
    std::thread reader([&] {
        std::vector<PASSTHRU_MSG> batch(64);
        while (!stop) {
            std::uint32_t count = static_cast<std::uint32_t>(batch.size());
            PassThru().ReadMsgs(channelId, batch.data(), &count, 5);
            received += count;
        }
    });
    std::vector<PASSTHRU_MSG> out(kBatch);
    const auto start = std::chrono::steady_clock::now();
    std::uint32_t counter = 0;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(2)) {
        for (auto& m : out)
            m = Frame(counter++);
        std::uint32_t count = kBatch;
        if (PassThru().WriteMsgs(channelId, out.data(), &count, 0) != STATUS_NOERROR)
            break;
        written += count;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Echoes still in flight get 200 ms to arrive, but both rates are divided by the writer's time
    // alone.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
    reader.join();
    std::printf("one channel, writes of %u: %.0f messages/s written, %.0f messages/s received\n", kBatch,
                static_cast<double>(written) / seconds, static_cast<double>(received) / seconds);
    return 0;
}

// Installs and starts the service with the service tool, and after the measurement stops and
// deletes it whatever the result.
int Run(int rounds)
{
    if (!Tool(JOVSC_PROGRAM, {"install", "JovJ2534Svr", JOVDAXSE_PROGRAM}) || !Tool(JOVSC_PROGRAM, {"start", "JovJ2534Svr"})) {
        std::fprintf(stderr, "the service did not start\n");
        return 1;
    }
    int status = 1;
    {
        // The device lives in this block, so it is destroyed before the service is stopped.
        Sim::LanDev::Support::SimLanDevProcess device("127.0.0.2", {"--echo"});
        if (device.Started()) {
            Register(device.Port());
            ::setenv("JOV_J2534_BACKEND", "service", 1);
            std::uint32_t deviceId = 0, channelId = 0;
            std::int32_t r = STATUS_NOERROR;
            // Up to 100 tries 50 ms apart, about 5 seconds in all, for the service to become
            // reachable.
            for (int attempt = 0; attempt < 100; ++attempt) { // until the service's block is there
                r = PassThru().Open(kDeviceName, &deviceId);
                if (r == STATUS_NOERROR)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (r == STATUS_NOERROR && PassThru().Connect(deviceId, CAN_CH1, 0, 250000, &channelId) == STATUS_NOERROR)
                status = Measure(rounds, channelId);
            else
                std::fprintf(stderr, "no device or channel: %d\n", r);
            PassThru().Close(deviceId);
        }
    }
    Tool(JOVSC_PROGRAM, {"stop", "JovJ2534Svr"});
    Tool(JOVSC_PROGRAM, {"delete", "JovJ2534Svr"});
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    // atoi gives 0 for text that is not a number, and any count outside 10 to 1000000 falls back
    // to 2000.
    int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
    if (rounds < 10 || rounds > 1000000)
        rounds = 2000;
    // The whole run, service included, uses a temporary JOV_ROOT and namespace of its own that are
    // removed afterwards.
    return Service::Bench::InOwnState("jovchain", [&] { return Run(rounds); });
}
