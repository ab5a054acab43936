// The control-function archive on sequences of received messages (what it keeps, which events it fires,
// which entries it retires) and the decoders it shares with the sequences.
#include "activity/checking/ControlFunctionArchive.h"
#include "activity/checking/MessageDecoders.h"
#include "activity/checking/SubWorkflow.h"
#include "activity/checking/WorkflowDispatcher.h"
#include "activity/checking/tests/CheckingTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace CheckingSequences;
using CheckingTest::Message;

namespace {

constexpr std::uint64_t kImplementName = 0xA000820000A01001u;  // function 0x82
constexpr std::uint64_t kOtherName = 0xA000840000A01002u;
constexpr std::uint64_t kTerminalName = 0xA0001D0000A01003u;   // byte 5 = 0x1D: virtual terminal
constexpr std::uint64_t kMemberName = 0xA000860000A01004u;

// Lowest byte first, so kImplementName gives 01 10 A0 00 00 82 00 A0.
std::vector<std::uint8_t> NameBytes(std::uint64_t name)
{
    std::vector<std::uint8_t> bytes(8);
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<std::uint8_t>(name >> (8 * i));
    return bytes;
}

// A broadcast address claim whose data is the claimant's NAME.
J1939Message Claim(std::uint64_t name, std::uint8_t source) { return Message(ArchiveKey::kAddressClaimed, source, 0xFF, NameBytes(name)); }
// The second data byte is where DecodeVtStatus reads the working-set master's address, as the
// decoder test shows with 0x26.
J1939Message VtStatusFrom(std::uint8_t terminal, std::uint8_t master)
{
    return Message(ArchiveKey::kVtToEcu, terminal, 0xFF, {0xFE, master, 0, 0, 0, 0, 0, 0});
}
// In the cases below, this message from a working set to a terminal links the two, and DeletePool
// to the same terminal unlinks them again.
J1939Message Maintenance(std::uint8_t from, std::uint8_t to) { return Message(ArchiveKey::kEcuToVt, from, to, {0xFF, 0, 0, 0, 0, 0, 0, 0}); }
J1939Message DeletePool(std::uint8_t from, std::uint8_t to) { return Message(ArchiveKey::kEcuToVt, from, to, {0xB2, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}); }
// The message comes from the master's address and its data is the member's NAME.
J1939Message Member(std::uint8_t master, std::uint64_t member) { return Message(ArchiveKey::kWorkingSetMember, master, 0xFF, NameBytes(member)); }
J1939Message Dm1(std::uint8_t from, std::vector<std::uint8_t> data) { return Message(ArchiveKey::kActiveDtc, from, 0xFF, data); }

// Logs every event it is told about.
class EventLog final : public CSubWorkflow {
public:
    // Accepts turns every message down, so the log sees only the archive's events, each as
    // "kind@address" separated by spaces.
    EventLog() : CSubWorkflow(kSourceJ1939) {}
    bool Accepts(const J1939Message&) override { return false; }
    void Run() override {}
    void OnVirtualTerminalFound(ArchivedControlFunction* cf) override { Note("vt", cf); }
    void OnWorkingSetMasterFound(ArchivedControlFunction* cf) override { Note("wsm", cf); }
    void OnWorkingSetVirtualTerminalChanged(ArchivedControlFunction* cf) override { Note("wsvt", cf); }
    std::string log;

private:
    void Note(const char* what, ArchivedControlFunction* cf)
    {
        log += (log.empty() ? "" : " ") + std::string(what) + "@" + std::to_string(cf->address);
    }
};

// 0 marks an entry the archive holds without a NAME; any NAME other than the four gives "?".
std::string Short(std::uint64_t name)
{
    switch (name) {
    case 0: return "-";
    case kImplementName: return "I";
    case kOtherName: return "O";
    case kTerminalName: return "T";
    case kMemberName: return "M";
    default: return "?";
    }
}

// "I@32" per entry in list order; flags, links and codes after it.
std::string Dump(const CControlFunctionArchive& archive)
{
    // Each entry ends with ";", so "I@128 ws; -@38 active=128;" is two entries: a flagged master
    // and a nameless terminal linked to it.
    std::string out;
    for (const ArchivedControlFunction* cf : archive.GetControlFunctions()) {
        out += (out.empty() ? "" : " ") + Short(cf->name) + "@" + std::to_string(cf->address);
        if (cf->virtualTerminalFlag)
            out += " vt";
        if (cf->workingSetFlag)
            out += " ws";
        for (const auto* m : cf->members)
            out += " member=" + Short(m->name);
        if (cf->virtualTerminal)
            out += " terminal=" + std::to_string(cf->virtualTerminal->address);
        if (cf->activeWorkingSet)
            out += " active=" + std::to_string(cf->activeWorkingSet->address);
        for (const auto& c : cf->activeTroubleCodes)
            out += " dtc=" + std::to_string(c.spn) + "/" + std::to_string(c.fmi) + "/" +
                   std::to_string(c.conversionMethod) + "/" + std::to_string(c.occurrenceCount);
        out += ";";
    }
    return out;
}

// archive is the expected Dump, events the expected EventLog text and retired the expected
// RetiredCount.
struct ArchiveCase {
    const char* name;
    std::vector<J1939Message> messages;
    const char* archive;
    const char* events;
    std::size_t retired = 0;
};

TEST(ControlFunctionArchive, LearnsFromTheTraffic)
{
    // When a second NAME claims a held address, the old holder moves to 254 and stays first in the
    // list. A known NAME that claims again only changes its address.
    const ArchiveCase cases[] = {
        {"a second NAME claims a held address", {Claim(kImplementName, 0x20), Claim(kOtherName, 0x20)},
         "I@254; O@32;", ""},
        {"a known NAME claims a new address", {Claim(kImplementName, 0x20), Claim(kImplementName, 0x21)}, "I@33;", ""},
        {"a terminal's claim fires once", {Claim(kTerminalName, 0x26), Claim(kTerminalName, 0x26)}, "T@38 vt;", "vt@38"},
        {"a terminal status names the active master",
         {Claim(kImplementName, 0x80), VtStatusFrom(0x26, 0x80), VtStatusFrom(0x26, 0x80)},
         "I@128 ws; -@38 active=128;", "wsm@128"},
        {"a terminal status naming an unknown address", {VtStatusFrom(0x26, 0x80)}, "-@38;", ""},
        {"maintenance to itself only adds the sender", {Maintenance(0x26, 0x26)}, "-@38;", ""},
        {"maintenance finds the terminal and links it",
         {Claim(kOtherName, 0x10), Maintenance(0x80, 0x10), Maintenance(0x80, 0x10)},
         "O@16 vt; -@128 terminal=16;", "vt@16 wsvt@128"},
        {"deleting the object pool unlinks the terminal", {Claim(kOtherName, 0x10), Maintenance(0x80, 0x10), DeletePool(0x80, 0x10)},
         "O@16 vt; -@128;", "vt@16 wsvt@128"},
        {"members are kept once each", {Member(0x80, kMemberName), Member(0x80, kMemberName), Claim(kMemberName, 0x81)},
         "-@128 ws member=M; M@129;", "wsm@128"},
        {"messages from 0xFE and 0xFF change nothing",
         {Dm1(0xFE, {0, 0xFF, 0x5B, 0, 3, 1, 0xFF, 0xFF}), Maintenance(0xFF, 0x10), Claim(kImplementName, 0xFE),
          Claim(kImplementName, 0xFF)},
         "", ""},
        {"a claim from 0xFE moves a known NAME there", {Claim(kImplementName, 0x20), Claim(kImplementName, 0xFE)}, "I@254;", ""},
        {"a terminal status naming no working set marks none",
         {Member(0x80, kMemberName), VtStatusFrom(0x26, 0xFE)}, "-@128 ws member=M; M@254; -@38;", "wsm@128"},
        {"maintenance to the null address finds no terminal",
         {Claim(kImplementName, 0x20), Claim(kOtherName, 0x20), Maintenance(0x80, 0xFE)}, "I@254; O@32; -@128;", ""},
        {"a nameless entry leaves for the claimant", {Dm1(0x20, {0, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF}), Claim(kOtherName, 0x20)},
         "O@32;", "", 1},
        {"a claim too short to hold a NAME", {Message(ArchiveKey::kAddressClaimed, 0x20, 0xFF, {1, 2, 3})}, "", ""},
        {"active trouble codes", {Dm1(0x20, {0x00, 0xFF, 0x5B, 0x00, 0x03, 0x01, 0xFF, 0xFF})}, "-@32 dtc=91/3/0/1;", ""},
        {"no active trouble code", {Dm1(0x20, {0, 0, 0, 0, 0, 0, 0xFF, 0xFF})}, "-@32;", ""},
    };
    // Each case gets a fresh dispatcher and archive, with only the event log added to the
    // dispatcher.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CWorkflowDispatcher dispatcher(nullptr, nullptr, nullptr);
        CControlFunctionArchive archive(&dispatcher);
        EventLog log;
        dispatcher.Add(&log);
        for (const auto& m : c.messages)
            archive.Update(m);
        EXPECT_EQ(Dump(archive), c.archive);
        EXPECT_EQ(log.log, c.events);
        EXPECT_EQ(archive.RetiredCount(), c.retired);
        // Reset must empty the list and also set the retired count back to zero.
        archive.Reset();
        EXPECT_TRUE(archive.GetControlFunctions().empty());
        EXPECT_EQ(archive.RetiredCount(), 0u);
    }
}

// A handler that starts a step machine while an event is fired: the new one misses that event.
TEST(ControlFunctionArchive, StepMachinesAddedByAnEventMissIt)
{
    CWorkflowDispatcher dispatcher(nullptr, nullptr, nullptr);
    CControlFunctionArchive archive(&dispatcher);
    EventLog late;
    // Its handler for a found terminal adds late to the dispatcher while that very event is being
    // fired.
    struct Starter final : CSubWorkflow {
        Starter(CWorkflowDispatcher& d, EventLog& l) : CSubWorkflow(kSourceJ1939), dispatcher(d), late(l) {}
        bool Accepts(const J1939Message&) override { return false; }
        void Run() override {}
        void OnVirtualTerminalFound(ArchivedControlFunction*) override { dispatcher.Add(&late); }
        CWorkflowDispatcher& dispatcher;
        EventLog& late;
    } starter(dispatcher, late);
    dispatcher.Add(&starter);
    archive.Update(Claim(kTerminalName, 0x26));
    // late is registered, yet the event that added it did not reach it.
    EXPECT_TRUE(dispatcher.Contains(&late));
    EXPECT_EQ(late.log, "");
    // The terminal at 0x26 is already known, so this maintenance only links it, and late now gets
    // the link event.
    archive.Update(Maintenance(0x80, 0x26));
    EXPECT_EQ(late.log, "wsvt@128");
}

TEST(MessageDecoders, TroubleCodes)
{
    struct Case {
        std::vector<std::uint8_t> data;
        const char* codes;
    };
    // After two leading bytes come groups of four bytes. For 10 27 E5 81: spn = 0x2710 + (0xE5 >>
    // 5) << 16 = 468752, fmi = 0xE5 & 0x1F = 5, conversion method = 0x81 >> 7 = 1, occurrence
    // count = 0x81 & 0x7F = 1. An all-zero group yields no code.
    const Case cases[] = {
        {{0x00, 0xFF, 0x5B, 0x00, 0x03, 0x01, 0xFF, 0xFF}, "91/3/0/1"},
        {{0, 0, 0, 0, 0, 0, 0xFF, 0xFF}, ""},                                  // "no DTC"
        {{0x00, 0xFF, 0x5B, 0x00, 0x03, 0x01, 0x10, 0x27, 0xE5, 0x81}, "91/3/0/1 468752/5/1/1"},  // SPN high bits in byte 2
        {{0x00, 0xFF, 0x5B, 0x00, 0x03, 0x01, 0x10, 0x27, 0xE5}, "91/3/0/1"},  // an incomplete group is left out
        {{0x00, 0xFF, 0x5B}, ""},
        {{}, ""},
    };
    for (const auto& c : cases) {
        std::string got;
        for (const auto& code : DecodeTroubleCodes(c.data))
            got += (got.empty() ? "" : " ") + std::to_string(code.spn) + "/" + std::to_string(code.fmi) + "/" +
                   std::to_string(code.conversionMethod) + "/" + std::to_string(code.occurrenceCount);
        EXPECT_EQ(got, c.codes) << CheckingTest::Hex(c.data);
    }
}

TEST(MessageDecoders, VtStatusAndLanguageCommand)
{
    // The mask ids are little-endian: E8 03 gives 1000 and D0 07 gives 2000.
    const std::vector<std::uint8_t> status{0xFE, 0x26, 0xE8, 0x03, 0xD0, 0x07, 0xD5, 0xA3};
    const VtStatus s = DecodeVtStatus(status);
    EXPECT_EQ(s.workingSetMasterAddress, 0x26);
    EXPECT_EQ(s.visibleDataMaskId, 1000);
    EXPECT_EQ(s.visibleSoftKeyMaskId, 2000);
    EXPECT_EQ(s.busyCodes, 0xD5);
    EXPECT_EQ((std::vector<bool>{s.updatingVisibleMask, s.savingToNonVolatileMemory, s.executingCommand, s.executingMacro,
                                 s.parsingObjectPool, s.auxiliaryControlLearnMode, s.outOfMemory}),
              (std::vector<bool>{true, false, true, false, true, true, true}));
    EXPECT_EQ(s.executingFunction, 0xA3);

    // "de", comma, 24 h; date 1; metric distance (0), imperial area (1), US volume (2), 3 mass; ...
    const std::vector<std::uint8_t> language{'d', 'e', 0x50, 0x01, 0x1B, 0xE4};
    const LanguageCommand l = DecodeLanguageCommand(language);
    EXPECT_EQ(std::string(l.language, 2), "de");
    EXPECT_EQ((std::vector<int>{l.decimalSymbol, l.timeFormat, l.dateFormat, l.distanceUnit, l.areaUnit, l.volumeUnit,
                                l.massUnit, l.temperatureUnit, l.pressureUnit, l.forceUnit, l.genericUnitSystem}),
              (std::vector<int>{1, 1, 1, 0, 1, 2, 3, 3, 2, 1, 0}));
}

} // namespace
