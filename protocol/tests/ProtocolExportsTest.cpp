// libJOVActi1.so through its four exports, over the test activity library and its variants: slot
// configuration, request records, the response stream and its pieces, final records, connection
// keeping, busy and failing actions, and what unloading leaves behind (the activity library's journal).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ProtocolClient.h"
#include "ProtocolTestSupport.h"
#include "TestActivity.h"

namespace {

namespace fs = std::filesystem;
using namespace TestActivity;
using namespace ProtocolTest;

constexpr std::uint32_t kSlot = 1;

std::uint32_t U32At(const std::vector<std::uint8_t>& v, std::size_t at)
{
    return Jov::Platform::LeReader(v).U32(at);
}

std::string RunCommand(const std::string& command)
{
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    char chunk[4096];
    for (std::size_t n; pipe && (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        out.append(chunk, n);
    if (pipe)
        ::pclose(pipe);
    return out;
}

class ProtocolExportsBase : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(client.Loaded()) << ::dlerror(); }
    // Every slot is closed while the activity libraries are still whole.
    void TearDown() override
    {
        if (client.Loaded())
            for (std::uint32_t slot = 1; slot <= 8; ++slot)
                client.close(slot, 0);
    }
    bool OutOfProcess() const { return client.outOfProcess; }
    // Out of process, the library's clean-up and unload are journalled when its server ends.
    void Settle()
    {
        if (OutOfProcess()) {
            ASSERT_TRUE(ServersGone());
        }
    }

    ProtocolClient client{JOVACTI1_PATH};
};

// The suite runs twice: libraries in the host's process, and in the activity server program, where
// the same bytes come back except where that road differs (no error text, no version query, a library's
// exception fails the call in the server).
class ProtocolExports : public ProtocolExportsBase, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        client.outOfProcess = GetParam();
        ProtocolExportsBase::SetUp();
    }
};

using ProtocolModes = ProtocolExportsBase;

} // namespace

TEST(ProtocolLibrary, ExportsExactlyTheFourFunctions)
{
    const std::string out = RunCommand(std::string(JOV_NM_PROGRAM) + " -D --defined-only " JOVACTI1_PATH);
    std::vector<std::string> names;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty())
            names.push_back(line.substr(line.rfind(' ') + 1));
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"PClose", "PConfig", "POnServiceRequest", "POnServiceResponse"})) << out;
}

TEST_P(ProtocolExports, ConfigurationAnswers)
{
    struct Case {
        const char* what;
        std::uint32_t slot = kSlot;
        std::uint32_t item = P_CFG_ITEM;
        std::uint32_t subCode = P_CFG_ACTIVITY_KEEP;
        bool nullData = false;
        ActivityConfig config;
        std::uint32_t expected;
    };
    auto config = [](const std::string& library, std::uint32_t check = 0, std::uint32_t minorLow = 0,
                     std::uint32_t minorHigh = 0, std::uint32_t majorLow = 0, std::uint32_t majorHigh = 0) {
        ActivityConfig c = ProtocolClient::Config(library);
        c.checkVersion = check;
        c.minorLow = minorLow;
        c.minorHigh = minorHigh;
        c.majorLow = majorLow;
        c.majorHigh = majorHigh;
        return c;
    };
    ActivityConfig badUtf16 = config(TEST_ACTIVITY_PLAIN);
    badUtf16.path += char16_t(0xD800); // a lone surrogate
    ActivityConfig fullPath;
    fullPath.path.assign(ActivityConfig::kPathUnits, u'a'); // no terminator in its field
    fullPath.checkVersion = 0x41414141;
    ActivityConfig outOfProcess = config(TEST_ACTIVITY_PLAIN);
    outOfProcess.outOfProcess = 1;

    const std::vector<Case> cases = {
        {"loads", kSlot, P_CFG_ITEM, P_CFG_ACTIVITY_KEEP, false, config(TEST_ACTIVITY_PLAIN), 0},
        {"bare name beside the protocol library", kSlot, P_CFG_ITEM, P_CFG_ACTIVITY, false,
         config("libTestActivityPlain.so"), 0},
        {"Windows name", kSlot, P_CFG_ITEM, P_CFG_ACTIVITY, false, config("TestActivityPlain.dll"), 0},
        {"other item", kSlot, 0x1000b, P_CFG_ACTIVITY_KEEP, false, config(TEST_ACTIVITY_PLAIN), P_ERR_ITEM},
        {"sub-code below", kSlot, P_CFG_ITEM, 0x20000, false, config(TEST_ACTIVITY_PLAIN), P_ERR_SUBITEM},
        {"sub-code above", kSlot, P_CFG_ITEM, 0x20005, false, config(TEST_ACTIVITY_PLAIN), P_ERR_SUBITEM},
        {"NULL data", kSlot, P_CFG_ITEM, P_CFG_ACTIVITY, true, config(TEST_ACTIVITY_PLAIN), P_ERR_NULL},
        {"slot 0", 0, P_CFG_ITEM, P_CFG_ACTIVITY, false, config(TEST_ACTIVITY_PLAIN), P_ERR_NOT_CONFIGURED},
        {"slot 513", 513, P_CFG_ITEM, P_CFG_ACTIVITY, false, config(TEST_ACTIVITY_PLAIN), P_ERR_NOT_CONFIGURED},
        {"missing library", kSlot, P_CFG_ITEM, P_CFG_ACTIVITY, false, config("/nonexistent/libX.so"), P_ERR_LOAD},
        {"empty path", kSlot, P_CFG_ITEM, P_CFG_ACTIVITY, false, config(""), P_ERR_LOAD},
        {"invalid UTF-16 path", kSlot, P_CFG_ITEM, P_CFG_ACTIVITY, false, badUtf16, P_ERR_LOAD},
        {"unterminated path", kSlot, P_CFG_ITEM, P_CFG_ACTIVITY, false, fullPath, P_ERR_LOAD},
        {"no DLL_GetVersion", kSlot, P_CFG_ITEM, P_CFG_ACTIVITY, false, config(TEST_ACTIVITY_NO_VERSION), P_ERR_ACTIVITY},
        {"failing DLL_Startup", kSlot, P_CFG_ITEM, P_CFG_ACTIVITY, false, config(TEST_ACTIVITY_FAILING_STARTUP),
         P_ERR_ACTIVITY},
        {"not a library", kSlot, P_CFG_ITEM, P_CFG_ACTIVITY, false, config(JOV_NM_PROGRAM), P_ERR_LOAD},
        {"version 1.5 in [1,2) x [5,6)", kSlot, P_CFG_ITEM, P_CFG_ACTIVITY, false,
         config(TEST_ACTIVITY_PLAIN, 1, 5, 6, 1, 2), 0},
        {"minor high is exclusive", kSlot, P_CFG_ITEM, P_CFG_ACTIVITY, false, config(TEST_ACTIVITY_PLAIN, 1, 4, 5, 1, 2),
         P_ERR_VERSION},
        {"major high is exclusive", kSlot, P_CFG_ITEM, P_CFG_ACTIVITY, false, config(TEST_ACTIVITY_PLAIN, 1, 5, 6, 0, 1),
         P_ERR_VERSION},
        {"minor below the window", kSlot, P_CFG_ITEM, P_CFG_ACTIVITY, false, config(TEST_ACTIVITY_PLAIN, 1, 6, 9, 1, 2),
         P_ERR_VERSION},
        {"all-zero window", kSlot, P_CFG_ITEM, P_CFG_ACTIVITY, false, config(TEST_ACTIVITY_PLAIN, 1), P_ERR_VERSION},
        {"version 2.7 outside", kSlot, P_CFG_ITEM, P_CFG_ACTIVITY, false, config(TEST_ACTIVITY_OTHER, 1, 5, 6, 1, 2),
         P_ERR_VERSION},
        {"out of process", kSlot, P_CFG_ITEM, P_CFG_ACTIVITY_SERVER, false, outOfProcess, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::uint32_t subCode = c.subCode;
        ActivityConfig given = c.config;
        client.Adjust(subCode, given);
        std::uint32_t expected = c.expected;
        if (given.outOfProcess != 0) {
            // The server's load answers are swallowed by the tries of the proxy's load, and no
            // version query crosses to the server.
            if (expected == P_ERR_LOAD || expected == P_ERR_ACTIVITY)
                expected = P_ERR_EXCEPTION;
            if (given.checkVersion != 0 && subCode != 0x20000 && subCode != 0x20005 && c.item == P_CFG_ITEM)
                expected = expected == 0 ? P_ERR_VERSION : expected;
        }
        const auto block = given.Serialize();
        EXPECT_EQ(client.config(c.slot, c.item, subCode, c.nullData ? nullptr : block.data(), 0, 0), expected);
        if (c.slot != kSlot)
            continue;
        // A slot whose configuration failed has no host; one that loaded runs actions.
        const bool loaded = expected == 0;
        EXPECT_EQ(client.Request(kSlot, 0, kPostRecord, 8), loaded ? 0u : P_ERR_NOT_CONFIGURED);
        if (loaded) {
            EXPECT_EQ(client.Next(kSlot).bytes.size(), 8u);
            EXPECT_EQ(client.Next(kSlot).code, P_RESPONSE_END);
        }
        EXPECT_EQ(client.close(kSlot, 0), 0u);
    }
}

TEST_P(ProtocolExports, EveryExportRefusesASlotOutsideTheTable)
{
    const auto record = BuildServiceRequest(0, kPostRecord, u"", 8, {});
    std::vector<std::uint8_t> buffer(P_RESPONSE_BUFFER_SIZE);
    std::uint32_t a = 0, b = 0, c = 0, d = 0;
    for (std::uint32_t slot : {0u, 513u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(slot);
        EXPECT_EQ(client.Configure(slot, TEST_ACTIVITY_PLAIN), P_ERR_NOT_CONFIGURED);
        EXPECT_EQ(client.ActionValues(slot, 1, 2), P_ERR_NOT_CONFIGURED);
        EXPECT_EQ(client.Send(slot, record), P_ERR_NOT_CONFIGURED);
        EXPECT_EQ(client.response(slot, 0, 0, buffer.data(), &a, &b, &c, &d, 0, 0), P_ERR_NOT_CONFIGURED);
        EXPECT_EQ(client.close(slot, 0), P_ERR_NOT_CONFIGURED);
    }
    // The last slot is a slot.
    ASSERT_EQ(client.Configure(512, TEST_ACTIVITY_PLAIN), 0u);
    ASSERT_EQ(client.Send(512, record), 0u);
    EXPECT_EQ(client.Next(512).bytes.size(), 8u);
    EXPECT_EQ(client.close(512, 0), 0u);
}

TEST_P(ProtocolExports, NullPointersAndUnconfiguredSlots)
{
    std::vector<std::uint8_t> buffer(P_RESPONSE_BUFFER_SIZE);
    std::uint32_t a = 0, b = 0, c = 0, d = 0;
    const auto record = BuildServiceRequest(0, kPostRecord, u"", 8, {});
    EXPECT_EQ(client.Send(kSlot, record), P_ERR_NOT_CONFIGURED);
    EXPECT_EQ(client.response(kSlot, 0, 0, buffer.data(), &a, &b, &c, &d, 0, 0), P_ERR_NOT_CONFIGURED);
    EXPECT_EQ(client.close(kSlot, 0), 0u);

    ASSERT_EQ(client.Configure(kSlot, TEST_ACTIVITY_PLAIN), 0u);
    EXPECT_EQ(client.request(kSlot, nullptr, 600, 0, 0, 0, 0, 0), P_ERR_NULL);
    ASSERT_EQ(client.Send(kSlot, record), 0u);
    EXPECT_EQ(client.response(kSlot, 0, 0, nullptr, &a, &b, &c, &d, 0, 0), P_ERR_NULL);
    for (int missing = 0; missing < 4; ++missing) {
        std::uint32_t* p[4] = {&a, &b, &c, &d};
        p[missing] = nullptr;
        EXPECT_EQ(client.response(kSlot, 0, 0, buffer.data(), p[0], p[1], p[2], p[3], 0, 0), P_ERR_NULL) << missing;
    }
    // The record waited for a complete call.
    EXPECT_EQ(client.Next(kSlot).bytes.size(), 8u);
}

// The blocks of a request record as the action sees them: lengths, the rest-of-record lengths, the
// second block's rules and lengths that would wrap in 32 bits.
TEST_P(ProtocolExports, RequestRecordBlocks)
{
    ASSERT_EQ(client.ActionValues(kSlot, 11, 250000), 0u);
    ASSERT_EQ(client.Configure(kSlot, TEST_ACTIVITY_PLAIN), 0u);
    struct Case {
        const char* what;
        std::size_t length;
        std::uint32_t l1;
        std::optional<std::uint32_t> l2; // written at 537 + L1 when given
        std::uint32_t expected;
        std::uint32_t dataSize = 0;
        bool hasData = false;
        std::uint32_t secondSize = 0;
        bool hasSecond = false;
        std::uint8_t format = 0;
    };
    const std::vector<Case> cases = {
        {"536 bytes", 536, 0, {}, P_ERR_LENGTH},
        {"537 bytes, no blocks", 537, 0, {}, 0},
        {"format byte 1", 537, 0, {}, P_ERR_FORMAT, 0, false, 0, false, 1},
        {"541 bytes, L2 = 0", 541, 0, 0u, 0},
        {"541 bytes, L2 = 4", 541, 0, 4u, P_ERR_LENGTH},
        {"545 bytes, L2 = 4", 545, 0, 4u, 0, 0, false, 4, true},
        {"545 bytes, L2 = 5", 545, 0, 5u, P_ERR_LENGTH},
        {"545 bytes, L2 = 3", 545, 0, 3u, P_ERR_LENGTH},
        {"data block, trailing bytes ignored", 544, 4, {}, 0, 4, true},
        {"data block longer than the record", 540, 4, {}, P_ERR_LENGTH},
        {"data block to the end", 600, 0xFFFFFFFF, {}, 0, 63, true},
        {"second block to the end", 560, 4, 0xFFFFFFFFu, 0, 4, true, 15, true},
        {"L1 that wraps in 32 bits", 600, 0xFFFFFFF0, {}, P_ERR_LENGTH},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> record(c.length);
        for (std::size_t i = ServiceRequestRecord::kDataOffset; i < record.size(); ++i)
            record[i] = static_cast<std::uint8_t>(i);
        Jov::Platform::LeWriter w(record);
        w.U8(0, c.format);
        w.U32(ServiceRequestRecord::kActionOffset, kEcho);
        w.U32(ServiceRequestRecord::kValue6Offset, 42);
        if (c.length >= ServiceRequestRecord::kMinimumSize)
            w.U32(ServiceRequestRecord::kDataLengthOffset, c.l1);
        if (c.l2)
            w.U32(ServiceRequestRecord::kDataOffset + c.l1, *c.l2);
        ASSERT_EQ(client.Send(kSlot, record), c.expected);
        if (c.expected != 0)
            continue;
        const auto echo = client.Next(kSlot);
        ASSERT_EQ(echo.code, 0u);
        EXPECT_EQ(U32At(echo.bytes, Echo::kBitRate), 250000u);
        EXPECT_EQ(U32At(echo.bytes, Echo::kReserved1), 11u);
        EXPECT_EQ(U32At(echo.bytes, Echo::kReserved2), 42u);
        EXPECT_EQ(U32At(echo.bytes, Echo::kDataSize), c.dataSize);
        EXPECT_EQ(U32At(echo.bytes, Echo::kHasData), c.hasData ? 1u : 0u);
        EXPECT_EQ(U32At(echo.bytes, Echo::kSecondSize), c.secondSize);
        EXPECT_EQ(U32At(echo.bytes, Echo::kHasSecond), c.hasSecond ? 1u : 0u);
        // The blocks' bytes are the record's.
        const std::size_t dataAt = ServiceRequestRecord::kDataOffset;
        const std::size_t secondAt = dataAt + (c.l1 == 0xFFFFFFFF ? 0 : c.l1) + 4;
        std::vector<std::uint8_t> expected(record.begin() + dataAt, record.begin() + dataAt + c.dataSize);
        expected.insert(expected.end(), record.begin() + secondAt, record.begin() + secondAt + c.secondSize);
        EXPECT_EQ(std::vector<std::uint8_t>(echo.bytes.begin() + Echo::kPath, echo.bytes.end()), expected);
        EXPECT_EQ(client.Next(kSlot).code, P_RESPONSE_END);
    }
}

TEST_P(ProtocolExports, AFullPathFieldReachesTheActionCutAtItsField)
{
    ASSERT_EQ(client.Configure(kSlot, TEST_ACTIVITY_PLAIN), 0u);
    struct Case {
        std::u16string path;
        std::size_t units;
    };
    for (const auto& c : {Case{u"short/path", 10}, Case{std::u16string(260, u'p'), 260}}) {
        auto record = BuildServiceRequest(0, kEcho, c.path, 0x00410041, {}); // value 6 reads as "AA" past the field
        ASSERT_EQ(client.Send(kSlot, record), 0u);
        const auto echo = client.Next(kSlot);
        ASSERT_EQ(U32At(echo.bytes, Echo::kPathUnits), c.units);
        EXPECT_EQ(echo.bytes.size(), Echo::kPath + 2 * c.units);
        EXPECT_EQ(echo.bytes[Echo::kPath + 2 * c.units - 2], static_cast<std::uint8_t>(c.path.back()));
        EXPECT_EQ(client.Next(kSlot).code, P_RESPONSE_END);
    }
}

// A record goes out as a stream (byte 0, then the record) in pieces of at most 4124 bytes; every piece
// with more to come carries the count of stream bytes outstanding before it.
TEST_P(ProtocolExports, StreamPieces)
{
    ASSERT_EQ(client.Configure(kSlot, TEST_ACTIVITY_PLAIN), 0u);
    struct Expected {
        std::uint32_t lengthA, lengthC;
        std::optional<std::uint32_t> outstanding;
    };
    struct Case {
        std::uint32_t recordSize;
        std::vector<Expected> pieces;
    };
    const std::vector<Case> cases = {
        {10000, {{4128, 4124, 10001u}, {4128, 4124, 5877u}, {1753, 1753, {}}}},
        {4123, {{4124, 4124, {}}}},
        {4124, {{4128, 4124, 4125u}, {1, 1, {}}}},
        {0, {{1, 1, {}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.recordSize);
        ASSERT_EQ(client.Request(kSlot, 0, kPostRecord, c.recordSize), 0u);
        std::vector<std::uint8_t> stream;
        for (const auto& e : c.pieces) {
            const Piece p = client.Respond(kSlot);
            ASSERT_EQ(p.code, 0u);
            EXPECT_EQ(p.lengthA, e.lengthA);
            EXPECT_EQ(p.lengthC, e.lengthC);
            EXPECT_EQ(p.lengthB, 0u);
            EXPECT_EQ(p.lengthD, 0u);
            if (e.outstanding) {
                EXPECT_EQ(U32At(p.bytes, p.lengthC), *e.outstanding);
            }
            stream.insert(stream.end(), p.bytes.begin(), p.bytes.begin() + p.lengthC);
        }
        ASSERT_EQ(stream.size(), c.recordSize + 1u);
        EXPECT_EQ(stream[0], P_STREAM_STATUS);
        for (std::size_t i = 1; i < stream.size(); ++i)
            ASSERT_EQ(stream[i], Pattern(i - 1)) << i;
        EXPECT_EQ(client.Respond(kSlot).code, P_RESPONSE_END);
    }
}

// Records beyond the stream's first size are handed out whole, and the records after them too.
TEST_P(ProtocolExports, RecordsLargerThanTheStreamBuffer)
{
    ASSERT_EQ(client.Configure(kSlot, TEST_ACTIVITY_PLAIN), 0u);
    for (std::uint32_t size : {262143u, 262144u, 600000u, 100u}) {
        SCOPED_TRACE(size);
        ASSERT_EQ(client.Request(kSlot, 0, kPostRecord, size), 0u);
        const auto r = client.Next(kSlot);
        ASSERT_EQ(r.code, 0u);
        ASSERT_EQ(r.bytes.size(), size);
        for (std::size_t i = 0; i < r.bytes.size(); i += 997)
            ASSERT_EQ(r.bytes[i], Pattern(i));
        EXPECT_EQ(client.Next(kSlot).code, P_RESPONSE_END);
    }
}

TEST_P(ProtocolExports, FinalRecords)
{
    struct Case {
        const char* library;
        std::uint32_t result;
        std::size_t size;
    };
    // No error text comes back from the server.
    const std::size_t withText = OutOfProcess() ? 5 : 2053;
    for (const auto& c : {Case{TEST_ACTIVITY_PLAIN, 5, 5}, Case{TEST_ACTIVITY_PLAIN, 9, 5},
                          Case{TEST_ACTIVITY_ERROR_TEXT, 5, withText}}) {
        SCOPED_TRACE(std::string(c.library) + " " + std::to_string(c.result));
        ASSERT_EQ(client.Configure(kSlot, c.library), 0u);
        ASSERT_EQ(client.Request(kSlot, 0, kReturn, c.result), 0u);
        const Piece p = client.Respond(kSlot);
        ASSERT_EQ(p.code, 0u);
        EXPECT_EQ(p.lengthA, c.size);
        EXPECT_EQ(p.lengthC, c.size);
        EXPECT_EQ(p.lengthB, 0u);
        EXPECT_EQ(p.lengthD, 0u);
        ASSERT_EQ(p.bytes.size(), c.size);
        EXPECT_EQ(std::vector<std::uint8_t>(p.bytes.begin(), p.bytes.begin() + 5),
                  (std::vector<std::uint8_t>{1, static_cast<std::uint8_t>(c.result), 0, 0, 0}));
        if (c.size == 2053) {
            const Jov::Platform::LeReader r(p.bytes);
            EXPECT_EQ(r.U16(5), u'E');
            EXPECT_EQ(r.U16(5 + 2 * 1022), u'E');
            EXPECT_EQ(r.U16(5 + 2 * 1023), 0u); // the library filled all 1024 units
        }
        EXPECT_EQ(client.Respond(kSlot).code, P_RESPONSE_END);
        EXPECT_EQ(client.close(kSlot, 0), 0u);
    }
}

TEST_P(ProtocolExports, KeptConnectionsAndTypeChanges)
{
    struct Case {
        const char* what;
        std::uint32_t subCode;
        std::uint32_t keep;
        std::vector<std::uint32_t> types;
        int connects;
        int disconnectsBeforeClose;
    };
    const std::vector<Case> cases = {
        {"kept, same type", P_CFG_ACTIVITY_KEEP, 1, {0, 0, 0}, 1, 0},
        {"kept, type changes", P_CFG_ACTIVITY_KEEP, 1, {0, 0, 2}, 2, 1},
        {"0x20002 keeps nothing", P_CFG_ACTIVITY, 1, {0, 0}, 2, 1},
        {"keep word 0", P_CFG_ACTIVITY_KEEP, 0, {0, 0}, 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(fs::path(std::getenv("JOV_ROOT")) / "plain.journal");
        ASSERT_EQ(client.Configure(kSlot, ProtocolClient::Config(TEST_ACTIVITY_PLAIN, c.keep), c.subCode), 0u);
        for (auto type : c.types) {
            ASSERT_EQ(client.Request(kSlot, type, kPostRecord, 4), 0u);
            EXPECT_EQ(client.Next(kSlot).bytes.size(), 4u);
            EXPECT_EQ(client.Next(kSlot).code, P_RESPONSE_END);
        }
        const auto before = Journal("plain");
        EXPECT_EQ(Count(before, "Connect"), c.connects);
        EXPECT_EQ(Count(before, "Disconnect"), c.disconnectsBeforeClose);
        ASSERT_EQ(client.close(kSlot, 0), 0u);
        Settle();
        const auto after = Journal("plain");
        EXPECT_EQ(Count(after, "Disconnect"), c.disconnectsBeforeClose + 1);
        EXPECT_EQ(after.back(), "Unloaded");
        EXPECT_EQ(after[after.size() - 2], "Cleanup");
    }
}

// A slot keeps its host while the path stays (also when only OutOfProcess changes); another path
// unloads the old library.
TEST_F(ProtocolModes, ReconfiguringASlot)
{
    ASSERT_EQ(client.Configure(kSlot, TEST_ACTIVITY_PLAIN), 0u);
    ASSERT_EQ(client.Configure(kSlot, TEST_ACTIVITY_PLAIN, P_CFG_ACTIVITY), 0u);
    ActivityConfig server = ProtocolClient::Config(TEST_ACTIVITY_PLAIN);
    server.outOfProcess = 1;
    ASSERT_EQ(client.Configure(kSlot, server, P_CFG_ACTIVITY_SERVER), 0u);
    ASSERT_EQ(client.Request(kSlot, 0, kPostRecord, 4), 0u);
    EXPECT_EQ(client.Next(kSlot).bytes.size(), 4u);
    EXPECT_EQ(Journal("plain"), (std::vector<std::string>{"Loaded", "Startup", "Connect 0 -> 0", "Action 0"}));

    // The stored OutOfProcess word stays for 0x20003: the new host for another path runs its library
    // in a server.
    ASSERT_EQ(client.Configure(kSlot, TEST_ACTIVITY_OTHER), 0u);
    EXPECT_EQ(Journal("plain").back(), "Unloaded");
    EXPECT_EQ(ServerChildren().size(), 1u);
    // OutOfProcess 0 with the same path keeps that host.
    ASSERT_EQ(client.Configure(kSlot, ProtocolClient::Config(TEST_ACTIVITY_OTHER), P_CFG_ACTIVITY_SERVER), 0u);
    ASSERT_EQ(client.Request(kSlot, 0, kPostRecord, 4), 0u);
    EXPECT_EQ(client.Next(kSlot).bytes.size(), 4u);
    EXPECT_EQ(Journal("other"), (std::vector<std::string>{"Loaded", "Startup", "Connect 0 -> 0", "Action 0"}));
    // No version query reaches a server: the check fails and deletes the host, which lets the server go.
    ActivityConfig check = ProtocolClient::Config(TEST_ACTIVITY_OTHER);
    check.checkVersion = 1;
    check.minorHigh = check.majorHigh = 100;
    EXPECT_EQ(client.Configure(kSlot, check), P_ERR_VERSION);
    EXPECT_EQ(client.Request(kSlot, 0, kPostRecord, 4), P_ERR_NOT_CONFIGURED);
    ASSERT_TRUE(ServersGone());
    EXPECT_EQ(Journal("other"), (std::vector<std::string>{"Loaded", "Startup", "Connect 0 -> 0", "Action 0",
                                                          "Disconnect 0", "Cleanup", "Unloaded"}));
}

// PClose ends the slot's host and lets its server go; the next host takes the road of the latest
// configuration that gives one (0x20004), and 0x20003 keeps the road stored before.
TEST_F(ProtocolModes, TheRoadAfterPCloseFollowsTheLatestConfiguration)
{
    struct Case {
        const char* name;
        bool firstOutOfProcess;
        std::uint32_t subCode;
        bool outOfProcess;
        bool inServer;
    };
    const Case cases[] = {
        {"server, then in process", true, P_CFG_ACTIVITY_SERVER, false, false},
        {"in process, then server", false, P_CFG_ACTIVITY_SERVER, true, true},
        {"server, then 0x20003", true, P_CFG_ACTIVITY_KEEP, false, true},
    };
    const auto use = [&](const ActivityConfig& config, std::uint32_t subCode) {
        ASSERT_EQ(client.Configure(kSlot, config, subCode), 0u);
        ASSERT_EQ(client.Request(kSlot, 0, kPostRecord, 4), 0u);
        EXPECT_EQ(client.Next(kSlot).bytes.size(), 4u);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ActivityConfig first = ProtocolClient::Config(TEST_ACTIVITY_PLAIN);
        first.outOfProcess = c.firstOutOfProcess;
        use(first, P_CFG_ACTIVITY_SERVER);
        EXPECT_EQ(client.close(kSlot, 0), P_OK);
        ASSERT_TRUE(ServersGone());

        ActivityConfig next = ProtocolClient::Config(TEST_ACTIVITY_PLAIN);
        next.outOfProcess = c.outOfProcess;
        use(next, c.subCode);
        EXPECT_EQ(ServerChildren().size(), c.inServer ? 1u : 0u);
        EXPECT_EQ(client.close(kSlot, 0), P_OK);
        ASSERT_TRUE(ServersGone());
    }
}

TEST_P(ProtocolExports, ActionsThatFailEndTheirStream)
{
    ASSERT_EQ(client.Configure(kSlot, TEST_ACTIVITY_PLAIN), 0u);
    ASSERT_EQ(client.Request(kSlot, 0, kThrow), 0u);
    if (OutOfProcess()) {
        // The exception fails the call in the server, which serves on: the action's result is 0xc0010.
        const auto failed = client.Next(kSlot);
        EXPECT_TRUE(failed.final);
        EXPECT_EQ(failed.bytes, (std::vector<std::uint8_t>{1, 0x10, 0, 0x0c, 0}));
    } else {
        // In process: 0xc0010 once (after any "pending" while the action has not thrown yet), then the
        // stream is over; the connection is given up.
        EXPECT_EQ(client.Next(kSlot).code, P_ERR_EXCEPTION);
    }
    EXPECT_EQ(client.Respond(kSlot).code, P_RESPONSE_END);
    ASSERT_EQ(client.Request(kSlot, 0, kPostRecord, 4), 0u);
    EXPECT_EQ(client.Next(kSlot).bytes.size(), 4u);
    // A connect that fails ends the action with the connect's result, without running it.
    ASSERT_EQ(client.Request(kSlot, kUnsupportedType, kPostRecord, 4), 0u);
    const auto final = client.Next(kSlot);
    EXPECT_TRUE(final.final);
    EXPECT_EQ(final.bytes, (std::vector<std::uint8_t>{1, 5, 0, 0, 0}));
    EXPECT_EQ(client.Respond(kSlot).code, P_RESPONSE_END);

    ASSERT_EQ(client.close(kSlot, 0), 0u);
    Settle();
    if (OutOfProcess()) {
        EXPECT_EQ(Journal("plain"), (std::vector<std::string>{"Loaded", "Startup", "Connect 0 -> 0", "Action 3",
                                                              "Action 0", "Disconnect 0", "Connect 99 refused",
                                                              "Cleanup", "Unloaded"}));
    } else {
        // The connection forgotten after the exception is closed before the library goes.
        EXPECT_EQ(Journal("plain"), (std::vector<std::string>{"Loaded", "Startup", "Connect 0 -> 0", "Action 3",
                                                              "Connect 0 -> 1", "Action 0", "Disconnect 1",
                                                              "Connect 99 refused", "Disconnect 0", "Cleanup",
                                                              "Unloaded"}));
    }
}

TEST_P(ProtocolExports, ARequestWhileTheActionStillRunsIsBusy)
{
    ASSERT_EQ(client.Configure(kSlot, TEST_ACTIVITY_PLAIN), 0u);
    ASSERT_EQ(client.Request(kSlot, 0, kSleep, 2500), 0u);
    EXPECT_EQ(client.Request(kSlot, 0, kPostRecord, 4), P_ERR_BUSY);
    // Closing waits for the action before the library goes.
    ASSERT_EQ(client.close(kSlot, 0), 0u);
    Settle();
    const auto journal = Journal("plain");
    EXPECT_EQ(journal, (std::vector<std::string>{"Loaded", "Startup", "Connect 0 -> 0", "Action 2", "Disconnect 0",
                                                 "Cleanup", "Unloaded"}));
}

// A synchronous action (it queues its record inside DLL_StartAction, with no action running in the
// connection) must never have its record stranded by the end of the stream, however the poll and the
// action's end interleave; while it runs past the poll's time-out, the poll answers 9.
TEST_P(ProtocolExports, SynchronousActionsKeepTheirRecord)
{
    ASSERT_EQ(client.Configure(kSlot, TEST_ACTIVITY_PLAIN), 0u);
    for (std::uint32_t delay : {0u, 1u, 3u, 10u}) {
        for (int i = 0; i < 15; ++i) {
            SCOPED_TRACE(delay);
            ASSERT_EQ(client.Request(kSlot, 0, kPostThenReturn, delay), 0u);
            const auto r = client.Next(kSlot);
            ASSERT_EQ(r.code, 0u);
            EXPECT_EQ(r.bytes, std::vector<std::uint8_t>(16, 0x5A));
            EXPECT_EQ(client.Next(kSlot).code, P_RESPONSE_END);
        }
    }
    ASSERT_EQ(client.Request(kSlot, 0, kPostThenReturn, 1500), 0u);
    EXPECT_EQ(client.Respond(kSlot, 50).code, P_RESPONSE_PENDING);
    EXPECT_EQ(client.Next(kSlot, 2000).bytes.size(), 16u);
    EXPECT_EQ(client.Next(kSlot).code, P_RESPONSE_END);
}

// Records posted by the library's own thread after the action returned, while the host polls.
TEST_P(ProtocolExports, RecordsFromTheLibrarysOwnThread)
{
    ASSERT_EQ(client.Configure(kSlot, TEST_ACTIVITY_PLAIN), 0u);
    ASSERT_EQ(client.Request(kSlot, 0, kPostFromThread, 6), 0u);
    for (std::int32_t i = 0; i < 6; ++i) {
        const auto r = client.Next(kSlot, 10 * kThreadPostIntervalMs);
        ASSERT_EQ(r.code, 0u) << i;
        ASSERT_EQ(r.bytes.size(), 1040u);
        EXPECT_EQ(U32At(r.bytes, 4), static_cast<std::uint32_t>(i));
    }
    EXPECT_EQ(client.Next(kSlot, 10 * kThreadPostIntervalMs).code, P_RESPONSE_END);
}

// An action whose call returns while its connection goes on posting (as a network check does) has not
// ended while the connection still runs it: a poll far shorter than its quiet stretches answers
// "pending", and the stream ends only once the connection has ended.
TEST_P(ProtocolExports, QuietStretchesLongerThanThePollDoNotEndTheStream)
{
    ASSERT_EQ(client.Configure(kSlot, TEST_ACTIVITY_PLAIN), 0u);
    ASSERT_EQ(client.Request(kSlot, 0, kPostFromThread, 6), 0u);
    for (std::int32_t i = 0; i < 6; ++i) {
        const auto r = client.Next(kSlot, 1, 100000);
        ASSERT_EQ(r.code, 0u) << i;
        ASSERT_EQ(r.bytes.size(), 1040u);
        EXPECT_EQ(U32At(r.bytes, 4), static_cast<std::uint32_t>(i));
    }
    EXPECT_EQ(client.Next(kSlot, 1, 100000).code, P_RESPONSE_END);
}

// Host threads drive slots of their own at the same time, each over its own activity connection.
TEST_P(ProtocolExports, SlotsDrivenFromSeveralThreads)
{
    constexpr std::uint32_t kSlots = 4;
    for (std::uint32_t slot = 1; slot <= kSlots; ++slot)
        ASSERT_EQ(client.Configure(slot, slot % 2 ? TEST_ACTIVITY_PLAIN : TEST_ACTIVITY_OTHER), 0u);
    std::atomic<int> failures{0};
    std::vector<std::thread> hosts;
    for (std::uint32_t slot = 1; slot <= kSlots; ++slot) {
        hosts.emplace_back([&, slot] {
            for (std::uint32_t round = 0; round < 5; ++round) {
                if (client.Request(slot, 0, kPostFromThread, 3) != 0) {
                    ++failures;
                    return;
                }
                for (int i = 0; i < 3; ++i)
                    failures += client.Next(slot, 10 * kThreadPostIntervalMs).bytes.size() != 1040;
                failures += client.Next(slot, 10 * kThreadPostIntervalMs).code != P_RESPONSE_END;
                if (client.Request(slot, 0, kPostRecord, 9000) != 0 || client.Next(slot).bytes.size() != 9000 ||
                    client.Next(slot).code != P_RESPONSE_END)
                    ++failures;
            }
        });
    }
    for (auto& t : hosts)
        t.join();
    EXPECT_EQ(failures, 0);
}

// Unloading the protocol library closes the slots still configured, as PClose does.
TEST_P(ProtocolExports, UnloadingClosesConfiguredSlots)
{
    ASSERT_EQ(client.Configure(kSlot, TEST_ACTIVITY_PLAIN), 0u);
    ASSERT_EQ(client.Configure(2, TEST_ACTIVITY_PLAIN), 0u);
    ASSERT_EQ(client.Request(kSlot, 0, kPostRecord, 4), 0u);
    ASSERT_EQ(client.Request(2, 0, kSleep, 200), 0u);
    client.Unload();
    const auto journal = Journal("plain");
    EXPECT_EQ(Count(journal, "Disconnect"), 2);
    // Every host that held a connection cleans up; a server cleans up once, at its end.
    EXPECT_EQ(Count(journal, "Cleanup"), OutOfProcess() ? 1 : 2);
    EXPECT_EQ(journal.back(), "Unloaded");
}

INSTANTIATE_TEST_SUITE_P(, ProtocolExports, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "OutOfProcess" : "InProcess";
                         });
