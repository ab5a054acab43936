// The observer with the request queue on the simulated network: what silent and refusing control
// functions leave behind, and messages that arrive while a request waits (they reach the observer
// through the answer matcher, on the queue's worker).
#include "ObserverHarness.h"

#include "DecodingTestSupport.h"
#include "TestFolder.h"
#include "XmlLint.h"
#include "activity/dataset/AddressText.h"
#include "common/tests/SimJ2534Control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

using namespace ObserverTest;

namespace {

constexpr const char* kShortTimeouts = "IsoBusResponseTimeout=120\r\n";

std::string ControlFunction(const std::string& label, int identity, int address, const std::string& replies,
                            const std::string& periodic = "", int startDelayMs = 0)
{
    return R"({ "label": ")" + label + R"(", "name": { "selfConfigurableAddress": true, "industryGroup": 2,
        "deviceClass": 4, "deviceClassInstance": 0, "function": 130, "functionInstance": 0, "ecuInstance": 0,
        "manufacturerCode": 69, "identityNumber": )" + std::to_string(identity) + R"( },
      "preferredAddress": )" + std::to_string(address) + R"(, "startDelayMs": )" + std::to_string(startDelayMs) + R"(,
      "replies": [ )" + replies + R"( ], "periodic": [ )" + periodic + R"( ] })";
}

std::string Network(const std::vector<std::string>& controlFunctions)
{
    std::string list;
    for (const std::string& cf : controlFunctions)
        list += (list.empty() ? "" : ", ") + cf;
    return R"({ "bitRate": 250000, "controlFunctions": [ )" + list + " ] }";
}

// Silence to each of the eleven groups.
std::string SilentReplies()
{
    std::string replies;
    for (const char* pgn : {"0xFE08", "0xFE09", "0xFEE6", "0xFD42", "0xFE0F", "0xFEEC", "0xFDC5", "0xFEDA", "0xFD32",
                            "0xFC8E", "0xFC8D"})
        replies += std::string(replies.empty() ? "" : ", ") + R"({ "request": ")" + pgn + R"(", "action": "silent" })";
    return replies;
}

std::vector<LoggedEvent> EventsOf(const std::vector<std::int32_t>& codes, std::uint8_t address)
{
    std::vector<LoggedEvent> events;
    const std::string text = WideToNarrow(FormatAddressSuffix(address));
    for (std::int32_t code : codes)
        events.push_back({code, 0, text});
    return events;
}

const std::vector<std::int32_t> kTimeoutCodes{612, 613, 614, 615, 616, 608, 609, 610, 611, 617, 618};

} // namespace

TEST(ObserverHarness, ASilentControlFunctionEndsWithEveryGroupTimedOut)
{
    ObserverHarness h(Network({ControlFunction("ecu", 7, 38, SilentReplies())}), kShortTimeouts);
    ASSERT_TRUE(h.Start());
    ASSERT_TRUE(h.WaitUntil([&] { return h.logger.Events().size() >= 11; }));
    h.Stop();
    EXPECT_EQ(h.logger.Events(), EventsOf(kTimeoutCodes, 38));
    ASSERT_EQ(h.records.size(), 1u);
    EXPECT_EQ(h.records[0]->failedItems, 0x181FFu);
    EXPECT_EQ(h.records[0]->pendingItems, 0u);
}

TEST(ObserverHarness, ARefusingControlFunctionEndsWithEveryGroupRefused)
{
    ObserverHarness h(Network({ControlFunction("ecu", 7, 38, "")}), kShortTimeouts);
    ASSERT_TRUE(h.Start());
    ASSERT_TRUE(h.WaitUntil([&] { return h.logger.Events().size() >= 11; }));
    EXPECT_TRUE(h.WaitUntil([&] { return h.queue.Progress() == 100; }));
    h.Stop();
    EXPECT_EQ(h.logger.Events(), EventsOf({564, 565, 566, 567, 568, 560, 561, 562, 563, 569, 570}, 38));
    EXPECT_EQ(h.records[0]->failedItems, 0x181FFu);
}

TEST(ObserverHarness, TerminalStatusDuringAWaitQueuesTheTerminalRequestsBehindIt)
{
    // The terminal refuses nothing and answers nothing; its status comes every 150 ms.
    const std::string status = R"({ "pgn": "0xE600", "periodMs": 150, "offsetMs": 60, "data": "FE 80 00 00 00 00 00 FF" })";
    ObserverHarness h(Network({ControlFunction("vt", 7, 38, SilentReplies(), status)}), kShortTimeouts);
    ASSERT_TRUE(h.Start());
    ASSERT_TRUE(h.WaitUntil([&] { return h.logger.Events().size() >= 1 + 11 + 4; }));
    h.Stop();
    const auto events = h.logger.Events();
    const auto threads = h.logger.Threads();
    ASSERT_EQ(events.front(), (LoggedEvent{544, 0, " @ 38"}));
    EXPECT_NE(threads.front(), h.LoopThread()) << "reported while a request waited, through its matcher";
    std::vector<std::int32_t> codes;
    for (const LoggedEvent& e : events)
        codes.push_back(e.code);
    std::vector<std::int32_t> expected{544};
    expected.insert(expected.end(), kTimeoutCodes.begin(), kTimeoutCodes.end());
    expected.insert(expected.end(), 4, 612);
    EXPECT_EQ(codes, expected) << "the four terminal items time out after the eleven groups";
    EXPECT_EQ(h.records[0]->failedItems, 0x181FFu | 0x1E00u);
}

TEST(ObserverHarness, AClaimSeenWhileARequestWaitsQueuesTheNewcomersRequests)
{
    ObserverHarness h(Network({ControlFunction("first", 7, 38, SilentReplies()),
                               ControlFunction("late", 8, 39, SilentReplies(), "", 400)}),
                      kShortTimeouts);
    ASSERT_TRUE(h.Start());
    ASSERT_TRUE(h.WaitUntil([&] { return h.logger.Events().size() >= 22; }));
    h.Stop();
    ASSERT_EQ(h.records.size(), 2u);
    EXPECT_EQ(h.records[1]->sourceAddress, 39);
    EXPECT_EQ(h.records[1]->failedItems, 0x181FFu);
    const auto& threads = h.observer->claimThreads;
    EXPECT_TRUE(std::any_of(threads.begin(), threads.end(), [&](std::thread::id t) { return t != h.LoopThread(); }))
        << "some claim reached the observer through a matcher";
    const auto events = h.logger.Events();
    EXPECT_EQ(std::vector<LoggedEvent>(events.begin() + 11, events.end()), EventsOf(kTimeoutCodes, 39));
}

namespace {

std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The entry of the control function at `address`, by XPath over the saved file (default namespace).
std::string EntryAt(int address)
{
    return "//*[local-name()='ControlFunction'][*[local-name()='ISO11783Part5']/*[local-name()='ECUAddress']/@CurrentAddress='" +
           std::to_string(address) + "']";
}

std::string Below(const std::vector<std::string>& names)
{
    std::string path;
    for (const std::string& n : names)
        path += "/*[local-name()='" + n + "']";
    return path;
}

std::string XPathText(const std::filesystem::path& file, const std::string& expression)
{
    auto result = Jov::XmlBinding::TestSupport::RunXmlLint({"--xpath", "string(" + expression + ")", file.string()});
    while (!result.output.empty() && result.output.back() == '\n')
        result.output.pop_back();
    return result.output;
}

// Saves what the observer wrote into the test's folder and checks it against the lenient schema.
std::filesystem::path SavedDataSet(ObserverHarness& h, const std::string& name)
{
    const auto file = Jov::XmlBinding::TestSupport::TestFolder() / name;
    h.document.SaveToFile(file, true);
    const auto lint = Jov::XmlBinding::TestSupport::ValidateWithSchema(JOV_LENIENT_XSD, file);
    EXPECT_EQ(lint.exitCode, 0) << lint.output;
    return file;
}

// The entry whose NAME has that manufacturer code, by XPath over the saved file.
std::string EntryOfManufacturer(int manufacturer)
{
    return "//*[local-name()='ControlFunction'][*[local-name()='ISO11783Part5']/*[local-name()='ISO11783Name']/"
           "*[local-name()='ManufacturerCode']/@Value='" + std::to_string(manufacturer) + "']";
}

const std::string kSoftwareText = Below({"ISO11783Part12", "ecuSoftwareIdentificaton"}) + "/@ecuSoftwareIdentification";

// A control function that answered its software identification and refused the rest: its NAME, its
// manufacturer code, its software text and the addresses its entry holds, in order.
struct AnsweredInto {
    std::uint64_t name;
    int manufacturer;
    std::string software;
    std::vector<int> addresses;
};

// Each was asked where it was: it answered, with no wait run to its end (no group time-out), into its
// own entry.
void ExpectEachAnsweredIntoItsOwnEntry(ObserverHarness& h, const std::string& fileName,
                                       const std::vector<AnsweredInto>& expected)
{
    for (const AnsweredInto& e : expected) {
        SCOPED_TRACE(e.manufacturer);
        const auto record = std::find_if(h.records.begin(), h.records.end(), [&](const auto& r) { return r->name == e.name; });
        ASSERT_NE(record, h.records.end());
        EXPECT_EQ((*record)->answeredItems, RequestedItem::kSoftwareIdentification);
        EXPECT_EQ((*record)->failedItems, 0x181FFu & ~RequestedItem::kSoftwareIdentification);
        EXPECT_EQ((*record)->pendingItems, 0u);
    }
    for (const LoggedEvent& e : h.logger.Events())
        EXPECT_FALSE(e.code >= 608 && e.code <= 618) << e;

    const auto file = SavedDataSet(h, fileName);
    for (const AnsweredInto& e : expected) {
        SCOPED_TRACE(e.manufacturer);
        EXPECT_EQ(XPathText(file, EntryOfManufacturer(e.manufacturer) + kSoftwareText), e.software);
        const std::string addresses =
            EntryOfManufacturer(e.manufacturer) + Below({"ISO11783Part5"}) + "/*[local-name()='ECUAddress']";
        EXPECT_EQ(XPathText(file, "count(" + addresses + ")"), std::to_string(e.addresses.size()));
        for (std::size_t i = 0; i < e.addresses.size(); ++i)
            EXPECT_EQ(XPathText(file, addresses + "[" + std::to_string(i + 1) + "]/@CurrentAddress"),
                      std::to_string(e.addresses[i]));
    }
}

constexpr int kTractorEcu = 240;
constexpr int kTaskControllerAddress = 247;
constexpr int kFileServer = 248;

} // namespace

TEST(ObserverHarness, TheDefaultNetworkAsTheDataSetHoldsIt)
{
    ObserverHarness h(ReadFile(JOV_DEFAULT_SCENARIO), "IsoBusResponseTimeout=300\r\n");
    ASSERT_TRUE(h.Start());
    const auto recordAt = [&](int address) -> ControlFunctionRecord* {
        for (const auto& r : h.records)
            if (r->sourceAddress == address)
                return r.get();
        return nullptr;
    };
    ASSERT_TRUE(h.WaitUntil(
        [&] {
            const ControlFunctionRecord* tecu = recordAt(kTractorEcu);
            const ControlFunctionRecord* tc = recordAt(kTaskControllerAddress);
            const ControlFunctionRecord* fs = recordAt(kFileServer);
            return tecu && tc && fs && tecu->requestsQueued && tecu->pendingItems == 0 &&
                   tc->type == ControlFunctionType::kTaskController &&
                   (fs->answeredItems & RequestedItem::kFsGetProperties) != 0;
        },
        std::chrono::seconds(60)));
    h.Stop();
    const auto file = SavedDataSet(h, "default-network.xml");

    struct Check {
        int address;
        std::vector<std::string> path;
        std::string attribute;
        std::string value;
    };
    const std::vector<std::string> certificate{"ISO11783Part7", "ComplianceCertification"};
    const std::vector<std::string> ecuId{"ISO11783Part12", "ecuIdentificationInformation"};
    const std::vector<std::string> software{"ISO11783Part12", "ecuSoftwareIdentificaton"};
    const std::vector<std::string> facilities{"ISO11783Part7", "TractorFacilityResponse"};
    const std::vector<std::string> fsProperties{"ISO11783Part13", "FileServerInformation", "FSProperties"};
    const std::vector<std::string> tcStatus{"ISO11783Part10", "TaskControllerInformation", "TCStatus"};
    const Check checks[] = {
        {kTractorEcu, certificate, "year", "23"},
        {kTractorEcu, certificate, "revision", "2"},
        {kTractorEcu, certificate, "laboratoryType", "1"},
        {kTractorEcu, certificate, "laboratoryId", "42"},
        {kTractorEcu, certificate, "minimumECU", "true"},
        {kTractorEcu, certificate, "tECUClass2", "true"},
        {kTractorEcu, certificate, "tECUClass1", "false"},
        {kTractorEcu, certificate, "referenceNumber", "4660"},
        {kTractorEcu, ecuId, "ecuPartNumber", "TE-4471-00"},
        {kTractorEcu, ecuId, "ecuSerialNumber", "SN-20931177"},
        {kTractorEcu, ecuId, "ecuLocation", "Cab"},
        {kTractorEcu, ecuId, "ecuType", "Tractor ECU"},
        {kTractorEcu, ecuId, "ecuManufactureName", "Jovtronic"},
        {kTractorEcu, ecuId, "ecuHardwareVersionInformation", "HW C2"},
        {kTractorEcu, software, "numberOfSoftwareIdFields", "2"},
        {kTractorEcu, software, "ecuSoftwareIdentification", "TECU 7.3.12*CAN-GW 1.4.0*"},
        {kTractorEcu, facilities, "tractorClass", "2"},
        {kTractorEcu, facilities, "SpeedInformationEngineSpeed", "true"},
        {kTractorEcu, facilities, "HitchInformationRearPosition", "true"},
        {kTractorEcu, facilities, "LanguageCommandStorageInTractorECU", "true"},
        {kTractorEcu, facilities, "LightingMin", "true"},
        {kTractorEcu, facilities, "LimitRequestStatusReporting", "true"},
        {kTractorEcu, facilities, "DirectionCtrl", "false"},
        {kTractorEcu, facilities, "Status", "OK"},
        {kFileServer, fsProperties, "Version", "3"},
        {kFileServer, fsProperties, "MaxNoOfOpenFiles", "16"},
        {kFileServer, fsProperties, "FilesServerCapabilities", "1"},
        {kFileServer, fsProperties, "MultiVolumeSupport", "true"},
        {kTaskControllerAddress, tcStatus, "OutOfMemory", "false"},
        {kTaskControllerAddress, tcStatus, "ActiveWorkingSetMasterSourceAdress", "128"},
        {kTaskControllerAddress, tcStatus, "Status", "OK"},
        {kTaskControllerAddress, certificate, "taskController", "true"},
    };
    for (const Check& c : checks)
        EXPECT_EQ(XPathText(file, EntryAt(c.address) + Below(c.path) + "/@" + c.attribute), c.value)
            << c.address << " " << c.attribute;
}

// A working set that uploads its pool to the terminal and runs a task-controller client, with one
// member, watched by an observer that only listens (no certificate is asked for, so the check's own
// certificates hold what it saw). The master and member messages go to everyone, as on a real bus.
TEST(ObserverHarness, AWorkingSetIsMasterOfItsTerminalAndTaskControllerAsItsTrafficShows)
{
    const auto name = [](int function, int identity) {
        return R"({ "selfConfigurableAddress": true, "industryGroup": 2, "deviceClass": 6, "deviceClassInstance": 0,
            "function": )" + std::to_string(function) + R"(, "functionInstance": 0, "ecuInstance": 0,
            "manufacturerCode": 333, "identityNumber": )" + std::to_string(identity) + " }";
    };
    const std::string scenario = R"({ "bitRate": 250000, "controlFunctions": [
        { "label": "vt", "name": )" + name(29, 1) + R"(, "preferredAddress": 38, "role": "virtualTerminal",
          "terminal": { "parseMs": 50 } },
        { "label": "tc", "name": )" + name(130, 2) + R"(, "preferredAddress": 247,
          "periodic": [ { "pgn": "0xCB00", "periodMs": 200, "data": "FE FF FF FF 00 90 00 FF" } ] },
        { "label": "ws", "name": )" + name(128, 3) + R"(, "preferredAddress": 144, "startDelayMs": 300,
          "role": "workingSetMaster", "workingSet": { "members": ["boom"], "objectPoolSize": 3000, "maintenancePeriodMs": 200 },
          "periodic": [ { "pgn": "0xCB00", "destination": 247, "periodMs": 200, "offsetMs": 500, "data": "FF FF FF FF 00 00 00 00" },
                        { "pgn": "0xCB00", "destination": 247, "periodMs": 200, "offsetMs": 600, "data": "E3 00 8D 00 01 00 00 00" } ] },
        { "label": "boom", "name": )" + name(129, 4) + R"(, "preferredAddress": 145, "startDelayMs": 300 } ] })";
    ObserverHarness h(scenario, kShortTimeouts);
    ASSERT_TRUE(h.Start(false));
    const std::vector<std::string> certificate{"ISO11783Part7", "ComplianceCertification"};
    const auto flag = [&](int address, const std::string& attribute) {
        return AttributeText(Path(EntryAtAddress(h.bus.GetNode(), address), certificate), attribute);
    };
    ASSERT_TRUE(h.WaitUntil(
        [&] {
            return flag(144, "vtWorkingSetMaster") == "true" && flag(144, "tcWorkingSetMaster") == "true" &&
                   flag(145, "vtWorkingSetMember") == "true" && flag(145, "tcWorkingSetMember") == "true";
        },
        std::chrono::seconds(60)))
        << "ws: " << flag(144, "vtWorkingSetMaster") << "/" << flag(144, "tcWorkingSetMaster")
        << ", boom: " << flag(145, "vtWorkingSetMember") << "/" << flag(145, "tcWorkingSetMember");
    h.Stop();
    const auto file = SavedDataSet(h, "working-set.xml");
    const std::vector<std::string> tcStatus{"ISO11783Part10", "TaskControllerInformation", "TCStatus"};
    EXPECT_EQ(XPathText(file, EntryAt(144) + Below(certificate) + "/@ToolComment"), "Generated by Tool");
    EXPECT_EQ(XPathText(file, EntryAt(144) + Below(certificate) + "/@taskController"), "false");
    EXPECT_EQ(XPathText(file, EntryAt(144) + Below(tcStatus) + "/@Status"), "NotCollected");
    EXPECT_EQ(XPathText(file, EntryAt(144) + Below(tcStatus) + "/@OutOfMemory"), "");
    EXPECT_EQ(XPathText(file, EntryAt(247) + Below(tcStatus) + "/@ActiveWorkingSetMasterSourceAdress"), "144");
    EXPECT_EQ(XPathText(file, EntryAt(145) + Below(certificate) + "/@vtWorkingSetMaster"), "false");
}

// A control function answers the check and leaves the bus without a word; a control function of
// another NAME claims its address and is asked in turn. Its answers go into its own entry, and the one
// that left keeps what it said itself.
TEST(ObserverHarness, ANewNameAtALeftControlFunctionsAddressAnswersIntoItsOwnEntry)
{
    const auto controlFunction = [](int manufacturer, int startDelayMs, const std::string& software,
                                    const std::string& events) {
        return R"({ "label": "n)" + std::to_string(manufacturer) + R"(", "name": { "selfConfigurableAddress": true,
            "industryGroup": 2, "deviceClass": 6, "deviceClassInstance": 0, "function": 128, "functionInstance": 0,
            "ecuInstance": 0, "manufacturerCode": )" + std::to_string(manufacturer) + R"(, "identityNumber": 70000 },
          "preferredAddress": 163, "startDelayMs": )" + std::to_string(startDelayMs) + R"(,
          "replies": [ { "request": "0xFEDA", "text": "\u0001)" + software + R"(*" } ], "events": [ )" + events + " ] }";
    };
    const std::string scenario = R"({ "bitRate": 250000, "controlFunctions": [ )" +
                                 controlFunction(903, 0, "OLD 9.0.3", R"({ "atMs": 3000, "action": "silent" })") + ", " +
                                 controlFunction(904, 3500, "NEW 9.0.4", "") + " ] }";
    ObserverHarness h(scenario, kShortTimeouts);
    ASSERT_TRUE(h.Start());
    ASSERT_TRUE(h.WaitUntil(
        [&] { return h.records.size() == 2 && h.records[1]->requestsQueued && h.records[1]->pendingItems == 0; },
        std::chrono::seconds(60)));
    h.Stop();
    EXPECT_EQ(h.records[0]->sourceAddress, 254) << "the address went to the newcomer";
    EXPECT_EQ(h.records[1]->sourceAddress, 163);
    EXPECT_EQ(h.records[1]->answeredItems, RequestedItem::kSoftwareIdentification);
    EXPECT_EQ(h.records[1]->failedItems, 0x181FFu & ~RequestedItem::kSoftwareIdentification) << "the others refused";

    const auto file = SavedDataSet(h, "address-reused.xml");
    EXPECT_EQ(XPathText(file, EntryOfManufacturer(903) + kSoftwareText), "OLD 9.0.3*");
    EXPECT_EQ(XPathText(file, EntryOfManufacturer(904) + kSoftwareText), "NEW 9.0.4*");
    EXPECT_EQ(XPathText(file, EntryOfManufacturer(904) + Below({"ISO11783Part5", "ECUAddress"}) + "/@CurrentAddress"), "163");
}

// Two self-configurable control functions pick the same address at power-up: N967 claims 0x36 first,
// is seen there and its requests are queued; N966, a lower NAME, claims 0x36 later and wins, and N967
// moves to the first free address. The check asks only once the claims have settled (the queue is held
// till then, as in its claim wait): each is asked where it is, and N967's answers go into its own entry.
TEST(ObserverHarness, TheLoserOfAnAddressContentionIsAskedAtItsNewAddress)
{
    // Each sends wheel-based speed, which the observer passes by, once its claim has stood.
    const auto controlFunction = [](const std::string& label, const std::string& name, int startDelayMs) {
        return R"({ "label": ")" + label + R"(", "name": ")" + name + R"(", "preferredAddress": 54,
            "startDelayMs": )" + std::to_string(startDelayMs) + R"(,
            "replies": [ { "request": "0xFEDA", "text": "\u0001)" + label + R"( SW*" } ],
            "periodic": [ { "pgn": "0xFE48", "periodMs": 100, "data": "00 00 00 00 00 00 FF FF" } ] })";
    };
    // N966 powers on well after the check has seen N967 claim 0x36 in answer to its announcement.
    const std::string scenario = R"({ "bitRate": 250000, "controlFunctions": [ )" +
                                 controlFunction("N967", "0xA00C800078E11537", 0) + ", " +
                                 controlFunction("N966", "0xA00C800078C11536", 1500) + " ] }";
    ObserverHarness h(scenario, kShortTimeouts);
    ASSERT_TRUE(h.Start(false));
    const auto recordOf = [&](std::uint64_t name) -> ControlFunctionRecord* {
        for (const auto& r : h.records)
            if (r->name == name)
                return r.get();
        return nullptr;
    };
    constexpr std::uint64_t n966 = 0xA00C800078C11536, n967 = 0xA00C800078E11537;
    constexpr int kContested = 54, kMovedTo = 128; // the first free self-configurable address
    ASSERT_TRUE(h.WaitUntil([&] {
        const ControlFunctionRecord* winner = recordOf(n966);
        const ControlFunctionRecord* loser = recordOf(n967);
        const auto& speed = h.observer->speedSources;
        return winner && loser && winner->sourceAddress == kContested && loser->sourceAddress == kMovedTo &&
               std::find(speed.begin(), speed.end(), kMovedTo) != speed.end();
    }));
    h.queue.SetPaused(false);
    ASSERT_TRUE(h.WaitUntil(
        [&] { return h.queue.Progress() == 100 && !h.queue.HasRequestInFlight(); }, std::chrono::seconds(60)));
    h.Stop();
    // N967 was seen at 0x36 first.
    ExpectEachAnsweredIntoItsOwnEntry(h, "address-contention.xml",
                                      {{n966, 966, "N966 SW*", {kContested}}, {n967, 967, "N967 SW*", {kContested, kMovedTo}}});
}

namespace {

std::vector<std::uint8_t> Bytes(const std::string& hex)
{
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// The test's own peer on the simulated bus as control functions of their own entries, each by its
// label: they claim addresses, and answer each request of the check sent to an address one of them
// holds: software identification "<label>*" in one frame, a refusal naming the check for the rest.
class PeerNames {
public:
    // `names`: the claim data of each label (NAME lowest byte first).
    PeerNames(SimJ2534::Peer& peer, std::map<std::string, std::string> names) : m_peer(peer), m_names(std::move(names)) {}

    void Claim(const std::string& who, std::uint8_t address)
    {
        EXPECT_EQ(m_peer.Send(0x18EEFF00u | address, Bytes(m_names.at(who))), 0);
        for (auto it = holders.begin(); it != holders.end();)
            it = it->second == who ? holders.erase(it) : std::next(it);
        holders[address] = who;
    }

    // Reads on until `done` (asked after each batch) or 60 s. Each frame not yet seen goes to `first`,
    // which may take it (true); a request of the check for software identification at an address a
    // label holds is noted in softwareAskedAt and goes to `software` (true: taken) before it is answered.
    void Play(const std::function<bool(const SimJ2534::SeenFrame&)>& first,
              const std::function<bool(std::uint8_t at)>& software, const std::function<bool()>& done)
    {
        std::size_t seen = 0;
        m_peer.ReadUntil(
            [&](const std::vector<SimJ2534::SeenFrame>& frames) {
                for (; seen < frames.size(); ++seen)
                    if (!first(frames[seen]))
                        Answer(frames[seen], software);
                return done();
            },
            std::chrono::seconds(60));
    }

    std::map<std::uint8_t, std::string> holders;
    std::vector<int> softwareAskedAt; // where the check asked for software identification, in order

private:
    void Answer(const SimJ2534::SeenFrame& f, const std::function<bool(std::uint8_t at)>& software)
    {
        if (((f.id >> 16) & 0xFF) != 0xEA || f.Source() != 0xF9 || f.data.size() < 3)
            return;
        const std::uint8_t at = f.Destination();
        const std::uint32_t pgn = f.data[0] | f.data[1] << 8 | f.data[2] << 16;
        if (pgn == 0xFEDA)
            softwareAskedAt.push_back(at);
        if (!holders.count(at) || (pgn == 0xFEDA && software(at)))
            return;
        if (pgn == 0xFEDA) {
            // One field, "<label>*".
            std::vector<std::uint8_t> text{1};
            for (char c : holders[at] + "*")
                text.push_back(static_cast<std::uint8_t>(c));
            EXPECT_EQ(m_peer.Send(0x18FEDA00u | at, text), 0);
        } else {
            EXPECT_EQ(m_peer.Send(0x18E8FF00u | at, {0x01, 0xFF, 0xFF, 0xFF, f.Source(), f.data[0], f.data[1], f.data[2]}), 0);
        }
    }

    SimJ2534::Peer& m_peer;
    const std::map<std::string, std::string> m_names;
};

// Every request was taken and none waits, and no item is pending.
bool AllEnded(ObserverHarness& h)
{
    std::lock_guard guard(h.lock);
    return h.queue.Progress() == 100 && !h.queue.HasRequestInFlight() &&
           std::all_of(h.records.begin(), h.records.end(), [](const auto& r) { return r->pendingItems == 0; });
}

} // namespace

// The test's own peer on the simulated bus plays two self-configurable control functions of their own
// entries, as a second ISOBUS stack that joins while the check asks the first: N1101 holds 0x50; when
// the check asks it there for its software identification, N1100, a lower NAME, claims 0x50 and N1101
// moves to 0x51, both at once. The check's wait at 0x50 ends there; N1101 is asked again at 0x51 and
// answers there, into its own entry, and N1100 is asked at 0x50. Each answers its software
// identification and refuses the rest (naming the check as the requester).
TEST(ObserverHarness, AControlFunctionThatMovesWhileItsRequestWaitsIsAskedAgainWhereItIs)
{
    // The response time-out is the default: no peer reply comes late, and a wait that runs to its end
    // shows as a time-out event.
    ObserverHarness h(SimJ2534::kQuietScenario, "IsoBusResponseTimeout=3000\r\n");
    ASSERT_TRUE(h.Start(false));
    SimJ2534::Peer peer;
    PeerNames cfs(peer, {{"N1100", "BC15818900800CA0"}, {"N1101", "BD15A18900800CA0"}});
    cfs.Claim("N1101", 0x50);
    constexpr std::uint64_t n1100 = 0xA00C8000898115BC, n1101 = 0xA00C800089A115BD;
    ASSERT_TRUE(h.WaitUntil([&] { return h.records.size() == 1 && h.records[0]->sourceAddress == 0x50; }));
    h.queue.SetPaused(false);

    bool moved = false;
    cfs.Play([](const SimJ2534::SeenFrame&) { return false; },
             [&](std::uint8_t at) {
                 if (moved || cfs.holders[at] != "N1101")
                     return false;
                 moved = true;
                 cfs.Claim("N1100", 0x50);
                 cfs.Claim("N1101", 0x51);
                 return true;
             },
             [&] { return moved && AllEnded(h); });
    h.Stop();
    ASSERT_TRUE(moved);
    EXPECT_EQ(cfs.softwareAskedAt, (std::vector<int>{0x50, 0x50, 0x51})) << "N1101 at 0x50, N1100 there, N1101 at 0x51";
    ExpectEachAnsweredIntoItsOwnEntry(h, "moved-while-asked.xml",
                                      {{n1100, 1100, "N1100*", {0x50}}, {n1101, 1101, "N1101*", {0x50, 0x51}}});
}

// The test's peer plays two control functions of their own entries: N1643 holds 0x2D and answers the
// check's request for its software identification by RTS/CTS, 20 bytes in three packets. After its
// second packet N1638, a lower NAME, claims 0x2D; N1643 sends its last packet from 0x2D all the same
// (the check's library completes the transfer) and claims 0x2E 250 ms later. The message is nobody's:
// N1638's entry does not get it and N1638 is asked for its own; N1643 is asked again at 0x2E and answers
// there. Each refuses the rest (naming the check as the requester).
TEST(ObserverHarness, AMultiPacketAnswerWhoseSendersAddressIsTakenMidwayIsNobodys)
{
    ObserverHarness h(SimJ2534::kQuietScenario, "IsoBusResponseTimeout=3000\r\n");
    ASSERT_TRUE(h.Start(false));
    SimJ2534::Peer peer;
    PeerNames cfs(peer, {{"N1638", "BC15C1CC00800CA0"}, {"N1643", "BC1561CD00800CA0"}});
    constexpr std::uint64_t n1638 = 0xA00C8000CCC115BC, n1643 = 0xA00C8000CD6115BC;
    cfs.Claim("N1643", 0x2D);
    ASSERT_TRUE(h.WaitUntil([&] { return h.records.size() == 1 && h.records[0]->sourceAddress == 0x2D; }));
    h.queue.SetPaused(false);

    std::vector<std::uint8_t> software{1};
    for (char c : std::string("N1643 SW 7.7.7.7.7*"))
        software.push_back(static_cast<std::uint8_t>(c));
    software.resize(21, 0xFF); // three packets of seven bytes
    const auto packet = [&](std::uint8_t sequence) {
        std::vector<std::uint8_t> data{sequence};
        data.insert(data.end(), software.begin() + (sequence - 1) * 7, software.begin() + sequence * 7);
        EXPECT_EQ(peer.Send(0x1CEBF92Du, data), 0);
    };
    bool announced = false, taken = false;
    // The check's library clears N1643 to send: two packets, N1638's claim, the last packet.
    const auto clearToSend = [&](const SimJ2534::SeenFrame& f) {
        const bool cts = ((f.id >> 16) & 0xFF) == 0xEC && f.Source() == 0xF9 && f.Destination() == 0x2D &&
                         f.data.size() == 8 && f.data[0] == 17;
        if (!cts || taken)
            return false;
        taken = true;
        packet(1);
        packet(2);
        cfs.Claim("N1638", 0x2D);
        packet(3);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        cfs.Claim("N1643", 0x2E);
        return true;
    };
    cfs.Play(clearToSend,
             [&](std::uint8_t at) {
                 if (announced || cfs.holders[at] != "N1643")
                     return false;
                 announced = true;
                 EXPECT_EQ(peer.Send(0x1CECF92Du, {0x10, 20, 0, 3, 0xFF, 0xDA, 0xFE, 0x00}), 0);
                 return true;
             },
             [&] { return taken && AllEnded(h); });
    h.Stop();
    ASSERT_TRUE(taken);
    EXPECT_EQ(cfs.softwareAskedAt, (std::vector<int>{0x2D, 0x2D, 0x2E})) << "N1643 at 0x2D, N1638 there, N1643 at 0x2E";
    ExpectEachAnsweredIntoItsOwnEntry(h, "taken-mid-transfer.xml",
                                      {{n1638, 1638, "N1638*", {0x2D}}, {n1643, 1643, "N1643*", {0x2D, 0x2E}}});
}
