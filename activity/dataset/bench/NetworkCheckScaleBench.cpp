// Does a network check's CPU grow with the network only in proportion? Whole checks run on the simulated
// pass-thru library with n scripted control functions (distinct in the NAME fields that tell data-set
// entries apart), each answering three of the eleven requested groups and refusing the rest, and the
// CPU each check spends is divided by n. A cost per control function that stays flat from 6 to 253
// control functions means no step of the check walks the whole network for every message.
//
// Every check runs in a process of its own (the simulated network is made at the first open of the
// library in a process); checks of the empty network come first and give the cost that does not
// depend on the network (start, Xerces, archive). Each network is checked a few times (--rounds,
// default 3) and the medians printed: the observer's CPU (Dispatch on every thread), the check's
// CPU (every thread the check started: channel-pair reader, trace recorder, request-queue worker and
// check worker, with stop, data set and archive) and the whole process's CPU (the simulated bus, which
// hands every frame to every node, included), each in total and per control function, and the check's
// CPU above the empty network's per control function.
//
// With --data-set, the data set each check left in its archive is loaded and saved again (pretty, as
// the check saves it) and timed against `xmllint --noout` of the same file: median CPU and wall time of
// a few rounds each, and their ratios.
//
//   network_check_scale_bench [--data-set] [--rounds=N] [control functions ...]    (default: 6 60 200 253)
#include "activity/dataset/SowlineProt.h"
#include "activity/dataset/bench/CheckSetting.h"
#include "activity/dataset/bench/ThreadCpu.h"

#include "activity/bus/J1939RequestQueue.h"
#include "activity/dataset/MessageHandler.h"
#include "activity/dataset/NetworkCheckParameters.h"
#include "activity/dataset/xmlbinding/XercesPlatform.h"
#include "activity/frame/Settings.h"
#include "common/J2534.h"
#include "platform/DynamicLibrary.h"
#include "platform/System.h"
#include "platform/Text.h"

#include <sys/resource.h>
#include <sys/wait.h>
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
constexpr std::uint8_t kOwnAddress = 249; // BaseSourceAddress
constexpr int kIncomplete = 3;             // exit code of a check that missed control functions

std::int64_t ThreadCpuNs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The CPU of the threads that run before the check (this one and the simulated network's); they all
// outlive it.
double OtherThreadsCpu(const std::set<pid_t>& others)
{
    double sum = 0;
    for (pid_t tid : others)
        sum += ThreadCpuSeconds(tid);
    return sum;
}

// Control function i: function instance and ECU instance make every NAME its own data-set entry; the
// addresses run from 0 and leave out the check's own.
std::string ScenarioJson(int controlFunctions)
{
    const char* const answered[] = {"0xFE0F", "0xFD42", "0xFD32"};
    std::ostringstream out;
    out << "{ \"bitRate\": " << kBitRate << ", \"controlFunctions\": [";
    for (int i = 0; i < controlFunctions; ++i) {
        const int address = i < kOwnAddress ? i : i + 1;
        out << (i ? ",\n" : "\n") << "{ \"label\": \"cf" << i << "\", \"name\": { \"selfConfigurableAddress\": true, "
            << "\"industryGroup\": 2, \"function\": 128, \"functionInstance\": " << i % 32 << ", \"ecuInstance\": " << i / 32
            << ", \"manufacturerCode\": 1007, \"identityNumber\": " << 1000 + i << " }, \"preferredAddress\": " << address
            << ", \"replies\": [";
        for (int r = 0; r < 3; ++r)
            out << (r ? ", " : "") << "{ \"request\": \"" << answered[r] << "\", \"data\": \"0" << r
                << " 01 02 03 04 05 06 07\", \"delayMs\": " << 2 + r << " }";
        out << "] }";
    }
    out << "] }\n";
    return out.str();
}

// Adds up the CPU the observer spends in Dispatch, on whichever thread calls it.
class TimedObserver final : public MessageHandler {
public:
    TimedObserver(std::atomic<std::int64_t>& busyNs, IStatusLogger& logger, IJ1939RequestSink* requests,
                  ISO11783_DataSet::ISO11783Part2 bus, ControlFunctionRecords& records, std::recursive_mutex& lock)
        : MessageHandler(logger, requests, bus, records, lock), m_busyNs(busyNs)
    {
    }
    void Dispatch(const J1939Message& message) override
    {
        const std::int64_t start = ThreadCpuNs();
        MessageHandler::Dispatch(message);
        m_busyNs.fetch_add(ThreadCpuNs() - start, std::memory_order_relaxed);
    }
    void OnAddressClaimed(const J1939Message& message) override
    {
        MessageHandler::OnAddressClaimed(message);
        m_claimed.insert(message.Source());
        m_claimedCount.store(m_claimed.size(), std::memory_order_relaxed);
    }
    static inline std::atomic<std::size_t> m_claimedCount{0};

private:
    std::atomic<std::int64_t>& m_busyNs;
    std::set<std::uint8_t> m_claimed; // guarded by the observer lock
};

class BenchCheck final : public SowlineProt {
public:
    ~BenchCheck() override { EndCheck(); }

    std::atomic<std::int64_t> observerNs{0};
    std::atomic<bool> ended{false};

protected:
    void CreateObserver() override
    {
        std::lock_guard observerLock(m_observerLock);
        m_records.clear();
        m_pObserver = std::make_unique<TimedObserver>(observerNs, *this, m_pRequestQueue.get(), m_busSection, m_records,
                                                      m_observerLock);
    }
    void RunCheckWorker() override
    {
        SowlineProt::RunCheckWorker();
        ended.store(true, std::memory_order_release);
    }
};

double Median(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// What one check cost, in seconds.
struct Result {
    double wall = 0;
    double observer = 0; // CPU
    double check = 0;
    double process = 0;
};

struct Cost {
    double cpu = 0; // seconds
    double wall = 0;
};

// xmllint --noout of the file in a child process: its CPU from the kernel's account of the child.
Cost Xmllint(const std::filesystem::path& file)
{
    const auto start = Clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        ::execlp("xmllint", "xmllint", "--noout", file.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    Cost cost;
    cost.wall = std::chrono::duration<double>(Clock::now() - start).count();
    cost.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        std::fprintf(stderr, "network_check_scale_bench: xmllint failed\n");
    return cost;
}

// Load and save of the data set in the check's archive against xmllint --noout of the same file:
// CPU (what the machine's load does not change) and wall time.
bool TimeDataSet(const std::filesystem::path& folder)
{
    std::filesystem::path archive;
    for (const auto& entry : std::filesystem::directory_iterator(folder / "results"))
        if (entry.path().extension() == ".zip")
            archive = entry.path();
    const auto file = folder / "dataset.xml";
    const std::string extract = "unzip -p '" + archive.string() + "' '*.xml' > '" + file.string() + "'";
    if (archive.empty() || std::system(extract.c_str()) != 0)
        return false;
    // The platform stays up around the rounds, as the check and the data-set reader keep it.
    const Jov::XmlBinding::XercesPlatform lease;
    constexpr int kRounds = 9;
    std::vector<double> cpu, wall, loadCpu, lintCpu, lintWall;
    for (int round = 0; round < kRounds; ++round) {
        const Cost lint = Xmllint(file);
        lintCpu.push_back(lint.cpu);
        lintWall.push_back(lint.wall);
        const auto start = Clock::now();
        const double cpuStart = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        const auto document = ISO11783_DataSet::IsoBusDataSet::LoadFromFile(file);
        loadCpu.push_back(CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpuStart);
        document.SaveToFile(folder / "saved.xml", true);
        cpu.push_back(CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpuStart);
        wall.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    std::printf("  data set %.2f MB: load+save CPU %.1f ms (load %.1f ms), xmllint --noout CPU %.1f ms: %.2fx; "
                "wall %.1f ms against %.1f ms: %.2fx",
                static_cast<double>(std::filesystem::file_size(file)) / 1e6, Median(cpu) * 1e3, Median(loadCpu) * 1e3,
                Median(lintCpu) * 1e3, Median(cpu) / Median(lintCpu), Median(wall) * 1e3, Median(lintWall) * 1e3,
                Median(wall) / Median(lintWall));
    std::printf("\n");
    return true;
}

// Writes the check's Result to resultFd.
int RunCheck(int controlFunctions, int resultFd, bool dataSet)
{
    const CheckSetting setting = PrepareCheckSetting(
        "network_check_scale_bench", "scenario.json", ScenarioJson(controlFunctions),
        "IsoBusResponseTimeout=200\r\nAddressClaimTimeout=1000\r\nBootupActivityTimeout=1000\r\n",
        reinterpret_cast<const void*>(&RunCheck));
    const auto& folder = setting.folder;
    const auto& lib = setting.library;
    if (!lib)
        return 1;

    // The first open makes the simulated network, so its threads run before the check's.
    std::uint32_t device = 0;
    if (lib->Function<PTOPEN>("PassThruOpen")("SCALE BENCH", &device) != 0) {
        std::fprintf(stderr, "network_check_scale_bench: cannot open the simulated network\n");
        return 1;
    }

    const auto block = BenchParameters(setting, u"scale bench", 1).Serialize();

    const std::set<pid_t> others = Threads();
    const double othersStart = OtherThreadsCpu(others);
    const double processStart = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const auto start = Clock::now();
    BenchCheck check;
    const std::int32_t started = check.StartAction(SowlineProt::kActionStart, u"", kBitRate, "CANUSB", 0, 0,
                                                   static_cast<std::int32_t>(block.size()), block.data(), 0, nullptr, nullptr);
    if (started != 0) {
        std::fprintf(stderr, "network_check_scale_bench: the check did not start (%d)\n", started);
        return 1;
    }
    while (!check.ended.load(std::memory_order_acquire))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The check may miss claims on a machine too busy for the simulated bus: that check does not count.
    if (TimedObserver::m_claimedCount.load() < static_cast<std::size_t>(controlFunctions)) {
        std::fprintf(stderr, "network_check_scale_bench: %zu of %d control functions seen; once more\n",
                     TimedObserver::m_claimedCount.load(), controlFunctions);
        std::filesystem::remove_all(folder);
        return kIncomplete;
    }
    Result result;
    result.wall = std::chrono::duration<double>(Clock::now() - start).count();
    result.process = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - processStart;
    result.check = result.process - (OtherThreadsCpu(others) - othersStart);
    result.observer = static_cast<double>(check.observerNs.load()) / 1e9;
    const bool timed = controlFunctions == 0 || !dataSet || TimeDataSet(folder);
    std::fflush(stdout);
    // The process ends without its exit handlers, which would remove the folder.
    std::filesystem::remove_all(folder);
    if (!timed) {
        std::fprintf(stderr, "network_check_scale_bench: no data set in the archive\n");
        return 1;
    }
    return ::write(resultFd, &result, sizeof result) == sizeof result ? 0 : 1;
}

// One check in a child process: its exit code, and its result from the pipe.
int RunChild(int count, bool dataSet, Result& result)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return 1;
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        ::_exit(RunCheck(count, fds[1], dataSet));
    }
    ::close(fds[1]);
    const bool got = ::read(fds[0], &result, sizeof result) == sizeof result;
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    return code == 0 && !got ? 1 : code;
}

// The median of each field over the rounds of one network; false when a round failed.
bool MeasureNetwork(int count, int rounds, bool dataSet, Result& median)
{
    std::vector<double> wall, observer, check, process;
    for (int round = 0; round < rounds; ++round) {
        Result result;
        int code = kIncomplete;
        for (int attempt = 0; attempt < 3 && code == kIncomplete; ++attempt)
            code = RunChild(count, dataSet, result);
        if (code != 0)
            return false;
        wall.push_back(result.wall);
        observer.push_back(result.observer);
        check.push_back(result.check);
        process.push_back(result.process);
    }
    median = {Median(wall), Median(observer), Median(check), Median(process)};
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<int> counts;
    bool dataSet = false;
    int rounds = 3;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--data-set")
            dataSet = true;
        else if (arg.rfind("--rounds=", 0) == 0)
            rounds = std::max(1, std::atoi(arg.c_str() + 9));
        else
            counts.push_back(std::atoi(arg.c_str()));
    }
    if (counts.empty())
        counts = {6, 60, 200, 253};
    for (int count : counts) {
        if (count < 1 || count > 253) {
            std::fprintf(stderr, "usage: network_check_scale_bench [--data-set] [--rounds=N] [1..253 ...]\n");
            return 2;
        }
    }
    Result empty;
    if (!MeasureNetwork(0, rounds, false, empty))
        return 1;
    std::printf("median of %d checks each; the empty network's check: %.3f s CPU\n", rounds, empty.check);
    int failures = 0;
    for (int count : counts) {
        Result r;
        if (!MeasureNetwork(count, rounds, dataSet, r)) {
            ++failures;
            continue;
        }
        const double n = count;
        std::printf("%4d CFs  %5.1f s wall  observer %6.3f s = %5.2f ms/CF  check %6.3f s = %5.2f ms/CF, above the empty "
                    "network %5.2f ms/CF  process %6.3f s = %5.2f ms/CF\n",
                    count, r.wall, r.observer, r.observer / n * 1e3, r.check, r.check / n * 1e3,
                    (r.check - empty.check) / n * 1e3, r.process, r.process / n * 1e3);
        std::fflush(stdout);
    }
    return failures == 0 ? 0 : 1;
}
