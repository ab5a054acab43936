// Reading scenario files: the forms numbers, NAMEs and data may take, and clear errors for bad input.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "sim/IsoName.h"
#include "sim/Scenario.h"

namespace Jov::Sim {
namespace {

// The ASSERT on the count stops the test before the loop if the count is wrong, so the later
// checks that each set holds 6 entries can only fail on duplicates.
TEST(Scenario, DefaultScenarioDescribesTheTractorAndImplementNetwork)
{
    const Scenario& s = DefaultScenario();
    EXPECT_EQ(s.bitRate, 250000u);
    ASSERT_EQ(s.controlFunctions.size(), 6u);
    // Sets drop repeats, so one shared preferred address or NAME leaves fewer than 6 entries and
    // fails the size checks below.
    std::set<std::uint8_t> addresses;
    std::set<std::uint64_t> names;
    for (const auto& cf : s.controlFunctions) {
        addresses.insert(cf.preferredAddress);
        names.insert(cf.name);
        // Streaming the label names the failing control function, because this check runs once per
        // entry.
        EXPECT_EQ(UnpackIsoName(cf.name).industryGroup, 2) << cf.label;
    }
    EXPECT_EQ(addresses.size(), 6u);
    EXPECT_EQ(names.size(), 6u);
    EXPECT_EQ(s.Find("tecu")->role, Role::TractorEcu);
    EXPECT_EQ(UnpackIsoName(s.Find("tecu")->name).function, 134);
    EXPECT_EQ(UnpackIsoName(s.Find("vt")->name).function, 29);
    EXPECT_EQ(s.Find("implement")->workingSet.members, std::vector<std::string>{"implement-boom"});
    // This is only a lower bound, so the pool may grow without breaking the test.
    EXPECT_GT(s.Find("implement")->workingSet.objectPoolSize, 1785u);
}

// Each value here uses a different accepted spelling: numbers as JSON numbers, decimal text or
// "0x" text; a NAME as an object of fields or one 64-bit hex text; data as a "text" string,
// unspaced hex, or an array mixing numbers and hex text.
TEST(Scenario, NumbersNamesAndDataTakeEveryDocumentedForm)
{
    Scenario s = ParseScenario(R"({"bitRate": "500000", "interface": {"serialNumber": "0x1A2B"},
      "controlFunctions": [ {"label": "a", "name": {"selfConfigurableAddress": 1, "industryGroup": 2, "function": 130,
                                                    "manufacturerCode": "69", "identityNumber": "0x1FFFFF"},
        "preferredAddress": "0x81",
        "replies": [ {"request": 65242, "text": "AB*"},
                     {"message": "0xE700", "match": "c0ff", "data": [192, "0x01", 2]},
                     {"request": "0xFD42", "action": "nack", "delayMs": 10} ],
        "events": [ {"atMs": 5, "action": "reclaim"} ] },
        {"label": "b", "name": "0x8000810000000100"} ]})");
    // The bit rate arrives as the text "500000" and must come out as the number.
    EXPECT_EQ(s.bitRate, 500000u);
    EXPECT_EQ(*s.interface.serialNumber, 0x1A2Bu);
    const auto& a = s.controlFunctions[0];
    IsoNameFields f = UnpackIsoName(a.name);
    EXPECT_TRUE(f.selfConfigurableAddress);
    EXPECT_EQ(f.function, 130);
    EXPECT_EQ(f.manufacturerCode, 69);
    EXPECT_EQ(f.identityNumber, 0x1FFFFFu);
    EXPECT_EQ(a.preferredAddress, 0x81);
    // The request is given as the plain decimal 65242, which equals 0xFEDA.
    EXPECT_EQ(a.replies[0].pgn, 0xFEDAu);
    // A "text" field becomes the bytes of its characters as written, so "AB*" gives 0x41 0x42
    // 0x2A.
    EXPECT_EQ(a.replies[0].data, (std::vector<std::uint8_t>{'A', 'B', '*'}));
    EXPECT_EQ(a.replies[1].trigger, ReplyTrigger::Message);
    // "c0ff" is lowercase, unspaced hex and still gives two leading bytes to match.
    EXPECT_EQ(a.replies[1].leadingBytes, (std::vector<std::uint8_t>{0xC0, 0xFF}));
    // The array mixes 192 (0xC0), the text "0x01" and the number 2.
    EXPECT_EQ(a.replies[1].data, (std::vector<std::uint8_t>{0xC0, 1, 2}));
    EXPECT_EQ(a.replies[2].action, ReplyAction::Nack);
    EXPECT_EQ(a.events[0].action, EventAction::Reclaim);
    // A reclaim event given without "address" leaves its address empty.
    EXPECT_FALSE(a.events[0].address);
    EXPECT_EQ(s.controlFunctions[1].name, 0x8000810000000100u);
}

// The gateway stays empty both when the entry is absent and in the built-in default; the port may
// be given as the text "0".
TEST(Scenario, GatewayIsOffUnlessGivenAndItsChannelDefaultsToSimcan0)
{
    EXPECT_FALSE(ParseScenario("{}").gateway);
    EXPECT_FALSE(DefaultScenario().gateway);
    Scenario s = ParseScenario(R"({"gateway": {"port": "0"}})");
    ASSERT_TRUE(s.gateway);
    EXPECT_EQ(s.gateway->port, 0);
    EXPECT_EQ(s.gateway->channel, "simcan0");
    s = ParseScenario(R"({"gateway": {"port": 29536, "channel": "can1"}})");
    EXPECT_EQ(s.gateway->port, 29536);
    EXPECT_EQ(s.gateway->channel, "can1");
}

// Each case must throw ScenarioError whose message contains the fragment; only a substring is
// searched, so the wording around it may change.
TEST(Scenario, BadInputIsRefusedWithTheOffendingEntryNamed)
{
    struct Case {
        std::string json;
        const char* mentions;
    };
    // The string with an embedded NUL uses the pointer-and-length constructor: the object text is
    // 19 characters, so a length of 20 keeps the trailing NUL that a C string would cut off. The
    // last case is valid JSON nested 40 levels deep and must still be refused for depth.
    const Case cases[] = {
        {R"({"controlFunctions": [ )", "not valid JSON"},
        {R"([1, 2])", "must be an object"},
        {R"({"controlFunction": []})", "unknown entry \"controlFunction\""},
        {R"({"controlFunctions": [ {"name": 1} ]})", "controlFunctions[0].label"},
        {R"({"controlFunctions": [ {"label": "a"} ]})", "needs \"name\""},
        {R"({"controlFunctions": [ {"label": "a", "name": 1, "preferredAddress": 254} ]})", "at most 253"},
        {R"({"controlFunctions": [ {"label": "a", "name": 1, "preferredAddress": -1} ]})", "negative"},
        {R"({"controlFunctions": [ {"label": "a", "name": "0xZZ"} ]})", "is not a number"},
        {R"({"controlFunctions": [ {"label": "a", "name": {"industryGroup": 8}} ]})", "industryGroup"},
        {R"({"controlFunctions": [ {"label": "a", "name": 1}, {"label": "a", "name": 2} ]})", "used twice"},
        {R"({"controlFunctions": [ {"label": "a", "name": 1, "replies": [ {"request": 1, "data": "0G"} ]} ]})", "not a hex byte"},
        {R"({"controlFunctions": [ {"label": "a", "name": 1, "replies": [ {"request": 1} ]} ]})", "needs \"data\""},
        {R"({"controlFunctions": [ {"label": "a", "name": 1, "replies": [ {"request": 1, "message": 2, "data": "01"} ]} ]})", "either"},
        {R"({"controlFunctions": [ {"label": "a", "name": 1, "replies": [ {"request": 1, "match": "01", "data": "01"} ]} ]})", "messages only"},
        {R"({"controlFunctions": [ {"label": "a", "name": 1, "replies": [ {"request": 1, "action": "shout"} ]} ]})", "answer, nack or silent"},
        {R"({"controlFunctions": [ {"label": "a", "name": 1, "periodic": [ {"pgn": 1, "periodMs": 0} ]} ]})", "at least 1"},
        {R"({"controlFunctions": [ {"label": "a", "name": 1, "events": [ {"action": "silent"} ]} ]})", "needs \"atMs\""},
        {R"({"controlFunctions": [ {"label": "a", "name": 1, "role": "plough"} ]})", "role"},
        {R"({"controlFunctions": [ {"label": "a", "name": 1, "workingSet": {"members": ["x"]}} ]})", "no control function is labelled"},
        {R"({"bitRate": 5})", "at least 10000"},
        {R"({"gateway": {}})", "gateway: needs \"port\""},
        {R"({"gateway": {"port": 65536}})", "gateway.port: must be at most 65535"},
        {R"({"gateway": {"port": 1, "channel": "sim can"}})", "gateway.channel"},
        {R"({"gateway": {"port": 1, "channel": ""}})", "gateway.channel"},
        {R"({"gateway": {"port": 1, "host": "0.0.0.0"}})", "unknown entry \"host\""},
        {R"({"gateway": 5})", "gateway: must be an object"},
        {R"({"controlFunctions": [ {"label": "a", "name": 1, "replies": [ {"request": 1, "action": 3} ]} ]})", "action: must be a text"},
        {R"({"controlFunctions": [ {"label": "a", "name": 1, "transfers": [ {"action": null} ]} ]})", "action: must be a text"},
        {R"({"controlFunctions": [ {"label": "a", "name": 1, "events": [ {"atMs": 1, "action": {}} ]} ]})", "action: must be a text"},
        {R"({"controlFunctions": [ {"label": "a", "name": 1, "role": ["none"]} ]})", "role: must be a text"},
        {R"({"bitRate": 1e400})", "not valid JSON"},
        {R"({"controlFunctions": [ {"label": "a", "name": 1, "tractor": {"speedKmh": -1e400}} ]})", "not valid JSON"},
        {R"({"bitRate": 250000} {})", "not valid JSON"},
        {R"({"bitRate": 250000}x)", "not valid JSON"},
        {std::string("{\"bitRate\": 250000}\0", 20), "not valid JSON"},
        {std::string(40, '[') + std::string(40, ']'), "deeper than"},
    };
    // ADD_FAILURE, not an ASSERT, lets the remaining cases run after one is wrongly accepted.
    for (const Case& c : cases) {
        try {
            ParseScenario(c.json);
            ADD_FAILURE() << "accepted: " << c.json;
        } catch (const ScenarioError& e) {
            // e.what() is streamed so a failure shows the message that was actually produced.
            EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << e.what();
        }
    }
}

TEST(Scenario, FilesThatCannotBeReadAreReportedWithTheirPath)
{
    // The test needs the JOV_ROOT environment variable to name a writable directory.
    auto dir = std::filesystem::path(std::getenv("JOV_ROOT"));
    EXPECT_THROW(LoadScenarioFile(dir / "missing.json"), ScenarioError);
    auto bad = dir / "bad.json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is loaded. The content lacks "name", so loading fails on content, not on
    // access.
    std::ofstream(bad) << R"({"controlFunctions": [ {"label": "a"} ]})";
    try {
        LoadScenarioFile(bad);
        ADD_FAILURE();
    } catch (const ScenarioError& e) {
        // The error must carry the file's path, not just the parse message.
        EXPECT_NE(std::string(e.what()).find("bad.json"), std::string::npos);
    }
}

} // namespace
} // namespace Jov::Sim
