// Does the network check's receive path keep up with a busy ISOBUS network? A network check runs on the
// simulated pass-thru library while eight control functions load the 250 kbit/s bus to about 1,900
// frames a second with the mix of a working field network: VT, TC and FS status, time and date, working-
// set maintenance, process data, an object pool going to a terminal by ETP every second, and proprietary
// and other traffic the observer does not dispatch. A second device on the same bus counts every frame
// of the load on a raw CAN channel; the check's observer counts what reaches it.
//
// Prints, for a window of the observation phase: the bus load, frames lost between the bus and the
// observer, the largest backlog on the way (frames on the bus minus frames dispatched, sampled every
// millisecond), and the CPU time per second of bus time of each of the check's threads (channel-pair
// reader, request-queue worker, check worker with the observer) with the observer's own share.
//
// With --idle the control functions claim their addresses and then send nothing: what the receive path
// costs on a quiet bus.
//
//   network_check_receive_bench [window seconds] [--idle]
#include "activity/dataset/SowlineProt.h"
#include "activity/dataset/bench/CheckSetting.h"
#include "activity/dataset/bench/ThreadCpu.h"

#include "activity/bus/J1939RequestQueue.h"
#include "activity/dataset/NetworkCheckParameters.h"
#include "activity/frame/Settings.h"
#include "common/J2534.h"
#include "platform/DynamicLibrary.h"
#include "platform/System.h"
#include "platform/Text.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using BenchThreads::CheckSetting;
using BenchThreads::BenchParameters;
using BenchThreads::CpuSeconds;
using BenchThreads::PrepareCheckSetting;
using BenchThreads::ThreadCpuSeconds;
using BenchThreads::Threads;

constexpr std::int32_t kBitRate = 250000;
constexpr int kLoadStartMs = 2500;   // after the network started: the check observes by then
constexpr int kSettleMs = 3000;      // the check's requests to the newcomers are done
constexpr int kDrainMs = 2000;       // after the load fell silent, for the last frames to arrive
constexpr std::uint8_t kFirstLoadAddress = 0x90;
constexpr std::size_t kLoadNodeCount = 6;

// One periodic message of the load.
struct Periodic {
    const char* pgn;
    int periodMs;
    int offsetMs;
    int destination; // 255: to all
    std::string data;
};

struct LoadNode {
    const char* label;
    int function;
    int deviceClass;
    std::vector<Periodic> periodic;
};

std::string ObjectPoolData()
{
    // An object pool transfer (function 0x11) large enough for ETP.
    std::ostringstream out;
    out << "17";
    for (int i = 1; i < 2000; ++i)
        out << ", " << (i * 7) % 256;
    return "[" + out.str() + "]";
}

// Addresses 0x90 onwards, in this order.
std::vector<LoadNode> LoadNodes()
{
    const auto a = [](int i) { return kFirstLoadAddress + i; };
    const std::string proprietary = "\"01 02 03 04 05 06 07 08\"";
    return {
        {"load-tecu", 134, 1,
         {{"0xFE48", 100, 3, 255, "\"40 1F 00 00 00 00 FF 00\""},     // wheel-based speed
          {"0xFE49", 100, 7, 255, "\"40 1F 00 00 00 00 FF 00\""},     // ground-based speed
          {"0xFE45", 100, 11, 255, "\"50 FF FF FF FF FF FF FF\""},    // rear hitch
          {"0xFE43", 100, 13, 255, "\"E8 03 FF FF FF FF FF FF\""},    // rear PTO
          {"0xFEE6", 1000, 17, 255, "\"00 1E 0C 0B 10 27 7D 7D\""},   // time and date
          {"0xFF10", 5, 0, 255, proprietary}}},
        {"load-vt", 29, 0,
         {{"0xE600", 1000, 19, 255, "\"FE 93 E8 03 E9 03 00 FF\""},   // VT status
          {"0xFF11", 5, 1, 255, proprietary}}},
        {"load-tc", 130, 0,
         {{"0xCB00", 2000, 23, 255, "\"FE FF FF FF 00 80 00 FF\""},   // TC status
          {"0xCB00", 10, 2, a(3), "\"03 00 01 00 64 00 00 00\""},     // process data value command
          {"0xFF12", 5, 2, 255, proprietary}}},
        {"load-ws", 128, 6,
         {{"0xE700", 1000, 29, a(1), "\"FF 00 FF FF FF FF FF FF\""},  // working-set maintenance
          {"0xCB00", 10, 4, a(2), "\"03 00 02 00 10 27 00 00\""},     // process data values
          {"0xCB00", 10, 6, a(2), "\"03 00 03 00 20 4E 00 00\""},
          {"0xE700", 1000, 101, a(1), ObjectPoolData()},             // object pool by ETP
          {"0xFF13", 5, 3, 255, proprietary}}},
        {"load-fs", 61, 0,
         {{"0xAB00", 2000, 31, 255, "\"00 00 00 FF FF FF FF FF\""},   // FS status
          {"0xFF14", 5, 4, 255, proprietary}}},
        {"load-guidance", 132, 0,
         {{"0xAC00", 20, 5, 255, "\"00 7D FF FF FF FF FF FF\""},      // guidance command
          {"0xFF15", 5, 1, 255, proprietary}}},
    };
}

std::string LoadScenario(int loadEndMs, bool idle)
{
    std::ostringstream out;
    out << "{ \"bitRate\": " << kBitRate << ", \"controlFunctions\": [\n";
    const auto nodes = LoadNodes();
    if (nodes.size() != kLoadNodeCount)
        throw std::logic_error("the load's node count is out of date");
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const LoadNode& node = nodes[i];
        out << (i ? ",\n" : "") << "{ \"label\": \"" << node.label << "\", \"name\": { \"selfConfigurableAddress\": true, "
            << "\"industryGroup\": 2, \"deviceClass\": " << node.deviceClass << ", \"function\": " << node.function
            << ", \"manufacturerCode\": 777, \"identityNumber\": " << 9000 + i << " }, \"preferredAddress\": "
            << kFirstLoadAddress + i << ", \"startDelayMs\": " << kLoadStartMs << ", \"periodic\": [";
        for (std::size_t p = 0; p < (idle ? 0 : node.periodic.size()); ++p) {
            const Periodic& m = node.periodic[p];
            out << (p ? ", " : "") << "{ \"pgn\": \"" << m.pgn << "\", \"periodMs\": " << m.periodMs << ", \"offsetMs\": "
                << m.offsetMs << ", \"destination\": " << m.destination << ", \"data\": " << m.data << " }";
        }
        out << "], \"events\": [ { \"atMs\": " << loadEndMs << ", \"action\": \"silent\" } ] }";
    }
    out << "\n] }\n";
    return out.str();
}

bool IsLoadAddress(std::uint8_t address)
{
    return address >= kFirstLoadAddress && address < kFirstLoadAddress + kLoadNodeCount;
}

pid_t ThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// How often the thread has gone to sleep: each sleep costs a wake-up, which is most of an idle poll.
long Sleeps(pid_t tid)
{
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            return std::stol(line.substr(line.find(':') + 1));
    return 0;
}

// Counts every message of the load that reaches the observer, and the time the observer spends on it.
class CountingObserver final : public MessageHandler {
public:
    CountingObserver(std::atomic<long>& count, std::atomic<long>& busyNs, IStatusLogger& logger, IJ1939RequestSink* requests,
                     ISO11783_DataSet::ISO11783Part2 bus, ControlFunctionRecords& records, std::recursive_mutex& lock)
        : MessageHandler(logger, requests, bus, records, lock), m_count(count), m_busyNs(busyNs)
    {
    }
    void Dispatch(const J1939Message& message) override
    {
        const auto start = Clock::now();
        MessageHandler::Dispatch(message);
        m_busyNs.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count(),
                           std::memory_order_relaxed);
        if (IsLoadAddress(message.Source()))
            m_count.fetch_add(1, std::memory_order_release);
    }

private:
    std::atomic<long>& m_count;
    std::atomic<long>& m_busyNs;
};

// The network check with a counting observer; it remembers the threads it starts.
class BenchCheck final : public SowlineProt {
public:
    ~BenchCheck() override { EndCheck(); }

    std::atomic<long> observed{0};
    std::atomic<long> observerNs{0};
    std::set<pid_t> threadsAtObserver; // after the channel pair and the trace recorder started
    std::atomic<pid_t> checkWorker{0};

    std::int32_t Phase() const { return m_phase.load(std::memory_order_acquire); }

protected:
    void CreateObserver() override
    {
        threadsAtObserver = Threads();
        std::lock_guard observerLock(m_observerLock);
        m_records.clear();
        m_pObserver = std::make_unique<CountingObserver>(observed, observerNs, *this, m_pRequestQueue.get(), m_busSection,
                                                         m_records, m_observerLock);
    }
    void RunCheckWorker() override
    {
        checkWorker.store(ThreadId(), std::memory_order_release);
        SowlineProt::RunCheckWorker();
    }
};

// The second device: a raw CAN channel that counts the load's frames.
class ReferenceCounter {
public:
    explicit ReferenceCounter(const Jov::Platform::DynamicLibrary& lib)
        : m_open(lib.Function<PTOPEN>("PassThruOpen")), m_close(lib.Function<PTCLOSE>("PassThruClose")),
          m_connect(lib.Function<PTCONNECT>("PassThruConnect")), m_filter(lib.Function<PTSTARTMSGFILTER>("PassThruStartMsgFilter")),
          m_read(lib.Function<PTREADMSGS>("PassThruReadMsgs"))
    {
    }
    ~ReferenceCounter()
    {
        m_stop.store(true);
        if (m_thread.joinable())
            m_thread.join();
        if (m_device)
            m_close(m_device);
    }
    bool Start()
    {
        std::uint32_t channel = 0, filter = 0;
        if (m_open("REFERENCE", &m_device) != 0 || m_connect(m_device, CAN_CH1, CAN_29BIT_ID | CAN_ID_BOTH, kBitRate, &channel) != 0)
            return false;
        PASSTHRU_MSG mask{};
        mask.ProtocolID = CAN_CH1;
        mask.TxFlags = CAN_29BIT_ID;
        mask.DataSize = 4;
        const PASSTHRU_MSG pattern = mask;
        if (m_filter(channel, PASS_FILTER, &mask, &pattern, nullptr, &filter) != 0)
            return false;
        m_thread = std::thread([this, channel] { Run(channel); });
        return true;
    }
    long Count() const { return m_count.load(std::memory_order_acquire); }
    bool Overflowed() const { return m_overflowed.load(); }

private:
    void Run(std::uint32_t channel)
    {
        std::vector<PASSTHRU_MSG> buffer(64);
        while (!m_stop.load()) {
            std::uint32_t n = static_cast<std::uint32_t>(buffer.size());
            const std::int32_t r = m_read(channel, buffer.data(), &n, 0);
            if (r == ERR_BUFFER_OVERFLOW)
                m_overflowed.store(true);
            long load = 0;
            for (std::uint32_t i = 0; i < n && (r == STATUS_NOERROR || r == ERR_BUFFER_OVERFLOW); ++i)
                load += IsLoadAddress(buffer[i].Data[3]);
            m_count.fetch_add(load, std::memory_order_release);
            if (n < buffer.size())
                std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }

    PTOPEN m_open;
    PTCLOSE m_close;
    PTCONNECT m_connect;
    PTSTARTMSGFILTER m_filter;
    PTREADMSGS m_read;
    std::uint32_t m_device = 0;
    std::atomic<long> m_count{0};
    std::atomic<bool> m_overflowed{false};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

struct CheckThreads {
    pid_t reader = 0, recorder = 0, queueWorker = 0, checkWorker = 0;
};

double Share(double cpuSeconds, double busSeconds) { return cpuSeconds / busSeconds * 100.0; }

} // namespace

int main(int argc, char** argv)
{
    int windowSeconds = 20;
    bool idle = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--idle")
            idle = true;
        else
            windowSeconds = std::max(1, std::atoi(argv[i]));
    }
    const int loadEndMs = kLoadStartMs + kSettleMs + windowSeconds * 1000 + 500;

    const CheckSetting setting = PrepareCheckSetting(
        "network_check_receive_bench", "loaded-network.json", LoadScenario(loadEndMs, idle),
        "IsoBusResponseTimeout=200\r\nAddressClaimTimeout=300\r\nBootupActivityTimeout=1000\r\n",
        reinterpret_cast<const void*>(&LoadScenario));
    const auto& lib = setting.library;
    if (!lib)
        return 1;
    // The first open starts the simulated network; the load begins kLoadStartMs later.
    const auto networkStart = Clock::now();
    ReferenceCounter reference(*lib);
    if (!reference.Start()) {
        std::fprintf(stderr, "network_check_receive_bench: cannot open the reference channel\n");
        return 1;
    }

    const auto block = BenchParameters(setting, u"receive bench", 0).Serialize(); // observes until stopped

    const std::set<pid_t> before = Threads();
    BenchCheck check;
    const std::int32_t started = check.StartAction(SowlineProt::kActionStart, u"", kBitRate, "CANUSB", 0, 0,
                                                   static_cast<std::int32_t>(block.size()), block.data(), 0, nullptr, nullptr);
    if (started != 0) {
        std::fprintf(stderr, "network_check_receive_bench: the check did not start (%d)\n", started);
        return 1;
    }
    while (check.checkWorker.load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    CheckThreads threads;
    threads.checkWorker = check.checkWorker.load();
    {
        std::vector<pid_t> prepared;
        for (pid_t tid : check.threadsAtObserver)
            if (!before.count(tid))
                prepared.push_back(tid);
        // Thread ids grow: the pair's reader starts with the channel, before the trace recorder.
        std::sort(prepared.begin(), prepared.end());
        if (prepared.size() != 2) {
            std::fprintf(stderr, "network_check_receive_bench: expected 2 threads from preparation, found %zu\n", prepared.size());
            return 1;
        }
        threads.reader = prepared[0];
        threads.recorder = prepared[1];
        for (pid_t tid : Threads())
            if (!before.count(tid) && !check.threadsAtObserver.count(tid) && tid != threads.checkWorker)
                threads.queueWorker = tid;
    }

    // The window: the load runs and the check's requests to the newcomers are done.
    std::this_thread::sleep_until(networkStart + std::chrono::milliseconds(kLoadStartMs + kSettleMs));
    if (check.Phase() != SowlineProt::kPhaseObservation)
        std::fprintf(stderr, "network_check_receive_bench: the check is not observing yet (phase %d)\n", check.Phase());
    const pid_t measured[] = {threads.reader, threads.queueWorker, threads.checkWorker, threads.recorder};
    double cpuStart[4], cpuEnd[4];
    long sleepsStart[4], sleepsEnd[4];
    for (int i = 0; i < 4; ++i) {
        cpuStart[i] = ThreadCpuSeconds(measured[i]);
        sleepsStart[i] = Sleeps(measured[i]);
    }
    const double processStart = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const long referenceStart = reference.Count();
    const long observerNsStart = check.observerNs.load();
    const long observedStart = check.observed.load();
    const auto windowStart = Clock::now();
    const auto windowEnd = windowStart + std::chrono::seconds(windowSeconds);
    long maxBacklog = 0;
    while (Clock::now() < windowEnd) {
        // Observed first: a frame counted by the observer has been counted by the reference before.
        const long observed = check.observed.load(std::memory_order_acquire);
        maxBacklog = std::max(maxBacklog, reference.Count() - observed);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double busSeconds = std::chrono::duration<double>(Clock::now() - windowStart).count();
    for (int i = 0; i < 4; ++i) {
        cpuEnd[i] = ThreadCpuSeconds(measured[i]);
        sleepsEnd[i] = Sleeps(measured[i]);
    }
    const double processCpu = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - processStart;
    const long windowFrames = reference.Count() - referenceStart;
    const double observerSeconds = static_cast<double>(check.observerNs.load() - observerNsStart) / 1e9;
    const long windowObserved = check.observed.load() - observedStart;

    // Everything the load sent must reach the observer once it has fallen silent.
    std::this_thread::sleep_until(networkStart + std::chrono::milliseconds(loadEndMs + kDrainMs));
    const long sent = reference.Count();
    const long observed = check.observed.load();
    check.StartAction(SowlineProt::kActionStop, u"", kBitRate, "CANUSB", 0, 0, 0, nullptr, 0, nullptr, nullptr);

    const double cpu[4] = {cpuEnd[0] - cpuStart[0], cpuEnd[1] - cpuStart[1], cpuEnd[2] - cpuStart[2], cpuEnd[3] - cpuStart[3]};
    const double receivePath = cpu[0] + cpu[1] + cpu[2];
    std::printf("window                 %.1f s of bus time\n", busSeconds);
    std::printf("bus load               %.0f frames/s of the load (%.0f %% of a 250 kbit/s bus)\n",
                static_cast<double>(windowFrames) / busSeconds,
                static_cast<double>(windowFrames) / busSeconds * 131.0 / kBitRate * 100.0);
    std::printf("dispatched             %.0f frames/s of the load reached the observer in the window\n",
                static_cast<double>(windowObserved) / busSeconds);
    std::printf("frames of the load     %ld on the bus, %ld reached the observer, %ld lost%s\n", sent, observed, sent - observed,
                reference.Overflowed() ? " (the reference channel overflowed)" : "");
    std::printf("largest backlog        %ld frames (on the bus, not yet dispatched)\n", maxBacklog);
    const auto wakeUps = [&](int i) { return static_cast<double>(sleepsEnd[i] - sleepsStart[i]) / busSeconds; };
    std::printf("CPU per second of bus time, %% of one core, and wake-ups per second:\n");
    std::printf("  channel-pair reader  %6.2f %%  %5.0f/s\n", Share(cpu[0], busSeconds), wakeUps(0));
    std::printf("  request-queue worker %6.2f %%  %5.0f/s\n", Share(cpu[1], busSeconds), wakeUps(1));
    std::printf("  check worker         %6.2f %%  %5.0f/s  (observer's Dispatch %.2f %%, %.1f us a message)\n",
                Share(cpu[2], busSeconds), wakeUps(2),
                Share(observerSeconds, busSeconds),
                windowObserved ? observerSeconds / static_cast<double>(windowObserved) * 1e6 : 0.0);
    std::printf("  receive path         %6.2f %%  (goal: under 1 %%)\n", Share(receivePath, busSeconds));
    std::printf("  trace recorder       %6.2f %%  %5.0f/s\n", Share(cpu[3], busSeconds), wakeUps(3));
    std::printf("  whole process        %6.2f %%  (simulated bus, network and reference channel included)\n",
                Share(processCpu, busSeconds));
    return sent == observed ? 0 : 2;
}
