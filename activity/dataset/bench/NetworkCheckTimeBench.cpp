// How much time does a network check add to the waits it cannot avoid? Whole checks run through the
// exports of libSowline.so on the simulated pass-thru library, with short settings, on a few scripted
// networks. The imposed waits of a check are: the boot-up time base, the own address claim (the claim
// record's 300 ms and the 250 ms in which others may contest), the claim wait AddressClaimTimeout, for
// every request the peer's answer delay and the bus time of request and answer (or the response
// time-out of a silent item), and the observation time. Everything beyond that is the check's own
// overhead: start steps, loop latencies, stop and finish (data set, trace, archive).
//
// Every check runs in a process of its own (the simulated network is made at the first open of the
// library in a process), on copies of the two libraries in a private folder with their settings file.
//
//   network_check_time_bench [scenario ...]      scenarios: empty answering silent (default: all)
#include "activity/dataset/NetworkCheckParameters.h"
#include "activity/frame/SowlineExports.h"
#include "activity/frame/StatusRecord.h"
#include "platform/DynamicLibrary.h"
#include "platform/System.h"
#include "platform/Text.h"

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int32_t kBitRate = 250000;
constexpr int kResponseTimeoutMs = 200;
constexpr int kAddressClaimTimeoutMs = 300;
constexpr int kBootupTimeBaseSeconds = 1;
constexpr int kObservationSeconds = 1;
// The own claim: the claim record's time-out, then the time in which another node may contest.
constexpr double kOwnClaimMs = 300.0 + 250.0;
// Bus time of one 29-bit frame: 67 bits of frame plus 8 per data byte.
constexpr double FrameMs(int dataBytes) { return (67.0 + 8.0 * dataBytes) * 1000.0 / kBitRate; }
constexpr double kRequestFrameMs = FrameMs(3);
constexpr int kIdleAndEmpty = 10;

// The eleven groups the check asks every control function for, in its order.
const char* const kGroups[] = {"0xFE08", "0xFE09", "0xFEE6", "0xFD42", "0xFE0F", "0xFEEC",
                               "0xFDC5", "0xFEDA", "0xFD32", "0xFC8E", "0xFC8D"};

struct Reply {
    const char* group;
    int delayMs;  // -1: silent
    std::string data; // hex bytes; its length decides single frame or TP
};

struct Node {
    const char* label;
    int function;
    int address;
    std::vector<Reply> replies; // groups without a reply are refused at once
};

struct BenchScenario {
    const char* name;
    std::vector<Node> nodes;
};

int ByteCount(const std::string& hex)
{
    std::istringstream in(hex);
    int n = 0;
    for (std::string byte; in >> byte;)
        ++n;
    return n;
}

std::string Bytes(int n)
{
    std::string hex;
    for (int i = 0; i < n; ++i)
        hex += (i ? " " : "") + std::string("2A");
    return hex;
}

std::vector<BenchScenario> Scenarios()
{
    const std::string eight = "01 02 03 04 05 06 07 08";
    return {
        {"empty", {}},
        {"answering",
         {{"tecu", 134, 240,
           {{"0xFEDA", 12, Bytes(27)}, {"0xFDC5", 15, Bytes(56)}, {"0xFC8D", 11, Bytes(38)}, {"0xFD42", 8, eight},
            {"0xFD32", 6, eight}, {"0xFC8E", 14, Bytes(11)}, {"0xFE09", 7, eight}, {"0xFEEC", 10, Bytes(18)},
            {"0xFE0F", 5, eight}, {"0xFE08", 9, eight}, {"0xFEE6", 6, eight}}},
          {"tc", 130, 247,
           {{"0xFEDA", 13, Bytes(14)}, {"0xFDC5", 17, Bytes(62)}, {"0xFC8D", 12, Bytes(33)}, {"0xFD42", 8, eight},
            {"0xFD32", 6, eight}, {"0xFC8E", 15, Bytes(15)}}},
          {"sprayer", 128, 128,
           {{"0xFEDA", 14, Bytes(30)}, {"0xFDC5", 22, Bytes(70)}, {"0xFC8D", 13, Bytes(35)}, {"0xFD42", 10, eight},
            {"0xFD32", 8, eight}, {"0xFC8E", 17, Bytes(19)}, {"0xFE08", 7, eight}}}}},
        {"silent",
         {{"gateway", 134, 240,
           {{"0xFEDA", 12, Bytes(20)}, {"0xFDC5", -1, ""}, {"0xFC8D", -1, ""}, {"0xFD42", 8, eight}, {"0xFE0F", -1, ""}}},
          {"seeder", 128, 130,
           {{"0xFEDA", 20, Bytes(25)}, {"0xFDC5", 40, Bytes(40)}, {"0xFC8D", -1, ""}, {"0xFEEC", -1, ""},
            {"0xFD32", 30, eight}}}}},
    };
}

std::string ScenarioJson(const BenchScenario& scenario)
{
    std::ostringstream out;
    out << "{ \"bitRate\": " << kBitRate << ", \"controlFunctions\": [";
    for (std::size_t i = 0; i < scenario.nodes.size(); ++i) {
        const Node& node = scenario.nodes[i];
        out << (i ? ",\n" : "\n") << "{ \"label\": \"" << node.label << "\", \"name\": { \"selfConfigurableAddress\": false, "
            << "\"industryGroup\": 2, \"function\": " << node.function << ", \"manufacturerCode\": 1007, \"identityNumber\": "
            << 500 + i << " }, \"preferredAddress\": " << node.address << ", \"replies\": [";
        for (std::size_t r = 0; r < node.replies.size(); ++r) {
            const Reply& reply = node.replies[r];
            out << (r ? ", " : "") << "{ \"request\": \"" << reply.group << "\", ";
            if (reply.delayMs < 0)
                out << "\"action\": \"silent\" }";
            else
                out << "\"data\": \"" << reply.data << "\", \"delayMs\": " << reply.delayMs << " }";
        }
        out << "] }";
    }
    out << "] }\n";
    return out.str();
}

// Bus time of an answer of n bytes to the check: one frame, or by TP: RTS, CTS, the data frames, EoMA.
double AnswerMs(int n)
{
    if (n <= 8)
        return FrameMs(8);
    return FrameMs(8) * (3 + (n + 6) / 7);
}

struct Imposed {
    double bootupMs = kBootupTimeBaseSeconds * 1000.0;
    double claimMs = kOwnClaimMs;
    double claimWaitMs = kAddressClaimTimeoutMs;
    double requestsMs = 0;
    double observationMs = kObservationSeconds * 1000.0;
    int requests = 0;
    int silent = 0;
    double Total() const { return bootupMs + claimMs + claimWaitMs + requestsMs + observationMs; }
};

Imposed ImposedWaits(const BenchScenario& scenario)
{
    Imposed imposed;
    for (const Node& node : scenario.nodes)
        for (const char* group : kGroups) {
            ++imposed.requests;
            const Reply* reply = nullptr;
            for (const Reply& r : node.replies)
                if (std::strcmp(r.group, group) == 0)
                    reply = &r;
            if (reply && reply->delayMs < 0) {
                ++imposed.silent;
                imposed.requestsMs += kResponseTimeoutMs;
            } else {
                // Refused at once (negative acknowledgement, one frame) or answered after the delay.
                imposed.requestsMs += kRequestFrameMs + (reply ? reply->delayMs + AnswerMs(ByteCount(reply->data)) : FrameMs(8));
            }
        }
    return imposed;
}

template <typename Fn>
Fn Bind(void* library, const char* name)
{
    return reinterpret_cast<Fn>(::dlsym(library, name));
}

// One check in this process; prints one block of results. 0 when the check ran to its end.
int RunCheck(const BenchScenario& scenario)
{
    const auto folder = Jov::Platform::PrivateTempFolder();
    const auto bin = Jov::Platform::ModuleFolderOf(reinterpret_cast<const void*>(&RunCheck));
    const auto libraries = folder / "lib";
    std::filesystem::create_directories(libraries);
    std::filesystem::create_directories(folder / "results");
    for (const char* file : {"libSowline.so", "libJOV44J32_2.so"})
        std::filesystem::copy_file(bin / file, libraries / file);
    std::ofstream(libraries / "SowlineData.ini", std::ios::binary)
        << "[Config]\r\nIsoBusResponseTimeout=" << kResponseTimeoutMs << "\r\nAddressClaimTimeout=" << kAddressClaimTimeoutMs
        << "\r\nBootupActivityTimeout=1000\r\n";
    std::ofstream(folder / "scenario.json") << ScenarioJson(scenario);
    ::setenv("JOV_J2534_SCENARIO", (folder / "scenario.json").c_str(), 1);

    void* library = ::dlopen((libraries / "libSowline.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "network_check_time_bench: %s\n", ::dlerror());
        return 1;
    }
    const auto startup = Bind<DLL_Startup_t>(library, "DLL_Startup");
    const auto cleanup = Bind<DLL_Cleanup_t>(library, "DLL_Cleanup");
    const auto connect = Bind<DLL_Connect_t>(library, "DLL_Connect");
    const auto disconnect = Bind<DLL_Disconnect_t>(library, "DLL_Disconnect");
    const auto startAction = Bind<DLL_StartAction_t>(library, "DLL_StartAction");
    const auto getStatus = Bind<DLL_GetStatus_t>(library, "DLL_GetStatus");
    std::uint32_t slot = 0;
    if (startup() != 0 || connect(0, &slot) != 0) {
        std::fprintf(stderr, "network_check_time_bench: the library does not start\n");
        return 1;
    }

    NetworkCheckParameters parameters;
    parameters.resultFolder = Jov::Platform::Utf8ToUtf16((folder / "results").string());
    parameters.toolName = u"time bench";
    parameters.netNumber = 1;
    parameters.useGeneratedArchiveName = true;
    parameters.bootupTimeBase = kBootupTimeBaseSeconds;
    parameters.observationTime = kObservationSeconds;
    const auto block = parameters.Serialize();

    const auto start = Clock::now();
    const std::int32_t started = startAction(slot, 0, u"", kBitRate, 0, 0, static_cast<std::int32_t>(block.size()), block.data(), 0, nullptr);
    if (started != 0) {
        std::fprintf(stderr, "network_check_time_bench: action 0 answered %d\n", started);
        return 1;
    }
    // The first time each code came, in ms after the start.
    std::map<std::int32_t, double> at;
    std::vector<std::uint8_t> buffer(64 * 1024);
    for (;;) {
        auto length = static_cast<std::uint32_t>(buffer.size());
        const std::int32_t r = getStatus(slot, 1000, &length, buffer.data());
        const double now = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (r == kIdleAndEmpty) {
            at.emplace(-1, now); // the check has ended
            break;
        }
        if (r != 0)
            continue;
        if (const auto status = StatusRecord::ParseStatus(std::span<const std::uint8_t>(buffer.data(), length)))
            at.emplace(status->code, now);
    }
    disconnect(slot);
    cleanup();

    using namespace std::string_literals;
    const auto time = [&](std::int32_t code) { return at.count(code) ? at[code] : -1.0; };
    const double checkMs = at[-1];
    const double requestsEnd = at.count(99) ? at[99] : time(101);
    const Imposed imposed = ImposedWaits(scenario);
    if (time(80) < 0 || time(82) < 0 || time(20) < 0 || requestsEnd < 0 || time(288) < 0) {
        std::fprintf(stderr, "network_check_time_bench: %s: the check did not pass every phase\n", scenario.name);
        return 2;
    }
    struct Piece {
        const char* what;
        double measured;
        double imposed;
    };
    const Piece pieces[] = {
        {"start steps", time(80), 0},
        {"boot-up", time(82) - time(80), imposed.bootupMs},
        {"own address claim", time(20) - time(82), imposed.claimMs},
        {"claim wait and requests", requestsEnd - time(20), imposed.claimWaitMs + imposed.requestsMs},
        {"observation", time(288) - requestsEnd, imposed.observationMs},
        {"stop and finish", checkMs - time(288), 0},
    };
    std::printf("scenario %s: %zu control functions, %d requests (%d silent)\n", scenario.name, scenario.nodes.size(),
                imposed.requests, imposed.silent);
    std::printf("  %-24s %9s %9s %9s\n", "", "measured", "imposed", "overhead");
    for (const Piece& p : pieces)
        std::printf("  %-24s %7.0f ms %6.0f ms %6.0f ms\n", p.what, p.measured, p.imposed, p.measured - p.imposed);
    std::printf("  %-24s %7.0f ms %6.0f ms %6.0f ms = %.1f %% of the imposed waits\n", "whole check", checkMs, imposed.Total(),
                checkMs - imposed.Total(), (checkMs - imposed.Total()) / imposed.Total() * 100.0);
    if (imposed.requests > 0)
        std::printf("  per request: %.1f ms overhead\n", (requestsEnd - time(20) - imposed.claimWaitMs - imposed.requestsMs) / imposed.requests);
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<BenchScenario> chosen;
    for (const BenchScenario& s : Scenarios()) {
        bool wanted = argc == 1;
        for (int i = 1; i < argc; ++i)
            wanted = wanted || s.name == std::string(argv[i]);
        if (wanted)
            chosen.push_back(s);
    }
    if (chosen.empty()) {
        std::fprintf(stderr, "usage: network_check_time_bench [empty|answering|silent ...]\n");
        return 2;
    }
    int failures = 0;
    for (const BenchScenario& scenario : chosen) {
        std::fflush(stdout);
        const pid_t child = ::fork();
        if (child == 0)
            ::_exit(RunCheck(scenario));
        int status = 0;
        ::waitpid(child, &status, 0);
        failures += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    return failures == 0 ? 0 : 1;
}
