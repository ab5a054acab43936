// Whole network checks through the exports of libSowline.so on the simulated pass-thru library, one
// small network per case. Each case runs in a process of its own with copies of both libraries in a
// folder beside a SowlineData.ini of short time-outs (the library reads its settings from its own
// folder and loads the pass-thru library from there first). The test drives a check the way a host
// does (actions 8 and 1, abort, disconnect, clean-up), sometimes with a raw CAN peer of its own on the
// bus, and judges the order of the check's own status codes and the result archive it leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ArchiveTestSupport.h"
#include "LibraryCopy.h"
#include "NetworkCheckArchive.h"
#include "NetworkCheckDriving.h"
#include "XmlLint.h"
#include "activity/dataset/NetworkCheckParameters.h"
#include "activity/frame/SowlineExports.h"
#include "activity/frame/StatusRecord.h"
#include "common/tests/SimJ2534Control.h"
#include "sim/tests/GatewayTestSupport.h"
#include "sim/tests/PeerEcuProcess.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kDevice = "PRELTONA1";
constexpr std::uint32_t kWriteError = 1; // the simulated library's fault: every write on the device fails
constexpr std::int32_t kIdleAndEmpty = 10;
constexpr auto kCheckLimit = 120s;

// The codes the check posts itself; the observer's events come in between and are left out.
const std::set<std::int32_t> kCheckCodes = {1,  2,  16, 17, 18, 19, 20, 26, 28,  30,  32,  33,  34,  35,  48,  63,  80,  82,  83,
                                            85, 86, 87, 88, 94, 95, 96, 98, 99, 101, 102, 106, 107, 127, 256, 257, 288, 289, 624};
const std::string kStartSteps = "16 17 18 32 35 34 33 48 ";

// Whether the codes follow a pattern of space-separated steps: a code or alternatives ("99|101"),
// each optionally followed by + (one or more), * (any number) or ? (at most one).
bool FollowsPattern(const std::vector<std::string>& steps, std::size_t step, const std::vector<std::int32_t>& codes,
                    std::size_t at)
{
    if (step == steps.size())
        return at == codes.size();
    std::string token = steps[step];
    std::size_t least = 1, most = 1;
    if (const char last = token.back(); last == '+' || last == '*' || last == '?') {
        least = last == '+' ? 1 : 0;
        most = last == '?' ? 1 : codes.size();
        token.pop_back();
    }
    std::set<std::int32_t> allowed;
    std::istringstream alternatives(token);
    for (std::string code; std::getline(alternatives, code, '|');)
        allowed.insert(std::stoi(code));
    for (std::size_t n = 0; n <= most && at + n <= codes.size(); ++n) {
        if (n >= least && FollowsPattern(steps, step + 1, codes, at + n))
            return true;
        if (at + n == codes.size() || !allowed.count(codes[at + n]))
            return false;
    }
    return false;
}

bool FollowsPattern(const std::vector<std::int32_t>& codes, const std::string& pattern)
{
    std::vector<std::string> steps;
    std::istringstream words(pattern);
    for (std::string word; words >> word;)
        steps.push_back(word);
    return FollowsPattern(steps, 0, codes, 0);
}

std::string XPath(const std::filesystem::path& file, const std::string& expression)
{
    auto output = Jov::XmlBinding::TestSupport::RunXmlLint({"--xpath", expression, file.string()}).output;
    while (!output.empty() && output.back() == '\n')
        output.pop_back();
    return output;
}

// --- small networks ---

std::string Name(int identity, int function = 130, int deviceClass = 4)
{
    return R"({ "selfConfigurableAddress": true, "industryGroup": 2, "deviceClass": )" + std::to_string(deviceClass) +
           R"(, "deviceClassInstance": 0, "function": )" + std::to_string(function) +
           R"(, "functionInstance": 0, "ecuInstance": 0, "manufacturerCode": 69, "identityNumber": )" +
           std::to_string(identity) + " }";
}

std::string Ecu(const std::string& label, int identity, int address, const std::string& replies, const std::string& extra = "")
{
    return R"({ "label": ")" + label + R"(", "name": )" + Name(identity) + R"(, "preferredAddress": )" +
           std::to_string(address) + R"(, "replies": [ )" + replies + " ]" + extra + " }";
}

// Answers to each of the eleven groups the check asks every control function for.
const std::string kAnswers = R"(
    { "request": "0xFE08", "data": "07 30 18 00 00 00 00 00" }, { "request": "0xFE09", "data": "BF FC FF F8 00 00 00 00" },
    { "request": "0xFEE6", "data": "10 20 08 03 0C 25 7D 7D" }, { "request": "0xFD42", "data": "97 42 05 A0 00 00 34 12" },
    { "request": "0xFE0F", "data": "65 6E 40 00 00 00 FF FF" }, { "request": "0xFEEC", "text": "W0JOV6200N1004217*" },
    { "request": "0xFDC5", "text": "TE-1*SN-2*Cab*Tractor ECU*Jovtronic*HW 1*" }, { "request": "0xFEDA", "text": "\u0001ECU 1.0*" },
    { "request": "0xFD32", "data": "05 FF FF FF FF FF FF FF" }, { "request": "0xFC8E", "data": "FF 02 00 01 01 00 0F 01 02 03 00" },
    { "request": "0xFC8D", "text": "4047123000011*Jovtronic*T1*" })";

std::string Silence()
{
    std::string replies;
    for (const char* pgn : {"0xFE08", "0xFE09", "0xFEE6", "0xFD42", "0xFE0F", "0xFEEC", "0xFDC5", "0xFEDA", "0xFD32",
                            "0xFC8E", "0xFC8D"})
        replies += std::string(replies.empty() ? "" : ", ") + R"({ "request": ")" + pgn + R"(", "action": "silent" })";
    return replies;
}

std::string Network(const std::vector<std::string>& controlFunctions)
{
    std::string list;
    for (const std::string& cf : controlFunctions)
        list += (list.empty() ? "" : ", ") + cf;
    return R"({ "bitRate": 250000, "interface": { "serialNumber": "0x4A4F56013A7F" }, "controlFunctions": [ )" + list + " ] }";
}

const std::string kAnsweringEcu = Network({Ecu("ecu", 11, 0x30, kAnswers)});
const std::string kRefusingEcu = Network({Ecu("ecu", 11, 0x30, kAnswers), Ecu("refusing", 12, 0x31, "")});
const std::string kSilentEcu = Network({Ecu("silent", 13, 0x32, Silence())});

// A terminal and an implement working set that loads its object pool to it: the terminal parses for
// `parseMs`, the working set sends maintenance messages every `maintenanceMs`. Both power up once the
// check listens (it learns of a control function from its claim, and asks for claims only after the
// boot-up phase).
std::string TerminalAndWorkingSet(int parseMs, int maintenanceMs)
{
    const std::string terminal = R"({ "label": "vt", "name": )" + Name(21, 29, 0) +
                                 R"(, "preferredAddress": 38, "startDelayMs": 1000, "role": "virtualTerminal",
        "terminal": { "version": 4, "memoryBytes": 4194304, "parseMs": )" + std::to_string(parseMs) + " } }";
    const std::string workingSet = R"({ "label": "implement", "name": )" + Name(22, 128, 6) +
                                   R"(, "preferredAddress": 128, "startDelayMs": 1300, "role": "workingSetMaster",
        "workingSet": { "members": [], "objectPoolSize": 6000, "vtVersion": 4, "maintenancePeriodMs": )" +
                                   std::to_string(maintenanceMs) + " } }";
    return Network({terminal, workingSet});
}

// --- the cases ---

// How the test drives a check after action 0.
enum class Drive {
    kLetItRun,           // until it ends by its observation time
    kEndBootup,          // action 8 once the boot-up phase runs
    kFailClaim,          // the interface refuses to send, then action 8
    kAbortObservation,   // DLL_AbortAction once the observation reports
    kEtpAtTheEnd,        // a transfer between two peers that outlasts the observation time
    kStopRightAway,      // action 1 right after action 0
    kDisconnectInBootup, // DLL_Disconnect or DLL_Cleanup in a phase
    kCleanupInBootup,
    kDisconnectInBlockingRequest,
    kCleanupInBlockingRequest,
    kDisconnectInObservation,
    kCleanupInObservation,
};

struct Case {
    const char* name;
    std::string scenario;
    std::string settings; // lines of [Config]
    std::int32_t bootupTimeBase;
    std::int32_t observationTime;
    Drive drive;
    std::string codes; // the check's own codes after the start steps (see FollowsPattern); empty: not read
};

const std::string kShort = "StatusUpdateInterval=200\r\nAddressClaimTimeout=300\r\nIsoBusResponseTimeout=300\r\n";
const std::string kEnd = "288 289 256 257";
const std::string kRequests = "96 19 20 102+ ";

const std::vector<Case> kCases = {
    {"NoWorkingSetEndsByTheTimeBase", kAnsweringEcu, kShort, 1, 2, Drive::kLetItRun,
     "80+ 95 82 " + kRequests + "99 106+ " + kEnd},
    {"Action8EndsTheBootupAndARefusalLeavesRequestsOpen", kRefusingEcu, kShort, 0, 1, Drive::kEndBootup,
     "80+ 624 82 " + kRequests + "101 106+ " + kEnd},
    {"AnAllBootedMaintenanceMessageEndsTheBootup", TerminalAndWorkingSet(100, 100),
     kShort + "BootupActivityTimeout=20000\r\n", 0, 1, Drive::kLetItRun,
     "80+ 82 " + kRequests + "99|101 106+ " + kEnd},
    {"ABusyTerminalReportsOncePerActivityTimeout", TerminalAndWorkingSet(7000, 60000),
     kShort + "BootupActivityTimeout=2500\r\n", 0, 1, Drive::kLetItRun,
     "80+ 83 80|83* 83 80|83* 94 82 " + kRequests + "99|101 106+ " + kEnd},
    {"AFailedClaimStopsAndSaves", kAnsweringEcu, kShort, 0, 1, Drive::kFailClaim, "80+ 624 82 96 19 26 1 " + kEnd},
    {"AnEndlessObservationEndsByAbort", kAnsweringEcu, kShort, 0, 0, Drive::kAbortObservation,
     "80+ 624 82 " + kRequests + "99 106+ 107 " + kEnd},
    {"ATransferAtTheEndExtendsTheObservation", kAnsweringEcu, kShort, 0, 1, Drive::kEtpAtTheEnd,
     "80+ 624 82 " + kRequests + "99|101 106* " + kEnd},
    {"Action1RightAfterTheStart", kAnsweringEcu, kShort, 0, 1, Drive::kStopRightAway, "80 1 " + kEnd},
    {"DisconnectInTheBootup", kAnsweringEcu, kShort, 0, 1, Drive::kDisconnectInBootup, ""},
    {"CleanupInTheBootup", kAnsweringEcu, kShort, 0, 1, Drive::kCleanupInBootup, ""},
    {"DisconnectWhileARequestWaitsWithoutEnd", kSilentEcu, kShort + "IsoBusResponseTimeout=0\r\n", 0, 1,
     Drive::kDisconnectInBlockingRequest, ""},
    {"CleanupWhileARequestWaitsWithoutEnd", kSilentEcu, kShort + "IsoBusResponseTimeout=0\r\n", 0, 1,
     Drive::kCleanupInBlockingRequest, ""},
    {"DisconnectInTheObservation", kAnsweringEcu, kShort, 0, 0, Drive::kDisconnectInObservation, ""},
    {"CleanupInTheObservation", kAnsweringEcu, kShort, 0, 0, Drive::kCleanupInObservation, ""},
};

// Cases are named by their name alone (also in the test list).
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

// A status record as the test received it, with the moment it arrived.
struct Received {
    std::int32_t code;
    std::int32_t progress;
    Clock::time_point at;
};

// --- the fixture: copies of both libraries beside their settings, and the exports of the copy ---

class NetworkCheckEndToEnd : public ::testing::Test, protected LibraryCopyTest::SowlineCopy {
protected:
    void Load(const std::string& scenario, const std::string& settings)
    {
        const auto folder = ArchiveTest::Sandbox() / "lib";
        ArchiveTest::WriteFile(ArchiveTest::Sandbox() / "scenario.json", scenario);
        ::setenv("JOV_J2534_SCENARIO", (ArchiveTest::Sandbox() / "scenario.json").c_str(), 1);
        // The test's own bus peer uses the same copy, so the same simulated bus.
        CJOV44J32Wrapper::SetLibraryPathForTesting(folder / "libJOV44J32_2.so");

        SowlineCopy::Load(SOWLINE_LIBRARY_PATH, folder, "[Config]\r\n" + settings);
        ASSERT_TRUE(Loaded());
        ASSERT_EQ(startup(), 0);
        m_started = true;
        m_results = ArchiveTest::Sandbox() / "results";
        std::filesystem::create_directories(m_results);
    }

    void TearDown() override
    {
        if (m_started) {
            EXPECT_EQ(cleanup(), 0);
        }
    }

    NetworkCheckParameters Parameters(std::int32_t bootupTimeBase, std::int32_t observationTime) const
    {
        NetworkCheckParameters p = SowlineTest::CheckParameters(m_results);
        p.bootupTimeBase = bootupTimeBase;
        p.observationTime = observationTime;
        return p;
    }

    std::int32_t StartCheck(const NetworkCheckParameters& parameters) { return SowlineTest::StartCheck(*this, m_slot, parameters); }
    std::int32_t Action(std::int32_t action) { return SowlineTest::StartAction(*this, m_slot, action); }

    // Takes records until `done` holds for the last one, the check has ended (no record and no action
    // running), or the limit passes. True when `done` held.
    bool ReadUntil(const std::function<bool(const Received&)>& done, std::chrono::milliseconds limit = kCheckLimit)
    {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            std::vector<std::uint8_t> buffer(2048);
            auto length = static_cast<std::uint32_t>(buffer.size());
            const std::int32_t r = getStatus(m_slot, 20, &length, buffer.data());
            if (r == kIdleAndEmpty)
                return false;
            if (r != 0)
                continue;
            buffer.resize(length);
            if (const auto status = StatusRecord::ParseStatus(buffer)) {
                m_received.push_back({status->code, status->progress, Clock::now()});
                if (done(m_received.back()))
                    return true;
            }
        }
        return false;
    }
    bool ReadUntilCode(std::int32_t code, std::chrono::milliseconds limit = kCheckLimit)
    {
        return ReadUntil([code](const Received& r) { return r.code == code; }, limit);
    }
    void ReadToTheEnd()
    {
        ReadUntil([](const Received&) { return false; });
    }

    // The check's own codes received so far.
    std::vector<std::int32_t> OwnCodes() const
    {
        std::vector<std::int32_t> codes;
        for (const Received& r : m_received)
            if (kCheckCodes.count(r.code))
                codes.push_back(r.code);
        return codes;
    }

    // Every code received so far, the observer's events too: what a failure shows.
    std::string AllCodes() const
    {
        std::string line;
        for (const Received& r : m_received)
            line += (line.empty() ? "" : " ") + std::to_string(r.code);
        return line;
    }

    // The one archive in the result folder passes unzip, the checksum recheck and the schema; answers
    // the extracted data set.
    std::filesystem::path CheckArchive()
    {
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(m_results))
            files.push_back(entry.path());
        EXPECT_EQ(files.size(), 1u);
        if (files.size() != 1)
            return {};
        return SowlineTest::CheckResultArchive(files[0]);
    }

    bool m_started = false;
    std::uint32_t m_slot = 99;
    std::filesystem::path m_results;
    std::vector<Received> m_received;
};

class NetworkCheckRuns : public NetworkCheckEndToEnd, public ::testing::WithParamInterface<Case> {};

// Raw CAN frames of the test's own control functions.
std::uint32_t CanId(std::uint8_t priority, std::uint8_t pf, std::uint8_t ps, std::uint8_t source)
{
    return std::uint32_t{priority} << 26 | std::uint32_t{pf} << 16 | std::uint32_t{ps} << 8 | source;
}

std::vector<std::uint8_t> NameBytes(std::uint64_t name)
{
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < 8; ++i)
        bytes.push_back(static_cast<std::uint8_t>(name >> (8 * i)));
    return bytes;
}

constexpr std::uint8_t kEtpSender = 0x90;
constexpr std::uint8_t kEtpReceiver = 0x91;

// The test's peers claim their addresses, so the check knows both ends of the transfer.
void ClaimPeers(SimJ2534::Peer& peer)
{
    EXPECT_EQ(peer.Send(CanId(6, 0xEE, 0xFF, kEtpSender), NameBytes(0xA00C810000000090u)), 0);
    EXPECT_EQ(peer.Send(CanId(6, 0xEE, 0xFF, kEtpReceiver), NameBytes(0xA00C810000000091u)), 0);
}

} // namespace

TEST_P(NetworkCheckRuns, EndToEnd)
{
    const Case& c = GetParam();
    Load(c.scenario, c.settings);
    ASSERT_EQ(connect(0, &m_slot), 0);
    std::optional<SimJ2534::Peer> peer;
    if (c.drive == Drive::kEtpAtTheEnd || c.drive == Drive::kDisconnectInBlockingRequest ||
        c.drive == Drive::kCleanupInBlockingRequest)
        peer.emplace("test-peer");
    ASSERT_EQ(StartCheck(Parameters(c.bootupTimeBase, c.observationTime)), 0);

    bool ended = false; // the connection or the library is gone: no record can be read any more
    switch (c.drive) {
    case Drive::kLetItRun:
        break;
    case Drive::kEndBootup:
        ASSERT_TRUE(ReadUntilCode(80));
        EXPECT_EQ(Action(8), 0);
        break;
    case Drive::kFailClaim:
        ASSERT_TRUE(ReadUntilCode(80));
        ASSERT_EQ(setDeviceFault(kDevice, kWriteError), 0);
        EXPECT_EQ(Action(8), 0);
        break;
    case Drive::kAbortObservation:
        ASSERT_TRUE(ReadUntilCode(80));
        EXPECT_EQ(Action(8), 0);
        ASSERT_TRUE(ReadUntilCode(106));
        EXPECT_EQ(abortAction(m_slot), 0);
        break;
    case Drive::kEtpAtTheEnd: {
        ASSERT_TRUE(ReadUntilCode(80));
        ClaimPeers(*peer);
        EXPECT_EQ(Action(8), 0);
        ASSERT_TRUE(ReadUntil([](const Received& r) { return r.code == 99 || r.code == 101; }));
        // Data packets for longer than the observation time, then the end-of-message acknowledgement;
        // the check goes on meanwhile and stops only after it.
        const auto until = Clock::now() + std::chrono::seconds(c.observationTime) + 1500ms;
        for (std::uint8_t sequence = 1; Clock::now() < until; ++sequence) {
            EXPECT_EQ(peer->Send(CanId(7, 0xC7, kEtpReceiver, kEtpSender), {sequence, 1, 2, 3, 4, 5, 6, 7}), 0);
            ReadUntil([](const Received&) { return false; }, 50ms);
        }
        EXPECT_EQ(std::count_if(m_received.begin(), m_received.end(), [](const Received& r) { return r.code == 288; }), 0)
            << "the observation ended while a transfer was running: " << AllCodes();
        EXPECT_EQ(peer->Send(CanId(7, 0xC8, kEtpSender, kEtpReceiver), {23, 0, 0x10, 0, 0, 0, 0xE7, 0}), 0);
        break;
    }
    case Drive::kStopRightAway:
        EXPECT_EQ(Action(1), 0);
        break;
    case Drive::kDisconnectInBootup:
    case Drive::kCleanupInBootup:
        ASSERT_TRUE(ReadUntilCode(80));
        std::this_thread::sleep_for(200ms);
        ended = true;
        break;
    case Drive::kDisconnectInBlockingRequest:
    case Drive::kCleanupInBlockingRequest: {
        ASSERT_TRUE(ReadUntilCode(80));
        EXPECT_EQ(Action(8), 0);
        // The check's first request to the silent control function: it waits for its answer for ever.
        const auto& seen = peer->ReadUntil(
            [](const auto& frames) {
                return SimJ2534::Contains(frames, [](const SimJ2534::SeenFrame& f) { return (f.id >> 16 & 0xFF) == 0xEA && f.Destination() == 0x32; });
            },
            60s);
        ASSERT_TRUE(SimJ2534::Contains(seen, [](const SimJ2534::SeenFrame& f) { return (f.id >> 16 & 0xFF) == 0xEA && f.Destination() == 0x32; }));
        ReadUntil([](const Received&) { return false; }, 300ms);
        ended = true;
        break;
    }
    case Drive::kDisconnectInObservation:
    case Drive::kCleanupInObservation:
        ASSERT_TRUE(ReadUntilCode(80));
        EXPECT_EQ(Action(8), 0);
        ASSERT_TRUE(ReadUntilCode(106));
        ended = true;
        break;
    }
    if (ended) {
        const bool byCleanup = c.drive == Drive::kCleanupInBootup || c.drive == Drive::kCleanupInBlockingRequest ||
                               c.drive == Drive::kCleanupInObservation;
        if (byCleanup) {
            EXPECT_EQ(cleanup(), 0);
            m_started = false;
        } else {
            EXPECT_EQ(disconnect(m_slot), 0);
        }
    } else {
        ReadToTheEnd();
        EXPECT_TRUE(FollowsPattern(OwnCodes(), kStartSteps + c.codes)) << AllCodes();
        EXPECT_EQ(disconnect(m_slot), 0);
    }
    ASSERT_EQ(setDeviceFault(kDevice, 0), 0);

    // The observation reports its progress at most once per status interval (200 ms).
    const auto observing = std::find_if(m_received.begin(), m_received.end(), [](const Received& r) { return r.code == 99 || r.code == 101; });
    const auto stopping = std::find_if(m_received.begin(), m_received.end(), [](const Received& r) { return r.code == 288; });
    if (observing != m_received.end() && stopping != m_received.end()) {
        const auto reports = std::count_if(observing, stopping, [](const Received& r) { return r.code == 106; });
        const auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(stopping->at - observing->at).count();
        EXPECT_LE(reports, elapsedMs / 200 + 2) << "in " << elapsedMs << " ms";
    }

    const auto xml = CheckArchive();
    if (!xml.empty()) {
        EXPECT_EQ(XPath(xml, "string(//*[local-name()='DiagnosticInterface']/@serialNumber)"), "4A4F56013A7F");
    }
    if (!xml.empty() && (c.drive == Drive::kDisconnectInBlockingRequest || c.drive == Drive::kCleanupInBlockingRequest)) {
        // The check ended while its first request to the silent control function waited: the items
        // queued behind it were never sent.
        const std::string entry = "//*[local-name()='ControlFunction'][*[local-name()='ISO11783Part5']/"
                                  "*[local-name()='ECUAddress']/@CurrentAddress='50']";
        EXPECT_EQ(XPath(xml, "string(" + entry + "/*[local-name()='ISO11783Part12']/*[local-name()='ecuSoftwareIdentificaton']/@Status)"),
                  "NotCollected");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, NetworkCheckRuns, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// An ECU outside the process (Debian's python-can) joins the simulated bus through the gateway, claims
// an address with a NAME of its own, answers the check's request for its software identification by a
// TP connection to the check and refuses every other request. The data set holds it.
TEST_F(NetworkCheckEndToEnd, AnOutsideEcuJoinsThroughTheGateway)
{
    // self-configurable, industry group 2, device class instance 3, device class 6, function 136,
    // function instance 2, ECU instance 1, manufacturer 345, identity number 0x1234
    constexpr std::uint64_t kPeerName = (1ull << 63) | (2ull << 60) | (3ull << 56) | (6ull << 49) | (136ull << 40) |
                                        (2ull << 35) | (1ull << 32) | (345ull << 21) | 0x1234u;
    constexpr int kPeerAddress = 0x90;
    const std::string software = "PEER-ECU 1.0.4*BOOT 2.2.0*";
    Load(R"({ "bitRate": 250000, "gateway": { "port": 0 }, "interface": { "serialNumber": "0x4A4F56013A7F" },
              "controlFunctions": [ )" + Ecu("ecu", 11, 0x30, kAnswers) + " ] }",
         kShort);
    ASSERT_EQ(connect(0, &m_slot), 0);
    // The first open of the interface starts the network and its gateway, which names its port.
    std::int32_t started = -1;
    const std::string said = Jov::Sim::Support::StandardErrorOf([&] { started = StartCheck(Parameters(0, 1)); });
    ASSERT_EQ(started, 0);
    const auto port = Jov::Sim::Support::ServedPort(said, "simcan0");
    ASSERT_TRUE(port) << said;
    char name[24];
    std::snprintf(name, sizeof name, "0x%016llX", static_cast<unsigned long long>(kPeerName));
    Jov::Sim::Support::PeerEcuProcess peer(JOV_PEER_ECU_SCRIPT,
                                           {"--port", std::to_string(*port), "--name", name, "--address",
                                            std::to_string(kPeerAddress), "--software", "\\x02" + software, "--duration", "120"},
                                           ArchiveTest::Sandbox() / "peer_ecu.out");
    ASSERT_TRUE(peer.Started());
    ASSERT_TRUE(ReadUntilCode(80));
    const auto end = Clock::now() + 30s;
    while (peer.Output().find("peer_ecu: claimed 0x90") == std::string::npos && Clock::now() < end)
        ReadUntil([](const Received&) { return false; }, 50ms);
    ASSERT_NE(peer.Output().find("peer_ecu: claimed 0x90"), std::string::npos) << peer.Output();
    EXPECT_EQ(Action(8), 0);
    ReadToTheEnd();
    EXPECT_TRUE(FollowsPattern(OwnCodes(), kStartSteps + "80+ 624 82 " + kRequests + "101 106* " + kEnd)) << AllCodes();
    EXPECT_EQ(disconnect(m_slot), 0);
    EXPECT_EQ(peer.Stop(), 0);
    const std::string lines = peer.Output();
    for (const std::string line : {"request 0xFEDA from 0xF9 to 0x90: RTS 27 bytes in 4 packets",
                                   "end of message acknowledged by 0xF9", "request 0xFEEC from 0xF9 to 0x90: NACK"})
        EXPECT_NE(lines.find("peer_ecu: " + line), std::string::npos) << line << "\n" << lines;

    const auto xml = CheckArchive();
    ASSERT_FALSE(xml.empty());
    const std::string entry = "//*[local-name()='ControlFunction'][*[local-name()='ISO11783Part5']/*[local-name()='ECUAddress']/@CurrentAddress='144']";
    EXPECT_EQ(XPath(xml, "count(" + entry + ")"), "1");
    const std::string nameFields = entry + "/*[local-name()='ISO11783Part5']/*[local-name()='ISO11783Name']/*[local-name()='";
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"SelfConfigurableAddress", "1"}, {"DeviceClassInstance", "3"}, {"DeviceClass", "6"}, {"Function", "136"},
        {"FunctionInstance", "2"},        {"ECUInstance", "1"},         {"ManufacturerCode", "345"}};
    for (const auto& [field, value] : fields)
        EXPECT_EQ(XPath(xml, "string(" + nameFields + field + "']/@Value)"), value) << field;
    const std::string softwareId = entry + "/*[local-name()='ISO11783Part12']/*[local-name()='ecuSoftwareIdentificaton']";
    EXPECT_EQ(XPath(xml, "string(" + softwareId + "/@ecuSoftwareIdentification)"), software);
    EXPECT_EQ(XPath(xml, "string(" + softwareId + "/@numberOfSoftwareIdFields)"), "2");
    EXPECT_EQ(XPath(xml, "string(" + softwareId + "/@Status)"), "OK");
}
