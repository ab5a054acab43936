// A working set's scripted session with its terminal: the NACKs of the first maintenance messages, the
// language request, the queries in their order and gap, Load Version of a stored pool or of an unknown
// label instead of the upload, and a move to another terminal.
#include <gtest/gtest.h>

#include "sim/SimNetwork.h"
#include "sim/VirtualTerminalProtocol.h"
#include "sim/VirtualTerminalRole.h"
#include "sim/WorkingSetMasterRole.h"
#include "sim/tests/SimTestSupport.h"

namespace Jov::Sim {
namespace {

using Support::FrameRecorder;

constexpr std::uint8_t kWs = 128;

// Builds one virtual-terminal entry as JSON text: address 38 gives the label "vt38", a name ending
// in 38 and preferred address 38. `terminal` is pasted in as it is, so it must itself be a JSON
// object.
std::string Terminal(int address, const std::string& terminal)
{
    return R"({"label": "vt)" + std::to_string(address) + R"(", "name": "0xA0001D00000000)" + std::to_string(address) +
           R"(", "preferredAddress": )" + std::to_string(address) + R"(, "role": "virtualTerminal", "terminal": )" + terminal +
           "}";
}

// Builds the one working set master entry, labelled "ws" (the label Session::Ws looks up) at
// preferred address 128, which matches kWs. `events` is pasted in raw and must be a JSON array.
std::string WorkingSet(const std::string& workingSet, const std::string& events = "[]")
{
    return R"({"label": "ws", "name": "0xA00C800000000A1B", "preferredAddress": 128, "role": "workingSetMaster",
               "workingSet": )" + workingSet + R"(, "events": )" + events + "}";
}

// Joins the control functions into one scenario on a manual clock, so time moves only through
// RunForMs and trace timestamps are exact.
struct Session {
    // Members are built in declaration order: the clock exists before the network takes it, and
    // the network before the recorder attaches to its bus, so reordering the fields would hand
    // over unbuilt objects.
    explicit Session(const std::string& controlFunctions)
        : network(Support::ScenarioOf(controlFunctions), clock), trace(network.Bus())
    {
        network.Start(false);
    }
    // A dynamic_cast on a reference throws std::bad_cast if the role found under "ws" is of
    // another type.
    WorkingSetMasterRole& Ws() { return dynamic_cast<WorkingSetMasterRole&>(*network.Find("ws")->Role()); }
    std::vector<J1939Message> ToVt() const { return trace.From(kWs, Pgn::EcuToVt); }

    Platform::ManualClock clock;
    SimNetwork network;
    FrameRecorder trace;
};

TEST(WorkingSetSession, LanguageRequestQueriesAndALoadedStoredVersion)
{
    Session s(Terminal(38, R"({"nackMaintenance": 1, "storedVersions": ["POOL001"], "parseMs": 1500})") + "," +
              WorkingSet(R"({"members": [], "languageRequest": "terminal", "queries": ["0xC7", "0xC3"], "queryGapMs": 200,
                             "loadVersion": "POOL001"})"));
    s.network.Bus().RunForMs(s.clock, 4000);
    EXPECT_EQ(s.Ws().State(), WorkingSetState::ObjectPoolLoaded);

    std::vector<J1939Message> acks;  // of ECU-to-VT messages (the language request has no rule here)
    // Keeps only 8-byte acknowledgements whose byte 6 is 0xE7, which the comment above takes as
    // those about ECU-to-VT messages.
    for (const auto& a : s.trace.From(38, Pgn::Acknowledgement))
        if (a.data.size() == 8 && a.data[6] == 0xE7)
            acks.push_back(a);
    // With nackMaintenance set to 1, exactly one refusal is expected.
    ASSERT_EQ(acks.size(), 1u) << "only the first maintenance message is refused";
    EXPECT_EQ(acks[0].destination, kWs);
    EXPECT_EQ(acks[0].data, (std::vector<std::uint8_t>{0x01, 0xFF, 0xFF, 0xFF, kWs, 0x00, 0xE7, 0x00}));

    const auto requests = s.trace.From(kWs, Pgn::Request);
    bool languageRequested = false;
    // Any request from the working set to address 38 with exactly these three bytes counts as the
    // language request.
    for (const auto& r : requests)
        languageRequested = languageRequested || (r.destination == 38 && r.data == std::vector<std::uint8_t>{0x0F, 0xFE, 0x00});
    EXPECT_TRUE(languageRequested);

    std::vector<std::uint8_t> functions;
    std::vector<std::uint32_t> queryTimes;
    // Walks raw frames rather than From so that each message keeps its frame's timestamp. Frames
    // that do not decode, come from another source or PGN, or carry no data are skipped.
    for (const auto& frame : s.trace.frames) {
        const auto m = MessageFromFrame(frame);
        if (!m || m->source != kWs || m->pgn != Pgn::EcuToVt || m->data.empty())
            continue;
        functions.push_back(m->data[0]);
        if (m->data[0] == 0xC3 || m->data[0] == 0xC7)
            queryTimes.push_back(frame.timestampUs / 1000);
    }
    // Maintenance, Get Memory, then the queries 200 ms apart; Load Version after the memory answer.
    ASSERT_GE(functions.size(), 5u);
    EXPECT_EQ(functions[0], 0xFF);
    EXPECT_EQ(std::vector<std::uint8_t>(functions.begin(), functions.begin() + 5),
              (std::vector<std::uint8_t>{0xFF, 0xC0, 0xD1, 0xC7, 0xC3}));
    ASSERT_EQ(queryTimes.size(), 2u);
    // With queryGapMs at 200 and a manual clock, the gap comes out as exactly 200.
    EXPECT_EQ(queryTimes[1] - queryTimes[0], 200u);
    std::vector<std::uint8_t> command;
    // Keeps the last Load Version command, if several were sent.
    for (const auto& m : s.ToVt())
        if (m.data[0] == 0xD1)
            command = m.data;
    // The function byte followed by the seven characters of the label "POOL001".
    EXPECT_EQ(command, (std::vector<std::uint8_t>{0xD1, 'P', 'O', 'O', 'L', '0', '0', '1'}));
    // No transport session from the working set, extended or not, means the pool was never
    // uploaded.
    EXPECT_TRUE(s.trace.From(kWs, Pgn::ExtendedTransportConnectionManagement).empty()) << "no upload";
    EXPECT_TRUE(s.trace.From(kWs, Pgn::TransportConnectionManagement).empty()) << "no upload";

    bool busy = false;
    std::vector<std::uint8_t> answer;
    for (const auto& m : s.trace.From(38, Pgn::VtToEcu)) {
        // A busy bit in any terminal status message counts; parseMs of 1500 keeps the terminal
        // parsing for a while after Load Version.
        busy = busy || (m.data[0] == 0xFE && (m.data[6] & kVtBusyParsingObjectPool) != 0);
        if (m.data[0] == 0xD1)
            answer = m.data;
    }
    EXPECT_TRUE(busy) << "parsing while it loads";
    EXPECT_EQ(answer, (std::vector<std::uint8_t>{0xD1, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0xFF}));
}

TEST(WorkingSetSession, AnUnknownLabelIsAnsweredWithAnErrorCode)
{
    Session s(Terminal(38, R"({"storedVersions": ["POOL001"]})") + "," +
              WorkingSet(R"({"members": [], "loadVersion": "POOL002"})"));
    s.network.Bus().RunForMs(s.clock, 3000);
    EXPECT_EQ(s.Ws().State(), WorkingSetState::ObjectPoolFailed);
    std::vector<std::uint8_t> answer;
    for (const auto& m : s.trace.From(38, Pgn::VtToEcu))
        if (m.data[0] == 0xD1)
            answer = m.data;
    ASSERT_EQ(answer.size(), 8u);
    // POOL002 is not among the stored versions, so the error byte must carry the label-unknown
    // code.
    EXPECT_EQ(answer[kLoadVersionErrorByte], kLoadVersionLabelUnknown);
}

TEST(WorkingSetSession, MovingToAnotherTerminalStartsTheSessionOverThere)
{
    // The move event fires at 5000 ms, and the 8000 ms run leaves time for a whole new session at
    // address 39.
    Session s(Terminal(38, "{}") + "," + Terminal(39, "{}") + "," +
              WorkingSet(R"({"members": [], "objectPoolSize": 100})",
                         R"([ { "atMs": 5000, "action": "moveToTerminal", "address": 39 } ])"));
    s.network.Bus().RunForMs(s.clock, 8000);
    std::vector<std::pair<std::uint8_t, std::uint8_t>> maintenance;  // terminal, initiating
    for (const auto& m : s.ToVt())
        if (m.data[0] == 0xFF)
            maintenance.emplace_back(m.destination, m.data[1]);
    ASSERT_GE(maintenance.size(), 4u);
    EXPECT_EQ(maintenance.front(), (std::pair<std::uint8_t, std::uint8_t>{38, 1}));
    // Finds the first maintenance message sent to 39; if none exists, the index ends at the size
    // and the next assertion fails.
    std::size_t firstAt39 = 0;
    while (firstAt39 < maintenance.size() && maintenance[firstAt39].first != 39)
        ++firstAt39;
    ASSERT_LT(firstAt39, maintenance.size());
    EXPECT_EQ(maintenance[firstAt39].second, 1) << "initiating again";
    // Once the working set has moved, no maintenance message may go back to 38.
    for (std::size_t i = firstAt39; i < maintenance.size(); ++i)
        EXPECT_EQ(maintenance[i].first, 39);
    EXPECT_EQ(s.Ws().State(), WorkingSetState::ObjectPoolLoaded);
}

} // namespace
} // namespace Jov::Sim
