// The wrapper against the scripted pass-thru library: the failures the simulated library cannot be
// made to produce (missing library or entry point, refused open, connect or caller challenge) and the
// exact calls the wrapper makes.
#include "common/JOV44J32Wrapper.h"
#include "common/tests/FakeJ2534Control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::uint32_t kBitRate = 250000;

std::int32_t ConnectJ1939(CJOV44J32Wrapper& w, const std::string& name)
{
    // Every connect in these tests goes through this with the same protocol, flags and bit rate,
    // so only the name varies.
    return w.Connect(name, J1939_PS, CAN_29BIT_ID | CAN_ID_BOTH, kBitRate);
}

// Every operation of a wrapper that cannot work, with the answer it must give.
struct Operation {
    const char* name;
    std::function<std::int32_t(CJOV44J32Wrapper&)> call;
};

std::vector<Operation> AllOperations()
{
    // Statics let the capture-less lambdas share buffers that outlive this function; `n` is set to
    // 1 before each read or write because the call may change it.
    static PASSTHRU_MSG msg{};
    static char t1[J2534_TEXT_SIZE], t2[J2534_TEXT_SIZE], t3[J2534_TEXT_SIZE];
    static std::uint32_t n, id;
    return {
        {"Connect", [](CJOV44J32Wrapper& w) { return ConnectJ1939(w, "dev"); }},
        {"Disconnect", [](CJOV44J32Wrapper& w) { return w.Disconnect(); }},
        {"ProveCaller", [](CJOV44J32Wrapper& w) { return w.ProveCaller(); }},
        {"ReadMsgs", [](CJOV44J32Wrapper& w) { n = 1; return w.ReadMsgs(&msg, &n); }},
        {"WriteMsgs", [](CJOV44J32Wrapper& w) { n = 1; return w.WriteMsgs(&msg, &n); }},
        {"StartPeriodicMsg", [](CJOV44J32Wrapper& w) { return w.StartPeriodicMsg(&msg, &id, 100); }},
        {"StopPeriodicMsg", [](CJOV44J32Wrapper& w) { return w.StopPeriodicMsg(1); }},
        {"StartMsgFilter", [](CJOV44J32Wrapper& w) { return w.StartMsgFilter(&msg, &msg, &id); }},
        {"StopMsgFilter", [](CJOV44J32Wrapper& w) { return w.StopMsgFilter(1); }},
        {"Ioctl", [](CJOV44J32Wrapper& w) { return w.Ioctl(CLEAR_RX_BUFFER, nullptr, nullptr); }},
        {"SetProgrammingVoltage", [](CJOV44J32Wrapper& w) { return w.SetProgrammingVoltage(1, 5000); }},
        {"ReadVersion", [](CJOV44J32Wrapper& w) { return w.ReadVersion(t1, t2, t3); }},
        {"GetConfigExt", [](CJOV44J32Wrapper& w) { return w.GetConfigExt(nullptr); }},
        {"GetLastError", [](CJOV44J32Wrapper& w) { return w.GetLastError(t1); }},
        {"ReadMsgsCanEx4", [](CJOV44J32Wrapper& w) { n = 1; return w.ReadMsgsCanEx4(&msg, &n, 0); }},
    };
}

TEST(J2534WrapperUnloaded, EveryOperationAnswersMinusOneWhenTheLibraryIsMissing)
{
    // A path that cannot be loaded makes LoadFunctions answer 0 and leaves the wrapper unloaded.
    CJOV44J32Wrapper::SetLibraryPathForTesting("/nonexistent/libJOV44J32_2.so");
    CJOV44J32Wrapper w;
    EXPECT_EQ(w.LoadFunctions(), 0);
    for (const auto& op : AllOperations())
        EXPECT_EQ(op.call(w), CJOV44J32Wrapper::kNotLoaded) << op.name;
    EXPECT_FALSE(w.IsLoaded());
    EXPECT_FALSE(w.IsConnected());
    EXPECT_EQ(CJOV44J32Wrapper::DeviceOpenCount("dev"), 0u);
    // Clears the test path so later tests load the default library again.
    CJOV44J32Wrapper::SetLibraryPathForTesting({});
}

TEST(J2534WrapperUnloaded, EveryOperationAnswersMinusOneWhenARequiredEntryPointIsMissing)
{
    // The partial fake lacks PassThruIoctl; opening a device would still be possible, but nothing of
    // the library may be used.
    FakeJ2534::Control fake(FakeJ2534::LibraryPath("libFakeJ2534WithoutIoctl.so"));
    CJOV44J32Wrapper w;
    EXPECT_EQ(w.LoadFunctions(), 0);
    EXPECT_EQ(w.LoadFunctions(), 0) << "a second try binds what is missing and still finds it missing";
    for (const auto& op : AllOperations())
        EXPECT_EQ(op.call(w), CJOV44J32Wrapper::kNotLoaded) << op.name;
    // Nothing reached the fake: not even an open or GetLastError.
    EXPECT_EQ(fake.Calls("Open"), 0u);
    EXPECT_EQ(fake.Calls("GetLastError"), 0u);
    EXPECT_EQ(CJOV44J32Wrapper::DeviceOpenCount("dev"), 0u);
}

class J2534WrapperFake : public ::testing::Test {
protected:
    FakeJ2534::Control fake;
};

TEST_F(J2534WrapperFake, TheOptionalExtensionMayBeMissing)
{
    CJOV44J32Wrapper w;
    // Loading succeeds although the fake exports no ReadMsgsCanEx4.
    EXPECT_EQ(w.LoadFunctions(), 1);
    EXPECT_FALSE(w.HasReadMsgsCanEx4());
    ASSERT_EQ(ConnectJ1939(w, "dev"), 0);
    PASSTHRU_MSG msg{};
    std::uint32_t n = 1;
    EXPECT_EQ(w.ReadMsgsCanEx4(&msg, &n, 0), CJOV44J32Wrapper::kNotLoaded);
    n = 1;
    // The inbox is empty after the fixture's reset, so this read reaches the fake and gets
    // ERR_BUFFER_EMPTY.
    EXPECT_EQ(w.ReadMsgs(&msg, &n), ERR_BUFFER_EMPTY) << "the rest of the library works";
}

TEST_F(J2534WrapperFake, OperationsOfAWrapperWithoutChannelAnswerNotConnected)
{
    CJOV44J32Wrapper w;
    ASSERT_EQ(w.LoadFunctions(), 1);
    for (const auto& op : AllOperations()) {
        const std::string name = op.name;
        if (name == "Connect")
            continue;
        // Without a channel, ReadVersion and GetConfigExt answer ERR_INVALID_DEVICE_ID,
        // GetLastError succeeds, the missing extension still answers not loaded, and every other
        // operation answers not connected.
        const std::int32_t expected = name == "ReadVersion" || name == "GetConfigExt" ? ERR_INVALID_DEVICE_ID
                                      : name == "GetLastError"                    ? STATUS_NOERROR
                                      : name == "ReadMsgsCanEx4"                  ? CJOV44J32Wrapper::kNotLoaded
                                                                                  : CJOV44J32Wrapper::kNotConnected;
        EXPECT_EQ(op.call(w), expected) << op.name;
    }
    // None of these reached the fake, so the ReadVersion answer above comes from the wrapper
    // itself.
    EXPECT_EQ(fake.Calls("Disconnect") + fake.Calls("ReadVersion") + fake.Calls("Challenge"), 0u);
}

TEST_F(J2534WrapperFake, TheCallerChallengeIsAnsweredAfterEveryConnect)
{
    // Two fresh wrappers in a row show that the challenge is answered on each connect, not once
    // per process.
    for (int round = 0; round < 2; ++round) {
        CJOV44J32Wrapper w;
        ASSERT_EQ(ConnectJ1939(w, "dev"), 0);
        const auto c = fake.LastChallenge();
        EXPECT_EQ(c.challengeKind, CALLER_KIND_ACTIVITY);
        EXPECT_EQ(c.responseKind, CALLER_KIND_ACTIVITY);
        EXPECT_TRUE(c.responseRight);
    }
    EXPECT_EQ(fake.Calls("Challenge"), 2u);
    EXPECT_EQ(fake.Calls("Response"), 2u);
}

TEST_F(J2534WrapperFake, OneOpenPerNameAndCloseAtTheLastDisconnect)
{
    CJOV44J32Wrapper a, b;
    ASSERT_EQ(ConnectJ1939(a, "CANUSB"), 0);
    ASSERT_EQ(ConnectJ1939(b, "CANUSB"), 0);
    // The second wrapper reuses the open device: one Open, one device id, two channels, a table
    // count of 2.
    EXPECT_EQ(fake.Calls("Open"), 1u);
    EXPECT_EQ(a.DeviceId(), b.DeviceId());
    EXPECT_NE(a.ChannelId(), b.ChannelId());
    EXPECT_EQ(CJOV44J32Wrapper::DeviceOpenCount("CANUSB"), 2u);

    EXPECT_EQ(a.Disconnect(), 0);
    EXPECT_EQ(CJOV44J32Wrapper::DeviceOpenCount("CANUSB"), 1u);
    // The device stays open while b still uses it.
    EXPECT_EQ(fake.Calls("Close"), 0u);
    EXPECT_EQ(fake.OpenDevices(), 1u);

    EXPECT_EQ(b.Disconnect(), 0);
    EXPECT_EQ(CJOV44J32Wrapper::DeviceOpenCount("CANUSB"), 0u);
    EXPECT_EQ(fake.Calls("Close"), 1u);
    EXPECT_EQ(fake.OpenDevices(), 0u);
    EXPECT_EQ(fake.OpenChannels(), 0u);
}

TEST_F(J2534WrapperFake, NamesAreKeptOnTheirFirst80CharactersAndLongNamesAreCopiedBounded)
{
    const std::string base(80, 'N');
    const std::string first = base + std::string(300, 'x'); // far over any fixed name buffer
    const std::string second = base + "-other";
    CJOV44J32Wrapper a, b;
    ASSERT_EQ(ConnectJ1939(a, first), 0);
    ASSERT_EQ(ConnectJ1939(b, second), 0);
    // Open is called once for both wrappers.
    EXPECT_EQ(fake.Calls("Open"), 1u) << "names agreeing in their first 80 characters are one device";
    EXPECT_EQ(fake.OpenedName(0), first) << "the library is asked for the name as given";
    EXPECT_EQ(a.DeviceName(), base);
    EXPECT_EQ(b.DeviceName(), base);
    EXPECT_EQ(CJOV44J32Wrapper::DeviceOpenCount(base), 2u);
    a.Disconnect();
    b.Disconnect();
    EXPECT_EQ(fake.OpenDevices(), 0u);
}

TEST_F(J2534WrapperFake, ConnectingAConnectedWrapperChangesNothing)
{
    CJOV44J32Wrapper w;
    ASSERT_EQ(ConnectJ1939(w, "dev"), 0);
    const std::uint32_t channel = w.ChannelId();
    // The second connect is refused before any library call: Open plus Connect stays at the 2
    // calls of the first.
    EXPECT_EQ(ConnectJ1939(w, "other"), CJOV44J32Wrapper::kAlreadyConnected);
    EXPECT_EQ(w.ChannelId(), channel);
    EXPECT_EQ(w.DeviceName(), "dev");
    EXPECT_EQ(fake.Calls("Open") + fake.Calls("Connect"), 2u);
    EXPECT_EQ(CJOV44J32Wrapper::DeviceOpenCount("dev"), 1u);
    EXPECT_EQ(CJOV44J32Wrapper::DeviceOpenCount("other"), 0u);

    EXPECT_EQ(w.Disconnect(), 0);
    EXPECT_EQ(w.Disconnect(), CJOV44J32Wrapper::kNotConnected);
    // After Disconnect the wrapper accepts a new Connect.
    EXPECT_EQ(ConnectJ1939(w, "dev"), 0) << "a wrapper connects again after Disconnect";
}

// A failing step of Connect: its result comes back and the device table is as before the call, both
// when the connect had to open the device and when another wrapper holds it already.
struct ConnectFailure {
    const char* label;
    const char* call;
    std::int32_t result;
};

// gtest prints the parameter through this, so failing runs show the label.
void PrintTo(const ConnectFailure& f, std::ostream* os) { *os << f.label; }

class J2534WrapperConnectFailure : public J2534WrapperFake, public ::testing::WithParamInterface<ConnectFailure> {};

TEST_P(J2534WrapperConnectFailure, LeavesTheTableAsItWas)
{
    const ConnectFailure& f = GetParam();
    // Each failing step runs once with the device opened by this connect and once with it held by
    // another wrapper.
    for (const bool shared : {false, true}) {
        if (shared && std::string(f.call) == "Open")
            continue; // a device held already is not opened again
        SCOPED_TRACE(shared ? "device held by another wrapper" : "device opened for this connect");
        CJOV44J32Wrapper holder;
        if (shared) {
            ASSERT_EQ(ConnectJ1939(holder, "dev"), 0);
        }
        // Taken after the holder's connect so that only closes caused by this connect are
        // compared.
        const std::uint32_t closesBefore = fake.Calls("Close");
        // One scripted answer: only the next call of that step fails, later ones succeed.
        fake.Script(f.call, {f.result});

        CJOV44J32Wrapper w;
        EXPECT_EQ(ConnectJ1939(w, "dev"), f.result);
        EXPECT_FALSE(w.IsConnected());
        EXPECT_EQ(w.DeviceName(), "");
        EXPECT_EQ(CJOV44J32Wrapper::DeviceOpenCount("dev"), shared ? 1u : 0u);
        EXPECT_EQ(fake.OpenDevices(), shared ? 1u : 0u);
        EXPECT_EQ(fake.OpenChannels(), shared ? 1u : 0u);
        // A device this connect opened itself must be closed again; if Open itself failed there is
        // nothing to close, and a shared device stays open.
        const bool opened = !shared && std::string(f.call) != "Open";
        EXPECT_EQ(fake.Calls("Close") - closesBefore, opened ? 1u : 0u) << "a device opened for this connect is closed again";
        // In the unshared round the holder never connected and this answers not connected; in the
        // shared round it closes the device so the next round starts with none open.
        holder.Disconnect();
        // An empty script puts the step back to success before the next round.
        fake.Script(f.call, {});
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, J2534WrapperConnectFailure,
                         ::testing::Values(ConnectFailure{"OpenRefused", "Open", ERR_DEVICE_NOT_CONNECTED},
                                           ConnectFailure{"ChannelRefused", "Connect", ERR_INVALID_PROTOCOL_ID},
                                           ConnectFailure{"ChallengeRefused", "Challenge", ERR_NOT_SUPPORTED},
                                           ConnectFailure{"ResponseRefused", "Response", ERR_FAILED}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(J2534WrapperFake, DestroyingAConnectedWrapperDisconnectsIt)
{
    {
        CJOV44J32Wrapper w;
        ASSERT_EQ(ConnectJ1939(w, "dev"), 0);
    }
    // Destruction went through Disconnect, which closed the device because this wrapper was its
    // only user.
    EXPECT_EQ(fake.Calls("Disconnect"), 1u);
    EXPECT_EQ(fake.OpenDevices(), 0u);
    EXPECT_EQ(CJOV44J32Wrapper::DeviceOpenCount("dev"), 0u);
}

TEST_F(J2534WrapperFake, ForwardersUseTheirOwnChannelOrDevice)
{
    CJOV44J32Wrapper w;
    ASSERT_EQ(ConnectJ1939(w, "dev"), 0);
    char fw[J2534_TEXT_SIZE]{}, lib[J2534_TEXT_SIZE]{}, api[J2534_TEXT_SIZE]{};
    EXPECT_EQ(w.ReadVersion(fw, lib, api), 0);
    EXPECT_STREQ(api, "04.04");
    PASSTHRU_MSG m{};
    m.ProtocolID = J1939_PS;
    m.DataSize = 7;
    std::uint32_t n = 1;
    EXPECT_EQ(w.WriteMsgs(&m, &n), 0);
    EXPECT_EQ(fake.WrittenCount(), 1u);
    std::uint32_t filter = 0;
    EXPECT_EQ(w.StartMsgFilter(&m, &m, &filter), 0) << "a pass filter without flow control";
    // 7 is the fixed id the fake gives every accepted filter.
    EXPECT_EQ(filter, 7u);
}

TEST_F(J2534WrapperFake, ConcurrentConnectsAndDisconnectsKeepOneOpenPerName)
{
    constexpr int kThreads = 6;
    constexpr int kRounds = 40;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Odd and even thread numbers pick the two names, three threads each.
            const std::string name = t % 2 ? "odd" : "even";
            for (int i = 0; i < kRounds; ++i) {
                CJOV44J32Wrapper w;
                if (ConnectJ1939(w, name) != 0 || w.Disconnect() != 0)
                    ++failures;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(fake.OpenDevices(), 0u);
    // The fake's peak of open devices: at most one per name means at most 2.
    EXPECT_LE(fake.MostOpenDevices(), 2u) << "never two devices of one name at a time";
    // Every open was matched by a close.
    EXPECT_EQ(fake.Calls("Open"), fake.Calls("Close"));
    EXPECT_EQ(CJOV44J32Wrapper::DeviceOpenCount("odd") + CJOV44J32Wrapper::DeviceOpenCount("even"), 0u);
}

} // namespace
