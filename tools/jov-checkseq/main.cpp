// jov-checkseq: runs one checking sequence from the command line and prints its status records, one
// line each ("S2 1.2 3 1000", "U1 9998", "T200 | ...", "C1008"; --help explains them). By default on a
// simulated network in virtual time (the scenario's control functions, a manual clock, the engine's
// turns driven one millisecond at a time, so a 180 s window takes moments); with --real-time through
// the pass-thru library libJOV44J32_2.so and the library's exports, as a client would. Operator
// messages are answered from the options; sequences 2 and 4 run until aborted and sequence 0 repeats
// while answered 1, so a run ends by --for (then an abort) or --until-finished. Ctrl-C (SIGINT or
// SIGTERM) aborts the running sequence through the engine and waits for the bus to be released.
#include "activity/checking/CheckingSequenceProt.h"
#include "activity/checking/bench/CheckingBench.h"
#include "activity/checking/bench/RecordLines.h"
#include "activity/checking/bench/SequenceTableWidths.h"
#include "activity/frame/ConnectionAccess.h"
#include "activity/frame/ConnectionFactory.h"
#include "activity/frame/SowlineExports.h"
#include "sim/Scenario.h"
#include "tools/ToolCommandLine.h"

#include <chrono>
#include <csignal>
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

using Jov::Tools::kExitOk;
constexpr int kExitFailed = 1;      // the engine refused the start or the library could not be used
using Jov::Tools::kExitUsage;
constexpr int kExitNoReply = 3;     // an operator message waited for a reply the options did not give
constexpr int kExitLimit = 4;       // --until-finished did not see the end within --limit
using Jov::Tools::kExitInterrupted; // SIGINT or SIGTERM: the sequence was aborted
constexpr std::int32_t kCheckingSequences = 3;
constexpr std::int32_t kRecordDelivered = 0;
constexpr std::uint64_t kDefaultLimitMs = 3600000;
// After the sequence ended, or after an abort, at most this long for the engine's last records and the
// bus release; the engine releases the bus in the turn after the sequence ended.
constexpr std::uint64_t kWindDownMs = 10000;

volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void OnInterrupt(int)
{
    g_interrupted = 1;
}

void CatchInterrupts()
{
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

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
                 "  --until-finished    run until the sequence has ended: its last record, and the bus\n"
                 "                      released when it used the bus (sequence 0 does not)\n"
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
                 "  -h, --help          print this help\n"
                 "Ctrl-C (SIGINT or SIGTERM) aborts the sequence; its last records and the bus release are\n"
                 "still printed.\n"
                 "\n"
                 "Record lines (texts in UTF-8):\n"
                 "  S<sequence> <step> <state> <time-out>   a step's status; state 0 done, 1 waits for an\n"
                 "                      event at most <time-out> ms, 2 waits for the operator, 3 observes\n"
                 "                      the bus for <time-out> ms (-1: no time-out)\n"
                 "  U<kind> <number>    an operator message: kind 0 informs, 1 waits for an acknowledge,\n"
                 "                      2 asks yes or no; the number names the message's text\n"
                 "  C<code>             a status code of the engine, e.g. 1008 sequence started, 1019\n"
                 "                      aborted, 256 releasing the bus, 257 bus released\n"
                 "  T<table> | <cells> | <cells> ...   a result table, one '|' group per row, the first\n"
                 "                      one the header. Cells: 'text'; v<n> a value; p<n> the column of\n"
                 "                      parameter n (header); r<n>:<hex> a raw value of parameter n, its\n"
                 "                      bytes in memory order; - an empty cell\n"
                 "  ? <hex>             a record that does not decode, its bytes\n"
                 "\n"
                 "exit status: 0 done, 1 refused or failed, 2 usage, 3 no reply for an operator message,\n"
                 "4 not finished within --limit, 130 interrupted (the sequence was aborted)\n",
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
        Jov::Tools::UsageError("jov-checkseq", what);
        return std::optional<Options>{};
    };
    for (Jov::Tools::Arguments args(argc, argv); !args.Done();) {
        const std::string arg = args.Next();
        std::uint64_t n = 0;
        if (Jov::Tools::IsHelp(arg)) {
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
            const char* v = args.Value();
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
            const char* v = args.Value();
            if (v == nullptr)
                return fail("--answers needs a list such as 1,0");
            for (const char* p = v; *p != '\0'; ++p) {
                if (*p == '0' || *p == '1')
                    o.answers.push_back(*p - '0');
                else if (*p != ',')
                    return fail("--answers takes 0 and 1 separated by commas");
            }
        } else if (arg == "--device" || arg == "--scenario" || arg == "--raw" || arg == "--candump") {
            const char* v = args.Value();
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

// Prints and saves the records, answers operator messages as the options say, and follows from the
// engine's status codes where the run stands.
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
    // Takes one record; `reply` sends an acknowledge (kind 1) or an answer (kind 2).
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
        if (line.rfind('C', 0) == 0)
            TakeCode(std::atoi(line.c_str() + 1));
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
    // The bus is as the run found it: never connected, or released again.
    bool BusSettled() const { return !busConnected || busReleased; }

    bool seenStart = false;
    bool refused = false;
    bool busConnected = false;
    bool busReleased = false;
    bool abortAnswered = false;
    bool noReply = false;

private:
    void TakeCode(int code)
    {
        using namespace EngineStatus;
        switch (code) {
        case kSequenceStarted:
            seenStart = true;
            break;
        case kBadParameters:
        case kBadSequenceNumber:
        case kSequenceNotAdded:
        case kSequenceRunning:
        case kConnectFailed:
        case kConfigureFailed:
        case kAddressClaimFailed:
            refused = refused || !seenStart;
            break;
        case kJ1939PairConnected:
            busConnected = true;
            busReleased = false;
            m_releasing = false;
            break;
        case kDisconnecting:
            m_releasing = true;
            break;
        case kDisconnected:
        case kDeviceNotConnected:
        case kDisconnectFailed:
            refused = refused || (code == kDeviceNotConnected && !seenStart);
            busReleased = busReleased || m_releasing;
            break;
        case kAborted:
        case kNothingToAbort:
            abortAnswered = true;
            break;
        default:
            break;
        }
    }

    Options& m_options;
    std::FILE* m_raw = nullptr;
    bool m_releasing = false;
};

// How a run goes on from one look at the records and the engine to the next.
struct RunState {
    int status = kExitOk;
    bool finished = false;
    bool aborting = false;
    std::uint64_t windDownFromMs = 0;  // when the sequence was seen ended, or the abort was sent
};

// The decisions both runners share, made after each look. `running` is the engine's word that the
// started sequence still runs; `abort` sends the abort command.
class RunRules {
public:
    RunRules(const Options& options, RecordSink& sink) : m_options(options), m_sink(sink) {}

    // False once the run is over.
    bool Next(RunState& state, std::uint64_t nowMs, bool running, const std::function<void()>& abort)
    {
        if (state.aborting) {
            const bool over = m_sink.abortAnswered && !running && m_sink.BusSettled();
            if (over || nowMs - state.windDownFromMs >= kWindDownMs)
                return false;
            return true;
        }
        int reason = kExitOk;
        if (g_interrupted) {
            std::fprintf(stderr, "jov-checkseq: interrupted: aborting the sequence\n");
            reason = kExitInterrupted;
        } else if (m_sink.noReply) {
            std::fprintf(stderr, "jov-checkseq: an operator message waits for a reply the options do not give\n");
            reason = kExitNoReply;
        } else if (m_options.forMs && nowMs >= *m_options.forMs) {
            reason = kExitOk;
        } else if (m_options.untilFinished && nowMs >= m_options.limitMs) {
            reason = kExitLimit;
        } else {
            if (!m_options.untilFinished)
                return true;
            if (m_sink.refused)
                return false;
            if (!m_sink.seenStart || running)
                return true;
            // Ended: its records are all posted; the release of the bus follows in the next turn.
            if (!state.finished) {
                state.finished = true;
                state.windDownFromMs = nowMs;
            }
            return !m_sink.BusSettled() && nowMs - state.windDownFromMs < kWindDownMs;
        }
        state.status = reason;
        state.aborting = true;
        state.windDownFromMs = nowMs;
        m_sink.noReply = false;
        abort();
        return true;
    }

    int ExitStatus(const RunState& state) const
    {
        if (state.status == kExitOk && (m_sink.refused || !m_sink.seenStart))
            return kExitFailed;
        return state.status;
    }

private:
    const Options& m_options;
    RecordSink& m_sink;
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
    RunRules rules(o, sink);
    RunState state;
    {
        CheckingBench::Bench b(std::move(bench));
        CCheckingSequenceProt& engine = b.Engine();
        engine.SubmitStart(o.sequence, o.netNumber, o.device ? o.device->c_str() : nullptr, o.bitRate);
        std::size_t next = 0;
        auto reply = [&](int kind, int answer) { kind == 1 ? engine.SubmitAcknowledge() : engine.SubmitAnswer(answer); };
        std::uint64_t ms = 0;
        do {
            b.Step();
            ++ms;
            while (next < b.Records().size())
                sink.Take(b.Records()[next++], reply);
        } while (rules.Next(state, ms, engine.SequenceRunning(), [&] { engine.SubmitAbort(); }));
    }
    if (candump != nullptr)
        std::fclose(candump);
    return rules.ExitStatus(state);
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
    auto running = [&] { return onEngine([](CCheckingSequenceProt& e) { return e.SequenceRunning() ? 1 : 0; }) == 1; };
    RunRules rules(o, sink);
    RunState state;
    const auto start = std::chrono::steady_clock::now();
    auto nowMs = [&] {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    };
    for (;;) {
        // The engine is asked before the records are read, so whatever it posted before it said the
        // sequence ended is read below. An answer given before the start record was read may predate
        // the start: it counts from the next look on.
        const bool startSeen = sink.seenStart;
        const bool engineRunning = running();
        while (poll()) {
        }
        const bool stillRunning = sink.seenStart && (!startSeen || engineRunning);
        if (!rules.Next(state, nowMs(), stillRunning, [&] { onEngine([](CCheckingSequenceProt& e) { return e.SubmitAbort(); }); }))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    while (poll()) {
    }
    DLL_Disconnect(slot);
    DLL_Cleanup();
    return rules.ExitStatus(state);
}

} // namespace

int main(int argc, char** argv)
{
    CheckingBench::TeachSequenceTableWidths();
    CatchInterrupts();
    auto options = Parse(argc, argv);
    if (!options)
        return kExitUsage;
    return options->realTime ? RunRealTime(*options) : RunVirtual(*options);
}
