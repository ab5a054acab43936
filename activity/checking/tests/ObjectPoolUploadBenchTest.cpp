// The upload watch on the virtual-time bench, against the simulated working set and terminal: good TP
// and ETP uploads, uploads broken on purpose by the simulator, and the terminal's End of Object Pool
// response, each case with the records a client receives.
#include "activity/checking/bench/CheckingBench.h"
#include "activity/checking/bench/RecordLines.h"
#include "platform/Environment.h"
#include "sim/CandumpLog.h"

#include "BusLogCapture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

using namespace CheckingSequences;
using CheckingBench::Bench;
using CheckingBench::BenchOptions;
using CheckingTest::LogBetween;

namespace {

constexpr std::uint8_t kWs = 0x80;

// Holds the bus, as sequence 4 would, and does nothing else.
class HoldingSequence final : public CSubWorkflow {
public:
    HoldingSequence() : CSubWorkflow(kSourceJ1939) {}
    bool Accepts(const J1939Message&) override { return false; }
    void Run() override {}
};

WorkflowFactory HoldingSequence4()
{
    return [](std::size_t n) -> std::unique_ptr<CSubWorkflow> {
        if (n == 4)
            return std::make_unique<HoldingSequence>();
        return nullptr;
    };
}

// A terminal at 0x26 and a working set at 0x80 that uploads its pool once it sees the terminal's status;
// `ws` and `vt` are further members of their entries, `others` further entries.
std::string Scenario(const std::string& ws, const std::string& vt, const std::string& others = "")
{
    return R"({ "bitRate": 250000, "controlFunctions": [
      { "label": "vt", "name": "0xA0001D0000A01003", "preferredAddress": 38, "startDelayMs": 1500,
        "role": "virtualTerminal")" + vt + R"( },
      { "label": "ws", "name": "0xA000820000A01001", "preferredAddress": 128, "startDelayMs": 1600,
        "role": "workingSetMaster")" + ws + R"( })" + others + R"( ] })";
}

struct BenchCase {
    const char* what;
    std::string ws;
    std::string vt;
    std::string lines;  // the sequence-4 records
    std::uint32_t finished;
    const char* onTheBus = "";  // a frame the candump log must show
};

const std::string kTp402 = "T402 | 'Working Set' 'Virtual Terminal' 'Session no.' 'Session Type' 'Number of Bytes' "
                           "'Number of Packages' | v128 v38 v1 'TP.RTS/CTS' v999 v143";
const std::string kTpStart = "S4 1.17 3 -1 S4 1.29 0 0 " + kTp402 + " S4 1.18 0 0";
const std::string kEtpPool = R"(, "workingSet": { "objectPoolSize": 6000 })";
const std::string kEtp402 = "T402 | 'Working Set' 'Virtual Terminal' 'Session no.' 'Session Type' 'Number of Bytes' "
                            "'Number of Packages' | v128 v38 v1 'ETP.RTS/CTS' v6001 'Not Applicable'";
const std::string k412 = "T412 | 'Working Set' 'Virtual Terminal' 'Detected Error' p60417 | v128 v38 ";
const std::string kAddresses = "| 'WSMaster Address' 'VT Address' | v128 v38";
// 999 bytes with the function byte: 143 packets, the last with two unused bytes.
const std::string kTpPool = R"(, "workingSet": { "objectPoolSize": 998 })";
// The working set's first maintenance message links it to the terminal and starts the watch while the
// terminal's status that prompted it waits on the raw channel: that status is stored, so "1.24" and
// "1.35" pass at once after the End of Object Pool; the response comes 300 ms later, after "1.36" looked,
// so "1.37" takes it back to "1.35", which waits for the next status.
const std::string kAfterUpload = " S4 1.17 3 -1 S4 1.24 3 -1 S4 1.35 3 -1 S4 1.36 3 -1 S4 1.37 3 -1 S4 1.35 3 -1 S4 1.36 3 -1";

std::string TpUploadLines()
{
    return kTpStart + " S4 1.30 0 0 T414 | v100 S4 1.22 0 0" + kAfterUpload + " S4 1.39 0 0 T410 " + kAddresses;
}

std::string TpFaults(const std::string& faults)
{
    return kTpPool + R"(, "uploadFaults": )" + faults;
}

std::string SequenceFourLines(const Bench& bench)
{
    std::string out;
    for (const std::string& l : bench.Lines())
        if (l.rfind("S4 ", 0) == 0 || l.rfind("T4", 0) == 0)
            out += (out.empty() ? "" : " ") + l;
    return out;
}

struct UploadRun {
    bool ended = false;
    std::string lines;  // the sequence-4 records
    std::string all;    // every record
    bool watchStarted = false;
    std::uint32_t finished = 0;
    std::string bus;    // every frame, in candump's log format
};

// Runs the upload watch of the working set at 0x80 on a scenario until it ends, 20 s at most.
UploadRun RunUploadWatch(const std::string& scenario)
{
    UploadRun run;
    CheckingTest::BusLogCapture log;
    if (log.File() == nullptr) {
        ADD_FAILURE() << "no memory stream for the bus log";
        return run;
    }
    {
        BenchOptions o;
        o.scenario = Jov::Sim::ParseScenario(scenario);
        o.workflows = HoldingSequence4();
        o.candumpLog = log.File();
        Bench bench(std::move(o));
        EXPECT_EQ(bench.Engine().SubmitStart(4, 0), 0);
        bench.RunFor(5);
        bench.WatchUploadsOf(kWs);
        run.ended = bench.RunUntil([&] { return bench.UploadWatch() != nullptr && bench.UploadWatch()->finished != 0; }, 20000);
        run.lines = SequenceFourLines(bench);
        run.all = bench.LinesFrom(0);
        run.watchStarted = bench.UploadWatch() != nullptr;
        run.finished = run.watchStarted ? bench.UploadWatch()->finished : 0;
    }
    run.bus = log.Text();
    return run;
}

class UploadBench : public ::testing::Test {
protected:
    static void SetUpTestSuite() { CheckingBench::SetRawValueWidth(kAbortReasonParameter, 1); }
};

TEST_F(UploadBench, RecordsOfEachUpload)
{
    const std::string tpDone = kTpStart + " S4 1.30 0 0 T414 | v100 S4 1.22 0 0" + kAfterUpload;
    ASSERT_EQ(tpDone + " S4 1.39 0 0 T410 " + kAddresses, TpUploadLines());
    const std::string etpStart = "S4 1.17 3 -1 S4 1.29 0 0 " + kEtp402 + " S4 1.18 0 0";
    const BenchCase cases[] = {
        {"tp upload", kTpPool, "", tpDone + " S4 1.39 0 0 T410 " + kAddresses, kFinishedRegular},
        // 6001 bytes take about 450 ms on the wire: two slices.
        {"etp upload", kEtpPool, "",
         etpStart + " S4 1.30 0 0 T414 | v67 S4 1.22 0 0 S4 1.18 0 0 S4 1.30 0 0 T414 | v100 S4 1.22 0 0" + kAfterUpload +
             " S4 1.39 0 0 T410 " + kAddresses,
         kFinishedRegular},
        // The hold comes before the first packet, so before the watch follows the session.
        {"tp cts hold within 1050 ms", kTpPool, R"(, "uploadFaults": { "ctsHoldMs": 1000 })", tpDone + " S4 1.39 0 0 T410 " + kAddresses,
         kFinishedRegular, "1CEC8026#110001"},
        {"wrong sequence number", TpFaults(R"({ "wrongSequenceAtPacket": 5 })"), "",
         kTpStart + " S4 1.19 0 0 " + k412 + "'TP: Wrong sequence number detected'", kFinishedFailed},
        // Packet 20 comes 300 ms late: the slice ends while the watch waits for it (19 of 143 packets).
        {"late packet", TpFaults(R"({ "delayBeforePacket": 20, "delayMs": 300 })"), "",
         kTpStart + " S4 1.30 0 0 T414 | v13 S4 1.22 0 0 S4 1.18 0 0 S4 1.19 0 0 " + k412 + "'TP: Message timeout occured'", kFinishedFailed},
        {"bad padding", TpFaults(R"({ "padding": 0 })"), "",
         kTpStart + " S4 1.19 0 0 " + k412 + "'TP: Unused last bytes not transmitted as 0xFF'", kFinishedFailed},
        {"sender abort", TpFaults(R"({ "abortAfterBytes": 100, "abortReason": 250 })"), "",
         kTpStart + " S4 1.19 0 0 " + k412 + "'TP: Abort message was sent' r60417:fa | - - 'TP: Not enough packages after Clear-To-Send message transfered'",
         kFinishedFailed},
        {"one packet per cts", TpFaults(R"({ "maxPacketsPerCts": 1 })"), "",
         kTpStart + " S4 1.19 0 0 " + k412 + "'TP: Contents of Request-To-Send message invalid'", kFinishedFailed},
        {"terminal aborts with reason 3", kTpPool, R"(, "transfers": [ { "pgn": "0xE700", "reason": 3, "afterBytes": 200 } ])",
         kTpStart + " S4 1.19 0 0 " + k412 + "'TP: Abort message was sent' r60417:03 | - - 'TP: Not enough packages after Clear-To-Send message transfered'",
         kFinishedFailed},
        {"etp wrong dpo offset", kEtpPool + R"(, "uploadFaults": { "wrongOffsetAtWindow": 2 })", "",
         etpStart + " S4 1.19 0 0 " + k412 + "'ETP: Contents of Data-Packet-Offset message invalid' 'Not Applicable'", kFinishedFailed},
        {"etp skipped dpo", kEtpPool + R"(, "uploadFaults": { "skipOffsetAtWindow": 2 })", "",
         etpStart + " S4 1.19 0 0 " + k412 + "'ETP: Data-Packet-Offset message was skipped' 'Not Applicable'", kFinishedFailed},
        {"response with errors", kTpPool, R"(, "terminal": { "endOfObjectPoolResponse": { "errorCodes": 1 } })",
         tpDone + " S4 1.38 0 0 T411 " + kAddresses, kFinishedFailed},
        {"response with pool errors", kTpPool, R"(, "terminal": { "endOfObjectPoolResponse": { "objectPoolErrorCodes": 2 } })",
         tpDone + " S4 1.38 0 0 T411 " + kAddresses, kFinishedFailed},
        // Three statuses counted by "1.37" without a response.
        {"no response", kTpPool, R"(, "terminal": { "endOfObjectPoolResponse": "none" })",
         kTpStart + " S4 1.30 0 0 T414 | v100 S4 1.22 0 0 S4 1.17 3 -1 S4 1.24 3 -1 S4 1.35 3 -1 S4 1.36 3 -1 S4 1.37 3 -1 S4 1.38 0 0 T411 " + kAddresses,
         kFinishedFailed},
        // The working set deletes its pool while "1.37" waits: the watch ends without a record.
        {"pool deleted", kTpPool + R"(, "events": [ { "atMs": 4000, "action": "send", "pgn": "0xE700", "destination": 38, "data": "B2 FF FF FF FF FF FF FF" } ])",
         R"(, "terminal": { "endOfObjectPoolResponse": "none" })",
         kTpStart + " S4 1.30 0 0 T414 | v100 S4 1.22 0 0 S4 1.17 3 -1 S4 1.24 3 -1 S4 1.35 3 -1 S4 1.36 3 -1 S4 1.37 3 -1", kFinishedFailed},
    };
    for (const BenchCase& c : cases) {
        const UploadRun run = RunUploadWatch(Scenario(c.ws, c.vt));
        EXPECT_TRUE(run.ended) << c.what << "\n" << run.all;
        EXPECT_EQ(run.lines, c.lines) << c.what;
        if (run.watchStarted) {
            EXPECT_EQ(run.finished, c.finished) << c.what;
        }
        EXPECT_NE(run.bus.find(c.onTheBus), std::string::npos) << c.what;
    }
}

// A working set that talks to others while its pool goes up: a service tool at 0xA5 asks it for its ECU
// identification (0xFDC5) every 40 ms and for its software identification (0xFEDA) every 70 ms; it
// answers each request with a session of its own to 0xA5 (31 bytes by TP, 1800 bytes by ETP) and
// broadcasts a DM1 with two trouble codes (10 bytes, by BAM) every 100 ms. None of that belongs to the
// upload, which passes or fails on its own frames.
std::string BusyWorkingSet(const std::string& pool)
{
    std::string software = "\\u0001";
    for (int i = 0; i < 1799; ++i)
        software += static_cast<char>('A' + i % 26);
    return pool + R"(, "replies": [ { "request": "0xFDC5", "text": "PN-4711*SN-0815*Cab*ISOBUS ECU*Maker*" },
        { "request": "0xFEDA", "text": ")" + software + R"(" } ],
      "periodic": [ { "pgn": "0xFECA", "periodMs": 100, "data": "40 FF 6E 00 04 01 9D 00 03 01" } ])";
}

const std::string kServiceTool = R"(, { "label": "tool", "name": "0xA000830000A01002", "preferredAddress": 165,
      "startDelayMs": 1550, "periodic": [
        { "pgn": "0xEA00", "destination": 128, "periodMs": 40, "data": "C5 FD 00" },
        { "pgn": "0xEA00", "destination": 128, "periodMs": 70, "offsetMs": 15, "data": "DA FE 00" } ] })";

TEST_F(UploadBench, OtherSessionsOfTheWorkingSetDoNotCountAgainstItsUpload)
{
    // 1624 bytes with the function byte: 232 packets.
    const std::string tp402 = "T402 | 'Working Set' 'Virtual Terminal' 'Session no.' 'Session Type' 'Number of Bytes' "
                              "'Number of Packages' | v128 v38 v1 'TP.RTS/CTS' v1624 v232";
    const std::string tpPool = R"(, "workingSet": { "objectPoolSize": 1623 })";
    struct Case {
        const char* what;
        std::string ws;
        std::string start;          // the first sequence-4 records
        std::string end;            // and the last
        std::uint32_t finished;
        const char* uploadRequest;  // the upload's first and last frames on the bus (candump)
        const char* uploadEnd;
    } const cases[] = {
        {"tp upload", BusyWorkingSet(tpPool), "S4 1.17 3 -1 S4 1.29 0 0 " + tp402 + " S4 1.18 0 0",
         " S4 1.39 0 0 T410 " + kAddresses, kFinishedRegular, "CEC2680#10", "CEC8026#13"},
        {"etp upload", BusyWorkingSet(kEtpPool), "S4 1.17 3 -1 S4 1.29 0 0 " + kEtp402 + " S4 1.18 0 0",
         " S4 1.39 0 0 T410 " + kAddresses, kFinishedRegular, "CC82680#14", "CC88026#17"},
        {"tp upload with a wrong sequence number", BusyWorkingSet(tpPool + R"(, "uploadFaults": { "wrongSequenceAtPacket": 40 })"),
         "S4 1.17 3 -1 S4 1.29 0 0 " + tp402 + " S4 1.18 0 0",
         " S4 1.19 0 0 " + k412 + "'TP: Wrong sequence number detected'", kFinishedFailed, "CEC2680#10", "CEC2680#FF"},
    };
    for (const Case& c : cases) {
        const UploadRun run = RunUploadWatch(Scenario(c.ws, "", kServiceTool));
        EXPECT_TRUE(run.ended) << c.what << "\n" << run.all;
        EXPECT_EQ(run.lines.substr(0, c.start.size()), c.start) << c.what;
        EXPECT_TRUE(run.lines.size() >= c.end.size() &&
                    run.lines.compare(run.lines.size() - c.end.size(), c.end.size(), c.end) == 0)
            << c.what << "\n" << run.lines;
        if (c.finished == kFinishedRegular) {
            EXPECT_EQ(run.lines.find("S4 1.19"), std::string::npos) << c.what;
        }
        EXPECT_EQ(run.finished, c.finished) << c.what;
        // The other sessions ran while the upload did: a session to 0xA5 started, and a BAM announced,
        // between the upload's request to send and its end.
        const std::string during = LogBetween(run.bus, c.uploadRequest, c.uploadEnd);
        EXPECT_NE(during.find("CECA580#10"), std::string::npos) << c.what << ": no TP session to 0xA5 during the upload";
        EXPECT_NE(during.find("CECFF80#20"), std::string::npos) << c.what << ": no BAM during the upload";
        if (std::string(c.uploadRequest).find("CC8") != std::string::npos) {
            EXPECT_NE(during.find("CC8A580#14"), std::string::npos) << c.what << ": no ETP session to 0xA5 during the upload";
        }
    }
}

// Uploads recorded by python-can as candump logs with its own segmenter and put back onto the bus by the
// replay port: the TP upload of the first case, which gives the same records, and the upload of a working
// set at 0x92 that sends its request to send twice, 0.5 ms apart, while the terminal holds its first CTS
// for 700 ms, which is one session begun again and passes.
TEST_F(UploadBench, UploadsReplayedFromPythonLogs)
{
    const auto folder = Jov::Platform::StateRoot() / "replay";
    const std::string command = "/usr/bin/python3 " TRANSPORT_SESSIONS_SCRIPT " " + folder.string() + " >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string repeated402 = "T402 | 'Working Set' 'Virtual Terminal' 'Session no.' 'Session Type' 'Number of Bytes' "
                                    "'Number of Packages' | v146 v38 v1 'TP.RTS/CTS' v1624 v232";
    struct Case {
        const char* log;
        std::uint8_t workingSet;
        std::string lines;
    } const cases[] = {
        {"upload_replay", kWs, TpUploadLines()},
        {"repeated_request_replay", 0x92,
         "S4 1.17 3 -1 S4 1.29 0 0 " + repeated402 + " S4 1.18 0 0 S4 1.30 0 0 T414 | v100 S4 1.22 0 0" + kAfterUpload +
             " S4 1.39 0 0 T410 | 'WSMaster Address' 'VT Address' | v146 v38"},
    };
    for (const Case& c : cases) {
        std::ifstream in(folder / (std::string(c.log) + ".log"));
        ASSERT_TRUE(in) << c.log;
        auto frames = Jov::Sim::ReadCandumpLog(in);
        ASSERT_GT(frames.size(), 150u) << c.log;

        BenchOptions o;
        o.scenario = Jov::Sim::ParseScenario(R"({ "bitRate": 250000, "controlFunctions": [] })");
        o.workflows = HoldingSequence4();
        Bench bench(std::move(o));
        ASSERT_EQ(bench.Engine().SubmitStart(4, 0), 0);
        ASSERT_TRUE(bench.RunUntilLine("C1008", 5000)) << bench.LinesFrom(0);
        bench.WatchUploadsOf(c.workingSet);
        Jov::Sim::CandumpReplay replay(bench.Network().Bus(), std::move(frames));
        replay.Start();
        EXPECT_TRUE(bench.RunUntil([&] { return bench.UploadWatch() != nullptr && bench.UploadWatch()->finished != 0; }, 10000))
            << c.log << "\n" << bench.LinesFrom(0);
        EXPECT_EQ(SequenceFourLines(bench), c.lines) << c.log;
        ASSERT_NE(bench.UploadWatch(), nullptr) << c.log;
        EXPECT_EQ(bench.UploadWatch()->finished, kFinishedRegular) << c.log;
    }
}

} // namespace
