// Working sets and task controllers as a field check sees them: frames written as candump prints them,
// fed through Dispatch in the order of the bus, and the data set read back by element and attribute
// names. The working-set master and member messages are broadcast; what a master serves shows in its
// traffic. An address is its last claimant's, and a task controller's status is sent to everyone.
#include "DecodingTestSupport.h"
#include "ObserverTestSupport.h"

#include "activity/dataset/ControlFunctionIdentity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

using namespace ObserverTest;

namespace {

const std::vector<std::string> kCertificate{"ISO11783Part7", "ComplianceCertification"};
const std::vector<std::string> kTcStatus{"ISO11783Part10", "TaskControllerInformation", "TCStatus"};

// The addresses of the frames below.
constexpr std::uint8_t kTerminal = 0x26;
constexpr std::uint8_t kWorkingSet = 0x90;
constexpr std::uint8_t kMember = 0x91;
constexpr std::uint8_t kTaskController = 0xF7;

const std::string kTerminalStatus = "18E6FF26#FEFFFFFFFFFF0000";
const std::string kTaskControllerStatus = "18CBFFF7#FEFFFFFF009000FF"; // active working-set master 0x90
const std::string kMasterMessage = "18FE0D90#02FFFFFFFFFFFFFF";      // the master and one member

// A terminal, a task controller, a working-set master and its member claim their addresses.
struct Bus {
    ObserverFixture f;
    const std::uint64_t memberName = Name(SampleName(4, 129));

    Bus()
    {
        f.Dispatch(Claim(Name(SampleName(1, 29)), kTerminal));
        f.Dispatch(Claim(Name(SampleName(2, 130)), kTaskController));
        f.Dispatch(Claim(Name(SampleName(3, 128)), kWorkingSet));
        f.Dispatch(Claim(memberName, kMember));
    }
    // The member message of the master, its NAME as candump shows it (lowest byte first).
    std::string MemberMessage() const
    {
        static const char* digits = "0123456789ABCDEF";
        std::string frame = "18FE0C90#";
        for (int i = 0; i < 8; ++i) {
            const auto byte = static_cast<std::uint8_t>(memberName >> (8 * i));
            frame += {digits[byte >> 4], digits[byte & 15]};
        }
        return frame;
    }
    void Send(const std::vector<std::string>& frames)
    {
        for (const std::string& frame : frames)
            f.Dispatch(Frame(frame));
    }
    std::string Text(std::uint8_t address, const std::vector<std::string>& path, const std::string& attribute) const
    {
        return AttributeText(Path(EntryAtAddress(f.bus.GetNode(), address), path), attribute);
    }
    std::int32_t TypeOf(std::uint8_t address) const
    {
        for (const auto& r : f.records)
            if (r->sourceAddress == address)
                return r->type;
        return -1;
    }
};

// What a task-controller client sends once the task controller's status is seen: its client task
// message, a version request, and values to elements 14 and 2.
const std::vector<std::string> kTaskControllerClient{
    "18CBF790#FFFFFFFF00000000",
    "18CBF790#00FFFFFFFFFFFFFF",
    "18CBF790#E3008D0001000000",
    "18CBF790#23008D0001000000",
};

// What a working set sends (and is answered) while it uploads its object pool to the terminal: Get
// Memory, the pool by extended transport, End of Object Pool, then maintenance.
const std::vector<std::string> kTerminalClient{
    "18E72690#C0FF711700000000", "18E69026#C00400FFFFFFFFFF", "18C82690#147117000000E700",
    "18C89026#15FF01000000E700", "18C82690#160100000000E700", "18C72690#011181E6F36DE0A2",
    "18C89026#177117000000E700", "18E72690#12FFFFFFFFFFFFFF", "18E69026#1200FFFFFFFF00FF",
    "18E72690#FF0004FFFFFFFFFF",
};

} // namespace

// A working set that talks to a terminal is its working-set master, one that sends process data to a
// task controller is that one's, and the members it announced follow it, in every order of the master
// message, the member message and the traffic. Process data of a client makes it no task controller.
TEST(WorkingSetRoles, AMasterAndItsMembersAreFlaggedByWhatTheMasterSendsInAnyOrder)
{
    struct Client {
        const char* what;
        std::string peerStatus;
        const std::vector<std::string>& traffic;
        std::string masterFlag, otherMasterFlag, memberFlag, otherMemberFlag;
    } const clients[] = {
        {"task-controller client", kTaskControllerStatus, kTaskControllerClient, "tcWorkingSetMaster",
         "vtWorkingSetMaster", "tcWorkingSetMember", "vtWorkingSetMember"},
        {"terminal client", kTerminalStatus, kTerminalClient, "vtWorkingSetMaster", "tcWorkingSetMaster",
         "vtWorkingSetMember", "tcWorkingSetMember"},
    };
    for (const Client& c : clients) {
        std::array<int, 3> order{0, 1, 2};
        do {
            Bus bus;
            const std::vector<std::string> blocks[] = {{kMasterMessage}, {bus.MemberMessage()}, c.traffic};
            SCOPED_TRACE(std::string(c.what) + ", order " + std::to_string(order[0]) + std::to_string(order[1]) +
                         std::to_string(order[2]) + " (0 master, 1 member, 2 traffic)");
            bus.Send({c.peerStatus});
            for (int block : order)
                bus.Send(blocks[block]);
            EXPECT_EQ(bus.Text(kWorkingSet, kCertificate, c.masterFlag), "true");
            EXPECT_EQ(bus.Text(kWorkingSet, kCertificate, c.otherMasterFlag), "false");
            EXPECT_EQ(bus.Text(kMember, kCertificate, c.memberFlag), "true");
            EXPECT_EQ(bus.Text(kMember, kCertificate, c.otherMemberFlag), "false");
            EXPECT_EQ(bus.Text(kMember, kCertificate, c.masterFlag), "false");
            EXPECT_EQ(bus.Text(kWorkingSet, kCertificate, "taskController"), "false");
            EXPECT_EQ(bus.TypeOf(kWorkingSet), ControlFunctionType::kNone);
            for (std::uint8_t peer : {kTerminal, kTaskController}) {
                EXPECT_EQ(bus.Text(peer, kCertificate, c.masterFlag), "false") << int{peer};
                EXPECT_EQ(bus.Text(peer, kCertificate, c.memberFlag), "false") << int{peer};
            }
        } while (std::next_permutation(order.begin(), order.end()));
    }
}

// The network check's own view of a task-controller client, frame by frame: the value to element 14
// (first byte E3: element nibble E, command 3) is no task-controller status.
TEST(WorkingSetRoles, ATaskControllerClientIsItsWorkingSetMasterAndNoTaskController)
{
    Bus bus;
    bus.Send({kTaskControllerStatus, "18FE0D90#01FFFFFFFFFFFFFF"});
    bus.Send(kTaskControllerClient);

    EXPECT_EQ(bus.Text(kWorkingSet, kCertificate, "tcWorkingSetMaster"), "true");
    EXPECT_EQ(bus.Text(kWorkingSet, kCertificate, "taskController"), "false");
    EXPECT_EQ(bus.TypeOf(kWorkingSet), ControlFunctionType::kNone);
    EXPECT_EQ(bus.Text(kWorkingSet, kTcStatus, "Status"), "NotCollected");
    EXPECT_EQ(bus.Text(kWorkingSet, kTcStatus, "OutOfMemory"), "<missing attribute>");
    EXPECT_EQ(bus.Text(kWorkingSet, kTcStatus, "ActiveWorkingSetMasterSourceAdress"), "<missing attribute>");
    EXPECT_EQ(bus.Text(kWorkingSet, {"ISO11783Part10"}, "Status"), "NotCollected");
    // The task controller keeps what its own status said.
    EXPECT_EQ(bus.TypeOf(kTaskController), ControlFunctionType::kTaskController);
    EXPECT_EQ(bus.Text(kTaskController, kTcStatus, "ActiveWorkingSetMasterSourceAdress"), "144");
    EXPECT_EQ(bus.Text(kTaskController, kTcStatus, "OutOfMemory"), "false");
}

// Process data is a task controller's status only with command 0xE, the low four bits of data byte 0.
TEST(WorkingSetRoles, OnlyTheStatusCommandIsATaskControllerStatus)
{
    struct Case {
        const char* what;
        std::string frame;
        std::string outOfMemory, activeMaster; // "" when the frame is no status
    } const cases[] = {
        {"status, out of memory, master 0x26", "18CBFFF7#FEFFFFFF8026FFFF", "true", "38"},
        {"status, task active, master 0x90", "18CBFFF7#FEFFFFFF019000FF", "false", "144"},
        {"status command to element 0", "18CBFFF7#0EFFFFFF80260000", "true", "38"},
        {"technical capabilities of element 14", "18CBFFF7#E0FFFFFF0126FFFF", "", ""},
        {"value to element 14", "18CBF790#E3008D0001000000", "", ""},
        {"value to element 2", "18CBF790#23008D0001000000", "", ""},
        {"measurement command of element 15", "18CBF790#EF008D0001000000", "", ""},
        {"client task", "18CBF790#FFFFFFFF01000000", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bus bus;
        const J1939Message message = Frame(c.frame);
        bus.f.Dispatch(message);
        const std::uint8_t sender = message.Source();
        const bool status = !c.outOfMemory.empty();
        EXPECT_EQ(bus.TypeOf(sender), status ? ControlFunctionType::kTaskController : ControlFunctionType::kNone);
        EXPECT_EQ(bus.Text(sender, kCertificate, "taskController"), status ? "true" : "false");
        EXPECT_EQ(bus.Text(sender, kTcStatus, "Status"), status ? "OK" : "NotCollected");
        EXPECT_EQ(bus.Text(sender, {"ISO11783Part10"}, "Status"), status ? "OK" : "NotCollected");
        EXPECT_EQ(bus.Text(sender, kTcStatus, "OutOfMemory"), status ? c.outOfMemory : "<missing attribute>");
        EXPECT_EQ(bus.Text(sender, kTcStatus, "ActiveWorkingSetMasterSourceAdress"), status ? c.activeMaster : "<missing attribute>");
    }
}

// The flags go only into the certificate the check made itself: the master's own certificate, received
// before, stays as it was sent, while its member's generated one takes the member flag.
TEST(WorkingSetRoles, AReceivedCertificateKeepsWhatItSays)
{
    Bus bus;
    bus.Send({"18FD4290#0922040000000000", kTerminalStatus, kMasterMessage, bus.MemberMessage()});
    bus.Send(kTerminalClient);
    EXPECT_EQ(bus.Text(kWorkingSet, kCertificate, "ToolComment"), "<missing attribute>");
    EXPECT_EQ(bus.Text(kWorkingSet, kCertificate, "vtWorkingSetMaster"), "false");
    EXPECT_EQ(bus.Text(kMember, kCertificate, "ToolComment"), "Generated by Tool");
    EXPECT_EQ(bus.Text(kMember, kCertificate, "vtWorkingSetMember"), "true");
}

namespace {

// One control function's entry: "90" by the address it claimed first, "F714E17000800CA0" by its NAME as
// its claim frame carries it.
const xercesc::DOMElement* EntryOf(const Bus& bus, const std::string& who)
{
    if (who.size() == 2)
        return EntryAtAddress(bus.f.bus.GetNode(), std::stoi(who, nullptr, 16));
    const auto entry = FindEntry(bus.f.bus, NameInData(Frame("18EEFFFE#" + who)));
    return entry ? static_cast<const xercesc::DOMElement*>(entry->GetNode()) : nullptr;
}

// N903 claims 0xA3, announces itself as a working-set master and falls silent; N904 claims 0xA3.
const std::string kN903 = "F714E17000800CA0";
const std::string kN904 = "F814017100800CA0";
const std::string kN903Claim = "18EEFFA3#" + kN903;
const std::string kN904Claim = "18EEFFA3#" + kN904;
const std::string kMasterOfA3 = "18FE0DA3#01FFFFFFFFFFFFFF";
const std::string kGetMemoryFromA3 = "18E726A3#C0FF711700000000";
const std::string kSoftwareOfA3 = "18FEDAA3#014E3930342A"; // one field, "N904*"
// Two control functions at 0xB3 and 0xB4, and process data of the working set 0x90 to each.
const std::string kB3Claim = "18EEFFB3#B30000E000820CA0";
const std::string kB4Claim = "18EEFFB4#B40000E000840CA0";
const std::string kMasterOf90 = "18FE0D90#01FFFFFFFFFFFFFF";
const std::string kValueFrom90ToB3 = "18CBB390#03008D0001000000";
const std::string kValueFrom90ToB4 = "18CBB490#03008D0001000000";

} // namespace

// Frames a real network carries, each row from a fresh observer (terminal at 0x26, task controller at
// 0xF7, working set at 0x90): whose entry a message lands in after an address changed hands, and which
// process data is a task controller's status.
TEST(WorkingSetRoles, AnAddressIsItsLastClaimantsAndOnlyABroadcastStatusMakesATaskController)
{
    struct Expect {
        std::string who;
        std::vector<std::string> path;
        std::string attribute, value;
    };
    struct Case {
        const char* what;
        std::vector<std::string> frames;
        std::vector<Expect> expect;
    } const cases[] = {
        {"N904 takes 0xA3 and talks to the terminal",
         {kTerminalStatus, kN903Claim, kMasterOfA3, kN904Claim, kGetMemoryFromA3, kGetMemoryFromA3, kGetMemoryFromA3,
          kSoftwareOfA3},
         {{kN903, kCertificate, "vtWorkingSetMaster", "false"},
          {kN904, kCertificate, "vtWorkingSetMaster", "false"},
          {kN904, {"ISO11783Part12", "ecuSoftwareIdentificaton"}, "ecuSoftwareIdentification", "N904*"},
          {kN903, {"ISO11783Part12", "ecuSoftwareIdentificaton"}, "ecuSoftwareIdentification", "<missing attribute>"}}},
        {"N904 takes 0xA3 and announces itself",
         {kTerminalStatus, kN903Claim, kMasterOfA3, kN904Claim, kGetMemoryFromA3, kMasterOfA3},
         {{kN903, kCertificate, "vtWorkingSetMaster", "false"}, {kN904, kCertificate, "vtWorkingSetMaster", "true"}}},
        {"N903 claims again, at 0xA5",
         {kTerminalStatus, kN903Claim, kMasterOfA3, kN904Claim, "18EEFFA5#" + kN903, "18E726A5#C0FF711700000000"},
         {{kN903, kCertificate, "vtWorkingSetMaster", "true"}, {kN904, kCertificate, "vtWorkingSetMaster", "false"}}},
        {"N904 cannot claim: 0xA3 stays N903's",
         {kTerminalStatus, kN903Claim, kMasterOfA3, "18EEFFFE#" + kN904, kGetMemoryFromA3},
         {{kN903, kCertificate, "vtWorkingSetMaster", "true"}, {kN904, kCertificate, "vtWorkingSetMaster", "false"}}},
        {"a client's command 0xE to the task controller",
         {kTaskControllerStatus, kB3Claim, "18CBF7B3#0EFFFFFF00000000", kMasterOf90, kValueFrom90ToB3},
         {{"B3", kCertificate, "taskController", "false"},
          {"B3", kTcStatus, "Status", "NotCollected"},
          {"B3", kTcStatus, "OutOfMemory", "<missing attribute>"},
          {"90", kCertificate, "tcWorkingSetMaster", "false"}}},
        {"the status form to the task controller: a working set's process data",
         {kTaskControllerStatus, kB4Claim, "18FE0DB4#01FFFFFFFFFFFFFF", "18CBF7B4#FEFFFFFF80B40000", kMasterOf90,
          kValueFrom90ToB4},
         {{"B4", kCertificate, "taskController", "false"},
          {"B4", kTcStatus, "Status", "NotCollected"},
          {"B4", kTcStatus, "ActiveWorkingSetMasterSourceAdress", "<missing attribute>"},
          {"B4", kCertificate, "tcWorkingSetMaster", "true"},
          {"90", kCertificate, "tcWorkingSetMaster", "false"}}},
        {"the status to everyone",
         {kB4Claim, "18CBFFB4#FEFFFFFF80B40000", kMasterOf90, kValueFrom90ToB4},
         {{"B4", kCertificate, "taskController", "true"},
          {"B4", kTcStatus, "OutOfMemory", "true"},
          {"B4", kTcStatus, "ActiveWorkingSetMasterSourceAdress", "180"},
          {"90", kCertificate, "tcWorkingSetMaster", "true"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bus bus;
        bus.Send(c.frames);
        for (const Expect& e : c.expect)
            EXPECT_EQ(AttributeText(Path(EntryOf(bus, e.who), e.path), e.attribute), e.value) << e.who << " " << e.attribute;
    }
}
