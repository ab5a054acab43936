// What many registrations of one process cost the idle service: N OPEN DEVICE requests of the local
// device, all naming a process that never ends (1), then the service's processor time over a quiet
// spell, in which only its client-process watcher has work.
//   registration_watch_bench [OPENS] [IDLE_SECONDS]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "maker/j2534/DaxServiceClient.h"
#include "platform/ServiceControl.h"
#include "service/bench/BenchSupport.h"
#include "service/tests/ServiceAttach.h"

using namespace Jov;
using Maker::PassThru::CDaxServiceClient;
using Maker::PassThru::DaxOpenAnswer;
using Maker::PassThru::DaxOpenRequest;
using Maker::PassThru::DaxResult;

namespace {

using Service::Bench::Tool;

constexpr char kServiceName[] = "JovJ2534Svr";
constexpr std::uint32_t kLocalDevice = 7;
constexpr std::uint32_t kNeverEndingProcess = 1;

// utime + stime of the process, in clock ticks.
long long CpuTicks(std::uint32_t pid)
{
    // Reads the process's /proc stat line; a missing process or an empty file gives -1.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line))
        return -1;
    // The command name in parentheses may hold spaces or ')', so fields are counted from the last
    // ')'; the state follows one space later, hence close + 2.
    const auto close = line.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    // Field numbers follow proc(5): utime is field 14 and stime is field 15, and the loop stops
    // after stime. A line that ends early leaves the missing fields at 0.
    for (int i = 3; fields >> field; ++i) { // field 3 is the state
        if (i == 14)
            utime = std::stoll(field);
        else if (i == 15) {
            stime = std::stoll(field);
            break;
        }
    }
    return utime + stime;
}

double CpuShare(std::uint32_t pid, int seconds)
{
    const long long before = CpuTicks(pid);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const long long after = CpuTicks(pid);
    // Wall time is measured rather than assumed, because sleep_for may oversleep.
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Ticks over ticks per second give processor seconds, and over wall seconds a share of one
    // core: 25 ticks at 100 per second in 10 s give 0.025, printed as 2.5 %.
    return static_cast<double>(after - before) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / wall;
}

int Run(int opens, int idleSeconds)
{
    // `||` skips start when install fails, and this early return also skips the stop and delete at
    // the end.
    if (!Tool(JOVSC_PROGRAM, {"install", kServiceName, JOVDAXSE_PROGRAM}) || !Tool(JOVSC_PROGRAM, {"start", kServiceName})) {
        std::fprintf(stderr, "the service did not start\n");
        return 1;
    }
    // Stays 1 unless all three measurements ran.
    int status = 1;
    Platform::ServiceControl::SERVICE_STATUS_PROCESS service;
    CDaxServiceClient client;
    const bool attached = Service::Testing::WaitForService(client, 10000);
    // A process id of 0 leaves no process to measure.
    if (attached && Platform::ServiceControl::QueryServiceStatusEx(kServiceName, service) == 0 && service.processId != 0) {
        const std::uint32_t pid = service.processId;
        std::printf("idle service before the opens: %.1f %% of a core\n", 100.0 * CpuShare(pid, idleSeconds));
        DaxOpenRequest request;
        request.deviceType = kLocalDevice;
        request.clientProcessId = kNeverEndingProcess;
        // For a DaxResult r without an answer the key is -1 - r, so r = 0 is stored as -1 and r =
        // 2 as -3; printing undoes this with -1 - answer.
        std::map<long long, int> answers; // Status, or -1 - DaxResult without an answer
        const auto open = [&] {
            DaxOpenAnswer answer;
            const DaxResult r = client.OpenDevice(request, answer);
            ++answers[r == DaxResult::Answered ? static_cast<long long>(answer.status) : -1 - static_cast<long long>(r)];
        };
        // The opened device's own threads cost something too: measured with one registration first.
        const auto t0 = std::chrono::steady_clock::now();
        open();
        // The first open's time is added to the loop's, so `took` covers every open but not the
        // idle spell between them.
        const auto first = std::chrono::steady_clock::now() - t0;
        std::printf("idle service with the device and one registration: %.1f %% of a core\n",
                    100.0 * CpuShare(pid, idleSeconds));
        const auto t1 = std::chrono::steady_clock::now();
        // Starts at 1 because one open already ran, so with opens = 1 the loop does nothing.
        for (int i = 1; i < opens; ++i)
            open();
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1 + first).count();
        std::printf("%d opens naming process %u took %.2f s; answers:", opens, kNeverEndingProcess, took);
        // std::map iterates in key order, so the results without an answer print before the
        // statuses.
        for (const auto& [answer, count] : answers)
            std::printf(" %s %lld x %d", answer < 0 ? "no answer" : "status", answer < 0 ? -1 - answer : answer, count);
        std::printf("\n");
        std::printf("idle service after the opens: %.1f %% of a core\n", 100.0 * CpuShare(pid, idleSeconds));
        status = 0;
    } else
        std::fprintf(stderr, "no service block or process\n");
    // Runs on both paths after a start, and its results are ignored.
    Tool(JOVSC_PROGRAM, {"stop", kServiceName});
    Tool(JOVSC_PROGRAM, {"delete", kServiceName});
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    // atoi gives 0 for text that is no number, and the range check then puts the default back.
    int opens = argc > 1 ? std::atoi(argv[1]) : 30000;
    if (opens < 1 || opens > 1000000)
        opens = 30000;
    int idle = argc > 2 ? std::atoi(argv[2]) : 10;
    if (idle < 1 || idle > 600)
        idle = 10;
    return Service::Bench::InOwnState("jovwatch", [&] { return Run(opens, idle); });
}
