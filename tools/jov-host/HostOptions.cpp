/*
 * Parses jov-host's command line with getopt_long into a fresh HostOptions, then checks how the
 * options combine. Numbers go through ParseNumber with a range for each option. Long-only options
 * use codes from 1000 and the reader's enumeration from 0x200, all above any character getopt
 * returns, and the reader's options are passed on to ParseReaderOption. A wrong line gives false
 * and a one-line reason in error. UsageText holds the help text describing the same options.
 */
#include "tools/jov-host/HostOptions.h"

#include <getopt.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace JovHost {

namespace {

// Decimal, or hexadecimal with 0x; the whole text must be the number.
bool ParseNumber(const char* text, long long low, long long high, long long& value)
{
    // Null or empty text is refused before strtoll sees it.
    if (text == nullptr || *text == '\0')
        return false;
    const char* digits = text;
    // The sign is skipped only to look for the 0x prefix; strtoll still gets the whole text, so
    // "-0x10" parses as -16 in base 16.
    if (*digits == '-' || *digits == '+')
        ++digits;
    // The base is chosen here instead of passing 0 to strtoll, so a leading zero stays decimal:
    // "010" is 10, not octal 8.
    const int base = (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) ? 16 : 10;
    char* end = nullptr;
    // strtoll sets errno only on overflow, so a value left from an earlier call would otherwise
    // refuse a good number.
    errno = 0;
    value = std::strtoll(text, &end, base);
    // The text is accepted only when it has no overflow, at least one character is consumed,
    // nothing trails it ("12ms" is refused), and the value lies within low to high inclusive.
    return errno == 0 && end != text && *end == '\0' && value >= low && value <= high;
}

// The option getopt stopped at: a short one by its letter, a long one as written.
std::string OptionName(char* const argv[], int shortOption)
{
    // A nonzero optopt is shown as a dash and that character; zero falls back to the word getopt
    // just consumed.
    if (shortOption != 0)
        return std::string("-") + static_cast<char>(shortOption);
    // getopt has already moved optind past the word it stopped at, so optind - 1 indexes that
    // word.
    return argv[optind - 1];
}

// Long-only options of the data-set reader, beyond every character getopt returns.
enum ReaderOption : int {
    // 0x200 is above every unsigned char value and getopt's ':' and '?' returns, so these codes
    // cannot collide with a short option; the following members count on from it.
    kReaderFile = 0x200,
    kReaderNode,
    kReaderComment,
    kReaderSelector,
    kReaderManufacturer,
    kReaderEcu,
    kReaderSave,
};

// One option of the data-set reader; false with a reason when its value is wrong.
bool ParseReaderOption(int c, const char* value, HostOptions& options, std::string& error)
{
    // Shared by the numeric cases below; only its value after a successful ParseNumber is used.
    long long n = 0;
    switch (c) {
    // Text values are stored as given, and an empty one is accepted.
    case kReaderFile: options.readerFile = value; return true;
    case kReaderNode: options.nodePath = value; return true;
    case kReaderComment: options.userComment = value; return true;
    case kReaderSave: options.saveRecordsFolder = value; return true;
    case kReaderSelector:
        // The selector takes the full signed 32-bit range, negative values included.
        if (ParseNumber(value, INT32_MIN, INT32_MAX, n)) {
            options.selector = static_cast<std::int32_t>(n);
            return true;
        }
        error = std::string("selector is not a number: ") + value;
        return false;
    // Only kReaderManufacturer and kReaderEcu reach here, since the caller passes only reader
    // codes and the others have cases above; both take 0 to UINT32_MAX.
    default:
        if (ParseNumber(value, 0, UINT32_MAX, n)) {
            (c == kReaderEcu ? options.ecuIndex : options.manufacturerIndex) = static_cast<std::uint32_t>(n);
            return true;
        }
        error = std::string(c == kReaderEcu ? "ECU" : "manufacturer") + " index is not a number: " + value;
        return false;
    }
}

// Options with a short letter return that same letter, so both spellings reach one case in
// ParseHostOptions; the all-zero entry ends the table, as getopt_long requires.
const option kLongOptions[] = {
    {"library", required_argument, nullptr, 'L'},
    {"version", no_argument, nullptr, 'v'},
    {"connect", required_argument, nullptr, 'c'},
    {"action", required_argument, nullptr, 'a'},
    {"params", required_argument, nullptr, 'p'},
    {"second", required_argument, nullptr, 's'},
    {"bitrate", required_argument, nullptr, 'b'},
    {"device", required_argument, nullptr, 'd'},
    {"timeout", required_argument, nullptr, 't'},
    {"for", required_argument, nullptr, 'f'},
    {"abort", no_argument, nullptr, 'A'},
    {"self-test", no_argument, nullptr, 'T'},
    {"help", no_argument, nullptr, 'h'},
    {"trace", required_argument, nullptr, 'r'},
    {"net", required_argument, nullptr, 'n'},
    {"comment", required_argument, nullptr, 'C'},
    {"comment2", required_argument, nullptr, 'K'},
    {"duration", required_argument, nullptr, 'D'},
    {"check", required_argument, nullptr, 'k'},
    {"observe", required_argument, nullptr, 'o'},
    {"bootup", required_argument, nullptr, 'B'},
    {"archive", required_argument, nullptr, 'N'},
    {"verbose", no_argument, nullptr, 'V'},
    {"tool-name", required_argument, nullptr, 1000},
    {"tool-maker", required_argument, nullptr, 1001},
    {"tool-version", required_argument, nullptr, 1002},
    {"tool-serial", required_argument, nullptr, 1003},
    {"tool-comment", required_argument, nullptr, 1004},
    {"file", required_argument, nullptr, kReaderFile},
    {"node", required_argument, nullptr, kReaderNode},
    {"user-comment", required_argument, nullptr, kReaderComment},
    {"selector", required_argument, nullptr, kReaderSelector},
    {"manufacturer", required_argument, nullptr, kReaderManufacturer},
    {"ecu", required_argument, nullptr, kReaderEcu},
    {"save-records", required_argument, nullptr, kReaderSave},
    {"protocol", no_argument, nullptr, 'P'},
    {"slot", required_argument, nullptr, 1006},
    {"out-of-process", no_argument, nullptr, 1007},
    {nullptr, 0, nullptr, 0},
};

} // namespace

// The help text. Its option list and exit statuses describe kLongOptions, the checks in
// ParseHostOptions and the exit constants, so it has to change with them.
std::string UsageText()
{
    return "Usage: jov-host [options]\n"
           "Loads the activity library libSowline.so from the folder of jov-host and drives it through its\n"
           "exports; every status record is printed as one line (a network check reads as events and a\n"
           "summary, see --check). Without options it prints this text.\n"
           "Steps run in this order: start-up, version, self test, connect, actions (each followed by\n"
           "polling its status records), abort, disconnect, clean-up.\n"
           "\n"
           "  -L, --library FILE   activity library to load (default: libSowline.so beside jov-host)\n"
           "  -v, --version        print the library's version\n"
           "  -T, --self-test      run the library's self test: a network check of [Test] Duration\n"
           "                       seconds of the library's SowlineData.ini (default 30); its result\n"
           "                       archive is output.zip in $TMPDIR (else /tmp)\n"
           "  -c, --connect TYPE   connect a connection of TYPE: 0 network check, 1 CAN trace,\n"
           "                       2 data-set reader, 3 checking sequences\n"
           "  -a, --action N       start action N on the connection; repeat for more, run in order\n"
           "  -p, --params FILE    parameter block of the preceding action, read from FILE\n"
           "  -s, --second FILE    second block of the preceding action, read from FILE\n"
           "  -b, --bitrate BPS    CAN bit rate of the actions (default 250000)\n"
           "  -d, --device NAME    J2534 device name of the actions (default: the library's own)\n"
           "  -t, --timeout MS     time-out of each status poll, -1 without limit (default 1000)\n"
           "  -f, --for MS         poll at most MS after each action, then go on\n"
           "                       (default: until no action runs and no record is left)\n"
           "  -A, --abort          abort the running action after the last action's polling\n"
           "  -h, --help           show this text\n"
           "\n"
           "CAN trace (connection type 1, no other connection or action options):\n"
           "  -r, --trace PATH     record the bus into PATH.asc until interrupted (Ctrl-C)\n"
           "  -D, --duration MS    stop the recording after MS milliseconds\n"
           "  -n, --net N          CAN net number of the interface (default 1)\n"
           "  -C, --comment TEXT   first comment of the trace header (\\n breaks lines)\n"
           "  -K, --comment2 TEXT  second comment of the trace header\n"
           "\n"
           "Network check (connection type 0, no other connection or action options):\n"
           "  -k, --check FOLDER   check the ISO 11783 network and write the result archive into FOLDER\n"
           "                       (relative to the working folder); prints one line per event, a\n"
           "                       progress line on a terminal, and at the end a summary of what the\n"
           "                       saved data set holds; Ctrl-C stops the check early and still saves\n"
           "                       the result\n"
           "  -V, --verbose        print every status record raw (with its meaning) instead\n"
           "  -o, --observe S      observe the bus for S seconds after the requests (default 10;\n"
           "                       0: until interrupted)\n"
           "  -B, --bootup S       boot-up time base in seconds when no working set shows its boot-up\n"
           "                       (default 10; 0: no time base)\n"
           "  -N, --archive NAME   file name of the result archive (default: a generated name)\n"
           "  -n, --net N          CAN net number of the interface (default 1)\n"
           "  -C, --comment TEXT   first comment of the CAN trace header; -K the second\n"
           "      --tool-name, --tool-maker, --tool-version, --tool-serial TEXT\n"
           "                       the diagnostic tool as the data set names it\n"
           "      --tool-comment, --user-comment TEXT\n"
           "                       the data set's tool and user comments\n"
           "\n"
           "Data-set reader (connection type 2); blocks of actions without --params or --second:\n"
           "      --file PATH      data-set XML file or result archive (.zip) of the request\n"
           "      --node PATH      node path of actions 2 and 3 (\"ISO11783Bus/ECU:1/@Status\")\n"
           "      --user-comment TEXT  comment of action 3\n"
           "      --selector N     source address of action 6 (0: every control function)\n"
           "      --manufacturer N manufacturer index of actions 12 and 13 (default 0)\n"
           "      --ecu N          ECU index of action 13 (default 0)\n"
           "      --save-records DIR  save each record's bytes (after its type) as DIR/<n>-type<t>.bin\n"
           "\n"
           "Through the activity protocol library (libJOVActi1.so beside jov-host):\n"
           "  -P, --protocol       run the actions, the trace or the check through its exports; the\n"
           "                       connection is kept between actions\n"
           "      --slot N         slot of the protocol library, 1 to 512 (default 1)\n"
           "      --out-of-process run the activity library in the activity server program JOVActi1Sv\n"
           "                       (beside libJOVActi1.so) instead of in jov-host's process\n"
           "\n"
           "Exit status: 0 every call succeeded (a network check: its result archive exists); 1 a call\n"
           "answered an error; 2 wrong usage or an unreadable block file; 3 the library could not be\n"
           "loaded; 130 interrupted (the running action was aborted and the connection closed).\n";
}

// All options are read first, then their combinations are checked, so the order on the line does
// not matter for those checks. Returns false at the first problem, and options may be partly
// filled by then.
bool ParseHostOptions(int argc, char* const argv[], HostOptions& options, std::string& error)
{
    // Reset first, so values from an earlier call or from the caller do not carry over.
    options = HostOptions{};
    optind = 0; // also resets getopt's state, so the parser can run more than once
    // getopt prints nothing itself; every problem comes back as a return code and is worded here.
    opterr = 0;
    long long n = 0;
    bool checkOnly = false; // an option that belongs to --check alone
    // Needed because slot defaults to 1, so its value cannot tell whether --slot was given.
    bool slotGiven = false;
    for (;;) {
        // The leading ':' makes getopt return ':' for a missing value instead of '?', so a missing
        // value and an unknown option get different messages; each letter followed by ':' takes a
        // value.
        const int c = getopt_long(argc, argv, ":L:vc:a:p:s:b:d:t:f:ATr:n:C:K:D:k:o:B:N:hPV", kLongOptions, nullptr);
        if (c == -1)
            break;
        switch (c) {
        case 'L':
            options.library = optarg;
            break;
        case 'v':
            options.version = true;
            break;
        case 'T':
            options.selfTest = true;
            break;
        case 'A':
            options.abort = true;
            break;
        case 'h':
            options.help = true;
            break;
        case 'c':
            // Any signed 32-bit number is taken as the connection type; the usage text lists 0 to
            // 3.
            if (!ParseNumber(optarg, INT32_MIN, INT32_MAX, n)) {
                error = std::string("connection type is not a number: ") + optarg;
                return false;
            }
            options.connectType = static_cast<std::int32_t>(n);
            break;
        case 'a':
            if (!ParseNumber(optarg, INT32_MIN, INT32_MAX, n)) {
                error = std::string("action is not a number: ") + optarg;
                return false;
            }
            // Each --action appends a step in command-line order, and its block files start empty
            // (no block).
            options.actions.push_back({static_cast<std::int32_t>(n), {}, {}});
            break;
        case 'p':
        case 's':
            // --params and --second attach to the last action read so far: "-a 3 -p a.bin -a 4 -s
            // b.bin" gives action 3 the block a.bin and action 4 the second block b.bin. A
            // repeated --params for the same action replaces the earlier one.
            if (options.actions.empty()) {
                error = std::string(c == 'p' ? "--params" : "--second") + " must follow the --action it belongs to";
                return false;
            }
            (c == 'p' ? options.actions.back().paramsFile : options.actions.back().secondFile) = optarg;
            break;
        case 'b':
            if (!ParseNumber(optarg, 0, INT32_MAX, n)) {
                error = std::string("bit rate is not a number: ") + optarg;
                return false;
            }
            options.bitRate = static_cast<std::int32_t>(n);
            break;
        case 'd':
            options.device = optarg;
            break;
        case 't':
            // -1 is the lowest accepted value and, per the usage text, means no time limit.
            if (!ParseNumber(optarg, -1, INT32_MAX, n)) {
                error = std::string("time-out is not a number of milliseconds (or -1): ") + optarg;
                return false;
            }
            options.timeoutMs = static_cast<std::int32_t>(n);
            break;
        case 'f':
            if (!ParseNumber(optarg, 0, UINT32_MAX, n)) {
                error = std::string("polling time is not a number of milliseconds: ") + optarg;
                return false;
            }
            options.pollForMs = static_cast<std::uint32_t>(n);
            break;
        case 'r':
            options.tracePath = optarg;
            break;
        case 'n':
            if (!ParseNumber(optarg, INT32_MIN, INT32_MAX, n)) {
                error = std::string("net number is not a number: ") + optarg;
                return false;
            }
            options.traceNet = static_cast<std::int32_t>(n);
            break;
        case 'C':
            options.traceComment1 = optarg;
            break;
        case 'K':
            options.traceComment2 = optarg;
            break;
        case 'D':
            // Zero is accepted and still counts as given, so "--duration 0" without --trace is
            // refused below.
            if (!ParseNumber(optarg, 0, UINT32_MAX, n)) {
                error = std::string("duration is not a number of milliseconds: ") + optarg;
                return false;
            }
            options.traceForMs = static_cast<std::uint32_t>(n);
            break;
        case 'k':
            options.checkFolder = optarg;
            break;
        case 'o':
        case 'B':
            // Both take 0 to INT32_MAX seconds; per the usage text, 0 means until interrupted for
            // --observe and no time base for --bootup.
            if (!ParseNumber(optarg, 0, INT32_MAX, n)) {
                error = std::string(c == 'o' ? "observation" : "boot-up") + " time is not a number of seconds: " + optarg;
                return false;
            }
            (c == 'o' ? options.observationSeconds : options.bootupSeconds) = static_cast<std::int32_t>(n);
            // Checked after the loop, because --check may come later on the line than these
            // options.
            checkOnly = true;
            break;
        case 'N':
            options.archiveName = optarg;
            checkOnly = true;
            break;
        case 'V':
            options.verbose = true;
            checkOnly = true;
            break;
        case 1000: options.toolName = optarg; checkOnly = true; break;
        case 1001: options.toolManufacturer = optarg; checkOnly = true; break;
        case 1002: options.toolVersion = optarg; checkOnly = true; break;
        case 1003: options.toolSerialNumber = optarg; checkOnly = true; break;
        case 1004: options.toolComment = optarg; checkOnly = true; break;
        case kReaderFile:
        case kReaderNode:
        case kReaderComment:
        case kReaderSelector:
        case kReaderManufacturer:
        case kReaderEcu:
        case kReaderSave:
            // ParseReaderOption fills in error itself when it returns false.
            if (!ParseReaderOption(c, optarg, options, error))
                return false;
            break;
        case 'P':
            options.protocol = true;
            break;
        case 1006:
            // The slot must lie from 1 to 512.
            if (!ParseNumber(optarg, 1, 512, n)) {
                error = std::string("slot is not a number from 1 to 512: ") + optarg;
                return false;
            }
            options.slot = static_cast<std::uint32_t>(n);
            slotGiven = true;
            break;
        case 1007:
            options.outOfProcess = true;
            break;
        // Returned only because the option string starts with ':'; optopt holds the option that
        // lacks its value.
        case ':':
            error = "option needs a value: " + OptionName(argv, optopt);
            return false;
        // getopt returns '?' for an unknown option, and this case also catches any code without a
        // case of its own.
        default:
            error = "unknown option: " + OptionName(argv, optopt);
            return false;
        }
    }
    // Any word left after the options is refused, and the first such word is named.
    if (optind < argc) {
        error = std::string("unexpected argument: ") + argv[optind];
        return false;
    }
    // connectType counts as given whenever it was set, including 0.
    if (options.tracePath && (options.connectType || !options.actions.empty() || options.abort)) {
        error = "--trace runs its own connection and actions: no --connect, --action or --abort with it";
        return false;
    }
    // --check and --trace each run their own connection, so they exclude each other and the
    // general connection options.
    if (options.checkFolder && (options.tracePath || options.connectType || !options.actions.empty() || options.abort)) {
        error = "--check runs its own connection and actions: no --trace, --connect, --action or --abort with it";
        return false;
    }
    // "--check ''" sets the folder to an empty text, which is refused here.
    if (options.checkFolder && options.checkFolder->empty()) {
        error = "--check needs a folder";
        return false;
    }
    // checkOnly was set by --observe, --bootup, --archive, --verbose or a --tool-* option, none of
    // which means anything without --check.
    if (checkOnly && !options.checkFolder) {
        error = "--observe, --bootup, --archive, --verbose, --tool-* and --tool-comment belong to --check";
        return false;
    }
    if (!options.tracePath && options.traceForMs) {
        error = "--duration belongs to --trace";
        return false;
    }
    // --comment and --comment2 are shared by --trace and --check, so they are refused only when
    // neither is given.
    if (!options.tracePath && !options.checkFolder && (options.traceForMs || !options.traceComment1.empty() || !options.traceComment2.empty())) {
        error = "--duration and --comment belong to --trace";
        return false;
    }
    if (options.tracePath && options.tracePath->empty()) {
        error = "--trace needs a file path";
        return false;
    }
    // Actions and abort run on a connection, so each needs --connect.
    if (!options.actions.empty() && !options.connectType) {
        error = "--action needs a connection (--connect)";
        return false;
    }
    if (options.abort && !options.connectType) {
        error = "--abort needs a connection (--connect)";
        return false;
    }
    // slotGiven is used because slot alone keeps its default of 1 whether or not --slot was given.
    if (slotGiven && !options.protocol) {
        error = "--slot belongs to --protocol";
        return false;
    }
    if (options.outOfProcess && !options.protocol) {
        error = "--out-of-process belongs to --protocol";
        return false;
    }
    // --device and --for count as soon as they are given, whatever their value, since both are
    // optionals.
    if (options.protocol && (options.version || options.selfTest || options.abort || options.device || options.pollForMs)) {
        error = "--version, --self-test, --abort, --device and --for need the direct road (no --protocol)";
        return false;
    }
    return true;
}

} // namespace JovHost
