// jov-simbus: runs a simulated ISOBUS network on its own and lets other programs join it through the
// socketcand gateway; optionally prints every frame in candump's log format.
#include <getopt.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <string>

#include "sim/CandumpLog.h"
#include "sim/Scenario.h"
#include "sim/SimNetwork.h"
#include "sim/SocketcandGateway.h"

namespace {

// These codes match the help text: 0 done, 1 scenario or gateway failure, 2 wrong usage.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

void PrintUsage(std::FILE* out)
{
    std::fputs("Usage: jov-simbus [OPTION]...\n"
               "Runs a simulated ISOBUS network and serves it over the socketcand protocol (raw mode) on\n"
               "127.0.0.1.\n"
               "\n"
               "  -s, --scenario FILE   scenario file (JSON); default: the built-in tractor and implement network\n"
               "  -p, --port PORT       TCP port of the gateway; default 0 (any free port, printed at start)\n"
               "  -c, --channel NAME    channel name that clients open; default simcan0\n"
               "  -l, --log             print every frame on standard output in candump log format\n"
               "  -t, --time SECONDS    stop after SECONDS; default: run until interrupted\n"
               "  -h, --help            show this help and exit\n"
               "\n"
               "The first line on standard error names the gateway's address. Exit status: 0 done,\n"
               "1 the scenario or the gateway failed, 2 wrong usage.\n",
               out);
}

// The error on one line, whatever control characters the file's texts brought into it.
std::string OneLine(std::string text)
{
    // Bytes below 0x20 and DEL become '?', so a newline inside a scenario text cannot split the
    // error message. Bytes from 0x80 up are kept.
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    return text;
}

// Accepts only a whole decimal string no larger than max. errno is cleared because strtoul sets
// ERANGE only on overflow and never clears it. "80x" fails because end stops at 'x', and "" fails
// because end equals text. "-1" wraps to ULONG_MAX, which exceeds max.
bool ParseNumber(const char* text, unsigned long max, unsigned long& value)
{
    char* end = nullptr;
    errno = 0;
    value = std::strtoul(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && value <= max;
}

} // namespace

int main(int argc, char** argv)
{
    std::string scenarioFile;
    unsigned long port = 0;
    unsigned long seconds = 0;
    std::string channel = "simcan0";
    bool log = false;

    // The all-null entry ends the table, as getopt_long requires.
    static const option kOptions[] = {
        {"scenario", required_argument, nullptr, 's'}, {"port", required_argument, nullptr, 'p'},
        {"channel", required_argument, nullptr, 'c'},  {"log", no_argument, nullptr, 'l'},
        {"time", required_argument, nullptr, 't'},     {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    // A ':' after a letter marks a required argument. An unknown option or a missing argument
    // yields '?', which falls to the default case.
    for (int c; (c = getopt_long(argc, argv, "s:p:c:lt:h", kOptions, nullptr)) != -1;) {
        switch (c) {
        case 's':
            scenarioFile = optarg;
            break;
        case 'p':
            if (!ParseNumber(optarg, 65535, port)) {
                std::fprintf(stderr, "jov-simbus: invalid port '%s'\n", optarg);
                return kExitUsage;
            }
            break;
        case 'c':
            channel = optarg;
            if (!Jov::Sim::IsValidGatewayChannel(channel)) {
                std::fprintf(stderr, "jov-simbus: invalid channel name '%s'\n", optarg);
                return kExitUsage;
            }
            break;
        case 'l':
            log = true;
            break;
        case 't':
            // The cap is one year of seconds, 31536000.
            if (!ParseNumber(optarg, 86400u * 365u, seconds)) {
                std::fprintf(stderr, "jov-simbus: invalid time '%s'\n", optarg);
                return kExitUsage;
            }
            break;
        case 'h':
            PrintUsage(stdout);
            return kExitOk;
        default:
            std::fputs("Try 'jov-simbus --help' for more information.\n", stderr);
            return kExitUsage;
        }
    }
    if (optind < argc) {
        std::fprintf(stderr, "jov-simbus: unexpected argument '%s'\n", argv[optind]);
        return kExitUsage;
    }

    Jov::Sim::Scenario scenario;
    try {
        // DefaultScenario returns a const reference, so the built-in scenario is copied into the
        // local.
        scenario = scenarioFile.empty() ? Jov::Sim::DefaultScenario() : Jov::Sim::LoadScenarioFile(scenarioFile);
    } catch (const Jov::Sim::ScenarioError& e) {
        std::fprintf(stderr, "jov-simbus: %s\n", OneLine(e.what()).c_str());
        return kExitFailure;
    } catch (const std::exception& e) {
        // Out of memory reading a file at the size limit, or anything else the loader meets.
        std::fprintf(stderr, "jov-simbus: %s\n", OneLine(scenarioFile + ": " + e.what()).c_str());
        return kExitFailure;
    }

    // Signals are taken by sigtimedwait below, never by a handler, so every thread started later
    // inherits the blocked mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    Jov::Sim::SimNetwork network(std::move(scenario));
    std::unique_ptr<Jov::Sim::CandumpLogger> logger;
    if (log)
        logger = std::make_unique<Jov::Sim::CandumpLogger>(network.Bus(), stdout, channel);
    Jov::Sim::SocketcandGateway gateway(network.Bus(), channel);
    std::string error;
    // The port was already limited to 65535, so the cast cannot truncate it.
    if (!gateway.Start(static_cast<std::uint16_t>(port), &error)) {
        std::fprintf(stderr, "jov-simbus: cannot serve port %lu: %s\n", port, error.c_str());
        return kExitFailure;
    }
    // Port() reports the port actually served, which is the chosen one when 0 was asked for. The
    // flush puts this line out before the network starts.
    std::fprintf(stderr, "jov-simbus: socketcand gateway on 127.0.0.1:%u channel %s\n", gateway.Port(), channel.c_str());
    std::fflush(stderr);
    network.Start(true);

    // The monotonic clock keeps wall-clock changes from moving the deadline. With seconds 0 the
    // deadline is never checked, and only a signal ends the loop.
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(seconds);
    for (;;) {
        // Each round waits at most one second, and the last round waits only for what is left:
        // with 2.3 s left, the waits are 1 s, 1 s, then 0.3 s.
        timespec wait{1, 0};
        if (seconds != 0) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec))
                break;
            long left = (deadline.tv_sec - now.tv_sec) * 1000000000L + (deadline.tv_nsec - now.tv_nsec);
            if (left < 1000000000L)
                wait = timespec{0, left};
        }
        // A positive result is the number of a pending stop signal. A timeout or an interruption
        // returns -1, and the loop goes round again.
        if (sigtimedwait(&stopSignals, nullptr, &wait) > 0)
            break;
    }
    gateway.Stop();
    network.Stop();
    logger.reset();
    return kExitOk;
}
