// jov-checkseq: runs one checking sequence from the command line and prints its status records, one
// line each ("S2 1.2 3 1000", "U1 9998", "T200 | ...", "C1008"). By default on a simulated network in
// virtual time (the scenario's control functions, a manual clock, the engine's turns driven one
// millisecond at a time, so a 180 s window takes moments); with --real-time through the pass-thru
// library libJOV44J32_2.so and the library's exports, as a client would. Operator messages are answered
// from the options; sequences 2 and 4 run until aborted and sequence 0 repeats while answered 1, so a
// run ends by --for (then an abort) or --until-finished.
#include "activity/checking/CheckingSequenceProt.h"
#include "activity/checking/bench/CheckingBench.h"
#include "activity/checking/bench/RecordLines.h"
#include "activity/checking/bench/SequenceTableWidths.h"
#include "activity/frame/ConnectionAccess.h"
#include "activity/frame/ConnectionFactory.h"
#include "activity/frame/SowlineExports.h"
#include "sim/Scenario.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace CheckingSequences;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;      // the engine refused the start or the library could not be used
constexpr int kExitUsage = 2;
constexpr int kExitNoReply = 3;     // an operator message waited for a reply the options did not give
constexpr int kExitLimit = 4;       // --until-finished did not see the end within --limit
constexpr std::int32_t kCheckingSequences = 3;
constexpr std::int32_t kRecordDelivered = 0;
constexpr std::uint64_t kDefaultLimitMs = 3600000;
constexpr std::uint64_t kDrainMs = 10;   // after an abort, the turns that release the bus
constexpr std::uint64_t kRealTimeDrainMs = 500;

struct Options {
    int sequence = -1;
    int netNumber = 0;
    std::optional<std::string> device;
    std::uint32_t bitRate = 250000;
    std::optional<std::string> scenario;
    bool realTime = false;
    bool ack = false;
    std::deque<int> answers;
    std::optional<std::uint64_t> forMs;
    bool untilFinished = false;
    std::uint64_t limitMs = kDefaultLimitMs;
    std::optional<std::string> rawPath;
    std::optional<std::string> candumpPath;
    bool noClaimRequests = false;
};

void Usage(std::FILE* out)
{
    std::fprintf(out,
                 "usage: jov-checkseq SEQUENCE (--for MS | --until-finished) [options]\n"
                 "Runs checking sequence SEQUENCE (0 to 4) and prints its status records, one line each.\n"
                 "  --for MS            run MS milliseconds, then abort (command 16) and stop\n"
                 "  --until-finished    run until the sequence has ended (the bus is released)\n"
                 "  --limit MS          give --until-finished up after MS (default %llu)\n"
                 "  --ack               acknowledge every operator message that asks for it\n"
                 "  --answers 1,0,...   answer yes/no operator messages in this order\n"
                 "  --net N             CAN net number (default 0); device PRELTONA<N>\n"
                 "  --device NAME       J2534 device name instead\n"
                 "  --bit-rate N        bit rate (default 250000)\n"
                 "  --scenario FILE     the simulated network (default: the built-in one)\n"
                 "  --real-time         through libJOV44J32_2.so and the exports, in real time\n"
                 "  --raw FILE          write each record as its length (u32 LE) and its bytes\n"
                 "  --candump FILE      log the simulated bus in candump format (virtual time)\n"
                 "  --no-claim-requests no request for Address Claimed on the simulated bus (virtual time)\n"
                 "exit status: 0 done, 1 refused or failed, 2 usage, 3 no reply for an operator message,\n"
                 "4 not finished within --limit\n",
                 static_cast<unsigned long long>(kDefaultLimitMs));
}

bool ParseNumber(const char* text, std::uint64_t& value)
{
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || text[0] == '-')
        return false;
    value = v;
    return true;
}

std::optional<Options> Parse(int argc, char** argv)
{
    Options o;
    auto fail = [](const std::string& what) {
        std::fprintf(stderr, "jov-checkseq: %s (see --help)\n", what.c_str());
        return std::optional<Options>{};
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        std::uint64_t n = 0;
        if (arg == "--help") {
            Usage(stdout);
            std::exit(kExitOk);
        } else if (arg == "--ack") {
            o.ack = true;
        } else if (arg == "--until-finished") {
            o.untilFinished = true;
        } else if (arg == "--real-time") {
            o.realTime = true;
        } else if (arg == "--no-claim-requests") {
            o.noClaimRequests = true;
        } else if (arg == "--for" || arg == "--limit" || arg == "--net" || arg == "--bit-rate") {
            const char* v = value();
            if (v == nullptr || !ParseNumber(v, n) || n > 0xFFFFFFFFull)
                return fail(arg + " needs a number");
            if (arg == "--for")
                o.forMs = n;
            else if (arg == "--limit")
                o.limitMs = n;
            else if (arg == "--net")
                o.netNumber = static_cast<int>(n);
            else
                o.bitRate = static_cast<std::uint32_t>(n);
        } else if (arg == "--answers") {
            const char* v = value();
            if (v == nullptr)
                return fail("--answers needs a list such as 1,0");
            for (const char* p = v; *p != '\0'; ++p) {
                if (*p == '0' || *p == '1')
                    o.answers.push_back(*p - '0');
                else if (*p != ',')
                    return fail("--answers takes 0 and 1 separated by commas");
            }
        } else if (arg == "--device" || arg == "--scenario" || arg == "--raw" || arg == "--candump") {
            const char* v = value();
            if (v == nullptr)
                return fail(arg + " needs a value");
            (arg == "--device" ? o.device : arg == "--scenario" ? o.scenario : arg == "--raw" ? o.rawPath : o.candumpPath) = v;
        } else if (o.sequence < 0 && ParseNumber(arg.c_str(), n) && n <= 4) {
            o.sequence = static_cast<int>(n);
        } else {
            return fail("unknown argument: " + arg);
        }
    }
    if (o.sequence < 0)
        return fail("which sequence (0 to 4)?");
    if (o.forMs.has_value() == o.untilFinished)
        return fail("give exactly one of --for MS and --until-finished");
    if (o.realTime && o.candumpPath)
        return fail("--candump logs the simulated bus of a virtual-time run");
    return o;
}

// Prints and saves the records, and answers operator messages as the options say.
class RecordSink {
public:
    explicit RecordSink(Options& options) : m_options(options) {}
    bool Open()
    {
        if (!m_options.rawPath)
            return true;
        m_raw = std::fopen(m_options.rawPath->c_str(), "wb");
        if (m_raw == nullptr)
            std::fprintf(stderr, "jov-checkseq: cannot write %s: %s\n", m_options.rawPath->c_str(), std::strerror(errno));
        return m_raw != nullptr;
    }
    ~RecordSink()
    {
        if (m_raw != nullptr)
            std::fclose(m_raw);
    }
    // Takes one record; the reply it needs, if any: "ack", "answer N", or "none" when none is left.
    void Take(std::span<const std::uint8_t> record, const std::function<void(int kind, int answer)>& reply)
    {
        const std::string line = CheckingBench::RecordLine(record);
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        if (m_raw != nullptr) {
            const std::uint32_t n = static_cast<std::uint32_t>(record.size());
            const std::uint8_t length[4] = {std::uint8_t(n), std::uint8_t(n >> 8), std::uint8_t(n >> 16), std::uint8_t(n >> 24)};
            std::fwrite(length, 1, 4, m_raw);
            std::fwrite(record.data(), 1, record.size(), m_raw);
        }
        seenStart = seenStart || line == "C1008";
        refused = refused || line == "C1009" || line == "C1001" || line == "C1017";
        if (seenStart && (line == "C256"))
            busReleased = true;
        if (line.rfind("U1 ", 0) == 0) {
            if (m_options.ack)
                reply(1, 0);
            else
                noReply = true;
        } else if (line.rfind("U2 ", 0) == 0) {
            if (m_options.answers.empty()) {
                noReply = true;
            } else {
                reply(2, m_options.answers.front());
                m_options.answers.pop_front();
            }
        }
    }

    bool seenStart = false;
    bool refused = false;
    bool busReleased = false;
    bool noReply = false;

private:
    Options& m_options;
    std::FILE* m_raw = nullptr;
};

int RunVirtual(Options& o)
{
    CheckingBench::BenchOptions bench;
    try {
        bench.scenario = o.scenario ? Jov::Sim::LoadScenarioFile(*o.scenario) : Jov::Sim::DefaultScenario();
        if (o.noClaimRequests)
            bench.scenario.claimRequests = false;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "jov-checkseq: %s\n", e.what());
        return kExitUsage;
    }
    std::FILE* candump = nullptr;
    if (o.candumpPath && (candump = std::fopen(o.candumpPath->c_str(), "w")) == nullptr) {
        std::fprintf(stderr, "jov-checkseq: cannot write %s: %s\n", o.candumpPath->c_str(), std::strerror(errno));
        return kExitUsage;
    }
    bench.candumpLog = candump;
    RecordSink sink(o);
    if (!sink.Open())
        return kExitUsage;
    int status = kExitOk;
    {
        CheckingBench::Bench b(std::move(bench));
        CCheckingSequenceProt& engine = b.Engine();
        engine.SubmitStart(o.sequence, o.netNumber, o.device ? o.device->c_str() : nullptr, o.bitRate);
        std::size_t next = 0;
        auto reply = [&](int kind, int answer) { kind == 1 ? engine.SubmitAcknowledge() : engine.SubmitAnswer(answer); };
        auto drain = [&] {
            while (next < b.Records().size())
                sink.Take(b.Records()[next++], reply);
        };
        const std::uint64_t total = o.forMs ? *o.forMs : o.limitMs;
        bool finished = false;
        for (std::uint64_t ms = 0; ms < total && !finished; ++ms) {
            b.Step();
            drain();
            if (sink.noReply) {
                std::fprintf(stderr, "jov-checkseq: an operator message waits for a reply the options do not give\n");
                status = kExitNoReply;
                break;
            }
            const bool idle = !engine.WorkflowDispatcher().HasActiveWorkflows();
            finished = o.untilFinished && (sink.refused || (sink.seenStart && idle &&
                                                            (o.sequence == 0 || sink.busReleased ||
                                                             !engine.MessageDispatcher().J1939Port().HasConnectedParts())));
        }
        if (o.untilFinished && !finished && status == kExitOk)
            status = kExitLimit;
        if (o.forMs || status != kExitOk) {
            engine.SubmitAbort();
            sink.noReply = false;
            for (std::uint64_t ms = 0; ms < kDrainMs; ++ms) {
                b.Step();
                drain();
            }
        } else {
            b.RunFor(2);  // the turns that release the bus
            drain();
        }
        if (status == kExitOk && (sink.refused || !sink.seenStart))
            status = kExitFailed;
    }
    if (candump != nullptr)
        std::fclose(candump);
    return status;
}

int RunRealTime(Options& o)
{
    if (o.scenario)
        ::setenv("JOV_J2534_SCENARIO", o.scenario->c_str(), 1);
    RecordSink sink(o);
    if (!sink.Open())
        return kExitUsage;
    // The static parts carry no table of built-in types; this program brings the one it runs.
    RegisterConnectionType(kCheckingSequences, CreateCheckingSequenceConnection);
    DLL_Startup();
    std::uint32_t slot = 0;
    if (const std::int32_t r = DLL_Connect(kCheckingSequences, &slot); r != 0) {
        std::fprintf(stderr, "jov-checkseq: DLL_Connect of type 3 answered %d\n", r);
        DLL_Cleanup();
        return kExitFailed;
    }
    auto onEngine = [&](const std::function<std::int32_t(CCheckingSequenceProt&)>& use) {
        return UseConnection(slot, [&](CProtocol& p) { return use(static_cast<CCheckingSequenceProt&>(p)); });
    };
    onEngine([&](CCheckingSequenceProt& e) {
        return e.SubmitStart(o.sequence, o.netNumber, o.device ? o.device->c_str() : nullptr, o.bitRate);
    });
    auto reply = [&](int kind, int answer) {
        onEngine([&](CCheckingSequenceProt& e) { return kind == 1 ? e.SubmitAcknowledge() : e.SubmitAnswer(answer); });
    };
    std::vector<std::uint8_t> buffer(1u << 16);
    auto poll = [&] {
        std::uint32_t length = static_cast<std::uint32_t>(buffer.size());
        if (DLL_GetStatus(slot, 0, &length, buffer.data()) != kRecordDelivered)
            return false;
        sink.Take({buffer.data(), length}, reply);
        return true;
    };
    const auto start = std::chrono::steady_clock::now();
    const auto total = std::chrono::milliseconds(o.forMs ? *o.forMs : o.limitMs);
    int status = kExitOk;
    bool finished = false;
    while (!finished && std::chrono::steady_clock::now() - start < total) {
        if (!poll())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (sink.noReply) {
            std::fprintf(stderr, "jov-checkseq: an operator message waits for a reply the options do not give\n");
            status = kExitNoReply;
            break;
        }
        // Without the engine's internals the end shows in the records: the bus released after the start.
        finished = o.untilFinished && (sink.refused || (sink.seenStart && sink.busReleased));
    }
    if (o.untilFinished && !finished && status == kExitOk)
        status = kExitLimit;
    if (o.forMs || status != kExitOk) {
        onEngine([](CCheckingSequenceProt& e) { return e.SubmitAbort(); });
        sink.noReply = false;
    }
    const auto drainEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRealTimeDrainMs);
    while (std::chrono::steady_clock::now() < drainEnd)
        if (!poll())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    DLL_Disconnect(slot);
    DLL_Cleanup();
    if (status == kExitOk && (sink.refused || !sink.seenStart))
        status = kExitFailed;
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    CheckingBench::TeachSequenceTableWidths();
    auto options = Parse(argc, argv);
    if (!options)
        return kExitUsage;
    return options->realTime ? RunRealTime(*options) : RunVirtual(*options);
}
