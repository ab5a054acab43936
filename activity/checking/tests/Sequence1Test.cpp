// Checking sequence 1 on the virtual-time bench: scripted control functions that behave well or badly on
// purpose, and the record lines the operator sees. Each case starts the sequence 500 ms after the network
// (so the power-on claims lie before it), acknowledges every message and answers the questions in order.
#include "activity/checking/CheckingSequence1.h"
#include "activity/checking/bench/CheckingBench.h"
#include "activity/checking/tests/SequenceRun.h"
#include "activity/checking/bench/SequenceTableWidths.h"
#include "activity/frame/Settings.h"
#include "platform/Environment.h"
#include "platform/Text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <optional>

using namespace CheckingSequences;
using CheckingBench::Bench;
using CheckingBench::BenchOptions;
using CheckingTest::RunSequence;

namespace {

// Runs checking sequence 1 on the virtual-time bench against scripted networks and checks its
// record lines. Each parameterized case names the network, the answers and an optional stop line.
// It lists line starts that must come in order, whole lines with their counts, texts a table line
// must hold, and timed spans between lines. Helpers build the scenario JSON for a tractor ECU,
// virtual terminals and a late working set. Two more tests check the DM2 requests as python-can
// reads them from a bus log, and how NAME values decode and print.
constexpr std::uint32_t kLeadMs = 500;

// Every entry gets the same industry group, device class and manufacturer, so only function,
// instance and identity tell them apart.
std::string Name(int function, int functionInstance, int identity)
{
    return R"({ "selfConfigurableAddress": true, "industryGroup": 2, "deviceClass": 0, "deviceClassInstance": 0, "function": )" +
           std::to_string(function) + R"(, "functionInstance": )" + std::to_string(functionInstance) +
           R"(, "ecuInstance": 0, "manufacturerCode": 1007, "identityNumber": )" + std::to_string(identity) + " }";
}

// The tractor ECU at 240 sends the speed messages; it also asks for the address claims at 2 s and 5 s.
std::string Tractor(const std::string& moreEvents = "")
{
    return R"({ "label": "tecu", "name": )" + Name(134, 0, 107443) +
           R"(, "preferredAddress": 240, "role": "tractorEcu", "events": [
             { "atMs": 2000, "pgn": "0xEA00", "destination": 255, "data": "00 EE 00" },
             { "atMs": 5000, "pgn": "0xEA00", "destination": 255, "data": "00 EE 00" })" + moreEvents + "] }";
}

// A control function that only asks for the address claims.
const std::string kRequester = R"({ "label": "asker", "name": )" + Name(130, 0, 301) + R"(, "preferredAddress": 247,
    "events": [ { "atMs": 2000, "pgn": "0xEA00", "destination": 255, "data": "00 EE 00" },
                { "atMs": 5000, "pgn": "0xEA00", "destination": 255, "data": "00 EE 00" } ] })";

// Each terminal's identity number is 200 plus its address, so the terminal at 38 shows v238 in the
// name table; extra is spliced in as more JSON members and must begin with a comma.
std::string Terminal(int address, int functionInstance, const std::string& extra = "")
{
    return R"({ "label": "vt)" + std::to_string(address) + R"(", "name": )" + Name(29, functionInstance, 200 + address) +
           R"(, "preferredAddress": )" + std::to_string(address) + R"(, "role": "virtualTerminal")" + extra + " }";
}

// A working set that powers on at 16 s, after the claim check.
const std::string kLateWorkingSet = R"({ "label": "ws", "name": )" + Name(128, 0, 2587) + R"(, "preferredAddress": 128,
    "startDelayMs": 16000, "role": "workingSetMaster", "workingSet": { "members": [] } })";

// Settings are inserted before the control-function list as raw JSON members, so a non-empty value
// must end with a comma and a space.
std::string Network(const std::vector<std::string>& controlFunctions, const std::string& settings = "")
{
    std::string cfs;
    for (const auto& cf : controlFunctions)
        cfs += (cfs.empty() ? "" : ",\n") + cf;
    return R"({ "bitRate": 250000, )" + settings + R"("controlFunctions": [ )" + cfs + " ] }";
}

// A span runs from the first line beginning with `from` to the line run.Find returns for `to` from
// there; the difference of their atMs must lie within minMs..maxMs.
struct Span {
    std::string from;
    std::string to;
    std::uint32_t minMs;
    std::uint32_t maxMs;
};

struct Case {
    const char* what;
    std::string scenario;
    std::deque<int> answers;
    std::string stopLine;             // empty: until the sequence ends
    std::vector<std::string> inOrder; // line starts, in this order
    std::vector<std::pair<std::string, std::size_t>> counts;  // whole lines and how often they come
    std::vector<std::string> inTable; // texts that some table line holds
    std::vector<Span> spans;
    std::uint32_t finished = 0;       // checked when the run ended
    std::optional<std::uint32_t> stampStartUs;
};

// Gives gtest the case's description to print for a parameter instead of its raw bytes.
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.what;
}

class CheckingSequence1 : public ::testing::TestWithParam<Case> {};

TEST_P(CheckingSequence1, Scenario)
{
    const Case& c = GetParam();
    // The tables show the built-in texts: the settings file shipped beside the build's libraries is not
    // this test's.
    SetSettingsFilePathForTesting(Jov::Platform::Utf8ToUtf16((Jov::Platform::StateRoot() / "no-SowlineData.ini").string()));
    CheckingBench::TeachSequenceTableWidths();
    BenchOptions o;
    o.scenario = Jov::Sim::ParseScenario(c.scenario);
    Bench bench(std::move(o));
    if (c.stampStartUs)
        bench.Network().Bus().SetTimestampStart(*c.stampStartUs);
    bench.RunFor(kLeadMs);
    const auto run = RunSequence(bench, 1, c.answers, c.stopLine, 600000);
    const std::string all = run.All();
    EXPECT_FALSE(run.unansweredQuestion) << all;
    EXPECT_EQ(run.MissingInOrder(c.inOrder), "") << all;
    for (const auto& [line, count] : c.counts) {
        std::size_t n = 0;
        for (const auto& l : run.lines)
            n += l.line == line ? 1 : 0;
        EXPECT_EQ(n, count) << line << "\n" << all;
    }
    for (const std::string& text : c.inTable) {
        bool found = false;
        for (const auto& l : run.lines)
            found = found || (l.line[0] == 'T' && l.line.find(text) != std::string::npos);
        EXPECT_TRUE(found) << text << "\n" << all;
    }
    for (const Span& span : c.spans) {
        std::size_t from = 0;
        while (from < run.lines.size() && run.lines[from].line.rfind(span.from, 0) != 0)
            ++from;
        const std::size_t to = run.Find(span.to, from);
        ASSERT_LT(to, run.lines.size()) << span.from << "\n" << all;
        const std::uint32_t took = run.lines[to].atMs - run.lines[from].atMs;
        EXPECT_GE(took, span.minMs) << span.from << "\n" << all;
        EXPECT_LE(took, span.maxMs) << span.from << "\n" << all;
    }
    // With no stop line, the sequence must have ended by itself with the expected finish code;
    // otherwise it is aborted and the bench runs 3 ms more so the abort is processed.
    if (c.stopLine.empty()) {
        EXPECT_TRUE(run.ended) << all;
        EXPECT_EQ(bench.Engine().WorkflowHandler().GetWorkflow(1)->finished, c.finished) << all;
    } else {
        bench.Engine().SubmitAbort();
        bench.RunFor(3);
    }
}

// Every case here begins its in-order list with these lines, up to the 30 s wait of 1.3.
const std::string kSpeedStart[] = {"S1 1.1 2 -1", "U1 0", "S1 1.2 0 0", "U0 1", "S1 1.3 1 30000"};

std::vector<std::string> Lines(std::initializer_list<std::string> more, bool withStart = true)
{
    std::vector<std::string> lines;
    if (withStart)
        lines.assign(std::begin(kSpeedStart), std::end(kSpeedStart));
    lines.insert(lines.end(), more);
    return lines;
}

// Each call builds a whole new Case, so assigning it to the reused c in Cases also clears the
// counts, spans, table texts, finish code and time-stamp start of the case before.
Case Make(const char* what, std::string scenario, std::deque<int> answers, std::string stopLine,
          std::vector<std::string> inOrder)
{
    Case c;
    c.what = what;
    c.scenario = std::move(scenario);
    c.answers = std::move(answers);
    c.stopLine = std::move(stopLine);
    c.inOrder = std::move(inOrder);
    return c;
}

std::vector<Case> Cases()
{
    std::vector<Case> cases;
    // With no wheel-based speed, the 30 s wait of 1.3 runs out into 1.10 after 30001 to 30002 ms;
    // answer 1 goes back to 1.2, not 1.1, and answer 0 then moves on to 1.4.
    Case c = Make("no wheel-based speed, yes repeats from 1.2", Network({}), {1, 0}, "S1 1.4 0 0",
                  Lines({"S1 1.10 2 -1", "U2 3", "S1 1.10 0 0", "S1 1.2 0 0", "U0 1", "S1 1.3 1 30000", "U2 3",
                         "S1 1.10 0 0", "S1 1.4 0 0"}));
    c.counts = {{"S1 1.1 0 0", 0}};
    c.spans = {{"S1 1.3 1 30000", "S1 1.10 2 -1", 30001, 30002}};
    cases.push_back(c);

    c = Make("no wheel-based speed, no goes on at 1.4", Network({}), {0}, "U0 11",
             Lines({"S1 1.10 2 -1", "U2 3", "S1 1.10 0 0", "S1 1.4 0 0", "U0 11"}));
    c.counts = {{"S1 1.2 0 0", 1}};
    cases.push_back(c);

    // The tractor's speed messages make 1.3 record for 5000 ms into table T21, with rows from
    // source 240.
    c = Make("0xFE48 alone records for 5 s", Network({Tractor()}), {}, "S1 1.4 0 0",
             Lines({"S1 1.3 3 5000", "T21 | 'Source' 'Timestamp' p1862", "S1 1.4 0 0"}));
    c.inTable = {"| v240 v"};
    c.spans = {{"S1 1.3 3 5000", "S1 1.4 0 0", 5001, 5003}};
    cases.push_back(c);

    // The recording starts about 1.05 s after the network (the engine claims its address first).
    c = Make("0xFE47 4 s in prolongs the recording",
             Network({Tractor(R"(, { "atMs": 5050, "pgn": "0xFE47", "data": "D0 60 FF FF FF FF FF FF" })")}), {},
             "S1 1.4 0 0",
             Lines({"S1 1.3 3 5000", "T22 | 'Source' 'Timestamp' p1867 p1868 p1869 p1870 p1871", "S1 1.4 0 0"}));
    // The recording starts near 1050 ms, so the 0xFE47 message at 5050 ms comes about 4 s in and
    // restarts the 5 s: 1.4 follows T22 by 5000 to 5002 ms, about 9000 ms after 1.3 began.
    c.inTable = {"r1867:03 r1868:01 r1869:01 r1870:02 r1871:00"};
    c.spans = {{"S1 1.3 3 5000", "S1 1.4 0 0", 8900, 9100}, {"T22 ", "S1 1.4 0 0", 5000, 5002}};
    cases.push_back(c);

    // A 1.0 s claim answer is not flagged (no 1.12), and the working set that powers on at 16 s
    // lets the sequence end regularly.
    c = Make("claims 1.0 s after their requests pass, a working set ends it",
             Network({Tractor(), Terminal(38, 0, R"(, "claimAnswerDelayMs": 1000)"), kLateWorkingSet}), {}, "",
             Lines({"S1 1.3 3 5000", "S1 1.4 0 0", "U0 11", "S1 1.5 1 30000", "S1 1.5 3 10000", "S1 1.11 0 0",
                    "S1 1.6 0 0",
                    "T2 | 'Source' 'Self-configurable address' 'Industry group' 'Device class instance' 'Device class' "
                    "'Function' 'Function instance' 'ECU instance' 'Manufacturer code' 'Identity Number'",
                    "S1 1.7 1 90000", "S1 1.24 0 0", "S1 1.20 0 0", "S1 1.8 3 180000",
                    "T23 | 'VT Address' 'Timestamp' p58883", "S1 1.9 3 90000", "T24 | 'Source' p2409"}));
    c.counts = {{"S1 1.12 0 0", 0}};
    c.inTable = {"| v38 'Yes' 'Unknown' v0 'Unknown' 'Unknown' v0 v0 'Unknown' v238"};
    c.finished = kFinishedRegular;
    cases.push_back(c);

    c = Make("claims 1.25 s late are flagged", Network({Tractor(), Terminal(38, 0, R"(, "claimAnswerDelayMs": 1250)")}),
             {0}, "",
             Lines({"S1 1.11 0 0", "S1 1.12 0 0", "T4 | 'Timeout Error' 'Source' 'NAME'", "S1 1.13 2 -1", "U2 5",
                    "S1 1.13 0 0"}));
    // A 1.25 s delay is flagged in table T4: the delayed terminal at 38 is Yes and the tractor at
    // 240 is No.
    c.inTable = {"| 'Yes' v38 'A0001D007DE000EE'", "| 'No' v240 'A00086007DE1A3B3'"};
    c.finished = kFinishedFailed;
    cases.push_back(c);

    c = Make("claims 1.0 s late across the wrap of the time stamp",
             Network({Tractor(), Terminal(38, 0, R"(, "claimAnswerDelayMs": 1000)")}), {}, "S1 1.7 1 90000",
             Lines({"S1 1.11 0 0", "S1 1.6 0 0", "S1 1.7 1 90000"}));
    c.counts = {{"S1 1.12 0 0", 0}};
    // The time stamp wraps 2.5 s after the network starts, between the 2 s claim request and the
    // answers 1.0 s later, and the delay must still measure as not late.
    c.stampStartUs = 0xFFFFFFFFu - 2500000u;
    cases.push_back(c);

    c = Make("empty archive: no trouble codes, no request, and yes at 1.15 starts over without its done record",
             Network({}), {0, 1, 0, 0}, "",
             Lines({"S1 1.10 2 -1", "S1 1.4 0 0", "U0 11", "S1 1.5 1 30000", "S1 1.14 0 0", "U0 6", "S1 1.19 0 0",
                    "S1 1.19 3 0", "S1 1.15 2 -1", "U2 7", "S1 1.1 2 -1", "U1 0", "S1 1.2 0 0", "S1 1.15 2 -1",
                    "U2 7", "S1 1.15 0 0"}));
    // With an empty archive, 1.19 waits 0 ms; answer 1 at 1.15 starts over at 1.1, so the 1.15
    // done record comes only once, after the last answer.
    c.counts = {{"S1 1.15 0 0", 1}};
    c.finished = kFinishedFailed;
    cases.push_back(c);

    c = Make("three terminals with instances 0, 1, 1",
             Network({Tractor(), Terminal(38, 0), Terminal(39, 1), Terminal(40, 1)}), {}, "",
             Lines({"S1 1.7 1 90000", "S1 1.24 0 0", "S1 1.20 0 0", "S1 1.21 0 0", "S1 1.22 0 0",
                    "T27 | 'Duplicate' 'Source'", "S1 1.23 0 0", "U0 100"}));
    // Terminals 39 and 40 share function instance 1 and are marked YES in the duplicate table T27;
    // 38 and the tractor at 240 are NO.
    c.inTable = {"| 'NO' v38 ", "| 'YES' v39 ", "| 'YES' v40 ", "| 'NO' v240 "};
    c.finished = kFinishedFailed;
    cases.push_back(c);

    c = Make("no primary terminal", Network({Tractor(), Terminal(39, 1)}), {}, "",
             Lines({"S1 1.7 1 90000", "S1 1.24 0 0", "S1 1.25 0 0", "U0 101"}));
    // The only terminal has instance 1, so 1.25 is reached instead of 1.20 and the run fails.
    c.counts = {{"S1 1.20 0 0", 0}};
    c.finished = kFinishedFailed;
    cases.push_back(c);

    // Its last run took no status (they come once a second), so the step goes on to "1.17".
    c = Make("a busy terminal keeps 1.8 for its 180 s",
             Network({Tractor(), Terminal(38, 0, R"(, "terminal": { "busyCodes": 16 })")}), {}, "S1 1.17 0 0",
             Lines({"S1 1.8 3 180000", "T23 ", "S1 1.17 0 0"}));
    // busyCodes 16 shows as r58886:10, its hex; the busy terminal holds 1.8 its full 180 s, and
    // 1.9 never comes.
    c.inTable = {"r58886:10"};
    c.counts = {{"S1 1.9 3 90000", 0}};
    c.spans = {{"S1 1.8 3 180000", "S1 1.17 0 0", 180001, 180003}};
    cases.push_back(c);
    return cases;
}

// Cases are named case0, case1 and so on by their index.
INSTANTIATE_TEST_SUITE_P(Cases, CheckingSequence1, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return "case" + std::to_string(info.index); });

// Three control functions that power on after the start, with no request for address claim at all:
// "1.19" announces 1250 + 3 x 500 ms and asks each for its DM2, 500 ms apart and in archive order, as
// python-can reads the bus log.
TEST(CheckingSequence1Diagnostics, ThreeEntriesAreAskedForTheirDm2HalfASecondApart)
{
    std::string cfs;
    std::vector<std::string> entries;
    // Entries at 0x90, 0x8F and 0x8E power on 1000, 1100 and 1200 ms after the network starts, and
    // each answers a 0xFECB request after 5 ms.
    for (int i = 0; i < 3; ++i)
        entries.push_back(R"({ "label": "ecu)" + std::to_string(i) + R"(", "name": )" + Name(130 + i, 0, 500 + i) +
                          R"(, "preferredAddress": )" + std::to_string(0x90 - i) + R"(, "startDelayMs": )" +
                          std::to_string(1000 + 100 * i) +
                          R"(, "replies": [ { "request": "0xFECB", "data": "00 FF 5B 00 03 01 FF FF", "delayMs": 5 } ] })");
    const auto logPath = Jov::Platform::StateRoot() / "dm2.log";
    std::FILE* log = std::fopen(logPath.c_str(), "w");
    ASSERT_NE(log, nullptr);
    std::string all;
    {
        CheckingBench::TeachSequenceTableWidths();
        BenchOptions o;
        o.scenario = Jov::Sim::ParseScenario(Network(entries, R"("claimRequests": false, )"));
        o.candumpLog = log;
        Bench bench(std::move(o));
        bench.RunFor(kLeadMs);
        const auto run = RunSequence(bench, 1, {0, 0}, "", 600000);
        all = run.All();
        EXPECT_EQ(run.MissingInOrder({"S1 1.5 1 30000", "S1 1.14 0 0", "U0 6", "S1 1.19 0 0", "S1 1.19 3 2750",
                                      "T26 | 'Source' p1214 p1215 p1706 p1216 | v144 r1214:5b000000",
                                      "S1 1.15 2 -1"}),
                  "")
            << all;
        EXPECT_EQ(bench.Engine().WorkflowHandler().GetWorkflow(1)->finished, kFinishedFailed);
    }
    std::fclose(log);

    // Prints the destination address and millisecond time of each request frame (PF 0xEA) whose
    // first three data bytes are PGN 0xFECB, least significant byte first.
    const std::string script =
        "import can, sys\n"
        "for m in can.CanutilsLogReader(sys.argv[1]):\n"
        "    if (m.arbitration_id >> 16) & 0xFF == 0xEA and bytes(m.data[:3]) == b'\\xcb\\xfe\\x00':\n"
        "        print('%02X %d' % ((m.arbitration_id >> 8) & 0xFF, round(m.timestamp * 1000)))\n";
    const auto scriptPath = Jov::Platform::StateRoot() / "dm2.py";
    std::ofstream(scriptPath) << script;
    const std::string command = "/usr/bin/python3 " + scriptPath.string() + " " + logPath.string();
    std::FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<std::pair<std::string, long>> requests;
    char line[128];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        all += line;
        char da[8];
        long ms = 0;
        // %7s leaves room for the terminator in da[8]; a line that does not parse only adds to the
        // failure text.
        if (std::sscanf(line, "%7s %ld", da, &ms) == 2)
            requests.emplace_back(da, ms);
    }
    ASSERT_EQ(::pclose(pipe), 0);
    // Three entries, three requests: the engine's own echoes never make it an entry of the archive.
    ASSERT_EQ(requests.size(), 3u) << all;
    EXPECT_EQ(requests[0].first, "90");
    EXPECT_EQ(requests[1].first, "8F");
    EXPECT_EQ(requests[2].first, "8E");
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_GE(requests[i].second - requests[i - 1].second, 500);
        EXPECT_LE(requests[i].second - requests[i - 1].second, 503);
    }
}

TEST(CheckingSequence1Names, FieldsAndHexTextOfANameAsTheTablesShowThem)
{
    // The OR sets bit 35, the lowest function-instance bit of a J1939 NAME, which gives instance
    // 1; the identity is the low 21 bits, 0x1003, and device class instance bits 56 to 59 are 0
    // here but 0xA in 0x0A00000000000000.
    const std::uint64_t name = 0xA00A1D00'00A01003ull;  // self-configurable, function 29, instance 1
    const NameNumbers n = DecodeNameNumbers(name | (1ull << 35));
    EXPECT_TRUE(n.selfConfigurable);
    EXPECT_EQ(n.functionInstance, 1u);
    EXPECT_EQ(n.identityNumber, 0x1003u);
    EXPECT_EQ(n.deviceClassInstance, 0u);
    EXPECT_EQ(DecodeNameNumbers(0x0A00000000000000ull).deviceClassInstance, 0xAu);
    // The hex text has no leading zeros: 0xABC prints as ABC.
    EXPECT_EQ(NameHexText(0xABCull), u"ABC");
}

} // namespace
