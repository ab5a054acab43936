// The maintenance watch of checking sequence 4: the announcement tables, the maintenance table, the
// terminal's refusal window and the switch that turns on the working set's other watches.
#include "activity/checking/ObjectPoolUploadObserver.h"
#include "activity/checking/WorkingSetMaintenanceObserver.h"
#include "activity/checking/WorkingSetQueryObservers.h"

#include "Sequence4WatchTestSupport.h"

using namespace CheckingSequences;
using namespace CheckingTest;

namespace {

constexpr std::uint32_t kEcuToVt = 0x00E700;
constexpr std::uint32_t kAck = 0x00E800;
const std::vector<std::uint8_t> kRegular{0xFF, 0x00, 0x04};
const std::vector<std::uint8_t> kInitiating{0xFF, 0x01, 0x04};
// NACK of an ECU-to-VT message from the working set: control 1, group function FF, address 0x80, PGN E700.
const std::vector<std::uint8_t> kNackOfMaintenance{0x01, 0xFF, 0xFF, 0xFF, kWs, 0x00, 0xE7, 0x00};

using MaintenanceWatch = WatchBench;

TEST_F(MaintenanceWatch, AnInitiatingThenARegularMessageSwitchOnTheWorkingSetsOtherWatches)
{
    auto& watch = Start<CDTW0004_SUB1_1>(&ws);
    auto& language = Start<CDTW0004_SUB1_2>(&ws, false);
    auto& upload = Start<CDTW0004_SUB1_6>(&ws, false);
    auto& othersLanguage = Start<CDTW0004_SUB1_2>(&otherWs, false);
    At(0, 0x0DFE00, kWs, 0xFF, {0x01});
    At(10, kEcuToVt, kWs, kVt, kInitiating);
    At(1010, kEcuToVt, kWs, kVt, kRegular);
    RunMs(2400);
    EXPECT_EQ(Lines(),
              "S4 1.25 0 0\n"
              "T24 | 'Source' p2409 | v128 r2409:01\n"
              "S4 1.2 3 -1\nS4 1.2 0 0\nS4 1.3 0 0\n"
              "T403 | 'Source' 'VT Address' 'Timestamp' p58894 p58895 | v128 v38 v1010000 r58894:01 r58895:04\n"
              "S4 1.4 3 1250\nS4 1.4 0 0\nS4 1.55 0 0\n"
              "S4 1.2 3 -1\nS4 1.2 0 0\nS4 1.3 0 0\n"
              "T403 | 'Source' 'VT Address' 'Timestamp' p58894 p58895 | v128 v38 v2010000 r58894:00 r58895:04\n"
              "S4 1.4 3 1250\nS4 1.4 0 0\nS4 1.55 0 0\n"
              "S4 1.6 3 -1\nS4 1.17 3 -1");  // the switched-on watches run in the same tick
    EXPECT_EQ(watch.finished, kFinishedRegular);
    EXPECT_EQ(language.enabled, 1);
    EXPECT_EQ(upload.enabled, 1);
    EXPECT_EQ(othersLanguage.enabled, 0) << "another working set's watch stays off";
}

TEST_F(MaintenanceWatch, ARefusedMaintenanceMessageIsListedAndWatchedAgain)
{
    auto& watch = Start<CDTW0004_SUB1_1>(&ws);
    At(10, kEcuToVt, kWs, kVt, kRegular);
    At(60, kAck, kVt, kWs, kNackOfMaintenance);
    RunMs(1400);
    EXPECT_EQ(Lines(),
              "S4 1.25 0 0\nS4 1.2 3 -1\nS4 1.2 0 0\nS4 1.3 0 0\n"
              "T403 | 'Source' 'VT Address' 'Timestamp' p58894 p58895 | v128 v38 v1010000 r58894:00 r58895:04\n"
              "S4 1.4 3 1250\nS4 1.4 0 0\nS4 1.5 0 0\n"
              "T404 | 'VT Address' 'Destination' 'Timestamp' p59393 p59394 p59395 p59396 | "
              "v38 v128 v1060000 r59393:01 r59394:ff r59395:80 r59396:00e70000\n"
              "S4 1.2 3 -1");
    EXPECT_EQ(watch.finished, 0u);
}

// Acknowledgements that refuse nothing: the maintenance message counts as accepted and no table 404
// comes. A NACK refuses while the window is open: until the run that finds more than 1250 ms passed
// since the message arrived.
TEST_F(MaintenanceWatch, OnlyATerminalsNackOfAMaintenanceMessageInTheWindowRefusesIt)
{
    struct Case {
        const char* what;
        std::uint8_t sender;
        std::vector<std::uint8_t> ack;
        std::uint32_t atMs;
        bool refused;
    };
    ArchivedControlFunction knownEcu;
    knownEcu.address = 0x30;
    const Case cases[] = {
        {"NACK in the window", kVt, kNackOfMaintenance, 60, true},
        {"NACK from an unknown sender", 0x31, kNackOfMaintenance, 60, true},
        {"positive acknowledgement", kVt, {0x00, 0xFF, 0xFF, 0xFF, kWs, 0x00, 0xE7, 0x00}, 60, false},
        {"NACK of another PGN", kVt, {0x01, 0xFF, 0xFF, 0xFF, kWs, 0x00, 0xE6, 0x00}, 60, false},
        {"NACK from a known control function that is no terminal", 0x30, kNackOfMaintenance, 60, false},
        {"NACK 1250 ms after the message", kVt, kNackOfMaintenance, 10 + 1250, true},
        {"NACK 1251 ms after: offered before the run that closes the window", kVt, kNackOfMaintenance, 10 + 1251, true},
        {"NACK after the window", kVt, kNackOfMaintenance, 10 + 1252, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        lines.clear();
        elapsedMs = 0;
        archive.entries.push_back(&knownEcu);
        auto& watch = Start<CDTW0004_SUB1_1>(&ws);
        At(10, kEcuToVt, kWs, kVt, kRegular);
        At(c.atMs, kAck, c.sender, kWs, c.ack);
        RunMs(1400);
        EXPECT_EQ(Has("T404"), c.refused) << Lines();
        EXPECT_EQ(watch.finished, c.refused ? 0u : kFinishedRegular) << Lines();
    }
}

// The tick count (ms) and the stamps (µs) both wrap while the window is open: the NACK 50 ms after the
// message still refuses it, and one 1300 ms after does not.
TEST_F(MaintenanceWatch, TheRefusalWindowHoldsAcrossTheWrapOfTickAndStamp)
{
    for (const std::uint32_t nackAtMs : {60u, 1300u}) {
        SCOPED_TRACE(nackAtMs);
        TearDown();
        SetUp();
        lines.clear();
        elapsedMs = 0;
        clock.SetNs((std::uint64_t{0xFFFFFFFFu} - 30) * 1000000u);  // the tick wraps 31 ms in
        startUs = 0xFFFFFFFFu - 40000u;                               // the stamp 41 ms in
        auto& watch = Start<CDTW0004_SUB1_1>(&ws);
        At(10, kEcuToVt, kWs, kVt, kRegular);
        At(nackAtMs, kAck, kVt, kWs, kNackOfMaintenance);
        RunMs(1400);
        EXPECT_EQ(Has("T404"), nackAtMs == 60u) << Lines();
        EXPECT_EQ(watch.finished, nackAtMs == 60u ? 0u : kFinishedRegular) << Lines();
    }
}

// A NACK stamped after the working set's next maintenance message answers that one, not the first.
TEST_F(MaintenanceWatch, TheNextMaintenanceMessageClosesTheWindowEarly)
{
    auto& watch = Start<CDTW0004_SUB1_1>(&ws);
    At(10, kEcuToVt, kWs, kVt, kRegular);
    At(500, kEcuToVt, kWs, kVt, kRegular);
    At(520, kAck, kVt, kWs, kNackOfMaintenance);
    RunMs(510);
    EXPECT_EQ(watch.finished, kFinishedRegular) << Lines();
    EXPECT_FALSE(Has("T404"));
}

TEST_F(MaintenanceWatch, MessagesOfOtherControlFunctionsAreNotStoredAndALostTerminalEndsIt)
{
    auto& watch = Start<CDTW0004_SUB1_1>(&ws);
    At(10, kEcuToVt, kOtherWs, kVt, kRegular);
    At(20, kAck, kVt, kOtherWs, kNackOfMaintenance);
    RunMs(100);
    EXPECT_EQ(watch.StoredMessageCount(kEcuToVt) + watch.StoredMessageCount(kAck), 0u);
    EXPECT_EQ(Lines(), "S4 1.25 0 0\nS4 1.2 3 -1");
    ws.virtualTerminal = nullptr;  // the working set deleted its pool
    RunMs(2);
    EXPECT_EQ(watch.finished, kFinishedFailed);
    EXPECT_EQ(Lines(), "S4 1.25 0 0\nS4 1.2 3 -1");
}

} // namespace
