// Can the trace recorder keep up with a CAN bus at full load? A writer puts 8,000 frames a second
// (a 1 Mbit/s bus full of 29-bit frames with 8 data bytes) on a simulated interface for a few seconds;
// the recorder writes them into an ".asc" file. Prints the frames written and lost, the frame rate, and
// the CPU time per frame that recording adds (a run without recorder is the baseline).
//
//   trace_recorder_bench [seconds]
#include "activity/bus/BasicCanLogger.h"
#include "common/J2534.h"
#include "platform/DynamicLibrary.h"
#include "platform/System.h"
#include "platform/Text.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace {

constexpr std::uint32_t kBitRate = 1000000;
constexpr int kFramesPerSecond = 8000;

double ProcessCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct PassThru {
    PTOPEN open;
    PTCLOSE close;
    PTCONNECT connect;
    PTWRITEMSGS write;
};

// Writes kFramesPerSecond frames a second for `seconds`, paced in 1 ms steps; returns the frame count.
long WriteLoad(const PassThru& api, std::uint32_t channel, int seconds)
{
    PASSTHRU_MSG m{};
    m.ProtocolID = CAN_CH1;
    m.TxFlags = CAN_29BIT_ID;
    m.DataSize = 12;
    const long total = static_cast<long>(kFramesPerSecond) * seconds;
    const int perMs = kFramesPerSecond / 1000;
    auto next = std::chrono::steady_clock::now();
    long sent = 0;
    while (sent < total) {
        for (int i = 0; i < perMs && sent < total; ++i, ++sent) {
            const std::uint32_t id = 0x18FF0000u | static_cast<std::uint32_t>(sent & 0xFFFF);
            m.Data[0] = id >> 24; m.Data[1] = id >> 16; m.Data[2] = id >> 8; m.Data[3] = id;
            for (int b = 0; b < 8; ++b)
                m.Data[4 + b] = static_cast<unsigned char>(sent >> (8 * (b % 4)));
            std::uint32_t one = 1;
            api.write(channel, &m, &one, 0);
        }
        next += std::chrono::milliseconds(1);
        std::this_thread::sleep_until(next);
    }
    return sent;
}

long CountFrameLines(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    long n = 0;
    for (std::string line; std::getline(in, line);)
        n += line.find(" d ") != std::string::npos;
    return n;
}

} // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 3;
    const auto folder = Jov::Platform::PrivateTempFolder();
    const auto scenario = folder / "full-load.json";
    std::ofstream(scenario) << R"({ "bitRate": 1000000, "controlFunctions": [] })";
    setenv("JOV_J2534_SCENARIO", scenario.c_str(), 1);

    const auto bin = Jov::Platform::ModuleFolderOf(reinterpret_cast<const void*>(&CountFrameLines));
    auto lib = Jov::Platform::DynamicLibrary::Load("JOV44J32_2.dll", bin);
    if (!lib) {
        std::fprintf(stderr, "trace_recorder_bench: cannot load the pass-thru library\n");
        return 1;
    }
    PassThru api{lib->Function<PTOPEN>("PassThruOpen"), lib->Function<PTCLOSE>("PassThruClose"),
                 lib->Function<PTCONNECT>("PassThruConnect"), lib->Function<PTWRITEMSGS>("PassThruWriteMsgs")};
    std::uint32_t device = 0, channel = 0;
    if (api.open("BENCH", &device) != 0 || api.connect(device, CAN_CH1, CAN_ID_BOTH, kBitRate, &channel) != 0) {
        std::fprintf(stderr, "trace_recorder_bench: cannot open the simulated interface\n");
        return 1;
    }

    // Baseline: the load alone.
    double cpu0 = ProcessCpuSeconds();
    const long baselineFrames = WriteLoad(api, channel, seconds);
    const double baselineCpu = ProcessCpuSeconds() - cpu0;

    // The same load with the recorder running.
    const std::string base = (folder / "full-load").string();
    long sent = 0;
    double recordCpu = 0, wall = 0;
    {
        CJovBasicCANLogger recorder("BENCH");
        recorder.AddChannel(kBitRate, 0, CJovBasicCANLogger::kTraceChannelFlags);
        recorder.Open(Jov::Platform::Utf8ToUtf16(base), CanLoggerFormat::kAsc, CanLoggerFormat::kAbsoluteTime, false, false,
                      u"full load", u"");
        recorder.Start();
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the recorder opens its channel
        cpu0 = ProcessCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        sent = WriteLoad(api, channel, seconds);
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the last frames reach the file
        wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        recordCpu = ProcessCpuSeconds() - cpu0;
        recorder.Stop();
        recorder.Close();
    }
    api.close(device);

    const long written = CountFrameLines(base + ".asc");
    const double addedCpuUs = (recordCpu - baselineCpu * static_cast<double>(sent) / static_cast<double>(baselineFrames)) /
                              static_cast<double>(sent) * 1e6;
    std::printf("frames sent      %ld\n", sent);
    std::printf("frames in trace  %ld\n", written);
    std::printf("frames lost      %ld\n", sent - written);
    std::printf("frames/s         %.0f\n", static_cast<double>(written) / wall);
    std::printf("CPU per frame    %.2f us (recorder's share; load alone %.2f us)\n", addedCpuUs,
                baselineCpu / static_cast<double>(baselineFrames) * 1e6);
    return written == sent ? 0 : 2;
}
