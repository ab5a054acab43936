// The request queue against the scripted pass-thru library, which records every written message and
// hands out received messages on demand. Time-outs run on a manual clock, so they are exact and the
// tests never wait for them.
#include "activity/bus/J1939RequestQueue.h"
#include "activity/bus/tests/BusTestSupport.h"
#include "activity/frame/Settings.h"
#include "common/tests/FakeJ2534Control.h"
#include "platform/Clock.h"
#include "platform/Environment.h"
#include "platform/Text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>

namespace {

using namespace BusTest;
using Queue = J1939RequestQueue;

constexpr std::uint32_t kBitRate = 250000;

// A request for the parameter group of key `key`; its message carries `n` in the destination byte.
J1939Message RequestMessage(std::uint8_t n, std::uint32_t key = 0xFEDA00)
{
    J1939Message m;
    J1939Message::MakeRequest(m, n, key);
    return m;
}

class RequestQueueFake : public ::testing::Test {
protected:
    void SetUp() override
    {
        Jov::Platform::SetClock(&clock);
        UseSettings("[Config]\r\nBaseSourceAddress=128\r\n");
    }
    void TearDown() override
    {
        queue.reset(); // stops the worker before the clock goes
        Jov::Platform::SetClock(nullptr);
    }

    void UseSettings(const std::string& content)
    {
        const auto path = Jov::Platform::StateRoot() / "SowlineData.ini";
        std::ofstream(path, std::ios::binary) << content;
        SetSettingsFilePathForTesting(Jov::Platform::Utf8ToUtf16(path.string()));
    }
    // Opened, configured, claimed and started, still paused.
    void Ready()
    {
        ASSERT_EQ(queue->OpenChannel("CANUSB", kBitRate), 0);
        ASSERT_EQ(queue->ChannelPair()->Configure(), 0);
        ASSERT_EQ(queue->ClaimAddressAndAnnounce(), Queue::kAddressClaimedAndAnnounced);
        queue->Start();
        announced = fake.WrittenCount();
    }
    // Destinations of the requests written after the announcement, in order.
    std::vector<int> WrittenRequests() const
    {
        std::vector<int> got;
        for (std::uint32_t i = announced; i < fake.WrittenCount(); ++i)
            got.push_back(fake.Written(i).Data[5]);
        return got;
    }
    bool WaitForWrites(std::size_t n) { return WaitFor([&] { return WrittenRequests().size() >= n; }); }
    // Long enough for the worker to take several turns.
    static void LetTheWorkerRun() { std::this_thread::sleep_for(std::chrono::milliseconds(60)); }

    Jov::Platform::ManualClock clock{1000000000};
    FakeJ2534::Control fake;
    std::unique_ptr<Queue> queue = std::make_unique<Queue>();
    std::uint32_t announced = 0;
};

TEST_F(RequestQueueFake, ClaimsFromTheConfiguredAddressAndAnnouncesToEveryone)
{
    UseSettings("[Config]\r\nBaseSourceAddress=505\r\n"); // taken as 8 bits: 0xF9
    ASSERT_EQ(queue->OpenChannel("CANUSB", kBitRate), 0);
    ASSERT_EQ(queue->ChannelPair()->Configure(), 0);
    EXPECT_EQ(queue->OwnAddress(), std::nullopt) << "nothing claimed yet";
    fake.Script("Claim", {ERR_J1939_ADDRESS_NOT_AVAILABLE});
    EXPECT_EQ(queue->ClaimAddressAndAnnounce(), Queue::kAddressClaimedAndAnnounced);
    const auto claims = fake.Claims();
    ASSERT_EQ(claims.size(), 2u);
    EXPECT_EQ(claims[0][0], 0xF9);
    EXPECT_EQ(claims[1][0], 0xFA);
    EXPECT_EQ(queue->OwnAddress(), 0xFA) << "where the claim ended, the address the library sends from";
    ASSERT_EQ(fake.WrittenCount(), 1u);
    const PASSTHRU_MSG announce = fake.Written(0);
    EXPECT_EQ(std::vector<std::uint8_t>(announce.Data, announce.Data + announce.DataSize),
              (std::vector<std::uint8_t>{0x00, 0xEA, 0x00, 0x06, 0x00, 0xFF, 0x00, 0xEE, 0x00}))
        << "a Request for Address Claimed to everyone, source left to the library";
}

TEST_F(RequestQueueFake, ClaimAndAnnounceCodes)
{
    EXPECT_EQ(queue->ClaimAddressAndAnnounce(), Queue::kNoChannel);

    fake.Script("Connect", {ERR_DEVICE_NOT_CONNECTED});
    EXPECT_EQ(queue->OpenChannel("CANUSB", kBitRate), Queue::kChannelConnectFailed);
    ASSERT_NE(queue->ChannelPair(), nullptr) << "the pair is kept";
    EXPECT_EQ(queue->ClaimAddressAndAnnounce(), Queue::kAddressClaimFailed) << "not connected, not configured";
    EXPECT_EQ(queue->OpenChannel("CANUSB", kBitRate), 0) << "the same pair connects on a second try";
    ASSERT_EQ(queue->ChannelPair()->Configure(), 0);

    fake.Script("Claim", {}, ERR_J1939_ADDRESS_NOT_AVAILABLE);
    EXPECT_EQ(queue->ClaimAddressAndAnnounce(), Queue::kAddressClaimFailed);
    EXPECT_EQ(fake.Claims().size(), 255u);
    EXPECT_EQ(fake.WrittenCount(), 0u) << "nothing is announced";
}

TEST_F(RequestQueueFake, RequestsGoOutOneAtATimeOldestFirst)
{
    Ready();
    std::atomic<int> timeouts{0};
    for (std::uint8_t n = 1; n <= 5; ++n)
        queue->AddRequest(J1939Request(RequestMessage(n), false, 300, {}, {}, [&] { ++timeouts; }));
    EXPECT_EQ(queue->Progress(), 0);
    queue->SetPaused(false);
    ASSERT_TRUE(WaitForWrites(5));
    EXPECT_EQ(WrittenRequests(), (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(queue->Progress(), 100);
    clock.AdvanceMs(1000);
    LetTheWorkerRun();
    EXPECT_EQ(timeouts.load(), 0) << "a request nobody waits for never times out";
}

TEST_F(RequestQueueFake, ABlockingRequestHoldsTheNextUntilItsAnswer)
{
    Ready();
    std::mutex seenLock;
    std::vector<int> seen;
    auto matcher = [&](const J1939Message& m) {
        std::lock_guard g(seenLock);
        seen.push_back(m.Data()[0]);
        return m.PduSpecific() == 0xDA && m.Source() == 0x26;
    };
    queue->AddRequest(J1939Request(RequestMessage(1), true, 0, matcher));
    queue->AddRequest(J1939Request(RequestMessage(2), false, 0));
    queue->SetPaused(false);
    ASSERT_TRUE(WaitForWrites(1));
    LetTheWorkerRun();
    EXPECT_EQ(WrittenRequests().size(), 1u) << "the second waits for the answer to the first";
    EXPECT_EQ(queue->Progress(), 50) << "a request counts as taken while it waits";

    fake.PushReceived(J1939Frame(0xFE, 0xCA, 0x26, 0xFF, {7}));      // not the answer
    fake.PushReceived(J1939Frame(0xFE, 0xDA, 0x26, 0xFF, {8, 0x31})); // the answer
    ASSERT_TRUE(WaitForWrites(2));
    EXPECT_EQ(WrittenRequests(), (std::vector<int>{1, 2}));
    {
        std::lock_guard g(seenLock);
        EXPECT_EQ(seen, (std::vector<int>{7, 8}));
    }
    J1939Message m;
    EXPECT_FALSE(queue->PopReceivedMessage(m)) << "what the matcher was offered does not reach the received list";

    fake.PushReceived(Numbered(9));
    ASSERT_TRUE(WaitFor([&] { return queue->PopReceivedMessage(m); }));
    EXPECT_EQ(m.Data()[0], 9);
}

// The observer behind the matchers and behind the owner's list must see the bus in its order: what
// was listed before a request went out reaches its matcher before anything read while it waits, and
// what is left once it has its answer stays listed ahead of later messages.
TEST_F(RequestQueueFake, AWaitOffersWhatIsStillListedBeforeWhatItReads)
{
    Ready();
    for (std::uint8_t n = 1; n <= 3; ++n)
        fake.PushReceived(Numbered(n));
    LetTheWorkerRun(); // held: listed, not yet taken by the owner
    std::mutex seenLock;
    std::vector<int> seen;
    auto matcher = [&](const J1939Message& m) {
        std::lock_guard g(seenLock);
        seen.push_back(m.Data()[0]);
        return m.Data()[0] == 2 || m.Data()[0] == 5;
    };
    queue->AddRequest(J1939Request(RequestMessage(1), true, 0, matcher));
    queue->AddRequest(J1939Request(RequestMessage(2), true, 0, matcher));
    queue->SetPaused(false);
    ASSERT_TRUE(WaitForWrites(2));
    fake.PushReceived(Numbered(4));
    fake.PushReceived(Numbered(5));
    fake.PushReceived(Numbered(6));
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard g(seenLock);
        return seen.size() >= 5;
    }));
    std::vector<int> listed;
    J1939Message m;
    ASSERT_TRUE(WaitFor([&] {
        while (queue->PopReceivedMessage(m))
            listed.push_back(m.Data()[0]);
        return !listed.empty();
    }));
    std::lock_guard g(seenLock);
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(listed, (std::vector<int>{6}));
}

// A message the owner has taken is handed on before any matcher is handed a later one.
TEST_F(RequestQueueFake, NoMatcherIsHandedAMessageWhileTheOwnerHandsOnAnEarlierOne)
{
    Ready();
    fake.PushReceived(Numbered(1));
    LetTheWorkerRun();
    std::mutex eventsLock;
    std::vector<std::string> events;
    const auto note = [&](std::string event) {
        std::lock_guard g(eventsLock);
        events.push_back(std::move(event));
    };
    auto matcher = [&](const J1939Message& m) {
        note("matcher " + std::to_string(m.Data()[0]));
        return true;
    };
    J1939Message m;
    ASSERT_TRUE(queue->HandOnReceivedMessage(m, [&](const J1939Message& taken) {
        note("owner " + std::to_string(taken.Data()[0]));
        // A request goes out and its answer arrives while the owner still hands on message 1.
        queue->AddRequest(J1939Request(RequestMessage(1), true, 0, matcher));
        queue->SetPaused(false);
        ASSERT_TRUE(WaitForWrites(1));
        fake.PushReceived(Numbered(2));
        LetTheWorkerRun();
        note("owner done");
    }));
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard g(eventsLock);
        return events.size() == 3;
    }));
    std::lock_guard g(eventsLock);
    EXPECT_EQ(events, (std::vector<std::string>{"owner 1", "owner done", "matcher 2"}));
}

TEST_F(RequestQueueFake, ARequestWithoutMatcherIsAnsweredByAnyMessage)
{
    Ready();
    queue->AddRequest(J1939Request(RequestMessage(1), true, 0));
    queue->AddRequest(J1939Request(RequestMessage(2), false, 0));
    queue->SetPaused(false);
    ASSERT_TRUE(WaitForWrites(1));
    fake.PushReceived(Numbered(3));
    ASSERT_TRUE(WaitForWrites(2));
}

TEST_F(RequestQueueFake, AnUnansweredRequestTimesOutOnceAfterItsTimeOut)
{
    Ready();
    std::atomic<int> timeouts{0};
    queue->AddRequest(J1939Request(RequestMessage(1), true, 300, [](const J1939Message&) { return false; }, {}, [&] { ++timeouts; }));
    queue->AddRequest(J1939Request(RequestMessage(2), false, 0));
    queue->SetPaused(false);
    ASSERT_TRUE(WaitForWrites(1));
    fake.PushReceived(Numbered(5)); // offered to the matcher, refused
    clock.AdvanceMs(300);
    LetTheWorkerRun();
    EXPECT_EQ(timeouts.load(), 0) << "300 ms is not more than the time-out";
    EXPECT_EQ(WrittenRequests().size(), 1u);

    clock.AdvanceMs(1);
    ASSERT_TRUE(WaitFor([&] { return timeouts.load() == 1; }));
    ASSERT_TRUE(WaitForWrites(2));
    clock.AdvanceMs(5000);
    LetTheWorkerRun();
    EXPECT_EQ(timeouts.load(), 1);
}

TEST_F(RequestQueueFake, AnAnsweredRequestNeverTimesOut)
{
    Ready();
    std::atomic<int> timeouts{0};
    std::atomic<bool> slowMatcher{false};
    // The matcher accepts, but only after the time-out has passed while it ran.
    queue->AddRequest(J1939Request(RequestMessage(1), true, 300,
                                   [&](const J1939Message&) {
                                       clock.AdvanceMs(400);
                                       slowMatcher = true;
                                       return true;
                                   },
                                   {}, [&] { ++timeouts; }));
    queue->SetPaused(false);
    ASSERT_TRUE(WaitForWrites(1));
    fake.PushReceived(Numbered(5));
    ASSERT_TRUE(WaitFor([&] { return slowMatcher.load(); }));
    LetTheWorkerRun();
    EXPECT_EQ(timeouts.load(), 0);
}

TEST_F(RequestQueueFake, APausedQueueSendsNothingButKeepsReceiving)
{
    Ready();
    queue->AddRequest(J1939Request(RequestMessage(1), false, 0));
    for (std::uint8_t n = 0; n < 30; ++n) // more than the pair's ring holds
        fake.PushReceived(Numbered(n));
    std::vector<int> got;
    J1939Message m;
    ASSERT_TRUE(WaitFor([&] {
        while (queue->PopReceivedMessage(m))
            got.push_back(m.Data()[0]);
        return got.size() >= 30;
    }));
    for (int n = 0; n < 30; ++n)
        EXPECT_EQ(got[n], n);
    EXPECT_TRUE(WrittenRequests().empty());
    EXPECT_EQ(queue->Progress(), 0);

    queue->SetPaused(false);
    ASSERT_TRUE(WaitForWrites(1));
    queue->SetPaused(true);
    queue->AddRequest(J1939Request(RequestMessage(2), false, 0));
    LetTheWorkerRun();
    EXPECT_EQ(WrittenRequests().size(), 1u);
}

TEST_F(RequestQueueFake, ProgressCountsTakenRequests)
{
    EXPECT_EQ(queue->Progress(), 100) << "nothing added yet";
    Ready();
    for (std::uint8_t n = 1; n <= 4; ++n)
        queue->AddRequest(J1939Request(RequestMessage(n), true, 0, [](const J1939Message&) { return false; }));
    EXPECT_EQ(queue->Progress(), 0);
    queue->SetPaused(false);
    ASSERT_TRUE(WaitForWrites(1));
    EXPECT_EQ(queue->Progress(), 25) << "taken before it is answered";
}

TEST_F(RequestQueueFake, UnwantedRequestsAreDroppedUnsentAndCountAsTaken)
{
    ASSERT_EQ(queue->OpenChannel("CANUSB", kBitRate), 0);
    ASSERT_EQ(queue->ChannelPair()->Configure(), 0);
    std::atomic<bool> wantSecond{true};
    // Queued before the worker starts: the worker's first look drops the first, even while paused.
    queue->AddRequest(J1939Request(RequestMessage(1), false, 0, {}, [] { return false; }));
    queue->AddRequest(J1939Request(RequestMessage(2), false, 0, {}, [&] { return wantSecond.load(); }));
    queue->AddRequest(J1939Request(RequestMessage(3), false, 0));
    ASSERT_EQ(queue->ClaimAddressAndAnnounce(), Queue::kAddressClaimedAndAnnounced);
    announced = fake.WrittenCount();
    queue->Start();
    ASSERT_TRUE(WaitFor([&] { return queue->Progress() == 33; }));

    // Asked again when its turn comes.
    wantSecond = false;
    queue->SetPaused(false);
    ASSERT_TRUE(WaitFor([&] { return queue->Progress() == 100; }));
    ASSERT_TRUE(WaitForWrites(1));
    LetTheWorkerRun();
    EXPECT_EQ(WrittenRequests(), (std::vector<int>{3}));
}

// A request is addressed when its turn comes, not when it was queued; one with nowhere to go then is
// not written and not waited for (the clock here never passes its time-out).
TEST_F(RequestQueueFake, EachRequestGoesWhereItsAddressingSaysWhenItsTurnComes)
{
    Ready();
    std::atomic<int> where{0x36};
    std::atomic<int> timeouts{0};
    const J1939Request::Addressing current = [&] { return std::optional<std::uint8_t>(static_cast<std::uint8_t>(where.load())); };
    const J1939Request::Addressing nowhere = [] { return std::optional<std::uint8_t>(); };
    const auto never = [](const J1939Message&) { return false; };
    queue->AddRequest(J1939Request(RequestMessage(1), false, 0, {}, {}, {}, current));
    queue->AddRequest(J1939Request(RequestMessage(2), true, 300, never, {}, [&] { ++timeouts; }, nowhere));
    queue->AddRequest(J1939Request(RequestMessage(3), false, 0, {}, {}, {}, current));
    queue->AddRequest(J1939Request(RequestMessage(4), false, 0));
    where = 0x37;
    queue->SetPaused(false);
    ASSERT_TRUE(WaitForWrites(3));
    LetTheWorkerRun();
    EXPECT_EQ(WrittenRequests(), (std::vector<int>{0x37, 0x37, 4}));
    EXPECT_EQ(queue->Progress(), 100);
    EXPECT_EQ(timeouts.load(), 0);
}

// What makes a waiting request unwanted may reach its owner past the matcher (the owner's own hand-on
// of a message listed before the wait): the wait ends then, with no time-out (the clock here never
// passes it), and the next request goes out.
TEST_F(RequestQueueFake, AWaitEndsWhenItsRequestIsNoLongerWanted)
{
    Ready();
    std::atomic<bool> wanted{true};
    std::atomic<int> timeouts{0};
    const auto never = [](const J1939Message&) { return false; };
    queue->AddRequest(J1939Request(RequestMessage(1), true, 300, never, [&] { return wanted.load(); }, [&] { ++timeouts; }));
    queue->AddRequest(J1939Request(RequestMessage(2), false, 0));
    queue->SetPaused(false);
    ASSERT_TRUE(WaitForWrites(1));
    fake.PushReceived(Numbered(5)); // refused by the matcher: the wait goes on
    LetTheWorkerRun();
    EXPECT_EQ(WrittenRequests().size(), 1u);
    wanted = false;
    ASSERT_TRUE(WaitForWrites(2));
    EXPECT_EQ(timeouts.load(), 0);
}

TEST_F(RequestQueueFake, AWaitOnAChannelThatCannotReceiveReportsSendFailure)
{
    Ready();
    fake.Script("Read", {ERR_DEVICE_NOT_CONNECTED});
    ASSERT_TRUE(WaitFor([&] { return !queue->ChannelPair()->IsReceiving(); }));
    queue->AddRequest(J1939Request(RequestMessage(1), true, 0));
    queue->SetPaused(false);
    ASSERT_TRUE(WaitForWrites(1));
    EXPECT_TRUE(WaitFor([&] { return queue->SendStatus() == Queue::kSendFailed; }));
}

TEST_F(RequestQueueFake, StopEndsABlockingWaitWithoutTimeOutAtOnce)
{
    Ready();
    std::atomic<int> timeouts{0};
    queue->AddRequest(J1939Request(RequestMessage(1), true, 0, [](const J1939Message&) { return false; }, {}, [&] { ++timeouts; }));
    queue->SetPaused(false);
    ASSERT_TRUE(WaitForWrites(1));
    LetTheWorkerRun();
    const auto before = std::chrono::steady_clock::now();
    queue->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(100));
    EXPECT_EQ(timeouts.load(), 0);
    EXPECT_TRUE(queue->IsPaused());
}

TEST_F(RequestQueueFake, CallbacksMayTakeTheirOwnersLockAndAddRequests)
{
    Ready();
    std::mutex ownerLock; // what the network observer holds while it queues requests
    std::atomic<int> answered{0};
    auto matcher = [&](const J1939Message&) {
        std::lock_guard g(ownerLock);
        queue->AddRequest(J1939Request(RequestMessage(99), false, 0));
        ++answered;
        return true;
    };
    auto wanted = [&] {
        std::lock_guard g(ownerLock);
        return queue->Progress() >= 0;
    };
    for (std::uint8_t n = 1; n <= 20; ++n)
        queue->AddRequest(J1939Request(RequestMessage(n), true, 0, matcher, wanted));
    queue->SetPaused(false);
    std::atomic<bool> done{false};
    // The owner's thread takes its lock and then the queue's, as the network check does.
    std::thread owner([&] {
        while (!done) {
            {
                std::lock_guard g(ownerLock);
                (void)queue->Progress();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // Messages go to the matcher while a request waits, else to the received list.
    std::thread peer([&] {
        for (std::uint8_t n = 0; !done; ++n) {
            fake.PushReceived(Numbered(n));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const bool allAnswered = WaitFor([&] { return answered.load() == 20; });
    done = true;
    peer.join();
    owner.join();
    EXPECT_TRUE(allAnswered);
}

} // namespace
