// The whole chain on one machine: a client (the pass-thru library, or a protocol client writing the
// blocks itself) -> JovDaxSE started with jovsc -> LAN -> simlandev -> its simulated bus.
#include "service/tests/RunningService.h"

#include <arpa/inet.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "common/ChannelBlock.h"
#include "common/ChannelRequests.h"
#include "common/DeviceChannelCommands.h"
#include "maker/j2534/tests/PassThruTestSupport.h"
#include "platform/ByteOrder.h"
#include "platform/Registry.h"
#include "maker/landev/tests/SimLanDevProcess.h"

using namespace Jov::Maker::PassThru;
using namespace Jov::Service::Testing;
using Jov::Maker::PassThru::Support::PassThru;
using Jov::Platform::LeReader;
using Jov::Platform::LeWriter;
using Jov::Sim::LanDev::Support::SimLanDevProcess;
namespace Reg = Jov::Platform::Registry;
namespace Svc = Jov::Dax;

namespace {

// The registered name of the simulated device; PassThru().Open looks the device up by it, and
// StartDevice registers the same text.
constexpr char kDeviceName[] = "JOV_CHAIN_DEVICE";
constexpr std::uint32_t kDeviceSerial = 4711;
constexpr std::uint32_t kCanProtocol = CAN_CH1; // a raw CAN channel: its messages carry the marker
constexpr std::uint32_t kCanBitRate = 250000;
constexpr std::uint32_t kWaitMs = 5000;
constexpr std::uint64_t kToolName = 0x8000810000000100u; // self-configurable, function 129, identity 256

// Milliseconds since `since` on the steady clock, cut to 32 bits; the tests compare it against
// limits of a few seconds.
std::uint32_t Elapsed(std::chrono::steady_clock::time_point since)
{
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

// A message for `protocol` whose Data starts with the listed bytes and whose DataSize is their
// count; every other field stays zero.
PASSTHRU_MSG CanMessage(std::uint32_t protocol, std::initializer_list<std::uint8_t> data)
{
    PASSTHRU_MSG m{};
    m.ProtocolID = protocol;
    m.DataSize = static_cast<std::uint32_t>(data.size());
    std::copy(data.begin(), data.end(), m.Data);
    return m;
}

// A client of the device and channel blocks written from their byte tables alone, for requests the
// library never makes (a marker already in place, malformed blocks).
class ProtocolClient {
public:
    // True only when the service answered, Status is 0 and the device objects could be opened. The
    // comma stores deviceId before OpenDeviceObjects runs, so Connect has the id even if opening
    // the objects then fails.
    bool Open(CDaxServiceClient& service, const DaxOpenRequest& request)
    {
        DaxOpenAnswer answer;
        return service.OpenDevice(request, answer) == DaxResult::Answered && answer.status == 0 &&
               (deviceId = answer.deviceId, OpenDeviceObjects(answer, device));
    }

    // One device command; the record from offset 16 on, the answer block as it then is.
    std::vector<std::uint8_t> Command(const std::vector<std::uint8_t>& record)
    {
        // Under the device mutex the record is copied into the command block from offset 16 on, so
        // the block's first 16 bytes stay as they are. The done event is reset before the command
        // event is set, so an earlier signal cannot end the wait. The whole block is copied out as
        // the answer before the mutex is released, so no other command can overwrite it first. A
        // record needs at least 16 bytes.
        auto block = device.commandBlock->Bytes();
        EXPECT_EQ(device.deviceMutex->Lock(kWaitMs), Jov::Platform::LockResult::Acquired);
        std::copy(record.begin() + 16, record.end(), block.begin() + 16);
        device.doneEvent->ResetEvent();
        device.commandEvent->Set();
        EXPECT_TRUE(device.doneEvent->Wait(kWaitMs));
        std::vector<std::uint8_t> answer(block.begin(), block.end());
        device.deviceMutex->Unlock();
        return answer;
    }

    // Sends CONNECT with command-area size `c` and ring size `r`. On Status 0 it opens the
    // channel's shared block and its done and receive events by the names in the answer, and joins
    // the ring with the same sizes. It also keeps `c` so later requests know how far the area
    // goes.
    Svc::ConnectChannelAnswer Connect(std::uint32_t protocol, std::uint32_t c, std::uint32_t r, std::uint32_t ownerTag = 7,
                                      std::uint32_t bitRate = kCanBitRate)
    {
        std::vector<std::uint8_t> record(64);
        Svc::WriteConnectChannelRequest(record, {protocol, 0, bitRate, c, r, ownerTag, deviceId});
        const auto answer = Svc::ReadConnectChannelAnswer(Command(record));
        if (answer.Status == 0) {
            block = Jov::Platform::SharedMemory::Open(answer.BlockName);
            done = Jov::Platform::NamedEvent::Open(answer.DoneEventName);
            receive = Jov::Platform::NamedEvent::Open(answer.ReceiveEventName);
            ring = std::make_unique<Svc::ChannelRing>(c, r);
            EXPECT_TRUE(block && done && receive && ring->Join(block->Bytes()));
            commandAreaSize = c;
        }
        return answer;
    }

    // DISCONNECT for `channelId` as owned by `ownerTag`; the answer's Status is the signed word at
    // offset 24.
    std::int32_t Disconnect(std::uint32_t channelId, std::uint32_t ownerTag)
    {
        std::vector<std::uint8_t> record(32);
        Svc::WriteDisconnectChannelRequest(record, {channelId, ownerTag});
        return LeReader(Command(record)).I32(24);
    }

    // Posts the request in the command area (code and state written here) and waits for the answer.
    bool Post(std::uint32_t code)
    {
        // The request code goes at 16 and the state word at 20. The done event is reset before
        // anything signals it. Word 4 of the channel block is set to 1 to mark this channel's
        // request as pending, and word 4 of the device command block is a counter raised once per
        // request. The channel event then wakes the service's I/O thread. Returns false if no
        // answer comes within kWaitMs.
        LeWriter w(block->Bytes());
        w.U32(16, code);
        w.U16(20, 1);
        done->ResetEvent();
        Svc::ChannelBlockWord(block->Bytes(), 4).store(1);
        device.commandBlock->Word(4).fetch_add(1);
        device.channelEvent->Set();
        return done->Wait(kWaitMs);
    }
    // Area and Answer both work on the whole channel block, so offsets are block offsets. The
    // command area begins at 16 and reaches 16 + c.
    LeWriter Area() { return LeWriter(block->Bytes()); }
    LeReader Answer() const { return LeReader(block->Bytes()); }

    std::uint32_t deviceId = 0;
    DaxDeviceObjects device;
    std::unique_ptr<Jov::Platform::SharedMemory> block;
    std::unique_ptr<Jov::Platform::NamedEvent> done;
    std::unique_ptr<Jov::Platform::NamedEvent> receive;
    std::unique_ptr<Svc::ChannelRing> ring;
    std::uint32_t commandAreaSize = 0;
};

// Each test runs against a started service (RunningService). JOV_J2534_BACKEND is set to "service"
// for the test's lifetime, so PassThru() calls go through the service and not to a device
// directly.
class DeviceChain : public RunningService {
protected:
    void SetUp() override
    {
        RunningService::SetUp();
        ::setenv("JOV_J2534_BACKEND", "service", 1);
    }
    void TearDown() override
    {
        ::unsetenv("JOV_J2534_BACKEND");
        RunningService::TearDown();
    }

    // simlandev at 127.0.0.2, registered under kDeviceName.
    void StartDevice(std::vector<std::string> options, std::uint32_t type = 1)
    {
        // The type and the fixed serial are added after the caller's options. The same serial goes
        // into the registration and into OpenRequest, so opening by name and opening by block name
        // the same device.
        options.insert(options.end(), {"--type", std::to_string(type), "--serial", std::to_string(kDeviceSerial)});
        simlandev = std::make_unique<SimLanDevProcess>("127.0.0.2", options);
        ASSERT_TRUE(simlandev->Started()) << simlandev->Output();
        deviceType = type;
        RegisterLanDevice(u"Jov-chain", u"JOV_CHAIN_DEVICE", simlandev->Port(), type, kDeviceSerial);
    }

    // A raw open request for the device StartDevice registered. Its address and port must match
    // the simlandev instance. Without a running simlandev the port is 0.
    DaxOpenRequest OpenRequest() const
    {
        DaxOpenRequest r;
        r.deviceAddress = 0x0200007F;
        r.localAddress = 0x0100007F;
        r.port = simlandev ? simlandev->NetworkPort() : 0;
        r.deviceSerial = kDeviceSerial;
        r.deviceType = deviceType;
        r.clientProcessId = static_cast<std::uint32_t>(::getpid());
        return r;
    }

    // Lines of the device's log that contain `text`.
    int LogLines(const std::string& text) const
    {
        // Counts each place `text` occurs in the device's whole log. The next search starts one
        // byte after the last match, so a text that overlaps itself is counted more than once.
        const std::string log = simlandev->Log();
        int n = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    }
    // Polls the log every 10 ms until `text` occurs `count` times; gives up with false once
    // limitMs has passed.
    bool WaitForLog(const std::string& text, int count, std::uint32_t limitMs = kGuardMs) const
    {
        const auto start = std::chrono::steady_clock::now();
        while (LogLines(text) < count) {
            if (Elapsed(start) > limitMs)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // Through the library: CAN writes to the echoing device and their echoes read back.
    void WriteAndReadBack();

    std::unique_ptr<SimLanDevProcess> simlandev;
    std::uint32_t deviceType = 1;
};

} // namespace

// A new simlandev is started for each byte order, and the old one is released before the next, so
// the second round starts from a fresh device.
TEST_F(DeviceChain, CanWritesGoWithoutTheMarkerAndComeBackWithTheirPayload)
{
    // Both byte orders of a device: header words follow the device, data bytes never turn.
    for (const char* order : {"little", "big"}) {
        SCOPED_TRACE(order);
        StartDevice({"--echo", "--byte-order", order});
        WriteAndReadBack();
        simlandev.reset();
    }
}

// Each ASSERT only ends this helper, so the calling test goes on to the next byte order after a
// failure.
void DeviceChain::WriteAndReadBack()
{
    std::uint32_t deviceId = 0, channelId = 0;
    ASSERT_EQ(PassThru().Open(kDeviceName, &deviceId), STATUS_NOERROR);
    ASSERT_EQ(PassThru().Connect(deviceId, kCanProtocol, 0, kCanBitRate, &channelId), STATUS_NOERROR);

    // The library puts its marker in and the service takes it out: the device sees 12 and 6 bytes.
    PASSTHRU_MSG written[2] = {CanMessage(kCanProtocol, {0, 0, 1, 0x23, 1, 2, 3, 4, 5, 6, 7, 8}),
                               CanMessage(kCanProtocol, {0, 0, 1, 0x24, 9, 10})};
    std::uint32_t count = 2;
    ASSERT_EQ(PassThru().WriteMsgs(channelId, written, &count, 100), STATUS_NOERROR);
    EXPECT_EQ(count, 2u);
    // The device logs one write for both messages: a 16-byte head, then for each message 28 bytes
    // plus its data. With the markers removed that is 16 + 28 + 12 + 28 + 6 = 90 bytes.
    EXPECT_TRUE(WaitForLog("write 0x6 length " + std::to_string(16 + 28 + 12 + 28 + 6), 1)) << simlandev->Log();

    PASSTHRU_MSG read[2]{};
    count = 2;
    ASSERT_EQ(PassThru().ReadMsgs(channelId, read, &count, kWaitMs), STATUS_NOERROR);
    ASSERT_EQ(count, 2u);
    for (int i = 0; i < 2; ++i) {
        // Each message read back carries the echo flag and the same DataSize and bytes as the
        // message written, marker included. So the library puts back what the service removed.
        EXPECT_EQ(read[i].RxStatus & CAN_TX_ECHO, CAN_TX_ECHO);
        ASSERT_EQ(read[i].DataSize, written[i].DataSize) << i;
        EXPECT_EQ(std::memcmp(read[i].Data, written[i].Data, written[i].DataSize), 0) << i;
    }
    // Only two echoes were due, so a non-waiting read of one more must find the buffer empty.
    count = 1;
    EXPECT_EQ(PassThru().ReadMsgs(channelId, read, &count, 0), ERR_BUFFER_EMPTY);

    // The serial number of the device through the device ioctl, into a zeroed 8-byte value.
    std::uint8_t serial[8];
    // The bytes are first filled with 0xAA, so a value the ioctl never wrote cannot pass the check
    // against the serial.
    std::memset(serial, 0xAA, sizeof serial);
    EXT_PARAM param{EXT_PARAM_SERIAL_NUMBER, 8, serial};
    EXT_PARAM_LIST list{1, &param};
    ASSERT_EQ(PassThru().Ioctl(deviceId, GET_CONFIG_EXT, &list, nullptr), STATUS_NOERROR);
    EXPECT_EQ(LeReader(std::span<const std::uint8_t>(serial, 8)).U64(0), kDeviceSerial);

    EXPECT_EQ(PassThru().Disconnect(channelId), STATUS_NOERROR);
    // Disconnect must reach the device as its own 8-byte request before the device is closed.
    EXPECT_TRUE(WaitForLog("disconnect 0x4 length 8", 1));
    EXPECT_EQ(PassThru().Close(deviceId), STATUS_NOERROR);
}

TEST_F(DeviceChain, MarkerInTheBlockIsRemovedAndReceivedFramesCarryRunningNumbers)
{
    StartDevice({"--echo"});
    ProtocolClient client;
    ASSERT_TRUE(client.Open(this->client, OpenRequest()));
    // The command area is a 16-byte head plus two message records of 4152 bytes (24 bytes of
    // header and 4128 of data). The ring is a 12-byte head plus eight such slots.
    const std::uint32_t c = 16 + 2 * 4152, r = 12 + 8 * 4152;
    const auto connected = client.Connect(kCanProtocol, c, r);
    ASSERT_EQ(connected.Status, 0);

    // DataSize 12 and 6 with the marker already in bytes 4 to 7: the device gets 8 and 4 bytes.
    auto w = client.Area();
    // Write request: the word at 28 is the message count, and each record starts at 32 + i * 4152
    // with ProtocolID at +0, DataSize at +16 and data at +24.
    w.U32(24, 0);
    w.U32(28, 2);
    const std::uint8_t first[12] = {0x18, 0xFE, 0xF1, 0x00, 0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4};
    const std::uint8_t second[6] = {0x18, 0xFE, 0xF2, 0x00, 0x55, 0x66};
    w.U32(32, kCanProtocol);
    w.U32(32 + 16, 12);
    w.Bytes(32 + 24, first);
    w.U32(32 + 4152, kCanProtocol);
    w.U32(32 + 4152 + 16, 6);
    w.Bytes(32 + 4152 + 24, second);
    ASSERT_TRUE(client.Post(Svc::kChannelWriteMsgs));
    // The answer code is the request code with 0x8000 set (WRITE_MSGS is 6). It is followed by
    // Status 0 at 24 and the count sent, 2, at 32.
    EXPECT_EQ(client.Answer().U32(16), 0x8006u);
    EXPECT_EQ(client.Answer().U32(24), 0u);
    EXPECT_EQ(client.Answer().U32(32), 2u);
    // Stripped of their markers the messages carry 8 and 4 bytes, so the device sees 16 + (28 + 8)
    // + (28 + 4) = 84 bytes.
    EXPECT_TRUE(WaitForLog("write 0x6 length " + std::to_string(16 + 36 + 32), 1)) << simlandev->Log();

    // The echoes: identifier first, then the service's running number, then the payload the device got.
    PASSTHRU_MSG echo[2]{};
    for (auto& e : echo) {
        const auto start = std::chrono::steady_clock::now();
        // Pops the ring and, while it is empty, waits up to 100 ms at a time on the receive event,
        // for no more than kWaitMs per echo.
        while (!client.ring->Ring().Pop(e) && Elapsed(start) < kWaitMs)
            client.receive->Wait(100);
    }
    ASSERT_EQ(echo[0].DataSize, 12u);
    ASSERT_EQ(echo[1].DataSize, 8u);
    EXPECT_EQ(std::memcmp(echo[0].Data, first, 4), 0);
    EXPECT_EQ(std::memcmp(echo[0].Data + 8, first + 8, 4), 0);
    EXPECT_EQ(std::memcmp(echo[1].Data, second, 4), 0);
    // The running number is the 32-bit little-endian value in data bytes 4 to 7, where the written
    // marker had been. The second echo's number must be one above the first's, and the first must
    // be below 0x80000000.
    const auto number = [](const PASSTHRU_MSG& m) { return LeReader(std::span<const std::uint8_t>(m.Data, 8)).U32(4); };
    EXPECT_EQ(number(echo[1]), number(echo[0]) + 1);
    EXPECT_LT(number(echo[0]), 0x80000000u);

    // DISCONNECT with another OwnerTag or an unknown ChannelId: Status 2, the channel stays.
    EXPECT_EQ(client.Disconnect(connected.ChannelId, 8), ERR_INVALID_CHANNEL_ID);
    // The owner tag alone and the channel id alone are each not enough; only the right pair closes
    // the channel.
    EXPECT_EQ(client.Disconnect(connected.ChannelId + 100, 7), ERR_INVALID_CHANNEL_ID);
    EXPECT_EQ(client.Disconnect(connected.ChannelId, 7), STATUS_NOERROR);
}

TEST_F(DeviceChain, ClientBlocksThatDoNotFitAreAnsweredWithoutASend)
{
    StartDevice({"--echo"});
    ProtocolClient client;
    ASSERT_TRUE(client.Open(this->client, OpenRequest()));

    // CONNECT sizes: a ring without a slot, an area not made of words or too small, beyond 32 bits.
    const std::uint32_t goodR = 12 + 4152;
    struct SizeCase {
        std::uint32_t c, r;
    };
    // 12 + 4151 falls one byte short of a single ring slot. 66 is not a multiple of 4, and 20 is
    // below the room for one message. 0xFFFFF000 plus the ring's 4164 bytes comes to 4294967364,
    // past 2^32. Each is refused before the device gets any CONNECT.
    for (const SizeCase s : {SizeCase{64, 12 + 4151}, SizeCase{66, goodR}, SizeCase{20, goodR}, SizeCase{0xFFFFF000u, goodR}})
        EXPECT_EQ(client.Connect(kCanProtocol, s.c, s.r).Status, ERR_EXCEEDED_LIMIT) << s.c << " " << s.r;
    EXPECT_EQ(LogLines("connect 0x3"), 0);

    // With c = 16 + 4152 the area ends at block offset 4184.
    const std::uint32_t c = 16 + 4152; // room for one message, too small for a filter
    ASSERT_EQ(client.Connect(kCanProtocol, c, goodR).Status, 0);
    struct RequestCase {
        const char* what;
        std::uint32_t code;
        std::function<void(LeWriter&)> fill;
        std::int32_t status;
    };
    const RequestCase cases[] = {
        {"two messages in room for one", 6, [](LeWriter& w) { w.U32(28, 2); }, ERR_EXCEEDED_LIMIT},
        {"DataSize beyond 4128", 6, [](LeWriter& w) { w.U32(28, 1); w.U32(32, kCanProtocol); w.U32(48, 4129); }, ERR_EXCEEDED_LIMIT},
        {"CAN message without its identifier", 6, [](LeWriter& w) { w.U32(28, 1); w.U32(32, kCanProtocol); w.U32(48, 3); }, ERR_INVALID_MSG},
        {"filter in a small area", 9, [](LeWriter& w) { w.U32(24, PASS_FILTER); }, ERR_EXCEEDED_LIMIT},
        {"ioctl input beyond the area", 14, [c](LeWriter& w) { w.U32(24, 0x20003); w.U32(28, c - 15); }, ERR_EXCEEDED_LIMIT},
        {"parameter list leaving its input", 14, [](LeWriter& w) { w.U32(24, SET_CONFIG_EXT); w.U32(28, 12); w.U32(32, 1); w.U32(36, 0x30003); w.U32(40, 8); }, ERR_EXCEEDED_LIMIT},
        {"notify event name without its end", 14, [](LeWriter& w) { w.U32(24, SET_CONFIG_EXT); w.U32(28, 16); w.U32(32, 1); w.U32(36, 0x20001); w.U32(40, 4); w.U32(44, 0x41414141); }, ERR_NOT_SUPPORTED},
    };
    // The area is zeroed from 24 to its end before each case, so nothing left over from an earlier
    // case takes part in the next.
    for (const auto& k : cases) {
        auto w = client.Area();
        w.Zero(24, c - 8);
        k.fill(w);
        ASSERT_TRUE(client.Post(k.code)) << k.what;
        EXPECT_EQ(client.Answer().U32(16), k.code | 0x8000) << k.what;
        EXPECT_EQ(client.Answer().I32(24), k.status) << k.what;
    }
    // Nothing of them reached the device; a count raised without a posted request is dropped.
    client.device.commandBlock->Word(4).fetch_add(3);
    client.device.channelEvent->Set();
    auto w = client.Area();
    w.U32(28, 0);
    ASSERT_TRUE(client.Post(Svc::kChannelWriteMsgs)) << "the I/O thread still serves";
    // None of the refused cases was sent, so the single device write logged is the final empty
    // WRITE_MSGS post.
    EXPECT_EQ(LogLines("write 0x6"), 1);
    EXPECT_EQ(LogLines("ioctl 0xE"), 0);
    EXPECT_EQ(LogLines("start filter"), 0);
}

TEST_F(DeviceChain, DeviceIoctlsAndTheLocalDevice)
{
    StartDevice({"--echo"});
    ProtocolClient client;
    ASSERT_TRUE(client.Open(this->client, OpenRequest()));
    ASSERT_EQ(client.Connect(kCanProtocol, 16 + 4152, 12 + 4152).Status, 0);

    struct IoctlCase {
        std::uint32_t ioctlId, parameter;
        std::int32_t status;
        // A case with Status 0 expects the answer's u32 at 52 to equal `value`; ~0 instead means
        // the answer holds an event name there.
        std::uint32_t value; // expected u32 at 52 for Status 0, ~0: a name
    };
    const IoctlCase cases[] = {
        {SET_CONFIG_EXT, 0x20000, 0, ~0u},
        {SET_CONFIG_EXT, 0x20004, 0, 1},
        {GET_CONFIG_EXT, EXT_PARAM_SERIAL_NUMBER, 0, kDeviceSerial},
        {SET_CONFIG_EXT, EXT_PARAM_SERIAL_NUMBER, ERR_NOT_SUPPORTED, 0},
        {GET_CONFIG_EXT, 0x20004, ERR_NOT_SUPPORTED, 0},
    };
    std::string firstName;
    // Two rounds run through the same cases, so the name handed out in the first round can be
    // compared with the second.
    for (int round = 0; round < 2; ++round) {
        for (const auto& k : cases) {
            // Request list: ioctl id at 24, input length at 28, parameter count 1 at 32, parameter
            // id at 36, value length 260 at 40, value from 44. The answer puts the same list 8
            // bytes further on, after the ioctl id at 32 and the output length at 36.
            std::vector<std::uint8_t> record(52 + 260);
            LeWriter w(record);
            w.U32(16, Svc::kDeviceIoctl);
            w.U16(20, 1);
            w.U32(24, k.ioctlId);
            w.U32(28, 12 + 260);
            w.U32(32, 1);
            w.U32(36, k.parameter);
            w.U32(40, 260);
            const auto answer = client.Command(record);
            const LeReader a(answer);
            EXPECT_EQ(a.U32(16), 0x800Eu);
            ASSERT_EQ(a.I32(24), k.status) << std::hex << k.parameter;
            EXPECT_EQ(a.U32(32), k.ioctlId);
            EXPECT_EQ(a.U32(36), 12u + 260);
            if (k.status != 0)
                continue;
            EXPECT_EQ(a.U32(40), 1u);
            EXPECT_EQ(a.U32(44), k.parameter);
            EXPECT_EQ(a.U32(48), 260u);
            if (k.value != ~0u) {
                EXPECT_EQ(a.U32(52), k.value);
                continue;
            }
            const std::string name = a.Narrow(52, 260);
            EXPECT_EQ(name.rfind("Global\\EV_J2534_DEV_", 0), 0u) << name;
            // The name is the 20-character prefix checked above followed by 36 more characters,
            // and an event of that name must exist.
            EXPECT_EQ(name.size(), 20u + 36);
            if (round == 0)
                firstName = name;
            else
                EXPECT_EQ(name, firstName) << "made once, then the same name";
            EXPECT_TRUE(Jov::Platform::NamedEvent::Open(name));
        }
    }

    // The local device has no LAN: only the internal channel could be made on it.
    DaxOpenRequest local = OpenRequest();
    // A device of type 7 at another address opens as the local device: CAN and protocol 0x80000
    // are both refused on it, and it knows no channel 1.
    local.deviceAddress = 0x0900007F;
    local.deviceType = 7;
    ProtocolClient onLocal;
    ASSERT_TRUE(onLocal.Open(this->client, local));
    EXPECT_EQ(onLocal.Connect(kCanProtocol, 16 + 4152, 12 + 4152).Status, ERR_INVALID_PROTOCOL_ID);
    EXPECT_EQ(onLocal.Connect(0x80000, 16 + 4152, 12 + 4152).Status, ERR_INVALID_PROTOCOL_ID);
    EXPECT_EQ(onLocal.Disconnect(1, 7), ERR_INVALID_CHANNEL_ID);
}

TEST_F(DeviceChain, J1939ClaimThroughTheServiceAnswersAsTheBusDecides)
{
    // Started without --echo: the device answers from its simulated bus, so the claim's outcome
    // depends on the bus's other ECUs.
    StartDevice({});
    std::uint32_t deviceId = 0, channelId = 0;
    ASSERT_EQ(PassThru().Open(kDeviceName, &deviceId), STATUS_NOERROR);
    ASSERT_EQ(PassThru().Connect(deviceId, J1939_PS, 0, kCanBitRate, &channelId), STATUS_NOERROR);
    struct ClaimCase {
        std::uint8_t address;
        std::uint64_t name;
        std::int32_t result;
    };
    // A free address, then one held by the tractor ECU, whose NAME is lower.
    for (const ClaimCase k : {ClaimCase{100, kToolName, STATUS_NOERROR}, ClaimCase{240, kToolName + 1, ERR_J1939_ADDRESS_NOT_AVAILABLE}}) {
        std::uint8_t name[8];
        LeWriter(std::span<std::uint8_t>(name, 8)).U64(0, k.name);
        // Two parameters are set together: the 8-byte NAME in little-endian order, and address
        // claiming switched on through a 4-byte value of 1.
        EXT_PARAM params[2] = {{EXT_PARAM_J1939_NAME, 8, name}, {EXT_PARAM_J1939_ADDRESS_CLAIMING, 4, nullptr}};
        std::uint32_t on = 1;
        params[1].Value = &on;
        EXT_PARAM_LIST list{2, params};
        ASSERT_EQ(PassThru().Ioctl(channelId, SET_CONFIG_EXT, &list, nullptr), STATUS_NOERROR);
        J1939_ADDRESS_CLAIM claim{};
        claim.Address = k.address;
        std::memcpy(claim.Name, name, 8);
        claim.Timeout = 250;
        EXPECT_EQ(PassThru().Ioctl(channelId, IOCTL_ID_J1939_ADDRESS_CLAIM, &claim, nullptr), k.result) << int(k.address);
    }
    // The caller challenge stays in the library.
    CALLER_CHALLENGE challenge{}, response{};
    challenge.CallerKind = CALLER_KIND_ACTIVITY;
    ASSERT_EQ(PassThru().Ioctl(channelId, IOCTL_CALLER_CHALLENGE, &challenge, &challenge), STATUS_NOERROR);
    // The response is computed from the challenge data. The same response is accepted once; a
    // second use of it is refused with ERR_FAILED.
    AnswerJ2534CallerChallenge(challenge.Data, response.Data);
    EXPECT_EQ(PassThru().Ioctl(channelId, IOCTL_CALLER_RESPONSE, &response, nullptr), STATUS_NOERROR);
    EXPECT_EQ(PassThru().Ioctl(channelId, IOCTL_CALLER_RESPONSE, &response, nullptr), ERR_FAILED);
    EXPECT_EQ(PassThru().Close(deviceId), STATUS_NOERROR);
}

TEST_F(DeviceChain, CphRequestRepeatedWithinTheWindowIsAnsweredWithoutASend)
{
    // Device type 9 with echo, connected on protocol 0x80380.
    StartDevice({"--echo"}, 9);
    std::uint32_t deviceId = 0, channelId = 0;
    ASSERT_EQ(PassThru().Open(kDeviceName, &deviceId), STATUS_NOERROR);
    ASSERT_EQ(PassThru().Connect(deviceId, 0x80380, 0, kCanBitRate, &channelId), STATUS_NOERROR);
    // Kind 2 request (d[7] 0x7X, d[2] 1): key d3 d4 d5 d6.
    const PASSTHRU_MSG request = CanMessage(0x80380, {2, 0, 1, 0x11, 0x22, 0x33, 0x44, 0x70, 0, 0, 0});
    // An answer frame (d[2] 0, d[10] 0x7X): bytes 4 and 5 the other way round; it clears the key.
    const PASSTHRU_MSG answer = CanMessage(0x80380, {2, 0, 0, 0x11, 0x33, 0x22, 0x44, 0, 0, 0, 0x71});
    const auto write = [&](const PASSTHRU_MSG& m) {
        PASSTHRU_MSG copy = m;
        std::uint32_t count = 1;
        EXPECT_EQ(PassThru().WriteMsgs(channelId, &copy, &count, 0), STATUS_NOERROR);
        EXPECT_EQ(count, 1u);
    };
    write(request);
    write(request); // suppressed
    // Only the first of the two identical requests reaches the device; the second is answered
    // without a send.
    EXPECT_TRUE(WaitForLog("write 0x6", 1));
    write(answer);  // sent; its echo comes back as the device's answer frame
    ASSERT_TRUE(WaitForLog("write 0x6", 2));
    PASSTHRU_MSG read[4]{};
    std::uint32_t count = 4;
    // The echoes are drained so they do not stay in the channel; the status of this read is not
    // checked.
    PassThru().ReadMsgs(channelId, read, &count, 2000);
    // After the answer, the same request is sent again, giving three writes in all on the device.
    write(request); // the answer cleared its key: sent again
    EXPECT_TRUE(WaitForLog("write 0x6", 3));
    EXPECT_EQ(LogLines("write 0x6"), 3) << simlandev->Log();
    EXPECT_EQ(PassThru().Close(deviceId), STATUS_NOERROR);
}

TEST_F(DeviceChain, KilledClientsChannelsAreClosedOnTheDevice)
{
    StartDevice({"--echo"});
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The child opens the device, connects two CAN channels, reports the result through the pipe
    // and then pauses forever. Killing it leaves the service holding a dead client's device and
    // two channels.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        std::uint32_t deviceId = 0, a = 0, b = 0;
        const bool ok = PassThru().Open(kDeviceName, &deviceId) == 0 && PassThru().Connect(deviceId, kCanProtocol, 0, kCanBitRate, &a) == 0 &&
                        PassThru().Connect(deviceId, kCanProtocol, 0, kCanBitRate, &b) == 0;
        (void)!::write(fds[1], ok ? "ok\n" : "no\n", 3);
        for (;;)
            ::pause();
    }
    ::close(fds[1]);
    // One byte more than the three read, so the buffer stays terminated for EXPECT_STREQ.
    char line[4] = {};
    ASSERT_EQ(::read(fds[0], line, 3), 3);
    ::close(fds[0]);
    EXPECT_STREQ(line, "ok\n");
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    const auto start = std::chrono::steady_clock::now();
    // The device must see one DISCONNECT for each of the child's two channels and then the close
    // of the connection.
    EXPECT_TRUE(WaitForLog("disconnect 0x4 length 8", 2)) << simlandev->Log();
    EXPECT_TRUE(WaitForLog("close ", 1)) << simlandev->Log();
    const std::uint32_t ms = Elapsed(start);
    std::printf("device saw both disconnects and the connection close %u ms after the client died\n", ms);
    EXPECT_LT(ms, 10000u);
}

TEST_F(DeviceChain, LostDeviceAndPowerResumeAnswer8AtOnce)
{
    // The first round kills the device process; the second sends the service a power-resume
    // control through jovsc. Both must end a running stream with ERR_DEVICE_NOT_CONNECTED.
    for (const bool powerResume : {false, true}) {
        StartDevice({"--echo"});
        std::uint32_t deviceId = 0, channelId = 0;
        ASSERT_EQ(PassThru().Open(kDeviceName, &deviceId), STATUS_NOERROR);
        ASSERT_EQ(PassThru().Connect(deviceId, kCanProtocol, 0, kCanBitRate, &channelId), STATUS_NOERROR);
        std::atomic<bool> stop{false};
        std::atomic<std::int32_t> streamEnd{-1};
        // Writes one message and reads what has arrived, over and over, until a call returns a
        // status other than success. The final status is kept in streamEnd.
        std::thread streamer([&] {
            PASSTHRU_MSG m = CanMessage(kCanProtocol, {0, 0, 2, 0, 1, 2, 3, 4});
            std::int32_t r = 0;
            while (!stop && r == 0) {
                std::uint32_t count = 1;
                r = PassThru().WriteMsgs(channelId, &m, &count, 0);
                PASSTHRU_MSG in[8];
                count = 8;
                if (r == 0) {
                    r = PassThru().ReadMsgs(channelId, in, &count, 1);
                    // An empty buffer, a read time-out and an overflow are normal in a stream of
                    // echoes, so they keep the loop going.
                    if (r == ERR_BUFFER_EMPTY || r == ERR_TIMEOUT || r == ERR_BUFFER_OVERFLOW)
                        r = 0;
                }
            }
            streamEnd = r;
        });
        // Gives the stream 200 ms to run before the device goes away.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (powerResume)
            ASSERT_EQ(RunTool(JOVSC_PROGRAM, {"control", kServiceName, "13", "18"}).code, 0);
        else
            simlandev->Stop(SIGKILL);
        const auto start = std::chrono::steady_clock::now();
        // Waits up to kGuardMs for the streamer to see a failure. Then stop is set anyway, so join
        // cannot hang.
        while (streamEnd == -1 && Elapsed(start) < kGuardMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stop = true;
        streamer.join();
        EXPECT_EQ(streamEnd.load(), ERR_DEVICE_NOT_CONNECTED) << (powerResume ? "power resume" : "device killed");
        std::printf("%s: the streaming client saw Status 8 after %u ms\n", powerResume ? "power resume" : "device killed",
                    Elapsed(start));
        // Later calls answer 8 too, and the objects stay until the close.
        PASSTHRU_MSG m = CanMessage(kCanProtocol, {0, 0, 2, 0});
        std::uint32_t count = 1;
        EXPECT_EQ(PassThru().WriteMsgs(channelId, &m, &count, 0), ERR_DEVICE_NOT_CONNECTED);
        count = 1;
        EXPECT_EQ(PassThru().ReadMsgs(channelId, &m, &count, 100), ERR_DEVICE_NOT_CONNECTED);
        std::uint32_t otherChannel = 0;
        EXPECT_EQ(PassThru().Connect(deviceId, kCanProtocol, 0, kCanBitRate, &otherChannel), ERR_DEVICE_NOT_CONNECTED);
        char firmware[80], library[80], api[80];
        EXPECT_EQ(PassThru().ReadVersion(deviceId, firmware, library, api), ERR_DEVICE_NOT_CONNECTED);
        // The close is made but its status is not checked, and the device is then released for the
        // next round.
        PassThru().Close(deviceId);
        simlandev.reset();
    }
}

namespace {

constexpr std::uint32_t kInternalProtocols = 0x180080;
constexpr std::uint32_t kNestedJ1939 = J1939_PS_INTERNAL;
constexpr std::uint8_t kTractorEcuAddress = 240; // the simulated network's tractor ECU
constexpr std::uint8_t kOwnAddress = 0x80;

// Type 7 without address or port, the same type that opened the local device in
// DeviceIoctlsAndTheLocalDevice.
DaxOpenRequest LocalOpenRequest()
{
    DaxOpenRequest r;
    r.deviceType = 7;
    r.clientProcessId = static_cast<std::uint32_t>(::getpid());
    return r;
}

// One J1939 message in the library's form [PS][PF][data page][priority][source][destination][data],
// written through the channel; the answer's Status.
std::int32_t WriteJ1939(ProtocolClient& client, std::vector<std::uint8_t> form)
{
    // Zeroes the area through one message record, then writes 100 at 24, count 1 at 28 and a
    // nested J1939 message at 32. The answer must carry code 0x8006 and a sent count of 1 exactly
    // when Status is 0.
    auto w = client.Area();
    w.Zero(24, 8 + 4152);
    w.U32(24, 100);
    w.U32(28, 1);
    w.U32(32, kNestedJ1939);
    w.U32(32 + 16, static_cast<std::uint32_t>(form.size()));
    w.Bytes(32 + 24, form);
    EXPECT_TRUE(client.Post(Svc::kChannelWriteMsgs));
    EXPECT_EQ(client.Answer().U32(16), 0x8006u);
    EXPECT_EQ(client.Answer().U32(32), client.Answer().I32(24) == 0 ? 1u : 0u);
    return client.Answer().I32(24);
}

} // namespace

TEST_F(DeviceChain, InternalChannelOnTheLocalDeviceCarriesJ1939OnTheLibrarysNetwork)
{
    ProtocolClient client, other;
    ASSERT_TRUE(client.Open(this->client, LocalOpenRequest()));
    ASSERT_TRUE(other.Open(this->client, LocalOpenRequest()));
    const std::uint32_t c = 12480, r = 12 + 64 * 4152; // room for a filter request
    // The service's first internal channels, whatever client or device they belong to.
    const auto first = client.Connect(kInternalProtocols, c, r, 7);
    ASSERT_EQ(first.Status, 0);
    EXPECT_EQ(first.ChannelId, 0u);
    const auto second = other.Connect(kInternalProtocols, c, r, 9);
    ASSERT_EQ(second.Status, 0);
    EXPECT_EQ(second.ChannelId, 1u);

    // A pass filter for address claims (PF 0xEE); no flow-control message goes to the library.
    {
        // Filter request: filter type at 24. The mask part (count 1, then a message) starts at 28
        // and the pattern part at 28 + 4 + 4152 = 4184. In the two-byte data, byte 1 is the PF:
        // mask 0xFF, pattern 0xEE.
        auto w = client.Area();
        w.Zero(24, c - 8);
        w.U32(24, PASS_FILTER);
        for (const auto& [part, pf] : {std::pair{28u, 0xFFu}, std::pair{4184u, 0xEEu}}) {
            w.U32(part, 1);
            w.U32(part + 4, kNestedJ1939);
            w.U32(part + 4 + 16, 2);
            w.U8(part + 4 + 24 + 1, static_cast<std::uint8_t>(pf));
        }
        ASSERT_TRUE(client.Post(Svc::kChannelStartMsgFilter));
        EXPECT_EQ(client.Answer().U32(16), 0x8009u);
        EXPECT_EQ(client.Answer().I32(24), STATUS_NOERROR);
    }
    // Our own address claim, then a request for everyone's: the tractor ECU answers with its claim,
    // which reaches the ring as the library gave it (no marker word in bytes 4 to 7).
    std::vector<std::uint8_t> claim = {0x00, 0xEE, 0x00, 6, kOwnAddress, 0xFF};
    for (int i = 0; i < 8; ++i)
        claim.push_back(static_cast<std::uint8_t>(kToolName >> (8 * i)));
    EXPECT_EQ(WriteJ1939(client, claim), STATUS_NOERROR);
    // A request (PF 0xEA) sent to all with data 00 EE 00, the J1939 way of asking for the
    // address-claim group.
    EXPECT_EQ(WriteJ1939(client, {0xFF, 0xEA, 0x00, 6, kOwnAddress, 0xFF, 0x00, 0xEE, 0x00}), STATUS_NOERROR);
    bool answered = false;
    const auto start = std::chrono::steady_clock::now();
    while (!answered && Elapsed(start) < kWaitMs) {
        PASSTHRU_MSG m{};
        if (!client.ring->Ring().Pop(m)) {
            client.receive->Wait(100);
            continue;
        }
        EXPECT_EQ(m.ProtocolID, kNestedJ1939);
        answered = m.DataSize == 6 + 8 && m.Data[1] == 0xEE && m.Data[4] == kTractorEcuAddress;
    }
    EXPECT_TRUE(answered) << "no address claim of the tractor ECU came back";

    // Ioctls: the extended parameter lists go both ways, 0x10003 is passed on without data, others
    // are not the nested connection's to answer.
    struct IoctlCase {
        const char* what;
        std::uint32_t ioctlId;
        std::vector<std::uint8_t> input;
        std::int32_t status;
        std::uint32_t outputLength;
    };
    // A list of one parameter: count 1, the serial-number id, length 8, then 8 bytes of 0xAA. Its
    // 20 bytes come back as the output list with the serial in place of the 0xAA bytes.
    std::vector<std::uint8_t> serialList(4 + 8 + 8, 0xAA);
    LeWriter(serialList).U32(0, 1);
    LeWriter(serialList).U32(4, EXT_PARAM_SERIAL_NUMBER);
    LeWriter(serialList).U32(8, 8);
    const IoctlCase cases[] = {
        {"SET_CONFIG", SET_CONFIG, {}, ERR_NOT_SUPPORTED, 0},
        {"an empty list", SET_CONFIG_EXT, {}, STATUS_NOERROR, 0},
        {"the serial number", GET_CONFIG_EXT, serialList, STATUS_NOERROR, 4 + 8 + 8},
        {"0x10003", 0x10003, {}, ERR_INVALID_IOCTL_ID, 0}, // the library's own answer
    };
    for (const auto& k : cases) {
        auto w = client.Area();
        w.Zero(24, c - 8);
        w.U32(24, k.ioctlId);
        w.U32(28, static_cast<std::uint32_t>(k.input.size()));
        w.Bytes(32, k.input);
        ASSERT_TRUE(client.Post(Svc::kChannelIoctl)) << k.what;
        const auto a = client.Answer();
        EXPECT_EQ(a.U32(16), 0x800Eu) << k.what;
        EXPECT_EQ(a.I32(24), k.status) << k.what;
        EXPECT_EQ(a.U32(32), k.ioctlId) << k.what;
        EXPECT_EQ(a.U32(36), k.outputLength) << k.what;
        if (k.outputLength == 0)
            continue;
        EXPECT_EQ(a.U32(40), 1u);
        EXPECT_EQ(a.U32(44), EXT_PARAM_SERIAL_NUMBER);
        EXPECT_EQ(a.U32(48), 8u);
        EXPECT_NE(a.U64(52), 0xAAAAAAAAAAAAAAAAu) << "the value the library wrote goes back";
        EXPECT_NE(a.U64(52), 0u);
    }

    // DISCONNECT picks the internal channel by ChannelId and OwnerTag together.
    EXPECT_EQ(other.Disconnect(1, 7), ERR_INVALID_CHANNEL_ID);
    EXPECT_EQ(other.Disconnect(1, 9), STATUS_NOERROR);
    EXPECT_EQ(other.Disconnect(1, 9), ERR_INVALID_CHANNEL_ID);
    EXPECT_EQ(client.Disconnect(0, 7), STATUS_NOERROR);
}

TEST_F(DeviceChain, InternalChannelOnANetworkDeviceEndsItsNestedConnectionWhenTheClientGoes)
{
    // The client closes its device, or dies; either way the nested connection ends on the device and
    // the device, then without registrations, is closed.
    for (const bool kill : {false, true}) {
        SCOPED_TRACE(kill ? "client killed" : "device closed");
        // A device of type 17, on which the internal channel makes a nested connection on the
        // device itself.
        StartDevice({}, 17);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            ProtocolClient client;
            const bool opened = client.Open(this->client, OpenRequest());
            const auto answer = opened ? client.Connect(kInternalProtocols, 16 + 4152, 12 + 4152) : Svc::ConnectChannelAnswer{};
            const bool ok = opened && answer.Status == 0;
            (void)!::write(fds[1], ok ? "ok\n" : "no\n", 3);
            if (kill) {
                for (;;)
                    ::pause();
            }
            // Once the nested connection is there, the close.
            std::uint32_t status = 99;
            // The closing child waits up to 500 × 10 ms for the nested connect to show in the
            // device log before it closes its device.
            for (int i = 0; i < 500 && simlandev->Log().find("protocol 0x80080") == std::string::npos; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // The child uses its own copy of the fixture's service client. Its exit code passes
            // the CLOSE DEVICE status on to the parent.
            this->client.CloseDevice(client.deviceId, static_cast<std::uint32_t>(::getpid()), status);
            ::_exit(status == 0 ? 0 : 1);
        }
        ::close(fds[1]);
        char line[4] = {};
        ASSERT_EQ(::read(fds[0], line, 3), 3);
        ::close(fds[0]);
        EXPECT_STREQ(line, "ok\n");
        ASSERT_TRUE(WaitForLog("protocol 0x80080", 1)) << simlandev->Log();
        // "connect answer status 0x0 channel N protocol 0x80080": N is the nested channel on the device.
        const std::string log = simlandev->Log();
        const std::size_t end = log.find(" protocol 0x80080");
        const std::size_t begin = log.rfind("connect answer status 0x0 channel ", end);
        ASSERT_NE(begin, std::string::npos) << log;
        // The nested channel number lies between the 34-character text "connect answer status 0x0
        // channel " and " protocol 0x80080".
        const std::string nested = log.substr(begin + 34, end - begin - 34);
        if (kill)
            ::kill(child, SIGKILL);
        int childStatus = 0;
        ::waitpid(child, &childStatus, 0);
        if (!kill) {
            EXPECT_TRUE(WIFEXITED(childStatus) && WEXITSTATUS(childStatus) == 0) << "CLOSE DEVICE answered";
        }
        // Whether closed or killed, the device must log the DISCONNECT of that nested channel with
        // status 0, then the connection's close.
        EXPECT_TRUE(WaitForLog("disconnect answer channel " + nested + " status 0x0", 1)) << simlandev->Log();
        EXPECT_TRUE(WaitForLog("close ", 1)) << simlandev->Log();
        simlandev.reset();
    }
}

TEST_F(DeviceChain, MarkersInWrittenCanMessagesOpenAndFlushTheRecorderFile)
{
    StartDevice({});
    // The recorder file lives under StateRoot()/TargetData, and its folder is made before the
    // first marker arrives.
    const auto file = Jov::Platform::StateRoot() / "TargetData" / "JovDaxSE.TPT.dat";
    std::filesystem::create_directories(file.parent_path());
    ProtocolClient client;
    ASSERT_TRUE(client.Open(this->client, OpenRequest()));
    ASSERT_EQ(client.Connect(kCanProtocol, 16 + 4152, 12 + 4152).Status, 0);
    // Open, one marker of 5 (seen by the I/O thread, then by the channel as it goes), flush.
    for (const std::uint32_t marker : {0x80000000u, 5u, 0xFFFFFFFFu}) {
        auto w = client.Area();
        w.Zero(24, 8 + 4152);
        w.U32(28, 1);
        w.U32(32, kCanProtocol);
        w.U32(32 + 16, 12);
        w.U32(32 + 24, 0x23010000); // identifier 0x123, most significant byte first
        w.U32(32 + 24 + 4, marker);
        ASSERT_TRUE(client.Post(Svc::kChannelWriteMsgs)) << marker;
        EXPECT_EQ(client.Answer().I32(24), STATUS_NOERROR) << marker;
    }
    std::ifstream in(file, std::ios::binary);
    ASSERT_TRUE(in) << file;
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An 8-byte head followed by two 24-byte records for the marker 5; the open and flush markers
    // leave no record of their own.
    ASSERT_EQ(bytes.size(), 8u + 2 * 24);
    const LeReader r(bytes);
    // The head's first 64-bit word must equal the fixed value 1000000000.
    EXPECT_EQ(r.U64(0), 1000000000u);
    // Records at 8 and 32: word 0 is 0, the kind at +12 is 1 for the first and 4 for the second,
    // the marker 5 is at +16, and +20 is 0.
    for (const auto& [at, kind] : {std::pair{8u, 1u}, std::pair{32u, 4u}}) {
        EXPECT_EQ(r.U32(at), 0u);
        EXPECT_EQ(r.U32(at + 12), kind);
        EXPECT_EQ(r.U32(at + 16), 5u);
        EXPECT_EQ(r.U32(at + 20), 0u);
    }
    // The 64-bit field at +4 of each record must not go down from the first to the second.
    EXPECT_LE(r.U64(8 + 4), r.U64(32 + 4)) << "oldest first";
}

TEST_F(DeviceChain, InternalChannelWhoseNestedConnectFailsAnswersEveryRequest8)
{
    // The CONNECT is answered before the nested connect; a bit rate the device's bus does not run
    // makes that fail afterwards.
    StartDevice({}, 17);
    ProtocolClient client;
    ASSERT_TRUE(client.Open(this->client, OpenRequest()));
    const std::uint32_t c = 12480;
    // CONNECT with owner tag 7 and a bit rate of 500000; the test waits for the nested connect to
    // be tried on the device before it posts anything.
    ASSERT_EQ(client.Connect(kInternalProtocols, c, 12 + 4152, 7, 500000).Status, 0);
    ASSERT_TRUE(WaitForLog("protocol 0x80080", 1)) << simlandev->Log();
    // Every request kind is answered with its code plus 0x8000 and Status 8, yet DISCONNECT of the
    // channel still succeeds.
    for (const std::uint32_t code : {Svc::kChannelWriteMsgs, Svc::kChannelStopPeriodicMsg, Svc::kChannelStartMsgFilter,
                                     Svc::kChannelStopMsgFilter, Svc::kChannelIoctl}) {
        auto w = client.Area();
        w.Zero(24, c - 8);
        if (code == Svc::kChannelIoctl)
            w.U32(24, SET_CONFIG_EXT);
        ASSERT_TRUE(client.Post(code)) << code;
        EXPECT_EQ(client.Answer().U32(16), code | 0x8000) << code;
        EXPECT_EQ(client.Answer().I32(24), ERR_DEVICE_NOT_CONNECTED) << code;
    }
    EXPECT_EQ(client.Disconnect(0, 7), STATUS_NOERROR);
}

TEST_F(DeviceChain, DiscoveryThroughTheServiceRegistersTheDevicesFound)
{
    // The registration root exists where J2534 support is installed; the service never makes it.
    Reg::HKEY root{};
    // The root key is made by the test before discovery, since the service only adds devices below
    // an existing root.
    ASSERT_EQ(Reg::RegCreateKeyEx(Reg::HKEY_LOCAL_MACHINE, u"Software\\PassThruSupport.04.04", Reg::KEY_ALL_ACCESS, &root),
              Reg::ERROR_SUCCESS);
    SimLanDevProcess first("127.0.0.2", {"--type", "1", "--serial", "11"});
    SimLanDevProcess second("127.0.0.3", {"--type", "17", "--serial", "12"});
    ASSERT_TRUE(first.Started() && second.Started());
    std::uint32_t status = 99;
    // Discovery through the service must register both simulated devices, found by the address
    // each was started on.
    ASSERT_EQ(client.Discover(0, status), DaxResult::Answered);
    EXPECT_EQ(status, 0u);
    std::set<std::u16string> addresses;
    std::u16string name;
    // Each subkey of the root is opened and its "Jov Specific Address" value collected; keys
    // without one are skipped.
    for (std::uint32_t i = 0; Reg::RegEnumKey(root, i, name) == Reg::ERROR_SUCCESS; ++i) {
        Reg::HKEY key{};
        ASSERT_EQ(Reg::RegOpenKeyEx(root, name, Reg::KEY_READ, &key), Reg::ERROR_SUCCESS);
        std::u16string address;
        if (Reg::RegQueryString(key, u"Jov Specific Address", address) == Reg::ERROR_SUCCESS)
            addresses.insert(address);
        Reg::RegCloseKey(key);
    }
    Reg::RegCloseKey(root);
    EXPECT_EQ(addresses, (std::set<std::u16string>{u"127.0.0.2", u"127.0.0.3"}));
}

TEST_F(DeviceChain, InternalChannelRefusesMessagesBeyondTheirRecordBeforeTheLibrary)
{
    // The library reads DataSize bytes of what it is given: a size beyond the message, or data
    // beyond the client's command area, never reaches it.
    ProtocolClient client;
    ASSERT_TRUE(client.Open(this->client, LocalOpenRequest()));
    // With c = 64 the area runs from 16 to 80, and the message's data starts at 32 + 24 = 56.
    const std::uint32_t c = 64; // a periodic message's head and 24 data bytes, no more
    ASSERT_EQ(client.Connect(kInternalProtocols, c, 12 + 4152).Status, 0);
    struct PeriodicCase {
        const char* what;
        std::uint32_t dataSize;
        std::int32_t status;
    };
    // DataSize 4129 is over the 4128-byte limit. 25 ends at 81, one byte past the area. 24 ends
    // exactly at 80 and passes these checks, so its status comes from further on.
    for (const PeriodicCase k : {PeriodicCase{"beyond the message", 4129, ERR_INVALID_MSG},
                                 PeriodicCase{"beyond the area", 25, ERR_INVALID_MSG},
                                 PeriodicCase{"to the end of the area", 24, ERR_J1939_ADDRESS_NOT_AVAILABLE}}) {
        auto w = client.Area();
        w.Zero(24, c - 8);
        // 100 at 24, count 1 at 28 and the message at 32, the same layout as in WriteJ1939.
        w.U32(24, 100);
        w.U32(28, 1);
        w.U32(32, kNestedJ1939);
        w.U32(32 + 16, k.dataSize);
        ASSERT_TRUE(client.Post(Svc::kChannelStartPeriodicMsg)) << k.what;
        EXPECT_EQ(client.Answer().U32(16), 0x8007u) << k.what;
        EXPECT_EQ(client.Answer().I32(24), k.status) << k.what;
    }
}

TEST_F(DeviceChain, StopWithAnInternalChannelEndsBeforeTheLibrarysTimeOuts)
{
    // At the stop the internal channel's thread ends its nested connection through the library, whose
    // calls wait on this same service (DISCONNECT, then CLOSE DEVICE): the service answers them as it
    // closes its blocks, so the stop never sits out the library's own time-out.
    StartDevice({}, 17);
    ProtocolClient client;
    ASSERT_TRUE(client.Open(this->client, OpenRequest()));
    const std::uint32_t c = 16 + 4152;
    ASSERT_EQ(client.Connect(kInternalProtocols, c, 12 + 4152).Status, 0);
    // Served by the thread once its nested connect is through.
    client.Area().Zero(24, c - 8);
    // Ioctl 0x10003 without input. Any answer but Status 8 shows that the internal channel's
    // nested connection is up.
    client.Area().U32(24, 0x10003);
    ASSERT_TRUE(client.Post(Svc::kChannelIoctl));
    ASSERT_EQ(client.Answer().U32(16), 0x800Eu);
    ASSERT_NE(client.Answer().I32(24), ERR_DEVICE_NOT_CONNECTED) << "the nested connection is there";
    const auto start = std::chrono::steady_clock::now();
    // The stop, timed from when jovsc is started; it must finish in under half of kDaxWaitMs.
    EXPECT_EQ(RunTool(JOVSC_PROGRAM, {"stop", kServiceName}).code, 0);
    const std::uint32_t stopMs = Elapsed(start);
    std::printf("stop with an internal channel took %u ms\n", stopMs);
    EXPECT_LT(stopMs, kDaxWaitMs / 2) << "the library's calls were left to time out";
}
