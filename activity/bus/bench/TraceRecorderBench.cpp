// How far above any CAN bus does the trace path run? In one run, each measured several times (medians
// printed, the machine being shared):
//
//   writer      CJovCanLogger alone: 1,000,000 frames (29-bit, 8 data bytes) queued and written.
//   recorder    end to end: the same frames written through the simulated pass-thru library, its bus
//               carrying them as fast as it can (the scenario's "unlimitedRate"), recorded by
//               CJovBasicCANLogger into an ".asc" file; frames lost must be 0. The writer stays at most
//               a few thousand frames ahead of the recorder, so the library's receive queue never
//               overflows and the rate is that of the slowest stage. Once with one frame per read, once
//               with as many as a turn may take; the frame sequences of the two traces must be the same.
//   1 Mbit/s    the bus at its bit rate, a writer putting 8,000 frames a second on it: the CPU time
//               per frame that recording adds (a run without recorder is the baseline).
//   references  python-can's ASCWriter (/usr/bin/python3) and can-utils' log2asc on the same frames.
//
//   trace_recorder_bench [--frames N] [--runs N] [--seconds S]
//
// The measurements that need the library run in child processes of this program: the library reads
// its scenario once per process.
#include "activity/bus/BasicCanLogger.h"
#include "common/J2534.h"
#include "platform/DynamicLibrary.h"
#include "platform/System.h"
#include "platform/Text.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::uint32_t kBitRate = 1000000;
constexpr int kPacedFramesPerSecond = 8000;
constexpr double kFrameSpacingSeconds = 131e-6; // a 29-bit frame with 8 bytes at 1 Mbit/s
constexpr long kWriterLead = 4096;              // frames the load may run ahead of the recorder
constexpr std::uint32_t kWriteBatch = 32;

double ProcessCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

double Median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::uint32_t FrameId(long i)
{
    return 0x18FF0000u | static_cast<std::uint32_t>(i & 0xFFFF);
}

std::uint8_t FrameByte(long i, int b)
{
    return static_cast<std::uint8_t>(i >> (8 * (b % 4)));
}

// ---- the writer alone ----

class ChannelFreeLogger final : public CJovCanLogger {
protected:
    void OpenChannels() override {}
    bool ReadChannels() override { return true; }
    void CloseChannels() override {}
};

double WriterFramesPerSecond(const std::string& base, long frames)
{
    ChannelFreeLogger logger;
    const auto start = std::chrono::steady_clock::now();
    logger.Open(Jov::Platform::Utf8ToUtf16(base), CanLoggerFormat::kAsc, CanLoggerFormat::kAbsoluteTime, false, false,
                u"writer", u"");
    JovCanLoggerData record;
    record.channel = 1;
    record.extended = true;
    record.length = 8;
    for (long i = 0; i < frames; ++i) {
        record.time = static_cast<double>(i) * kFrameSpacingSeconds;
        record.canId = FrameId(i);
        for (int b = 0; b < 8; ++b)
            record.data[static_cast<std::size_t>(b)] = FrameByte(i, b);
        logger.QueueRecord(record);
    }
    logger.Close();
    return static_cast<double>(frames) / Seconds(start);
}

// The same frames as a can-utils log, the input of log2asc.
void WriteCandumpLog(const std::string& path, long frames)
{
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (!file)
        return;
    for (long i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) * kFrameSpacingSeconds;
        std::fprintf(file, "(%.6f) can0 %08X#", t, FrameId(i));
        for (int b = 0; b < 8; ++b)
            std::fprintf(file, "%02X", FrameByte(i, b));
        std::fputc('\n', file);
    }
    std::fclose(file);
}

// ---- the library (child processes) ----

struct PassThru {
    PTOPEN open;
    PTCLOSE close;
    PTCONNECT connect;
    PTWRITEMSGS write;
};

std::unique_ptr<Jov::Platform::DynamicLibrary> LoadPassThru(PassThru& api, std::uint32_t& device, std::uint32_t& channel)
{
    const auto bin = Jov::Platform::ModuleFolderOf(reinterpret_cast<const void*>(&Median));
    auto lib = Jov::Platform::DynamicLibrary::Load("JOV44J32_2.dll", bin);
    if (!lib)
        return nullptr;
    api = {lib->Function<PTOPEN>("PassThruOpen"), lib->Function<PTCLOSE>("PassThruClose"),
           lib->Function<PTCONNECT>("PassThruConnect"), lib->Function<PTWRITEMSGS>("PassThruWriteMsgs")};
    if (api.open("BENCH", &device) != 0 || api.connect(device, CAN_CH1, CAN_ID_BOTH, kBitRate, &channel) != 0)
        return nullptr;
    return lib;
}

void FillFrame(PASSTHRU_MSG& m, long i)
{
    m.ProtocolID = CAN_CH1;
    m.TxFlags = CAN_29BIT_ID;
    m.DataSize = 12;
    const std::uint32_t id = FrameId(i);
    m.Data[0] = static_cast<unsigned char>(id >> 24);
    m.Data[1] = static_cast<unsigned char>(id >> 16);
    m.Data[2] = static_cast<unsigned char>(id >> 8);
    m.Data[3] = static_cast<unsigned char>(id);
    for (int b = 0; b < 8; ++b)
        m.Data[4 + b] = FrameByte(i, b);
}

// The frame lines of a trace: how many, whether their times never go back, and a digest of everything
// but the times (identifier, direction, data), to compare traces of the same frames.
struct TraceSummary {
    long frames = 0;
    bool ordered = true;
    std::uint64_t digest = 0xCBF29CE484222325u;
};

TraceSummary Summarize(const std::string& path)
{
    TraceSummary summary;
    std::ifstream in(path, std::ios::binary);
    double last = -1;
    for (std::string line; std::getline(in, line);) {
        if (line.find(" d ") == std::string::npos)
            continue;
        ++summary.frames;
        const double t = std::strtod(line.c_str(), nullptr);
        summary.ordered = summary.ordered && t >= last;
        last = t;
        for (std::size_t i = line.find_first_not_of(' ', line.find(' ', line.find_first_not_of(' '))); i < line.size(); ++i) {
            summary.digest ^= static_cast<unsigned char>(line[i]);
            summary.digest *= 0x100000001B3u;
        }
    }
    return summary;
}

void WriteScenario(const std::filesystem::path& file, bool unlimited)
{
    std::ofstream(file) << "{ \"bitRate\": 1000000, \"unlimitedRate\": " << (unlimited ? "true" : "false")
                        << ", \"controlFunctions\": [] }";
}

// Child: the recorder end to end on a bus without rate limit.
int EndToEnd(long frames, int framesPerRead)
{
    const auto folder = Jov::Platform::PrivateTempFolder();
    WriteScenario(folder / "unlimited.json", true);
    setenv("JOV_J2534_SCENARIO", (folder / "unlimited.json").c_str(), 1);
    PassThru api{};
    std::uint32_t device = 0, channel = 0;
    auto lib = LoadPassThru(api, device, channel);
    if (!lib) {
        std::fprintf(stderr, "trace_recorder_bench: cannot open the simulated interface\n");
        return 1;
    }
    const std::string base = (folder / "end-to-end").string();
    double seconds = 0, cpu = 0;
    {
        CJovBasicCANLogger recorder("BENCH");
        recorder.AddChannel(kBitRate, 0, CJovBasicCANLogger::kTraceChannelFlags);
        recorder.SetFramesPerRead(framesPerRead);
        recorder.Open(Jov::Platform::Utf8ToUtf16(base), CanLoggerFormat::kAsc, CanLoggerFormat::kAbsoluteTime, false, false,
                      u"end to end", u"");
        recorder.Start();
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the recorder opens its channel
        std::vector<PASSTHRU_MSG> batch(kWriteBatch);
        const double cpu0 = ProcessCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        long sent = 0;
        while (sent < frames) {
            while (sent - recorder.RecordCount() > kWriterLead)
                std::this_thread::yield();
            std::uint32_t n = static_cast<std::uint32_t>(std::min<long>(kWriteBatch, frames - sent));
            for (std::uint32_t k = 0; k < n; ++k)
                FillFrame(batch[k], sent + k);
            if (api.write(channel, batch.data(), &n, 0) != 0 && n == 0)
                break;
            sent += n;
        }
        // Every frame recorded, or nothing more for a second.
        for (long seen = -1; recorder.RecordCount() < sent;) {
            const long now = recorder.RecordCount();
            if (now == seen)
                break;
            seen = now;
            for (int i = 0; i < 1000 && recorder.RecordCount() < sent; ++i)
                std::this_thread::sleep_for(std::chrono::microseconds(1000));
        }
        seconds = Seconds(start);
        cpu = ProcessCpuSeconds() - cpu0;
        recorder.Stop();
        recorder.Close();
    }
    api.close(device);
    const TraceSummary trace = Summarize(base + ".asc");
    std::filesystem::remove(base + ".asc");
    std::printf("framesPerSecond %.0f\nlost %ld\nordered %d\ndigest %llu\ncpuUs %.3f\n", static_cast<double>(trace.frames) / seconds,
                frames - trace.frames, trace.ordered ? 1 : 0, static_cast<unsigned long long>(trace.digest),
                cpu / static_cast<double>(frames) * 1e6);
    return 0;
}

// Writes kPacedFramesPerSecond frames a second for `seconds`, paced in 1 ms steps; returns the count.
long PacedLoad(const PassThru& api, std::uint32_t channel, int seconds)
{
    PASSTHRU_MSG m{};
    const long total = static_cast<long>(kPacedFramesPerSecond) * seconds;
    const int perMs = kPacedFramesPerSecond / 1000;
    auto next = std::chrono::steady_clock::now();
    long sent = 0;
    while (sent < total) {
        for (int i = 0; i < perMs && sent < total; ++i, ++sent) {
            FillFrame(m, sent);
            std::uint32_t one = 1;
            api.write(channel, &m, &one, 0);
        }
        next += std::chrono::milliseconds(1);
        std::this_thread::sleep_until(next);
    }
    return sent;
}

// A recorder that notes the CPU time of its own thread.
class TimedRecorder final : public CJovBasicCANLogger {
public:
    using CJovBasicCANLogger::CJovBasicCANLogger;
    void Run() override
    {
        CJovBasicCANLogger::Run();
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        threadCpu = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    }
    std::atomic<double> threadCpu{0};
};

// Child: the bus at 1 Mbit/s under a paced load; CPU per frame that the recorder adds, as the
// difference to a run without recorder (the load's own CPU time varies from run to run) and as the
// recorder thread's own time (reads through the library included, the bus's delivery not).
int AtBitRate(int seconds, int framesPerRead)
{
    const auto folder = Jov::Platform::PrivateTempFolder();
    WriteScenario(folder / "paced.json", false);
    setenv("JOV_J2534_SCENARIO", (folder / "paced.json").c_str(), 1);
    PassThru api{};
    std::uint32_t device = 0, channel = 0;
    auto lib = LoadPassThru(api, device, channel);
    if (!lib) {
        std::fprintf(stderr, "trace_recorder_bench: cannot open the simulated interface\n");
        return 1;
    }
    double cpu0 = ProcessCpuSeconds();
    const long baselineFrames = PacedLoad(api, channel, seconds);
    const double baselineCpu = ProcessCpuSeconds() - cpu0;

    const std::string base = (folder / "paced").string();
    long sent = 0;
    double recordCpu = 0;
    double threadCpu = 0;
    {
        TimedRecorder recorder("BENCH");
        recorder.AddChannel(kBitRate, 0, CJovBasicCANLogger::kTraceChannelFlags);
        recorder.SetFramesPerRead(framesPerRead);
        recorder.Open(Jov::Platform::Utf8ToUtf16(base), CanLoggerFormat::kAsc, CanLoggerFormat::kAbsoluteTime, false, false,
                      u"full load", u"");
        recorder.Start();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cpu0 = ProcessCpuSeconds();
        sent = PacedLoad(api, channel, seconds);
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the last frames reach the file
        recordCpu = ProcessCpuSeconds() - cpu0;
        recorder.Stop();
        threadCpu = recorder.threadCpu;
        recorder.Close();
    }
    api.close(device);
    const TraceSummary trace = Summarize(base + ".asc");
    std::filesystem::remove(base + ".asc");
    // The recorder's run lasted 200 ms longer than the load: the baseline is scaled to the frames.
    const double addedUs =
        (recordCpu - baselineCpu * static_cast<double>(sent) / static_cast<double>(baselineFrames)) / static_cast<double>(sent) * 1e6;
    std::printf("lost %ld\ncpuUs %.3f\nthreadUs %.3f\nloadUs %.3f\n", sent - trace.frames, addedUs,
                threadCpu / static_cast<double>(sent) * 1e6, baselineCpu / static_cast<double>(baselineFrames) * 1e6);
    return 0;
}

// ---- the parent ----

std::map<std::string, std::string> RunChild(const std::string& command)
{
    std::map<std::string, std::string> values;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return values;
    char line[256];
    while (std::fgets(line, sizeof line, pipe)) {
        char key[64], value[128];
        if (std::sscanf(line, "%63s %127s", key, value) == 2)
            values[key] = value;
    }
    ::pclose(pipe);
    return values;
}

double Number(const std::map<std::string, std::string>& values, const char* key)
{
    auto it = values.find(key);
    return it == values.end() ? -1 : std::atof(it->second.c_str());
}

double CommandSeconds(const std::string& command)
{
    const auto start = std::chrono::steady_clock::now();
    const int status = std::system(command.c_str());
    return status == 0 ? Seconds(start) : -1;
}

std::string Rate(double framesPerSecond)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f M", framesPerSecond / 1e6);
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    long frames = 1000000;
    int runs = 3;
    int seconds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--frames")
            frames = std::atol(argv[i + 1]);
        else if (option == "--runs")
            runs = std::max(1, std::atoi(argv[i + 1]));
        else if (option == "--seconds")
            seconds = std::max(1, std::atoi(argv[i + 1]));
        else if (option == "--end-to-end" && i + 2 < argc)
            return EndToEnd(std::atol(argv[i + 1]), std::atoi(argv[i + 2]));
        else if (option == "--at-bit-rate" && i + 2 < argc)
            return AtBitRate(std::atoi(argv[i + 1]), std::atoi(argv[i + 2]));
        else {
            std::fprintf(stderr, "usage: trace_recorder_bench [--frames N] [--runs N] [--seconds S]\n");
            return 1;
        }
    }
    const auto folder = Jov::Platform::PrivateTempFolder();
    const std::string self = argv[0];
    std::printf("%ld frames (29-bit, 8 data bytes), medians of %d runs\n", frames, runs);

    std::vector<double> writer, python, log2asc;
    const std::string logFile = (folder / "frames.log").string();
    WriteCandumpLog(logFile, frames);
    const std::string script = std::string(JOV_BENCH_SOURCE_DIR) + "/ascwriter_reference.py";
    for (int r = 0; r < runs; ++r) {
        writer.push_back(WriterFramesPerSecond((folder / "writer").string(), frames));
        std::filesystem::remove(folder / "writer.asc");
        const auto py = RunChild("/usr/bin/python3 '" + script + "' " + std::to_string(frames) + " '" + (folder / "python.asc").string() +
                                 "' | sed 's/^/rate /'");
        python.push_back(Number(py, "rate"));
        std::filesystem::remove(folder / "python.asc");
        const double s = CommandSeconds("log2asc -I '" + logFile + "' -O '" + (folder / "log2asc.asc").string() + "' can0");
        log2asc.push_back(s > 0 ? static_cast<double>(frames) / s : -1);
        std::filesystem::remove(folder / "log2asc.asc");
    }
    std::filesystem::remove(logFile);

    struct EndToEndResult {
        std::vector<double> rate, cpu;
        long lost = 0;
        bool ordered = true;
        std::vector<std::string> digests;
    };
    std::map<int, EndToEndResult> endToEnd;
    std::map<int, std::vector<double>> paced, pacedThread, pacedLoad;
    long pacedLost = 0;
    for (int r = 0; r < runs; ++r) {
        for (int perRead : {1, CJovBasicCANLogger::kFramesPerTurnAlone}) {
            auto v = RunChild("'" + self + "' --end-to-end " + std::to_string(frames) + " " + std::to_string(perRead));
            EndToEndResult& e = endToEnd[perRead];
            e.rate.push_back(Number(v, "framesPerSecond"));
            e.cpu.push_back(Number(v, "cpuUs"));
            e.lost = std::max(e.lost, static_cast<long>(Number(v, "lost")));
            e.ordered = e.ordered && Number(v, "ordered") == 1;
            e.digests.push_back(v["digest"]);
            auto p = RunChild("'" + self + "' --at-bit-rate " + std::to_string(seconds) + " " + std::to_string(perRead));
            paced[perRead].push_back(Number(p, "cpuUs"));
            pacedThread[perRead].push_back(Number(p, "threadUs"));
            pacedLoad[perRead].push_back(Number(p, "loadUs"));
            pacedLost = std::max(pacedLost, static_cast<long>(Number(p, "lost")));
        }
    }

    std::printf("writer CJovCanLogger           %s frames/s\n", Rate(Median(writer)).c_str());
    for (auto& [perRead, e] : endToEnd)
        std::printf("recorder end to end, %2d/read   %s frames/s, lost %ld (worst run), in order %s, CPU %.3f us/frame\n", perRead,
                    Rate(Median(e.rate)).c_str(), e.lost, e.ordered ? "yes" : "NO", Median(e.cpu));
    const bool sameTrace = std::all_of(endToEnd.begin(), endToEnd.end(), [&](const auto& e) {
        return std::all_of(e.second.digests.begin(), e.second.digests.end(),
                           [&](const std::string& d) { return d == endToEnd.begin()->second.digests.front(); });
    });
    std::printf("traces of 1/read and %d/read    %s (identifier, direction, data of every line)\n",
                CJovBasicCANLogger::kFramesPerTurnAlone, sameTrace ? "identical" : "DIFFERENT");
    for (auto& [perRead, cpu] : paced)
        std::printf("recorder at 1 Mbit/s, %2d/read  %.2f us CPU per frame added (recorder thread %.2f us; load alone %.2f us)\n",
                    perRead, Median(cpu), Median(pacedThread[perRead]), Median(pacedLoad[perRead]));
    std::printf("frames lost at 1 Mbit/s         %ld (worst run)\n", pacedLost);
    std::printf("python-can ASCWriter           %s frames/s\n", Rate(Median(python)).c_str());
    std::printf("can-utils log2asc              %s frames/s\n", Rate(Median(log2asc)).c_str());
    return 0;
}
