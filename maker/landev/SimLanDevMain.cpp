// simlandev: a simulated LAN interface device. It listens on its own loopback address, announces
// itself for discovery, and serves the device service's LAN messages with a simulated CAN bus and the
// control functions of a scenario behind it. Signals work its fault switches: SIGUSR1 drops every
// connection, SIGUSR2 turns silence on and off, SIGHUP resets the device (connections close, it comes
// back with its running version); SIGTERM or SIGINT end it.
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "maker/nettp/Announcement.h"
#include "maker/nettp/TransportProtocol.h"
#include "maker/landev/DeviceLog.h"
#include "maker/landev/LanDevice.h"
#include "maker/landev/LanDeviceServer.h"

namespace {

using namespace Jov;

// Exit statuses as the usage text states them: 0 done, 1 when the device cannot start, 2 for wrong
// usage.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Help goes to stdout with status 0 when -h is given, and to stderr with status 2 after an option
// getopt_long does not accept.
void PrintUsage(std::FILE* out)
{
    std::fputs("Usage: simlandev [OPTION]...\n"
               "Runs a simulated LAN interface device on a loopback address.\n"
               "\n"
               "  -a, --address ADDR        IPv4 address to listen on (127.0.0.0/8); default 127.0.0.2\n"
               "  -p, --port PORT           TCP port; 0: any free port; default 6810\n"
               "  -t, --type N              device type (1 Dax, 9 Qar2, 17 NYXA, ...); default 1\n"
               "  -n, --serial N            serial number; default 1\n"
               "  -N, --name TEXT           name given to discovery; default simlandev-ADDR\n"
               "  -b, --byte-order ORDER    big or little (the device's words); default little\n"
               "  -V, --version HEX         application version; default 00010706\n"
               "  -L, --loader-version HEX  version reported while the flash loader runs; default BF010001\n"
               "      --boot-loader-version HEX   installed boot loader (memory word 74); default 00010000\n"
               "      --flash-loader-version HEX  installed flash loader (memory word 78); default 00010000\n"
               "      --boot-flag N         boot-loader flag (memory word 0); nonzero starts in the flash loader\n"
               "      --busy N              answer busy N times before each Commit and CheckImage answer\n"
               "      --fault RECORD:KIND   answer flash record RECORD (GetSeed, SendKey, ReadMemory, WriteMemory,\n"
               "                            SelectComponent, Download, Commit, CheckImage, ResetDevice) wrongly:\n"
               "                            silence, length, subcommand, result2, oversize, busy (every\n"
               "                            500 ms for as long as the connection lasts), or slow (answered\n"
               "                            right, 300 ms late), or readlength (a ReadMemory answer that\n"
               "                            says it read 2 bytes); repeatable\n"
               "      --mute-after-reset    after a reset, take connections but never greet them\n"
               "      --store DIR           write each installed image to DIR/component-N.bin\n"
               "  -s, --scenario FILE       scenario file (JSON); default: the built-in network\n"
               "  -e, --echo                no bus: every write is answered and handed back at once\n"
               "  -g, --gateway PORT        serve the bus through the socketcand gateway on 127.0.0.1:PORT\n"
               "  -l, --log FILE            one line per message in and out, and every error\n"
               "  -h, --help                show this help and exit\n"
               "\n"
               "The first line on standard output names the address and port. Signals: USR1 drops every\n"
               "connection, USR2 toggles silence, HUP resets the device, TERM and INT end it.\n"
               "Exit status: 0 done, 1 the device could not start, 2 wrong usage.\n",
               out);
}

// Accepts the text only when all of it is one number from 0 to max. errno is cleared so that an
// ERANGE from strtoul is seen, end != text refuses an empty string, and *end == '\0' refuses
// trailing text, so "80x" fails. With base 0, "0x10" and "16" both give 16.
bool ParseNumber(const char* text, int base, unsigned long max, unsigned long& value)
{
    char* end = nullptr;
    errno = 0;
    value = std::strtoul(text, &end, base);
    return errno == 0 && end != text && *end == '\0' && value <= max;
}

} // namespace

int main(int argc, char** argv)
{
    std::string addressText = "127.0.0.2";
    // Kept as unsigned long so that ParseNumber can write into it directly and it can be printed
    // with %lu.
    unsigned long port = NetworkTP::kDefaultPort;
    std::string name;
    std::string logFile;
    Sim::LanDev::DeviceSettings settings;

    // Long-only options use ids from 1001, above any character getopt_long returns for a short
    // option, so they cannot clash with a letter.
    static const option kOptions[] = {
        {"address", required_argument, nullptr, 'a'}, {"port", required_argument, nullptr, 'p'},
        {"type", required_argument, nullptr, 't'},    {"serial", required_argument, nullptr, 'n'},
        {"name", required_argument, nullptr, 'N'},    {"byte-order", required_argument, nullptr, 'b'},
        {"version", required_argument, nullptr, 'V'}, {"loader-version", required_argument, nullptr, 'L'},
        {"scenario", required_argument, nullptr, 's'}, {"echo", no_argument, nullptr, 'e'},
        {"gateway", required_argument, nullptr, 'g'}, {"log", required_argument, nullptr, 'l'},
        {"help", no_argument, nullptr, 'h'},          {"boot-loader-version", required_argument, nullptr, 1001},
        {"flash-loader-version", required_argument, nullptr, 1002}, {"boot-flag", required_argument, nullptr, 1003},
        {"busy", required_argument, nullptr, 1004},   {"fault", required_argument, nullptr, 1005},
        {"store", required_argument, nullptr, 1006},  {"mute-after-reset", no_argument, nullptr, 1007},
        {nullptr, 0, nullptr, 0}};
    int c;
    unsigned long value = 0;
    // In the short string, a letter followed by ':' takes an argument; only -e and -h take none.
    while ((c = getopt_long(argc, argv, "a:p:t:n:N:b:V:L:s:eg:l:h", kOptions, nullptr)) != -1) {
        switch (c) {
        case 'a':
            addressText = optarg;
            break;
        case 'p':
            if (!ParseNumber(optarg, 10, 65535, port)) {
                std::fprintf(stderr, "simlandev: port '%s' is not 0 to 65535\n", optarg);
                return kExitUsage;
            }
            break;
        case 't':
        case 'n':
            // Base 0, so the type and serial may be given in decimal or with a 0x prefix.
            if (!ParseNumber(optarg, 0, 0xFFFFFFFFu, value)) {
                std::fprintf(stderr, "simlandev: '%s' is not a 32-bit number\n", optarg);
                return kExitUsage;
            }
            (c == 't' ? settings.type : settings.serial) = static_cast<std::uint32_t>(value);
            break;
        case 'N':
            name = optarg;
            break;
        case 'b':
            if (std::string(optarg) != "big" && std::string(optarg) != "little") {
                std::fprintf(stderr, "simlandev: byte order '%s' is neither big nor little\n", optarg);
                return kExitUsage;
            }
            settings.bigEndian = std::string(optarg) == "big";
            break;
        case 'V':
        case 'L':
            // Base 16, so "00010706" is read as the hexadecimal value the usage shows; a 0x prefix
            // is allowed but not needed.
            if (!ParseNumber(optarg, 16, 0xFFFFFFFFu, value)) {
                std::fprintf(stderr, "simlandev: version '%s' is not a hexadecimal 32-bit number\n", optarg);
                return kExitUsage;
            }
            (c == 'V' ? settings.applicationVersion : settings.loaderVersion) = static_cast<std::uint32_t>(value);
            break;
        case 1001:
        case 1002:
            if (!ParseNumber(optarg, 16, 0xFFFFFFFFu, value)) {
                std::fprintf(stderr, "simlandev: version '%s' is not a hexadecimal 32-bit number\n", optarg);
                return kExitUsage;
            }
            (c == 1001 ? settings.bootLoaderVersion : settings.flashLoaderVersion) = static_cast<std::uint32_t>(value);
            break;
        case 1003:
        case 1004:
            // The busy count is capped at 1000, while the boot flag takes any 32-bit value.
            if (!ParseNumber(optarg, 0, c == 1004 ? 1000 : 0xFFFFFFFFu, value)) {
                std::fprintf(stderr, "simlandev: '%s' is not a number in range\n", optarg);
                return kExitUsage;
            }
            if (c == 1003)
                settings.bootFlag = static_cast<std::uint32_t>(value);
            else
                settings.busyAnswers = static_cast<unsigned>(value);
            break;
        case 1005: {
            std::string record;
            Sim::LanDev::FlashFault fault;
            if (!Sim::LanDev::ParseFlashFault(optarg, record, fault)) {
                std::fprintf(stderr, "simlandev: fault '%s' is not RECORD:KIND\n", optarg);
                return kExitUsage;
            }
            // Faults are keyed by record name, so a second --fault for the same record replaces
            // the first.
            settings.flashFaults[record] = fault;
            break;
        }
        case 1006:
            settings.storeFolder = optarg;
            break;
        case 1007:
            settings.muteAfterReset = true;
            break;
        case 's':
            settings.scenarioFile = optarg;
            break;
        case 'e':
            settings.echo = true;
            break;
        case 'g':
            if (!ParseNumber(optarg, 10, 65535, value)) {
                std::fprintf(stderr, "simlandev: gateway port '%s' is not 0 to 65535\n", optarg);
                return kExitUsage;
            }
            settings.gatewayPort = static_cast<std::uint16_t>(value);
            break;
        case 'l':
            logFile = optarg;
            break;
        case 'h':
            PrintUsage(stdout);
            return kExitOk;
        default:
            PrintUsage(stderr);
            return kExitUsage;
        }
    }
    // getopt_long leaves optind at the first argument that is not an option; any such argument is
    // refused.
    if (optind < argc) {
        std::fprintf(stderr, "simlandev: unexpected argument '%s'\n", argv[optind]);
        return kExitUsage;
    }
    auto address = NetworkTP::ParseAddress(addressText);
    if (!address || (*address & 0xFF) != 127) { // network order: the first byte is the lowest
        std::fprintf(stderr, "simlandev: '%s' is not a loopback address (127.0.0.0/8)\n", addressText.c_str());
        return kExitUsage;
    }
    // The default name includes the address, so devices on different addresses get different
    // names.
    if (name.empty())
        name = "simlandev-" + addressText;
    // The name goes to discovery, so it must be one line within the byte limit; the default name
    // is checked as well.
    if (name.size() > NetworkTP::kMaxDeviceNameBytes || name.find('\n') != std::string::npos) {
        std::fprintf(stderr, "simlandev: the name must be one line of at most %zu bytes\n", NetworkTP::kMaxDeviceNameBytes);
        return kExitUsage;
    }
    // A gateway port of 0 counts as not given in this check.
    if (settings.echo && settings.gatewayPort) {
        std::fprintf(stderr, "simlandev: --echo has no bus to serve through --gateway\n");
        return kExitUsage;
    }

    // Signals are taken by the main thread alone, so the threads started below never see them.
    sigset_t signals;
    // The mask is set before the device and server exist because new threads inherit the mask of
    // the thread that starts them. A thread started earlier could take a signal meant for the loop
    // below.
    sigemptyset(&signals);
    for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGHUP})
        sigaddset(&signals, s);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    Sim::LanDev::DeviceLog log;
    // The log is opened before the device is built, so a failure here ends with status 1 before
    // any thread starts.
    if (!logFile.empty() && !log.Open(logFile)) {
        std::fprintf(stderr, "simlandev: cannot open log file %s\n", logFile.c_str());
        return kExitFailure;
    }
    try {
        // The server is declared after the device and so is destroyed before it, since the server
        // holds a reference to the device.
        Sim::LanDev::LanDevice device(settings, log);
        Sim::LanDev::LanDeviceServer server(device, log);
        std::string error;
        if (!server.Start(*address, static_cast<std::uint16_t>(port), error)) {
            std::fprintf(stderr, "simlandev: cannot listen on %s:%lu: %s\n", addressText.c_str(), port, error.c_str());
            return kExitFailure;
        }
        // Written after Start so that it carries the port actually bound, which differs from the
        // one asked for when port 0 was given.
        NetworkTP::Announcement announcement{*address, server.Port(), settings.type, settings.serial, name, ::getpid()};
        if (!NetworkTP::WriteAnnouncement(announcement)) {
            std::fprintf(stderr, "simlandev: cannot write the announcement file\n");
            return kExitFailure;
        }
        std::printf("simlandev: %s:%u type %u serial %u\n", addressText.c_str(), static_cast<unsigned>(server.Port()), settings.type,
                    settings.serial);
        // Flushed at once because stdout to a pipe is fully buffered, and a reader waits for this
        // first line.
        std::fflush(stdout);
        log.Line("start " + addressText + ":" + std::to_string(server.Port()) + " " + device.VersionText());

        for (bool running = true; running;) {
            // sigtimedwait returns the signal taken, or -1 after the one-second timeout or an
            // interruption. Those cases fall to default, and the loop waits again.
            timespec slice{1, 0};
            int s = sigtimedwait(&signals, nullptr, &slice);
            switch (s) {
            case SIGINT:
            case SIGTERM:
                running = false;
                break;
            case SIGUSR1:
                // Drop and reset only set a request on the server; the server's own thread carries
                // it out.
                server.RequestDrop();
                break;
            case SIGUSR2:
                // Each USR2 flips silence, so two in a row leave it as it was.
                server.SetSilent(!server.Silent());
                log.Line(std::string("fault silent ") + (server.Silent() ? "on" : "off"));
                break;
            case SIGHUP:
                server.RequestReset();
                break;
            default:
                break;
            }
        }
        // The announcement is removed before Stop, so discovery stops listing the device before
        // its connections close.
        NetworkTP::RemoveAnnouncement(*address);
        server.Stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "simlandev: %s\n", e.what());
        return kExitFailure;
    }
    return kExitOk;
}
