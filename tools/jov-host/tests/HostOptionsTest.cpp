/*
 * Tests for the host's command-line parser. A helper turns a word list into an argv with a program
 * name and a trailing null, then parses it. Each test checks either the parsed options or the
 * exact error text. They pin down that actions keep their order, that per-action options attach to
 * the latest action, the defaults and the accepted number forms. They also cover which
 * combinations of options are refused.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/jov-host/HostOptions.h"

using namespace JovHost;

namespace {

// args is taken by value so that adding the program name leaves the caller's list alone. argv
// points into args, which lives until the call returns.
bool Parse(std::vector<std::string> args, HostOptions& options, std::string& error)
{
    args.insert(args.begin(), "jov-host");
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    // Ends argv with a null as main's argv is; argc counts only the words before it.
    argv.push_back(nullptr);
    return ParseHostOptions(static_cast<int>(args.size()), argv.data(), options, error);
}

} // namespace

TEST(HostOptions, ActionsKeepTheirOrderAndTheirOwnBlocks)
{
    HostOptions o;
    std::string error;
    // -p comes after -a 0 and so belongs to that action. The action given as --action 1 has no -p,
    // so its params file stays empty.
    ASSERT_TRUE(Parse({"-c", "1", "-a", "0", "-p", "trace.bin", "--action", "1", "-d", "CANUSB", "-b", "500000",
                       "--for", "3000", "-t", "-1", "-A", "-v", "-T"},
                      o, error))
        << error;
    EXPECT_EQ(o.connectType, 1);
    ASSERT_EQ(o.actions.size(), 2u);
    EXPECT_EQ(o.actions[0].action, 0);
    EXPECT_EQ(o.actions[0].paramsFile, "trace.bin");
    EXPECT_EQ(o.actions[1].action, 1);
    EXPECT_EQ(o.actions[1].paramsFile, "");
    EXPECT_EQ(o.device, "CANUSB");
    EXPECT_EQ(o.bitRate, 500000);
    // --for is a long form that fills pollForMs.
    EXPECT_EQ(o.pollForMs, 3000u);
    EXPECT_EQ(o.timeoutMs, -1);
    EXPECT_TRUE(o.abort && o.version && o.selfTest);
}

TEST(HostOptions, DefaultsAndNumberForms)
{
    HostOptions o;
    std::string error;
    // Shows the --opt=value form with a 0x hex number, a negative action, and --second attaching
    // to the action before it.
    ASSERT_TRUE(Parse({"--connect=0x2", "-a", "-3", "--second", "b.bin"}, o, error)) << error;
    EXPECT_EQ(o.connectType, 2);
    EXPECT_EQ(o.actions.at(0).action, -3);
    EXPECT_EQ(o.actions.at(0).secondFile, "b.bin");
    // Options not given keep their defaults: 250000 bit rate, 1000 ms time-out, no polling time,
    // no device and no library.
    EXPECT_EQ(o.bitRate, 250000);
    EXPECT_EQ(o.timeoutMs, 1000);
    EXPECT_FALSE(o.pollForMs.has_value());
    EXPECT_FALSE(o.device.has_value());
    EXPECT_TRUE(o.library.empty());
}

TEST(HostOptions, WrongCommandLinesSayWhatIsWrong)
{
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // 4294967296 gets the same message as a malformed number. -t takes -1 but not -2. -p before
    // any action is refused, and -a or -A is refused without -c.
    const Case cases[] = {
        {{"-x"}, "unknown option: -x"},
        {{"--bogus"}, "unknown option: --bogus"},
        {{"-c"}, "option needs a value: -c"},
        {{"-c", "one"}, "connection type is not a number: one"},
        {{"-c", "1", "-a", "1x"}, "action is not a number: 1x"},
        {{"-c", "1", "-a", "4294967296"}, "action is not a number: 4294967296"},
        {{"-a", "0"}, "--action needs a connection (--connect)"},
        {{"-A"}, "--abort needs a connection (--connect)"},
        {{"-c", "1", "-p", "x"}, "--params must follow the --action it belongs to"},
        {{"-c", "1", "--out-of-process"}, "--out-of-process belongs to --protocol"},
        {{"-t", "-2"}, "time-out is not a number of milliseconds (or -1): -2"},
        {{"-b", "-1"}, "bit rate is not a number: -1"},
        {{"-f", ""}, "polling time is not a number of milliseconds: "},
        {{"-v", "extra"}, "unexpected argument: extra"},
    };
    for (const auto& c : cases) {
        HostOptions o;
        std::string error;
        // The first argument is streamed so that a failing case can be found.
        EXPECT_FALSE(Parse(c.args, o, error)) << c.args.at(0);
        EXPECT_EQ(error, c.error);
    }
}

TEST(HostOptions, TraceOptions)
{
    HostOptions o;
    std::string error;
    // The comment's backslash-n stays as two characters; the parser does not turn it into a
    // newline.
    ASSERT_TRUE(Parse({"--trace", "/tmp/t", "-D", "5000", "-n", "2", "-C", "first\\nsecond", "-K", "two"}, o, error)) << error;
    EXPECT_EQ(o.tracePath, "/tmp/t");
    EXPECT_EQ(o.traceForMs, 5000u);
    EXPECT_EQ(o.traceNet, 2);
    EXPECT_EQ(o.traceComment1, "first\\nsecond");
    EXPECT_EQ(o.traceComment2, "two");

    // Refused: --trace together with a connection or --abort, --duration or --comment without
    // --trace, an empty trace path, and a net that is not a number.
    const std::vector<std::vector<std::string>> wrong = {
        {"--trace", "/tmp/t", "-c", "1"},
        {"--trace", "/tmp/t", "-A"},
        {"--duration", "100"},
        {"--comment", "x"},
        {"--trace", ""},
        {"--trace", "/tmp/t", "-n", "one"},
    };
    // The same options and error objects are reused here; only the false result is checked.
    for (const auto& args : wrong)
        EXPECT_FALSE(Parse(args, o, error)) << args[0] << " " << args[1];
}
