// The service level of JovDaxSE over its kernel objects, as a client process meets it: OPEN DEVICE of
// the local device, CLOSE DEVICE, requests that get no answer, a second service process, a client that
// dies, a stop while a client holds ServiceMutex or waits for an answer, and the LAN client's restart on
// power resume.
#include "service/tests/RunningService.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/NamedMutex.h"

using namespace Jov::Maker::PassThru;
using namespace Jov::Service::Testing;
using Jov::Platform::NamedEvent;
using Jov::Platform::NamedMutex;
using Jov::Platform::SharedMemory;

namespace {

// Device type the tests open as the local device; unlike the network types tested below, it opens
// with no device on the network.
constexpr std::uint32_t kLocalDevice = 7;
// Each of the four cases in IgnoredRequestsGetNoAnswer waits this long before Exchange reports
// NoAnswer, so those cases take about 1.6 s together.
constexpr std::uint32_t kNoAnswerWaitMs = 400;
// How long the service waits for ServiceMutex at its stop.
constexpr std::uint32_t kStopMutexWaitMs = 5000;

// Builds an OPEN DEVICE request for the local device, in the name of this process or of processId.
// The port is in network order, as the other tests give it, and the address fields keep the values
// DaxOpenRequest sets.
DaxOpenRequest LocalOpen(std::uint32_t processId = static_cast<std::uint32_t>(::getpid()))
{
    DaxOpenRequest q;
    q.deviceType = kLocalDevice;
    q.clientProcessId = processId;
    q.port = 0xA21A;
    return q;
}

// Frames from Exchange and EncodeOpenRequest hold the block from offset 16 on, so a block offset
// maps to frame index blockOffset - 16. The value is written little-endian: PutU32(f, 32, id)
// fills f[16..19], low byte first.
void PutU32(std::vector<std::uint8_t>& frame, std::size_t blockOffset, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        frame[blockOffset - 16 + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Copies the text with no terminator; the frames it writes into are zero-filled, so the byte after
// the name stays 0.
void PutText(std::vector<std::uint8_t>& frame, std::size_t blockOffset, const std::string& text)
{
    std::memcpy(&frame[blockOffset - 16], text.data(), text.size());
}

// The answer to OPEN DEVICE of a local device, written out field by field: no users, no version text,
// the five names with the device's number.
std::vector<std::uint8_t> LocalOpenAnswer(std::uint32_t deviceId, const std::string& number)
{
    // 1608 bytes is the answer length requested from Exchange and covers block offsets 16 to 1623.
    // Every field not written below must stay 0.
    std::vector<std::uint8_t> f(1608, 0);
    const std::string tail = number + "_0x0001";
    const std::string mutex = "Global\\JovDaxSE_MU_DEVICE_" + tail;
    const std::string command = "Global\\JovDaxSE_EW_DEVICE_CMD_" + tail;
    const std::string channel = "Global\\JovDaxSE_EW_DEVICE_CLT_" + tail;
    const std::string done = "Global\\JovDaxSE_ED_DEVICE_" + tail;
    const std::string block = "Global\\JovDaxSE_SM_DEVICE_" + tail;
    // The answer code is the OPEN code 0x00010000 with its top bit set, just as CLOSE 0x00020000
    // is answered 0x80020000. Frame byte 4 is block offset 20, the State, which the answer carries
    // as 1. The status at 24 stays 0.
    PutU32(f, 16, 0x80010000);
    f[20 - 16] = 1;
    PutU32(f, 32, deviceId);
    // The mutex, command, done and block names each follow a length word in the four bytes before
    // them; for example, the mutex name's length is at 304 and its text at 308.
    PutU32(f, 304, static_cast<std::uint32_t>(mutex.size()));
    PutText(f, 308, mutex);
    PutU32(f, 568, static_cast<std::uint32_t>(command.size()));
    PutText(f, 572, command);
    PutText(f, 832, channel);
    PutU32(f, 1092, static_cast<std::uint32_t>(done.size()));
    PutText(f, 1096, done);
    // The 4096 before the block name is the same value the first test finds in the device block's
    // word at offset 12.
    PutU32(f, 1356, 4096);
    PutU32(f, 1360, static_cast<std::uint32_t>(block.size()));
    PutText(f, 1364, block);
    return f;
}

// Reads back what PutU32 writes: four little-endian bytes starting at blockOffset - 16.
std::uint32_t U32At(const std::vector<std::uint8_t>& answer, std::size_t blockOffset)
{
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= static_cast<std::uint32_t>(answer[blockOffset - 16 + i]) << (8 * i);
    return v;
}

// True while any one of the five objects still opens, so a false result means all five names are
// gone.
bool DeviceObjectsExist(const DaxOpenAnswer& a)
{
    return NamedMutex::Open(a.deviceMutex) || NamedEvent::Open(a.deviceCommandEvent) ||
           NamedEvent::Open(a.deviceChannelEvent) || NamedEvent::Open(a.deviceDoneEvent) ||
           SharedMemory::Open(a.deviceCommandBlock);
}

// status starts at 0xFFFFFFFF so that a close the service never answers cannot pass for status 0.
// The EXPECT marks a failed exchange but lets the test go on.
std::uint32_t Close(CDaxServiceClient& client, std::uint32_t deviceId, std::uint32_t processId = ::getpid())
{
    std::uint32_t status = 0xFFFFFFFF;
    EXPECT_EQ(client.CloseDevice(deviceId, processId, status), DaxResult::Answered);
    return status;
}

using ServiceCommand = RunningService;

} // namespace

TEST_F(ServiceCommand, OpenOfTheLocalDeviceAnswersTheWholeFrame)
{
    std::vector<std::uint8_t> answer;
    // The raw frame is compared whole, so a stray byte anywhere in the 1608 fails the test, not
    // just a wrong decoded field.
    ASSERT_EQ(client.Exchange(EncodeOpenRequest(LocalOpen()), 1608, &answer), DaxResult::Answered);
    ASSERT_EQ(answer.size(), 1608u);
    // Block offset 24 is the status, which is 0 here as in every successful open in these tests.
    EXPECT_EQ(U32At(answer, 24), 0u);
    const std::uint32_t deviceId = U32At(answer, 32);
    EXPECT_NE(deviceId, 0u);
    // The device number is the 8 characters right after the 26-character prefix
    // Global\JovDaxSE_MU_DEVICE_ of the mutex name at 308, so it starts at frame index 318.
    const std::string number(reinterpret_cast<const char*>(&answer[308 - 16 + 26]), 8);
    ASSERT_EQ(number.find_first_not_of("0123456789ABCDEF"), std::string::npos) << number;
    EXPECT_NE(number, "00000000");
    // The id and the number are taken from the answer itself; everything else must match the
    // hand-built frame byte for byte.
    EXPECT_EQ(answer, LocalOpenAnswer(deviceId, number));

    // The five objects open by those names; the device block is set up and its mutex free.
    const DaxOpenAnswer decoded = DecodeOpenAnswer(answer);
    DaxDeviceObjects objects;
    ASSERT_TRUE(OpenDeviceObjects(decoded, objects));
    const auto* b = objects.commandBlock->Data();
    // Word 0 is 1 in a block that has been set up; the stop and close tests below see it drop to 0
    // on teardown. Bytes 8–9 and 10–11 are read as little-endian 16-bit values.
    EXPECT_EQ(objects.commandBlock->Word(0).load(), 1u);
    EXPECT_EQ(b[8] | b[9] << 8, 1);
    EXPECT_EQ(b[10] | b[11] << 8, 0);
    EXPECT_EQ(objects.commandBlock->Word(12).load(), 4096u);
    // A lock with zero wait succeeds only if nobody holds the device mutex. It is released again
    // so that the close below does not find it held.
    EXPECT_EQ(objects.deviceMutex->Lock(0), Jov::Platform::LockResult::Acquired);
    objects.deviceMutex->Unlock();
    EXPECT_EQ(Close(client, deviceId), 0u);
}

TEST_F(ServiceCommand, TwoOpensShareOneDeviceUntilBothAreClosed)
{
    DaxOpenAnswer first, second;
    ASSERT_EQ(client.OpenDevice(LocalOpen(), first), DaxResult::Answered);
    ASSERT_EQ(client.OpenDevice(LocalOpen(), second), DaxResult::Answered);
    ASSERT_EQ(first.status, 0u);
    ASSERT_EQ(second.status, 0u);
    // Each open gets its own DeviceId, but both name the same objects: one device that stays until
    // both opens are closed.
    EXPECT_NE(first.deviceId, second.deviceId);
    EXPECT_EQ(first.deviceMutex, second.deviceMutex);
    EXPECT_EQ(first.deviceCommandBlock, second.deviceCommandBlock);

    EXPECT_EQ(Close(client, first.deviceId), 0u);
    EXPECT_TRUE(SharedMemory::Open(first.deviceCommandBlock)) << "gone while the second open holds it";
    // That id is already closed, so the same close now gets status 26.
    EXPECT_EQ(Close(client, first.deviceId), 26u) << "closed twice";
    EXPECT_EQ(Close(client, second.deviceId), 0u);
    EXPECT_FALSE(DeviceObjectsExist(first));

    // A new open makes a new device with a new number.
    DaxOpenAnswer third;
    ASSERT_EQ(client.OpenDevice(LocalOpen(), third), DaxResult::Answered);
    EXPECT_EQ(third.status, 0u);
    // A different mutex name shows a new device number. Comparing ids would prove nothing, since
    // every open gets a new id anyway.
    EXPECT_NE(third.deviceMutex, first.deviceMutex);
}

TEST_F(ServiceCommand, AddressZeroTakesTheOpenDeviceOfItsTypeAndAnAddressItsOwn)
{
    struct Case {
        std::uint32_t address;
        std::uint32_t localAddress;
        std::uint16_t port;
        int device; // which of the two devices it must reach
    };
    // Address 0 opens a device of type 7 when none is open yet, and otherwise joins the open one
    // whatever the ports. The address 0x0900007F makes a second device, which the fourth case
    // joins.
    const Case cases[] = {
        {0, 0, 0xA21A, 0},
        {0, 0x0100007F, 0x1111, 0}, // any device of the type, whatever its ports
        {0x0900007F, 0, 0xA21A, 1},
        {0x0900007F, 0, 0xA21A, 1},
    };
    std::string names[2];
    std::vector<DaxOpenAnswer> opens;
    for (const auto& c : cases) {
        DaxOpenRequest q = LocalOpen();
        q.deviceAddress = c.address;
        q.localAddress = c.localAddress;
        q.port = c.port;
        DaxOpenAnswer a;
        ASSERT_EQ(client.OpenDevice(q, a), DaxResult::Answered);
        ASSERT_EQ(a.status, 0u);
        // The first open that reaches each device records its block name; later cases for that
        // device must name the same block.
        if (names[c.device].empty())
            names[c.device] = a.deviceCommandBlock;
        EXPECT_EQ(a.deviceCommandBlock, names[c.device]) << c.address << " " << c.port;
        opens.push_back(a);
    }
    EXPECT_NE(names[0], names[1]);
    // The devices are checked only after all four closes, since each device goes only when the
    // last of its opens is closed.
    for (const auto& a : opens)
        EXPECT_EQ(Close(client, a.deviceId), 0u);
    for (const auto& a : opens)
        EXPECT_FALSE(DeviceObjectsExist(a));
}

TEST_F(ServiceCommand, CloseRefusesUnknownIdsAndOtherProcesses)
{
    DaxOpenAnswer open;
    ASSERT_EQ(client.OpenDevice(LocalOpen(), open), DaxResult::Answered);
    ASSERT_EQ(open.status, 0u);
    const std::uint32_t self = static_cast<std::uint32_t>(::getpid());
    struct Case {
        std::uint32_t deviceId;
        std::uint32_t processId;
        const char* what;
    };
    const Case refused[] = {
        {open.deviceId + 1000, self, "unknown DeviceId"},
        {0, self, "DeviceId 0"},
        {open.deviceId, self + 1, "another process"},
        {open.deviceId, 0, "process 0"},
    };
    for (const auto& c : refused) {
        // A CLOSE frame built by hand, so that DeviceId 0 and process 0 reach the service
        // unchanged. The code is at frame 0 (byte 2 = 0x02 gives 0x00020000), State 1 at 4,
        // DeviceId at 8 and process id at 12.
        std::vector<std::uint8_t> request(32, 0), answer;
        request[16 + 2] = 0x02; // 0x00020000
        request[20] = 1;
        std::memcpy(&request[24], &c.deviceId, 4);
        std::memcpy(&request[28], &c.processId, 4);
        // The answer is the 16-byte block from offset 16: the answer code, State in the low 16
        // bits at 20, status 26 at 24 and 0 at 28.
        ASSERT_EQ(client.Exchange(request, 16, &answer), DaxResult::Answered) << c.what;
        EXPECT_EQ(U32At(answer, 16), 0x80020000u) << c.what;
        EXPECT_EQ(U32At(answer, 20) & 0xFFFF, 1u) << c.what;
        EXPECT_EQ(U32At(answer, 24), 26u) << c.what;
        EXPECT_EQ(U32At(answer, 28), 0u) << c.what;
        // Checked after each case, so every single refusal must leave the device in place.
        EXPECT_TRUE(SharedMemory::Open(open.deviceCommandBlock)) << c.what << " changed the device";
    }
    EXPECT_EQ(Close(client, open.deviceId), 0u) << "the registration stayed as it was";
    EXPECT_FALSE(DeviceObjectsExist(open));
}

TEST_F(ServiceCommand, IgnoredRequestsGetNoAnswer)
{
    struct Case {
        std::uint32_t code;
        std::uint16_t state;
        const char* what;
    };
    // Each request is a valid OPEN frame with only the code and State overwritten, so the code or
    // the State alone makes the service ignore it.
    const Case cases[] = {
        {0x00010000, 0, "OPEN with State 0"},
        {0x00050000, 1, "unknown code"},
        {0x00020000, 2, "CLOSE with State 2"},
        {0x80010000, 1, "an answer code"},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> request = EncodeOpenRequest(LocalOpen());
        std::memcpy(&request[16], &c.code, 4);
        std::memcpy(&request[20], &c.state, 2);
        std::vector<std::uint8_t> answer;
        // Exchange is told to expect 16 bytes but may wait only kNoAnswerWaitMs; NoAnswer means
        // nothing was written back within that time.
        EXPECT_EQ(client.Exchange(request, 16, &answer, kNoAnswerWaitMs), DaxResult::NoAnswer) << c.what;
    }
    // Nothing was opened meanwhile, and the service still serves.
    DaxOpenAnswer open;
    ASSERT_EQ(client.OpenDevice(LocalOpen(), open), DaxResult::Answered);
    EXPECT_EQ(open.status, 0u);
    // The test reads status 26 for the id just below the new one as showing that no ignored OPEN
    // took an id.
    EXPECT_EQ(Close(client, open.deviceId - 1), 26u);
}

TEST_F(ServiceCommand, DiscoveryAndOpenOfAnAbsentNetworkDeviceAnswerStatus8)
{
    std::uint32_t status = 0;
    // Discovery finds no network device here and answers status 8.
    ASSERT_EQ(client.Discover(0, status), DaxResult::Answered);
    EXPECT_EQ(status, 8u);
    // For each network type the answer is all zero apart from the answer code, State 1 at frame
    // byte 4 and status 8 at block offset 24: no names and no DeviceId.
    for (std::uint32_t type : {1u, 5u, 9u, 17u}) {
        DaxOpenRequest q = LocalOpen();
        q.deviceType = type;
        std::vector<std::uint8_t> answer;
        ASSERT_EQ(client.Exchange(EncodeOpenRequest(q), 1608, &answer), DaxResult::Answered) << type;
        std::vector<std::uint8_t> expected(1608, 0);
        PutU32(expected, 16, 0x80010000);
        expected[4] = 1;
        PutU32(expected, 24, 8);
        EXPECT_EQ(answer, expected) << type;
    }
}

TEST_F(ServiceCommand, ASecondServiceProcessFailsWhileTheFirstServesOn)
{
    // Another service manager (its own JOV_ROOT) in the same object namespace.
    const auto otherRoot = Jov::Platform::StateRoot() / "other";
    std::filesystem::create_directories(otherRoot);
    const std::vector<std::string> env = {"JOV_ROOT=" + otherRoot.string()};
    ASSERT_EQ(RunTool(JOVSC_PROGRAM, {"install", kServiceName, JOVDAXSE_PROGRAM}, env).code, 0);
    // The start's exit code is not checked, because the second process is expected to end. The
    // loop below polls query every 50 ms, up to kGuardMs, until it reports STOPPED.
    RunTool(JOVSC_PROGRAM, {"start", kServiceName}, env);
    bool stopped = false;
    for (std::uint32_t waited = 0; !stopped && waited < kGuardMs; waited += 50) {
        stopped = RunTool(JOVSC_PROGRAM, {"query", kServiceName}, env).out.find(" STOPPED ") != std::string::npos;
        if (!stopped)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(stopped);

    // The first service's block is still valid, and it still opens and closes devices.
    EXPECT_EQ(client.BlockValid(), 1u);
    DaxOpenAnswer open;
    ASSERT_EQ(client.OpenDevice(LocalOpen(), open), DaxResult::Answered);
    EXPECT_EQ(open.status, 0u);
    EXPECT_EQ(Close(client, open.deviceId), 0u);
}

TEST_F(ServiceCommand, ADeadClientLosesItsDevice)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child writes "DeviceId blockName" or "failed" through the pipe and then pauses. It never
    // closes its device and never returns into the test framework.
    if (child == 0) {
        ::close(fds[0]);
        CDaxServiceClient own;
        DaxOpenAnswer open;
        std::string line = "failed\n";
        if (own.Attach() == DaxResult::Answered && own.OpenDevice(LocalOpen(), open) == DaxResult::Answered &&
            open.status == 0)
            line = std::to_string(open.deviceId) + " " + open.deviceCommandBlock + "\n";
        (void)!::write(fds[1], line.data(), line.size());
        for (;;)
            ::pause();
    }
    ::close(fds[1]);
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n')
        line += c;
    ::close(fds[0]);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    const auto space = line.find(' ');
    // A line without a space is the child's "failed".
    ASSERT_NE(space, std::string::npos) << line;
    const std::uint32_t deviceId = static_cast<std::uint32_t>(std::stoul(line.substr(0, space)));
    const std::string blockName = line.substr(space + 1);
    ASSERT_TRUE(SharedMemory::Open(blockName));

    const auto start = std::chrono::steady_clock::now();
    bool gone = false;
    // Polls every 20 ms, up to kGuardMs, for the device block to disappear; the printed time shows
    // how long the service took.
    while (!gone && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(kGuardMs)) {
        gone = !SharedMemory::Open(blockName);
        if (!gone)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::printf("device of the killed client gone after %lld ms\n", static_cast<long long>(ms.count()));
    EXPECT_TRUE(gone);
    // Closing in the dead child's name is refused with 26, so its registration went away with the
    // device.
    EXPECT_EQ(Close(client, deviceId, static_cast<std::uint32_t>(child)), 26u) << "its registration is closed";
}

TEST_F(ServiceCommand, StopEndsTheServiceWhileAClientHoldsServiceMutex)
{
    DaxOpenAnswer open;
    ASSERT_EQ(client.OpenDevice(LocalOpen(), open), DaxResult::Answered);
    DaxDeviceObjects objects;
    ASSERT_TRUE(OpenDeviceObjects(open, objects));
    // This test holds ServiceMutex for the whole stop, so the stop has to finish without it.
    ASSERT_TRUE(client.LockService(1000));
    EXPECT_EQ(RunTool(JOVSC_PROGRAM, {"stop", kServiceName}).code, 0);
    // After the stop, the service block is invalid, the device block's word 0 is cleared and the
    // device's done event is set.
    EXPECT_EQ(client.BlockValid(), 0u);
    EXPECT_EQ(objects.commandBlock->Word(0).load(), 0u) << "the device was torn down";
    EXPECT_TRUE(objects.doneEvent->Wait(0)) << "a client waiting on the device was woken";
    client.UnlockService();
    // All five device objects must be gone once ServiceMutex has been given back.
    EXPECT_FALSE(DeviceObjectsExist(open));
}

TEST_F(ServiceCommand, StopWakesAClientWaitingForAnAnswerAtOnce)
{
    // A request of an unknown code gets no answer: its client holds ServiceMutex and waits far beyond
    // the stop's bound for ServiceMutex. The stop wakes it to find the service gone instead of going
    // on when that bound has run out.
    std::vector<std::uint8_t> request = EncodeOpenRequest(LocalOpen());
    const std::uint32_t unknown = 0x00050000;
    std::memcpy(&request[16], &unknown, 4);
    CDaxServiceClient waiting;
    ASSERT_EQ(waiting.Attach(), DaxResult::Answered);
    DaxResult result = DaxResult::Answered;
    // The exchange runs on its own thread with a guard of kGuardMs; result stays Answered until
    // the exchange returns.
    std::thread exchange([&] { result = waiting.Exchange(request, 16, nullptr, kGuardMs); });
    while (client.LockService(0)) { // until the waiting client has it
        client.UnlockService();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The stop is timed from here. It must finish in under kStopMutexWaitMs / 2, that is 2500 ms,
    // well before the service would give up waiting for ServiceMutex.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RunTool(JOVSC_PROGRAM, {"stop", kServiceName}).code, 0);
    const auto stopMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    exchange.join();
    // The woken exchange reports ServiceGone, not NoAnswer.
    EXPECT_EQ(result, DaxResult::ServiceGone);
    EXPECT_LT(stopMs.count(), kStopMutexWaitMs / 2) << "the client was woken only when the stop gave up on ServiceMutex";
}

TEST_F(ServiceCommand, TeardownGoesOnWhenAClientKeepsDeviceMutex)
{
    DaxOpenAnswer open;
    ASSERT_EQ(client.OpenDevice(LocalOpen(), open), DaxResult::Answered);
    DaxDeviceObjects objects;
    ASSERT_TRUE(OpenDeviceObjects(open, objects));
    // The device mutex is held through the whole close. The close must still be answered within
    // kGuardMs and tear the device down.
    ASSERT_EQ(objects.deviceMutex->Lock(1000), Jov::Platform::LockResult::Acquired);
    std::uint32_t status = 0xFFFFFFFF;
    ASSERT_EQ(client.CloseDevice(open.deviceId, ::getpid(), status, kGuardMs), DaxResult::Answered);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(objects.commandBlock->Word(0).load(), 0u);
    EXPECT_TRUE(objects.doneEvent->Wait(0));
    objects.deviceMutex->Unlock();
    // All five objects are gone once this test has released the device mutex.
    EXPECT_FALSE(DeviceObjectsExist(open));

    DaxOpenAnswer again; // the service still serves
    ASSERT_EQ(client.OpenDevice(LocalOpen(), again), DaxResult::Answered);
    EXPECT_EQ(again.status, 0u);
}

TEST_F(ServiceCommand, PowerResumeRestartsTheLanClientAndKeepsTheLocalDevice)
{
    DaxOpenAnswer open;
    ASSERT_EQ(client.OpenDevice(LocalOpen(), open), DaxResult::Answered);
    DaxDeviceObjects objects;
    ASSERT_TRUE(OpenDeviceObjects(open, objects));
    // lanclient.log in the state root gets one line for each start or close of the LAN client; the
    // service's own start has written the first.
    EXPECT_EQ(ReadStateFile("lanclient.log"), "StartLANClient\n");

    // Control 13 with event 7 leaves the LAN client alone. With event 18 the service closes it and
    // starts it again, and the local device's block stays valid.
    ASSERT_EQ(RunTool(JOVSC_PROGRAM, {"control", kServiceName, "13", "7"}).code, 0);
    EXPECT_EQ(ReadStateFile("lanclient.log"), "StartLANClient\n") << "only the automatic resume restarts";
    ASSERT_EQ(RunTool(JOVSC_PROGRAM, {"control", kServiceName, "13", "18"}).code, 0);
    EXPECT_EQ(ReadStateFile("lanclient.log"), "StartLANClient\nCloseLANClient\nStartLANClient\n");
    EXPECT_EQ(objects.commandBlock->Word(0).load(), 1u) << "the local device has no connection to lose";

    // The stop closes the LAN client once more, which makes four lines.
    EXPECT_EQ(RunTool(JOVSC_PROGRAM, {"stop", kServiceName}).code, 0);
    EXPECT_EQ(ReadStateFile("lanclient.log"), "StartLANClient\nCloseLANClient\nStartLANClient\nCloseLANClient\n");
}
