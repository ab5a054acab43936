// Checking sequence 4 on the virtual-time bench: sequence 1 runs first on a network of a tractor, a
// terminal and a working set that powers on after the claim check; then the working set's watches
// follow its maintenance, its language request, its two queries, its memory query, its object-pool
// upload and its load-version command.
#include "activity/checking/CheckingSequence4.h"
#include "activity/checking/tests/CheckingBench.h"
#include "activity/checking/tests/SequenceRun.h"
#include "activity/checking/tests/SequenceTableWidths.h"

#include <gtest/gtest.h>

using namespace CheckingSequences;
using CheckingBench::Bench;
using CheckingBench::BenchOptions;
using CheckingTest::RunSequence;

namespace {

std::string Name(int function, int identity)
{
    return R"({ "selfConfigurableAddress": true, "industryGroup": 2, "deviceClass": 0, "deviceClassInstance": 0, "function": )" +
           std::to_string(function) +
           R"(, "functionInstance": 0, "ecuInstance": 0, "manufacturerCode": 1007, "identityNumber": )" +
           std::to_string(identity) + " }";
}

std::string Network()
{
    return R"({ "bitRate": 250000, "controlFunctions": [
      { "label": "tecu", "name": )" + Name(134, 107443) + R"(, "preferredAddress": 240, "role": "tractorEcu",
        "events": [ { "atMs": 2000, "pgn": "0xEA00", "destination": 255, "data": "00 EE 00" },
                    { "atMs": 5000, "pgn": "0xEA00", "destination": 255, "data": "00 EE 00" } ] },
      { "label": "vt", "name": )" + Name(29, 238) + R"(, "preferredAddress": 38, "role": "virtualTerminal",
        "terminal": { "parseMs": 400 },
        "replies": [
          { "request": "0xFE0F", "data": "64 65 5C 02 E4 1B FF FF", "delayMs": 6 },
          { "message": "0xE700", "match": "C3", "answerPgn": "0xE600", "data": "C3 FF FF FF FF FF 7F 8F", "delayMs": 25 },
          { "message": "0xE700", "match": "C7", "answerPgn": "0xE600", "data": "C7 FF 02 03 E0 01 E0 01", "delayMs": 25 },
          { "message": "0xE700", "match": "D1", "answerPgn": "0xE600", "data": "D1 FF FF FF FF 00 FF FF", "delayMs": 30 } ] },
      { "label": "ws", "name": )" + Name(128, 2587) + R"(, "preferredAddress": 128, "startDelayMs": 16000,
        "role": "workingSetMaster", "workingSet": { "members": [], "objectPoolSize": 3000 },
        "events": [ { "atMs": 40000, "pgn": "0xEA00", "destination": 38, "data": "0F FE 00" },
                    { "atMs": 40100, "pgn": "0xE700", "destination": 38, "data": "C3 FF FF FF FF FF FF FF" },
                    { "atMs": 40200, "pgn": "0xE700", "destination": 38, "data": "C7 FF FF FF FF FF FF FF" },
                    { "atMs": 41000, "pgn": "0xE700", "destination": 38, "data": "D1 50 4F 4F 4C 30 31 FF" } ] } ] })";
}

TEST(CheckingSequence4, TheWorkingSetsWatchesPassOnceSequenceOneSucceeded)
{
    CheckingBench::TeachSequenceTableWidths();
    BenchOptions o;
    o.scenario = Jov::Sim::ParseScenario(Network());
    Bench bench(std::move(o));
    bench.RunFor(500);
    const auto run = RunSequence(bench, 4, {1}, "", 60000);  // yes: go on past a late claim
    const std::string all = run.All();
    EXPECT_FALSE(run.ended) << "it runs until aborted\n" << all;
    EXPECT_EQ(run.MissingInOrder({"C1008", "S4 1.1 0 0", "S1 1.1 2 -1", "S1 1.9 3 90000", "S4 1.25 0 0",
                                  "S4 1.2 3 -1", "S4 1.3 0 0", "T403 | 'Source' 'VT Address' 'Timestamp' p58894 p58895 | v128 v38",
                                  "S4 1.4 3 1250", "S4 1.55 0 0"}),
              "")
        << all;
    // The siblings, each in its own order.
    for (const auto& chain : std::vector<std::vector<std::string>>{
             {"S4 1.55 0 0", "S4 1.6 3 -1", "S4 1.6 0 0", "S4 1.7 1 3000", "S4 1.7 0 0", "S4 1.34 0 0",
              "T406 | 'Source' 'Timestamp' p2410 p2411 p2413 p2412 p2414 p2415 p2416 p2417 p5194 p5195 p5196 p5197 | "
              "v38 "},
             {"S4 1.55 0 0", "S4 1.8 3 -1", "S4 1.8 0 0", "S4 1.9 1 3000", "S4 1.9 0 0", "S4 1.28 0 0", "T408 ",
              "T409 "},
             {"S4 1.55 0 0", "S4 1.27 3 -1", "S4 1.27 0 0"},
             {"S4 1.55 0 0", "S4 1.10 3 -1", "S4 1.10 0 0", "S4 1.11 3 -1", "S4 1.13 3 -1", "S4 1.16 0 0",
              "T410 | 'WSMaster Address' 'VT Address' | v128 v38"},
             {"S4 1.55 0 0", "S4 1.17 3 -1", "S4 1.29 0 0", "S4 1.39 0 0"}})
        EXPECT_EQ(run.MissingInOrder(chain), "") << all;
    for (const char* failure : {"S4 1.5 ", "S4 1.32 ", "S4 1.33 ", "S4 1.26 ", "S4 1.15 ", "S4 1.38 "})
        EXPECT_EQ(all.find(failure), std::string::npos) << failure << "\n" << all;
    auto& main = static_cast<CDTW0004_SUB1_0&>(*bench.Engine().WorkflowHandler().GetWorkflow(4));
    ASSERT_EQ(main.Observers().size(), 6u);
    for (const auto& watch : main.Observers())
        EXPECT_EQ(watch->finished, kFinishedRegular) << static_cast<int>(watch->Kind());
    ASSERT_EQ(bench.Engine().SubmitAbort(), 0);
    bench.RunFor(5);
    EXPECT_FALSE(bench.Engine().WorkflowDispatcher().HasActiveWorkflows());
}

} // namespace
