// Address claims: one record per NAME, the eleven requests once per NAME and only to a real address,
// one data-set entry per NAME fields with one name and one address element per address claimed.
#include "ObserverTestSupport.h"

#include <gtest/gtest.h>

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
    {"a claim from the global address is no address", {{0, 255}}, 1, 1, {255}, {}},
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
