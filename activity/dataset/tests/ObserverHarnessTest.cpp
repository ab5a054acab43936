// The observer with the request queue on the simulated network: what silent and refusing control
// functions leave behind, and messages that arrive while a request waits (they reach the observer
// through the answer matcher, on the queue's worker).
#include "ObserverHarness.h"

#include "activity/dataset/AddressText.h"

#include <gtest/gtest.h>

#include <algorithm>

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
