// Round trip of one LAN message over the transport: a write of one CAN message to a simlandev in echo
// mode, until its answer and its echo have come back through DataReceived. This is the LAN share of the
// service's time from a client's write to its echo; the device does no bus work in echo mode. Also
// measured: ten writes flushed together (one frame each way).
//   lan_round_trip_bench [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/ByteOrder.h"
#include "maker/landev/tests/SimLanDevProcess.h"

using namespace Jov;
using namespace Jov::Sim::LanDev::Support;

namespace {

constexpr std::size_t kWriteSize = 16 + 28 + 12; // one record of 12 data bytes
constexpr std::size_t kAnswerBytes = 20 + 20 + 28 + 12; // write answer, then received frames with one record

std::vector<std::uint8_t> WriteMessage(std::uint32_t channel, std::uint32_t counter)
{
    std::vector<std::uint8_t> m(kWriteSize);
    Platform::LeWriter w(m);
    w.U16(0, 0x0006);
    w.U16(2, 1);
    w.U32(4, channel);
    w.U32(12, 1);
    w.U32(16, 12 + 24);
    w.U32(20, 0x9000);
    w.U32(28, 0x100);
    w.U32(36, 12);
    w.U32(40, 12);
    w.U32(44, 0x18EF1C30);
    w.U32(48, counter);
    return m;
}

struct Stats {
    double min, median, p99, max;
};

Stats Summarise(std::vector<double> us)
{
    std::sort(us.begin(), us.end());
    return {us.front(), us[us.size() / 2], us[us.size() * 99 / 100], us.back()};
}

} // namespace

int Run(int rounds);

int main(int argc, char** argv)
{
    int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
    if (rounds < 10 || rounds > 1000000)
        rounds = 2000;
    // A state folder of its own, so its device and announcement meet no one else's.
    std::string root = (std::filesystem::temp_directory_path() / "jovbench.XXXXXX").string();
    if (!::mkdtemp(root.data()))
        return 1;
    ::setenv("JOV_ROOT", root.c_str(), 1);
    int status = Run(rounds);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return status;
}

int Run(int rounds)
{
    SimLanDevProcess device("127.0.0.2", {"--echo"});
    if (!device.Started()) {
        std::fprintf(stderr, "simlandev did not start: %s\n", device.Output().c_str());
        return 1;
    }
    RecordingClient client;
    std::uint32_t version = 0;
    if (!client.ConnectTo(device, version)) {
        std::fprintf(stderr, "no connection\n");
        return 1;
    }
    auto connect = Hex("03 00 01 00  00 90 00 00  00 01 00 00  90 D0 03 00");
    client.dataSend(connect.data(), static_cast<int>(connect.size()));
    client.dataSendFlush();
    auto calls = client.WaitForCalls(1);
    if (calls.empty() || calls[0].size() != 16)
        return 1;
    std::uint32_t channel = Platform::LeReader(calls[0]).U32(12);

    for (std::size_t batch : {std::size_t{1}, std::size_t{10}}) {
        std::vector<double> us;
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < rounds; ++i) {
            client.ClearCalls();
            auto t0 = std::chrono::steady_clock::now();
            for (std::size_t k = 0; k < batch; ++k) {
                auto m = WriteMessage(channel, static_cast<std::uint32_t>(i));
                client.dataSend(m.data(), static_cast<int>(m.size()));
            }
            client.dataSendFlush();
            client.WaitForBytes(kAnswerBytes * batch);
            us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        }
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        Stats s = Summarise(us);
        std::printf("%zu write(s) per flush, %d rounds: round trip min %.1f us, median %.1f us, p99 %.1f us, max %.1f us; "
                    "%.0f messages/s\n",
                    batch, rounds, s.min, s.median, s.p99, s.max, static_cast<double>(rounds * batch) / seconds);
    }
    client.Disconnect(1000);
    return 0;
}
