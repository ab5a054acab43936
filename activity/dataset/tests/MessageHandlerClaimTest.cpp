// Address claims: one record per NAME, the eleven requests once per NAME and only to a real address,
// one data-set entry per NAME fields with one name and one address element per address claimed. A
// request goes where its NAME is when the queue's turn comes to it, and a claim from the global address
// is none.
#include "DecodingTestSupport.h"
#include "ObserverTestSupport.h"

#include "activity/dataset/ControlFunctionIdentity.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace ObserverTest;
using namespace ISO11783_DataSet;

namespace {

struct ClaimStep {
    int nameIndex; // 0, 1: SampleName with identity 1000 or 1001
    std::uint8_t address;
};

struct ClaimCase {
    const char* what;
    std::vector<ClaimStep> steps;
    std::size_t records;
    std::size_t entries;
    std::vector<std::uint32_t> addresses; // CurrentAddress of the first entry, in document order
    std::vector<std::uint8_t> requestDestinations; // one per request, in queue order, 11 to each
};

std::vector<std::uint8_t> ElevenTo(std::initializer_list<std::uint8_t> destinations)
{
    std::vector<std::uint8_t> all;
    for (std::uint8_t d : destinations)
        all.insert(all.end(), 11, d);
    return all;
}

const ClaimCase kClaimCases[] = {
    {"first claim", {{0, 0x80}}, 1, 1, {0x80}, ElevenTo({0x80})},
    {"same address again", {{0, 0x80}, {0, 0x80}}, 1, 1, {0x80}, ElevenTo({0x80})},
    {"a new address", {{0, 0x80}, {0, 0x81}}, 1, 1, {0x80, 0x81}, ElevenTo({0x80})},
    {"back to the first address", {{0, 0x80}, {0, 0x81}, {0, 0x80}}, 1, 1, {0x80, 0x81, 0x80}, ElevenTo({0x80})},
    {"identity number only differs", {{0, 0x80}, {1, 0x81}}, 2, 1, {0x80, 0x81}, ElevenTo({0x80, 0x81})},
    {"cannot claim, then claims", {{0, 254}, {0, 0x82}}, 1, 1, {254, 0x82}, ElevenTo({0x82})},
    {"cannot claim only", {{0, 254}}, 1, 1, {254}, {}},
};

} // namespace

TEST(MessageHandlerClaim, ClaimTable)
{
    for (const ClaimCase& c : kClaimCases) {
        SCOPED_TRACE(c.what);
        ObserverFixture f;
        for (const ClaimStep& step : c.steps)
            f.Dispatch(Claim(Name(SampleName(1000 + step.nameIndex)), step.address));

        EXPECT_EQ(f.records.size(), c.records);
        EXPECT_EQ(f.records.back()->sourceAddress, c.steps.back().address);
        ASSERT_EQ(f.bus.ControlFunction.Count(), c.entries);
        ISO11783Part5Data part5 = f.bus.ControlFunction.At(0).ISO11783Part5.At(0);
        std::vector<std::uint32_t> addresses;
        for (std::size_t i = 0; i < part5.ECUAddress.Count(); ++i)
            addresses.push_back(part5.ECUAddress.At(i).CurrentAddress.Get());
        EXPECT_EQ(addresses, c.addresses);
        EXPECT_EQ(part5.ISO11783Name.Count(), addresses.size()) << "one name per address";
        // Names come first, then the addresses.
        auto* first = part5.GetNode()->getFirstChild();
        for (std::size_t i = 0; i < addresses.size(); ++i, first = first->getNextSibling())
            EXPECT_EQ(first, part5.ISO11783Name.At(i).GetNode());

        std::vector<std::uint8_t> destinations;
        for (const J1939Request& r : f.sink.requests)
            destinations.push_back(r.Message().Destination());
        EXPECT_EQ(destinations, c.requestDestinations);
        EXPECT_EQ(f.logger.Events(), std::vector<LoggedEvent>{});
    }
}

TEST(MessageHandlerClaim, TheElevenRequestsInTheirOrderWithTheirBytes)
{
    ObserverFixture f;
    f.Dispatch(Claim(Name(SampleName()), 0x80));
    const std::uint32_t expectedPgns[] = {0xFE08, 0xFE09, 0xFEE6, 0xFD42, 0xFE0F, 0xFEEC,
                                          0xFDC5, 0xFEDA, 0xFD32, 0xFC8E, 0xFC8D};
    ASSERT_EQ(f.sink.requests.size(), std::size(expectedPgns));
    for (std::size_t i = 0; i < std::size(expectedPgns); ++i) {
        const J1939Request& r = f.sink.requests[i];
        const J1939Message& m = r.Message();
        EXPECT_EQ(m.Header(), 0x0600EA00u) << "Request, priority 6";
        EXPECT_EQ(m.Source(), 0);
        EXPECT_EQ(m.Destination(), 0x80);
        const std::vector<std::uint8_t> bytes(m.Data().begin(), m.Data().end());
        EXPECT_EQ(bytes, (std::vector<std::uint8_t>{static_cast<std::uint8_t>(expectedPgns[i]),
                                                    static_cast<std::uint8_t>(expectedPgns[i] >> 8), 0}));
        EXPECT_TRUE(r.IsBlocking());
        EXPECT_EQ(r.TimeoutMs(), 3000);
    }
    EXPECT_EQ(f.Record(0).pendingItems, 0x181FFu) << "the eleven group items";
}

namespace {

// A request the queue had its turn for and did not send: its NAME held no address then.
constexpr int kNotSent = -1;

std::vector<int> Eleven(std::initializer_list<int> destinations)
{
    std::vector<int> all;
    for (int d : destinations)
        all.insert(all.end(), 11, d);
    return all;
}

// A NAME as its claim frame carries it (candump's data: lowest byte first), and what the observer
// made of it.
struct NameExpect {
    std::string name;
    std::int32_t address;                   // the record's
    std::vector<std::uint32_t> addresses;   // its entry's ECUAddress elements, in document order
    std::string workingSetMaster;           // vtWorkingSetMaster of its certificate
};

const std::vector<std::string> kCertificate{"ISO11783Part7", "ComplianceCertification"};

std::vector<std::uint32_t> AddressesOf(const ISO11783_DataSet::ControlFunctionData& entry)
{
    std::vector<std::uint32_t> addresses;
    ISO11783_DataSet::ISO11783Part5Data part5 = entry.ISO11783Part5.At(0);
    for (std::size_t i = 0; i < part5.ECUAddress.Count(); ++i)
        addresses.push_back(part5.ECUAddress.At(i).CurrentAddress.Get());
    return addresses;
}

} // namespace

// Frames a real network carries at power-up and after, each row from a fresh observer. "turn" is the
// request queue's turn for every request queued so far ("turn 1": for the next one only): it sends each
// to the address that Address() gives then, or not at all.
TEST(MessageHandlerClaim, ARequestGoesWhereItsNameIsWhenItsTurnComes)
{
    const std::string n966 = "3615C17800800CA0", n967 = "3715E17800800CA0", n970 = "3A15417900800CA0",
                      n971 = "3B15617900800CA0", n983 = "4715E17A00800CA0", terminal = "01000000001D00A0";
    const std::string vtTraffic = "18E72646#C0FF711700000000";
    std::vector<int> terminalAndN983 = Eleven({0x26});
    terminalAndN983.insert(terminalAndN983.end(), 4, 0x26); // the terminal's own four items
    const std::vector<int> n983Groups = Eleven({0x46});
    terminalAndN983.insert(terminalAndN983.end(), n983Groups.begin(), n983Groups.end());
    std::vector<int> movedAfterOne{0x36};
    movedAfterOne.insert(movedAfterOne.end(), 10, 0x37);
    movedAfterOne.insert(movedAfterOne.end(), 11, 0x36);
    struct Case {
        const char* what;
        std::vector<std::string> frames;
        std::vector<int> sentTo; // one per request, in queue order
        std::vector<std::int32_t> events;
        std::size_t records;
        std::vector<NameExpect> names;
    } const cases[] = {
        {"N967 loses 0x36 to N966 and moves to 0x37 before anyone is asked",
         {"18EEFF36#" + n966, "18EEFF36#" + n967, "18EEFF36#" + n966, "18EEFF37#" + n967, "turn"},
         Eleven({0x36, 0x37}), {}, 2,
         {{n966, 0x36, {0x36}, "false"}, {n967, 0x37, {0x36, 0x37}, "false"}}},
        {"N967 moves after its first request",
         {"18EEFF36#" + n967, "turn 1", "18EEFF36#" + n966, "18EEFF37#" + n967, "turn"},
         movedAfterOne, {}, 2,
         {{n966, 0x36, {0x36}, "false"}, {n967, 0x37, {0x36, 0x37}, "false"}}},
        {"N967 moves to a free address",
         {"18EEFF36#" + n967, "18EEFF38#" + n967, "turn"},
         Eleven({0x38}), {}, 1,
         {{n967, 0x38, {0x36, 0x38}, "false"}}},
        {"N970 leaves, N971 takes 0x50, N970 comes back at 0x51",
         {"18EEFF50#" + n970, "18EEFF50#" + n971, "turn", "18EEFF51#" + n970, "turn"},
         Eleven({kNotSent, 0x50, 0x51}), {}, 2,
         {{n970, 0x51, {0x50, 0x51}, "false"}, {n971, 0x50, {0x50}, "false"}}},
        {"a claim of N983's NAME from the global address",
         {"18EEFF26#" + terminal, "18E6FF26#FEFFFFFFFFFF0000", "18EEFF46#" + n983, "18FE0D46#01FFFFFFFFFFFFFF",
          "18EEFFFF#" + n983, vtTraffic, vtTraffic, vtTraffic, "turn"},
         terminalAndN983, {ObserverEvent::kFirstTerminalStatus, ObserverEvent::kBootUpActivity}, 2,
         {{n983, 0x46, {0x46}, "true"}}},
        {"a claim from the global address of a NAME never seen", {"18EEFFFF#" + n983, "turn"}, {}, {}, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ObserverFixture f;
        std::vector<int> sentTo;
        for (const std::string& frame : c.frames) {
            if (frame.starts_with("turn")) {
                const std::size_t end = frame == "turn" ? f.sink.requests.size() : sentTo.size() + 1;
                while (sentTo.size() < end) {
                    J1939Request& r = f.sink.requests.at(sentTo.size());
                    sentTo.push_back(r.NeedsSending() && r.Address() ? r.Message().Destination() : kNotSent);
                }
            } else {
                f.Dispatch(Frame(frame));
            }
        }
        EXPECT_EQ(sentTo, c.sentTo);
        EXPECT_EQ(f.logger.Codes(), c.events);
        EXPECT_EQ(f.records.size(), c.records);
        EXPECT_EQ(f.bus.ControlFunction.Count(), c.records);
        for (const NameExpect& e : c.names) {
            const std::uint64_t name = NameInData(Frame("18EEFFFE#" + e.name));
            const auto record = std::find_if(f.records.begin(), f.records.end(), [&](const auto& r) { return r->name == name; });
            ASSERT_NE(record, f.records.end()) << e.name;
            EXPECT_EQ((*record)->sourceAddress, e.address) << e.name;
            const auto entry = FindEntry(f.bus, name);
            ASSERT_TRUE(entry) << e.name;
            EXPECT_EQ(AddressesOf(*entry), e.addresses) << e.name;
            EXPECT_EQ(AttributeText(Path(entry->GetNode(), kCertificate), "vtWorkingSetMaster"), e.workingSetMaster) << e.name;
        }
    }
}
