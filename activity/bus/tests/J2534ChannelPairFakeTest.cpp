// The channel pair against the scripted pass-thru library: the exact records it sends (claim record,
// NAME configuration), claim walks as long as 255 tries, read results and broken messages that the
// simulated library never hands out.
#include "activity/bus/J2534ChannelPair.h"
#include "activity/bus/tests/BusTestSupport.h"
#include "common/tests/FakeJ2534Control.h"
#include "tests/support/ThreadCount.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

namespace {

using namespace BusTest;
using Pair = J2534ChannelPair;
using Record = std::array<std::uint8_t, 16>;

constexpr std::uint32_t kBitRate = 250000;
// The pair's NAME 0x8000810000000100, least significant byte first.
constexpr std::array<std::uint8_t, 8> kOwnName{0x00, 0x01, 0x00, 0x00, 0x00, 0x81, 0x00, 0x80};

// Builds a received Address Claimed record: bytes 0-2 hold PGN 0xEE00 least significant first,
// byte 3 the priority, then the source and destination 0xFF, then the eight NAME bytes at Data[6]
// to Data[13].
PASSTHRU_MSG AddressClaimed(std::array<std::uint8_t, 8> name, std::uint8_t source = 0x80)
{
    std::vector<std::uint8_t> d{0x00, 0xEE, 0x00, 0x06, source, 0xFF};
    d.insert(d.end(), name.begin(), name.end());
    return Frame(d);
}

using Jov::Test::ThreadsOfThisProcess;

class ChannelPairFake : public ::testing::Test {
protected:
    // Connected in mode 1 and configured.
    void Ready()
    {
        // Receive-and-transmit mode opens a receiver and a transmitter; Configure then sets the
        // filter and the NAME, after which reads reach the ring.
        ASSERT_EQ(pair.Connect("CANUSB", J1939_PS, kBitRate, Pair::kModeReceiveAndTransmit), 0);
        ASSERT_EQ(pair.Configure(), 0);
    }
    std::vector<std::uint8_t> ClaimedAddresses() const
    {
        std::vector<std::uint8_t> a;
        // Byte 0 of each claim record is the address tried, so this lists the walk in order.
        for (const Record& r : fake.Claims())
            a.push_back(r[0]);
        return a;
    }
    std::vector<PASSTHRU_MSG> DrainRing()
    {
        std::vector<PASSTHRU_MSG> got;
        PASSTHRU_MSG m{};
        // Stops at the first nonzero result, such as ERR_BUFFER_EMPTY, so only what has already
        // arrived is drained.
        while (pair.ReadMessage(m) == 0)
            got.push_back(m);
        return got;
    }

    FakeJ2534::Control fake;
    Pair pair;
};

TEST_F(ChannelPairFake, ModeZeroConnectsTheReceiverAloneAndNeverTransmits)
{
    // Receive-only mode connects one channel, so the fake counts one Connect and the transmitter
    // result stays kNotDone.
    ASSERT_EQ(pair.Connect("CANUSB", CAN_CH1, kBitRate, Pair::kModeReceiveOnly), 0);
    EXPECT_EQ(fake.Calls("Connect"), 1u);
    EXPECT_EQ(pair.TransmitterConnectResult(), Pair::kNotDone);
    EXPECT_EQ(pair.Configure(), 0);
    EXPECT_EQ(pair.FilterResult(), 0);
    EXPECT_EQ(fake.Calls("SetConfigExt"), 0u) << "no NAME for a receive-only pair";
    EXPECT_EQ(fake.Calls("ClearRx"), 1u);
    // Claim and Write answer kNotDone without reaching the library, since no transmitter exists.
    EXPECT_EQ(pair.ClaimAddress(0x80), Pair::kNotDone);
    EXPECT_EQ(pair.Write(Numbered(1)), Pair::kNotDone);
    EXPECT_EQ(fake.Calls("Claim") + fake.Calls("Write"), 0u);
}

TEST_F(ChannelPairFake, StepsGateEachOtherAndAreDoneOnce)
{
    // Before Connect each later step answers kNotDone and calls nothing.
    EXPECT_EQ(pair.Configure(), Pair::kNotDone);
    EXPECT_EQ(pair.SetPassAllFilter(), Pair::kNotDone);
    EXPECT_EQ(pair.ClaimAddress(0x80), Pair::kNotDone);
    PASSTHRU_MSG m{};
    EXPECT_EQ(pair.ReadMessage(m), Pair::kNotDone);

    ASSERT_EQ(pair.Connect("CANUSB", J1939_PS, kBitRate, Pair::kModeReceiveAndTransmit), 0);
    EXPECT_EQ(pair.ReadMessage(m), Pair::kNotDone) << "no filter yet";
    EXPECT_EQ(pair.Write(Numbered(1)), Pair::kNotDone) << "no claim yet";
    ASSERT_EQ(pair.Configure(), 0);
    // With the filter set a read reaches the ring and answers ERR_BUFFER_EMPTY instead of
    // kNotDone.
    EXPECT_EQ(pair.ReadMessage(m), ERR_BUFFER_EMPTY);
    EXPECT_EQ(pair.Write(Numbered(1)), Pair::kNotDone) << "still no claim";
    EXPECT_EQ(fake.Calls("Write"), 0u);
    ASSERT_EQ(pair.ClaimAddress(0x80), 0);

    // A step already done answers 0 without calling the library again: the two Connect calls
    // counted below are the first Connect's receiver and transmitter.
    EXPECT_EQ(pair.Connect("CANUSB", J1939_PS, kBitRate, Pair::kModeReceiveAndTransmit), 0);
    EXPECT_EQ(pair.Configure(), 0);
    // The repeated claim sends no record, yet 0x90 becomes the start address.
    EXPECT_EQ(pair.ClaimAddress(0x90), 0);
    EXPECT_EQ(fake.Calls("Connect"), 2u);
    EXPECT_EQ(fake.Calls("Filter"), 1u);
    EXPECT_EQ(fake.Calls("SetConfigExt"), 1u);
    EXPECT_EQ(fake.Calls("Claim"), 1u);
    EXPECT_EQ(pair.StartAddress(), 0x90) << "a repeated claim still takes the start address";
    EXPECT_EQ(pair.Write(Numbered(1)), 0);
    EXPECT_EQ(fake.WrittenCount(), 1u);
}

TEST_F(ChannelPairFake, AFailedReceiverFailsTheConnect)
{
    // The receiver's Connect fails first, so the transmitter is never tried and no device stays
    // open.
    fake.Script("Connect", {ERR_INVALID_BAUDRATE});
    EXPECT_EQ(pair.Connect("CANUSB", J1939_PS, 1, Pair::kModeReceiveAndTransmit), ERR_INVALID_BAUDRATE);
    EXPECT_EQ(pair.ReceiverConnectResult(), Pair::kNotDone);
    EXPECT_EQ(fake.OpenDevices(), 0u);

    // Receiver succeeds and transmitter fails; the receiver's 0 is kept.
    fake.Script("Connect", {STATUS_NOERROR, ERR_CHANNEL_IN_USE});
    EXPECT_EQ(pair.Connect("CANUSB", J1939_PS, kBitRate, Pair::kModeReceiveAndTransmit), ERR_CHANNEL_IN_USE);
    EXPECT_EQ(pair.ReceiverConnectResult(), 0);
    EXPECT_EQ(pair.TransmitterConnectResult(), Pair::kNotDone);
    EXPECT_EQ(pair.Connect("CANUSB", J1939_PS, kBitRate, Pair::kModeReceiveAndTransmit), 0) << "only the transmitter is retried";
    // One failed receiver, then receiver and transmitter, then the transmitter alone: 4 calls.
    EXPECT_EQ(fake.Calls("Connect"), 4u);
}

TEST_F(ChannelPairFake, ConfigureSendsTheFilterAndTheOwnName)
{
    Ready();
    // The pair's NAME sits at bytes 4-11, least significant first as in kOwnName; the other bytes
    // are compared as they stand.
    const std::vector<std::uint8_t> expected{0x03, 0x00, 0x03, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x81, 0x00, 0x80,
                                             0x02, 0x00, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00};
    EXPECT_EQ(fake.Configured(0), expected);
    EXPECT_EQ(pair.FilterId(), 7u);
}

TEST_F(ChannelPairFake, AFailedFilterIsKeptAsTheFilterResult)
{
    ASSERT_EQ(pair.Connect("CANUSB", J1939_PS, kBitRate, Pair::kModeReceiveAndTransmit), 0);
    // The filter fails before ClearRx and SetConfigExt, so neither is called, and the stored
    // failure lets the next Configure retry.
    fake.Script("Filter", {ERR_EXCEEDED_LIMIT});
    EXPECT_EQ(pair.Configure(), ERR_EXCEEDED_LIMIT);
    EXPECT_EQ(pair.FilterResult(), ERR_EXCEEDED_LIMIT);
    EXPECT_EQ(fake.Calls("ClearRx") + fake.Calls("SetConfigExt"), 0u);
    EXPECT_EQ(pair.Configure(), 0) << "the filter is tried again";
}

TEST_F(ChannelPairFake, TheClaimRecordCarriesAddressNameAndTimeOut)
{
    Ready();
    ASSERT_EQ(pair.ClaimAddress(249), 0);
    // Address at byte 0 and the NAME at bytes 1-8 as in kOwnName; the remaining bytes are compared
    // literally.
    const Record expected{249, 0x00, 0x01, 0x00, 0x00, 0x00, 0x81, 0x00, 0x80, 0, 0, 0, 0x2C, 0x01, 0x00, 0x00};
    ASSERT_EQ(fake.Claims().size(), 1u);
    EXPECT_EQ(fake.Claims()[0], expected);
    EXPECT_EQ(pair.AddressClaimResult(), 0);
}

// The address walk: every refused address moves on by one, wrapping from 253 to 0.
struct Walk {
    const char* label;
    // Address handed to ClaimAddress, which StartAddress reports afterwards.
    std::uint8_t start;
    std::vector<std::int32_t> answers; // then 0
    // Expected byte 0 of each claim record in order; the last entry is where ClaimedAddress ends.
    std::vector<std::uint8_t> tried;
};

// Lets gtest name each case by its label instead of printing the struct's bytes.
void PrintTo(const Walk& w, std::ostream* os) { *os << w.label; }

class ChannelPairClaimWalk : public ChannelPairFake, public ::testing::WithParamInterface<Walk> {};

TEST_P(ChannelPairClaimWalk, TriesTheNextAddresses)
{
    const Walk& w = GetParam();
    Ready();
    fake.Script("Claim", w.answers);
    // Each scripted answer goes to one claim and the claim after them gets 0, so every walk ends
    // in success.
    EXPECT_EQ(pair.ClaimAddress(w.start), 0);
    EXPECT_EQ(ClaimedAddresses(), w.tried);
    EXPECT_EQ(pair.StartAddress(), w.start) << "where the claim started";
    EXPECT_EQ(pair.ClaimedAddress(), w.tried.back()) << "where it ended";
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, ChannelPairClaimWalk,
    ::testing::Values(
        Walk{"From252Past253To0And1", 252, {ERR_J1939_ADDRESS_NOT_AVAILABLE, ERR_J1939_ADDRESS_LOST, ERR_J1939_ADDRESS_NOT_AVAILABLE}, {252, 253, 0, 1}},
        Walk{"From253SkipsTheTwoReservedAddresses", 253, {ERR_J1939_ADDRESS_NOT_AVAILABLE}, {253, 0}},
        Walk{"A254StartIsTriedThenWrapsTo0", 254, {ERR_J1939_ADDRESS_NOT_AVAILABLE}, {254, 0}},
        Walk{"TakenNameKeepsTheAddress", 249, {ERR_J1939_NAME_NOT_AVAILABLE, ERR_J1939_ADDRESS_NOT_AVAILABLE}, {249, 249, 250}},
        Walk{"FirstTry", 128, {}, {128}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(ChannelPairFake, AClaimRefusedEverywhereStopsAfter255TriesAndNeverTries254Or255)
{
    Ready();
    // No scripted list, only the default, so every claim is refused.
    fake.Script("Claim", {}, ERR_J1939_ADDRESS_NOT_AVAILABLE);
    EXPECT_EQ(pair.ClaimAddress(249), ERR_J1939_ADDRESS_NOT_AVAILABLE);
    const auto tried = ClaimedAddresses();
    ASSERT_EQ(tried.size(), 255u);
    for (std::size_t i = 0; i < tried.size(); ++i) {
        EXPECT_LE(tried[i], 253) << "try " << i;
        // From 249 the tries run 249 to 253, then 0 to 248, and the 255th is (249 + 254) % 254 =
        // 249 again.
        EXPECT_EQ(tried[i], (249 + i) % 254) << "try " << i;
    }
    // A failed walk leaves no claimed address, so writes stay refused and reach no library Write.
    EXPECT_EQ(pair.AddressClaimResult(), Pair::kNotDone);
    EXPECT_EQ(pair.ClaimedAddress(), std::nullopt);
    EXPECT_EQ(pair.Write(Numbered(1)), Pair::kNotDone);
    EXPECT_EQ(fake.Calls("Write"), 0u);
}

TEST_F(ChannelPairFake, AnyOtherClaimResultEndsTheWalk)
{
    Ready();
    // ERR_TIMEOUT is neither an address nor a NAME refusal, so the walk stops on it and returns
    // it.
    fake.Script("Claim", {ERR_J1939_ADDRESS_NOT_AVAILABLE, ERR_TIMEOUT});
    EXPECT_EQ(pair.ClaimAddress(10), ERR_TIMEOUT);
    EXPECT_EQ(ClaimedAddresses(), (std::vector<std::uint8_t>{10, 11}));
    EXPECT_EQ(pair.AddressClaimResult(), Pair::kNotDone);
}

TEST_F(ChannelPairFake, ATakenNameRaisesTheIdentityNumberWhichTheNextConfigurationKeeps)
{
    Ready();
    fake.Script("Claim", {ERR_J1939_NAME_NOT_AVAILABLE});
    ASSERT_EQ(pair.ClaimAddress(249), 0);
    const auto claims = fake.Claims();
    ASSERT_EQ(claims.size(), 2u);
    // Bytes 1-3 of the record are the NAME's lowest bytes: 00 01 00 is identity 256, and 01 01
    // after the refusal is 257.
    EXPECT_EQ(claims[0][1], 0x00);
    EXPECT_EQ(claims[0][2], 0x01);
    EXPECT_EQ(claims[1][1], 0x01) << "identity number 257";
    EXPECT_EQ(claims[1][2], 0x01);
    EXPECT_EQ(pair.OwnName().identityNumber, 257);

    // After reconnecting, the raised NAME goes out in the new configuration at bytes 4-11.
    pair.Disconnect();
    Ready();
    const auto configured = fake.Configured(1);
    ASSERT_GE(configured.size(), 12u);
    EXPECT_EQ(std::vector<std::uint8_t>(configured.begin() + 4, configured.begin() + 12),
              (std::vector<std::uint8_t>{0x01, 0x01, 0x00, 0x00, 0x00, 0x81, 0x00, 0x80}));
}

TEST_F(ChannelPairFake, AWriteThatFindsTheAddressLostClaimsAgainAndWritesOnceMore)
{
    Ready();
    ASSERT_EQ(pair.ClaimAddress(249), 0);
    // The lost address starts a new claim from the start address 249, which is refused, ends on
    // 250, and the write is then sent again.
    fake.Script("Write", {ERR_J1939_ADDRESS_LOST});
    fake.Script("Claim", {ERR_J1939_ADDRESS_NOT_AVAILABLE});
    EXPECT_EQ(pair.Write(Numbered(5)), 0);
    EXPECT_EQ(ClaimedAddresses(), (std::vector<std::uint8_t>{249, 249, 250})) << "the new claim starts at the start address";
    EXPECT_EQ(fake.Calls("Write"), 2u);
    ASSERT_EQ(fake.WrittenCount(), 1u);
    EXPECT_EQ(fake.Written(0).Data[6], 5);
    EXPECT_EQ(pair.AddressClaimResult(), 0);
    EXPECT_EQ(pair.ClaimedAddress(), 250);
    pair.Disconnect();
    EXPECT_EQ(pair.ClaimedAddress(), std::nullopt);
}

TEST_F(ChannelPairFake, AWriteWhoseNewClaimFailsAnswersTheLostAddress)
{
    Ready();
    ASSERT_EQ(pair.ClaimAddress(249), 0);
    // This write result also starts a new claim; that claim fails on the device, so the write is
    // not repeated and its own error comes back.
    fake.Script("Write", {ERR_J1939_ADDRESS_NOT_AVAILABLE});
    fake.Script("Claim", {ERR_DEVICE_NOT_CONNECTED});
    EXPECT_EQ(pair.Write(Numbered(5)), ERR_J1939_ADDRESS_NOT_AVAILABLE);
    EXPECT_EQ(fake.Calls("Write"), 1u);
    EXPECT_EQ(pair.AddressClaimResult(), Pair::kNotDone);
    EXPECT_EQ(pair.ClaimedAddress(), std::nullopt) << "the address is lost, and no other taken";
    EXPECT_EQ(pair.Write(Numbered(6)), Pair::kNotDone);
}

TEST_F(ChannelPairFake, AFullRingLosesNothing)
{
    Ready();
    // More than the ring holds, pushed at once while nothing is read.
    constexpr int kMessages = 60;
    for (int n = 0; n < kMessages; ++n)
        fake.PushReceived(Numbered(static_cast<std::uint8_t>(n)));
    // The reader reads everything; nine wait in the ring, the rest in front of it.
    ASSERT_TRUE(WaitFor([&] { return fake.Pending() == 0 && pair.Ring().Size() == 9; }));
    // The ring reports overflow, yet every message still comes out below, in order.
    ASSERT_TRUE(WaitFor([&] { return pair.Ring().Overflow(); }));
    std::vector<int> got;
    PASSTHRU_MSG m{};
    // Reads loop inside WaitFor because waiting messages move into the ring only as room is made.
    ASSERT_TRUE(WaitFor([&] {
        while (pair.ReadMessage(m) == 0)
            got.push_back(m.Data[0]);
        return got.size() >= kMessages;
    }));
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kMessages));
    for (int n = 0; n < kMessages; ++n)
        EXPECT_EQ(got[n], n);
}

TEST_F(ChannelPairFake, ReadingOnMovesTheMessagesWaitingBehindAFullRingUp)
{
    Ready();
    constexpr int kMessages = 40;
    for (int n = 0; n < kMessages; ++n)
        fake.PushReceived(Numbered(static_cast<std::uint8_t>(n)));
    ASSERT_TRUE(WaitFor([&] { return fake.Pending() == 0 && pair.Ring().Size() == 9; }));
    // Without a reader nothing moves the waiting messages on but the owner's reads themselves.
    EXPECT_EQ(pair.StopReader(), 0);
    // All 40 come out in order although 31 of them were outside the ring when the reader stopped.
    const std::vector<PASSTHRU_MSG> got = DrainRing();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kMessages));
    for (int n = 0; n < kMessages; ++n)
        EXPECT_EQ(got[n].Data[0], n);
}

TEST_F(ChannelPairFake, MessagesKeepTheirOrderThroughTheQueueWhateverIsDroppedOnTheWay)
{
    Ready();
    // A record with DataSize 0 is dropped by the reader, not handed on.
    PASSTHRU_MSG broken = Numbered(0xB0);
    broken.DataSize = 0;
    // Rounds of more messages than the queue holds at first, with echoes and broken records between
    // them, while the owner reads nothing: the queue grows, wraps and reuses its slots.
    int next = 0;
    // 210 numbered messages plus an own-claim echo before every 7th and a broken record before
    // every 11th, none of which may reach the output.
    for (int round = 0; round < 3; ++round) {
        constexpr int kPerRound = 70;
        for (int n = next; n < next + kPerRound; ++n) {
            if (n % 7 == 0)
                fake.PushReceived(AddressClaimed(kOwnName));
            if (n % 11 == 0)
                fake.PushReceived(broken);
            fake.PushReceived(Numbered(static_cast<std::uint8_t>(n)));
        }
        ASSERT_TRUE(WaitFor([&] { return fake.Pending() == 0; }));
        std::vector<int> got;
        ASSERT_TRUE(WaitFor([&] {
            for (const PASSTHRU_MSG& m : DrainRing())
                got.push_back(m.Data[0]);
            return got.size() >= kPerRound;
        }));
        ASSERT_EQ(got.size(), static_cast<std::size_t>(kPerRound));
        for (int i = 0; i < kPerRound; ++i)
            EXPECT_EQ(got[i], (next + i) & 0xFF);
        next += kPerRound;
    }
    // Dropped records do not end reception.
    EXPECT_TRUE(pair.IsReceiving());
}

TEST_F(ChannelPairFake, MessagesWithImpossibleSizesAreSkipped)
{
    Ready();
    PASSTHRU_MSG tooLong = Numbered(0xB0);
    // One byte past the data buffer.
    tooLong.DataSize = PASSTHRU_MSG_DATA_SIZE + 1;
    PASSTHRU_MSG huge = Numbered(0xB1);
    huge.DataSize = 0xFFFFFFFF;
    fake.PushReceived(Numbered(1));
    fake.PushReceived(Frame({0x00, 0xEE, 0x00, 0x06, 0x80}));       // shorter than the J1939 head
    fake.PushReceived(Frame({0x18, 0xEA, 0xFF}, CAN_CH1)); // shorter than the identifier
    fake.PushReceived(tooLong);
    fake.PushReceived(huge);
    fake.PushReceived(Frame({0x18, 0xEA, 0xFF, 0x26}, CAN_CH1)); // identifier alone is a message
    fake.PushReceived(Numbered(2));
    // The library claims more messages than the buffer has room for; the slots it did not fill are empty.
    fake.SetReadCount(50);
    ASSERT_TRUE(WaitFor([&] { return fake.Pending() == 0; }));
    std::vector<PASSTHRU_MSG> got;
    ASSERT_TRUE(WaitFor([&] {
        for (auto& m : DrainRing())
            got.push_back(m);
        return got.size() >= 3;
    }));
    // A pause and a last drain confirm nothing else follows the three expected messages.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (auto& m : DrainRing())
        got.push_back(m);
    // Only Numbered(1), the four-byte CAN frame and Numbered(2) survive; every slot the library
    // left unfilled is skipped.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].Data[0], 1);
    EXPECT_EQ(got[1].ProtocolID, CAN_CH1);
    EXPECT_EQ(got[2].Data[0], 2);
    EXPECT_TRUE(pair.IsReceiving());
}

TEST_F(ChannelPairFake, TheOwnClaimEchoIsDroppedWhateverItsIdentityNumber)
{
    Ready();
    // Differs from the own NAME only in identity bits, so its echo is still dropped.
    std::array<std::uint8_t, 8> otherIdentity = kOwnName;
    otherIdentity[0] = 0xE7;
    otherIdentity[1] = 0x03;
    otherIdentity[2] = 0x1F; // identity bits 16-20 only
    std::array<std::uint8_t, 8> otherMaker = kOwnName;
    otherMaker[2] = 0x20; // manufacturer code bit 0 (NAME bit 21)
    fake.PushReceived(AddressClaimed(kOwnName, 249));
    fake.PushReceived(AddressClaimed(otherIdentity));
    fake.PushReceived(AddressClaimed(otherMaker));
    PASSTHRU_MSG claimToOne = AddressClaimed(kOwnName);
    claimToOne.Data[3] = 0x07; // another priority: not the echo's head
    fake.PushReceived(claimToOne);
    fake.PushReceived(Numbered(9));
    std::vector<PASSTHRU_MSG> got;
    ASSERT_TRUE(WaitFor([&] {
        for (auto& m : DrainRing())
            got.push_back(m);
        return got.size() >= 3;
    }));
    // Of five records three pass: the echo from 249 and the one with only another identity are
    // dropped.
    ASSERT_EQ(got.size(), 3u);
    // Data[8] is NAME byte 2, where bit 5 (0x20) is NAME bit 21.
    EXPECT_EQ(got[0].Data[8], 0x20) << "another manufacturer code is another control function";
    EXPECT_EQ(got[1].Data[3], 0x07);
    EXPECT_EQ(got[2].Data[0], 9);
}

// The echo of a claim of the pair's own NAME is the news that the check claimed (or defended) its
// address: its time stamp is kept. A Cannot Claim of its own claims nothing.
TEST_F(ChannelPairFake, TheStampOfTheLastOwnClaimIsKept)
{
    Ready();
    EXPECT_EQ(pair.OwnClaimStamp(), std::nullopt);
    PASSTHRU_MSG claim = AddressClaimed(kOwnName, 249);
    claim.Timestamp = 1234;
    // Source 254 makes this a Cannot Claim, whose later stamp 5678 must not replace 1234.
    PASSTHRU_MSG cannotClaim = AddressClaimed(kOwnName, 254);
    cannotClaim.Timestamp = 5678;
    fake.PushReceived(claim);
    fake.PushReceived(cannotClaim);
    fake.PushReceived(Numbered(1));
    // The message behind them has come: both echoes were read.
    ASSERT_TRUE(WaitFor([&] { return !DrainRing().empty(); }));
    EXPECT_EQ(pair.OwnClaimStamp(), 1234u);
    pair.Disconnect();
    EXPECT_EQ(pair.OwnClaimStamp(), std::nullopt);
}

// What one read result does to reception.
struct ReadOutcome {
    const char* label;
    std::int32_t result;
    bool withMessage;
    bool keepsReceiving;
};

void PrintTo(const ReadOutcome& r, std::ostream* os) { *os << r.label; }

class ChannelPairReadResult : public ChannelPairFake, public ::testing::WithParamInterface<ReadOutcome> {};

TEST_P(ChannelPairReadResult, EndsReceptionOnlyWhenFatal)
{
    const ReadOutcome& r = GetParam();
    Ready();
    // Reads made during Ready are left out of the count.
    const std::uint32_t readsBefore = fake.Calls("Read");
    // Message and answer together: a read of the message alone would leave the answer to an empty read.
    if (r.withMessage)
        fake.ScriptWithReceived("Read", {r.result}, Numbered(3));
    else
        fake.Script("Read", {r.result});
    // The scripted answer goes to the first read; a reader that goes on reads again.
    ASSERT_TRUE(WaitFor([&] { return fake.Calls("Read") > readsBefore + (r.keepsReceiving ? 2 : 0); }));
    PASSTHRU_MSG m{};
    if (r.keepsReceiving) {
        EXPECT_TRUE(pair.IsReceiving());
        EXPECT_EQ(fake.Calls("Disconnect"), 0u);
        if (r.withMessage) {
            ASSERT_TRUE(WaitFor([&] { return pair.ReadMessage(m) == 0; }));
            EXPECT_EQ(m.Data[0], 3);
        }
        return;
    }
    // A fatal read clears the receiver's connect and filter results, so reads answer kNotDone
    // again.
    ASSERT_TRUE(WaitFor([&] { return !pair.IsReceiving(); }));
    EXPECT_EQ(pair.ReceiverConnectResult(), Pair::kNotDone);
    EXPECT_EQ(pair.FilterResult(), Pair::kNotDone);
    EXPECT_FALSE(pair.ReceiverChannel().IsConnected());
    EXPECT_TRUE(pair.TransmitterChannel().IsConnected()) << "the transmitter stays";
    EXPECT_EQ(pair.ReadMessage(m), Pair::kNotDone);
    const std::uint32_t reads = fake.Calls("Read");
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(fake.Calls("Read"), reads) << "the reader stops reading";

    // Disconnect and Ready rebuild reception, and a new reader delivers again.
    pair.Disconnect();
    Ready();
    fake.PushReceived(Numbered(4));
    ASSERT_TRUE(WaitFor([&] { return pair.ReadMessage(m) == 0; }));
    EXPECT_EQ(m.Data[0], 4);
}

// ERR_TIMEOUT keeps reception only when messages came with it; without them it is fatal like a
// lost device or a general failure, while empty and overflow reads keep reading.
INSTANTIATE_TEST_SUITE_P(
    Results, ChannelPairReadResult,
    ::testing::Values(ReadOutcome{"Empty", ERR_BUFFER_EMPTY, false, true},
                      ReadOutcome{"TimeOutWithMessages", ERR_TIMEOUT, true, true},
                      ReadOutcome{"OverflowWithMessages", ERR_BUFFER_OVERFLOW, true, true},
                      ReadOutcome{"DeviceNotConnected", ERR_DEVICE_NOT_CONNECTED, false, false},
                      ReadOutcome{"TimeOutWithoutMessages", ERR_TIMEOUT, false, false},
                      ReadOutcome{"GeneralFailure", ERR_FAILED, true, false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(ChannelPairFake, ASecondConnectKeepsTheOneReader)
{
    ASSERT_EQ(pair.Connect("CANUSB", J1939_PS, kBitRate, Pair::kModeReceiveAndTransmit), 0);
    EXPECT_TRUE(pair.IsReaderRunning());
    // Counted after the first Connect, so the reader thread is included.
    const std::size_t withReader = ThreadsOfThisProcess(); // a sanitizer may add a thread of its own at first
    ASSERT_EQ(pair.Connect("CANUSB", J1939_PS, kBitRate, Pair::kModeReceiveAndTransmit), 0);
    EXPECT_EQ(ThreadsOfThisProcess(), withReader);

    EXPECT_EQ(pair.StopReader(), 0);
    EXPECT_EQ(pair.GetReaderState(), Pair::ReaderState::Stopped);
    // Stopping the reader leaves one thread fewer.
    EXPECT_EQ(Jov::Test::ThreadsOnceAtMost(withReader - 1), withReader - 1);
    // A second stop finds no reader to stop.
    EXPECT_EQ(pair.StopReader(), Pair::kNoReader);
}

TEST_F(ChannelPairFake, DisconnectResetsEveryStep)
{
    Ready();
    ASSERT_EQ(pair.ClaimAddress(200), 0);
    fake.PushReceived(Numbered(1));
    ASSERT_TRUE(WaitFor([&] { return pair.Ring().Size() == 1; }));
    EXPECT_EQ(pair.Disconnect(), 0);
    EXPECT_EQ(fake.OpenDevices(), 0u);
    // Every step result returns to kNotDone, so the next Connect starts from the beginning.
    for (std::int32_t word : {pair.ReceiverConnectResult(), pair.TransmitterConnectResult(), pair.FilterResult(),
                              pair.ConfigurationResult(), pair.AddressClaimResult()})
        EXPECT_EQ(word, Pair::kNotDone);
    EXPECT_EQ(pair.StartAddress(), 0);
    EXPECT_EQ(pair.FilterId(), 0u);
    EXPECT_EQ(pair.ProtocolId(), 0u);
    EXPECT_EQ(pair.Ring().Size(), 0);
    // Mode reads receive-and-transmit after Disconnect.
    EXPECT_EQ(pair.Mode(), Pair::kModeReceiveAndTransmit);
    EXPECT_FALSE(pair.IsReaderRunning());
}

TEST(ChannelPairUnconnected, DisconnectAnswersTheWrappersCodes)
{
    {
        J2534ChannelPair never;
        // A pair that never connected reports the wrapper's not-loaded code.
        EXPECT_EQ(never.Disconnect(), CJOV44J32Wrapper::kNotLoaded);
        EXPECT_EQ(never.StopReader(), J2534ChannelPair::kNoReader);
    }
    FakeJ2534::Control fake;
    J2534ChannelPair loaded;
    // Every Connect fails, so the library is loaded but no channel is open, and Disconnect reports
    // not connected.
    fake.Script("Connect", {}, ERR_INVALID_PROTOCOL_ID);
    EXPECT_EQ(loaded.Connect("CANUSB", 0x1234, kBitRate, J2534ChannelPair::kModeReceiveOnly), ERR_INVALID_PROTOCOL_ID);
    EXPECT_EQ(loaded.Disconnect(), CJOV44J32Wrapper::kNotConnected);
}

} // namespace
