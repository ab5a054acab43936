// What a device hands in over the LAN, in process: the receive dispatch with its bounds, the running
// marker of received CAN frames, the ring's overflow, the connect answer without a pending channel,
// flash answers recognised in any byte order, a lost connection as the clients see it, a teardown
// with a client waiting for its answer, and the images each device class loads.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "common/ChannelBlock.h"
#include "common/DeviceChannelCommands.h"
#include "platform/ByteOrder.h"
#include "platform/NamedEvent.h"
#include "platform/NamedMutex.h"
#include "platform/SharedMemory.h"
#include "service/Channel.h"
#include "service/Device.h"
#include "service/DeviceFactory.h"
#include "service/InternalProtocolsChannel.h"
#include "service/firmware/FirmwareFiles.h"
#include "service/TimingHooks.h"

#include <mutex>
#include <string>

namespace Jov::Dax::ServiceExecutable {
namespace {

using Platform::LeReader;
using Platform::LeWriter;

constexpr std::uint32_t kWaitMs = 5000;
constexpr std::uint32_t kGuardMs = 60000;
constexpr std::uint32_t kOwnerTag = 7;

std::uint32_t Elapsed(std::chrono::steady_clock::time_point since)
{
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

// A device whose LAN session opens without a device: the test plays the device's part.
class UnconnectedDevice : public CDevice {
public:
    using CDevice::CDevice;
    std::vector<std::uint8_t> flashAnswer;

protected:
    bool OpenLanSession(std::uint32_t, std::uint32_t, std::uint16_t, FlashConfig&) override { return true; }

private:
    void OnFlashAnswer(std::span<const std::uint8_t> rest) override { flashAnswer.assign(rest.begin(), rest.end()); }
};

// Little-endian LAN message words, as the device (not Motorola) sends them.
struct Message {
    std::vector<std::uint8_t> bytes;
    Message& U16(std::uint16_t v) { return Put(v, 2); }
    Message& U32(std::uint32_t v) { return Put(v, 4); }
    Message& Bytes(std::initializer_list<std::uint8_t> b)
    {
        bytes.insert(bytes.end(), b);
        return *this;
    }
    Message& Put(std::uint32_t v, int n)
    {
        for (int i = 0; i < n; ++i)
            bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    Message& Then(const Message& m)
    {
        bytes.insert(bytes.end(), m.bytes.begin(), m.bytes.end());
        return *this;
    }
};

Message Head(std::uint16_t id) { return Message{}.U16(id).U16(1); }
Message WriteAnswer(std::uint32_t channelId, std::uint32_t sent) { return Head(0x8006).U32(channelId).U32(0).U32(0).U32(sent); }
// One frame record of 0x8005 with DataSize bytes of data.
Message Frames(std::uint32_t channelId, std::uint32_t protocol, std::vector<std::vector<std::uint8_t>> frames,
               std::uint32_t declaredSize = ~0u)
{
    Message m = Head(0x8005).U32(channelId).U32(0).U32(0).U32(static_cast<std::uint32_t>(frames.size()));
    for (const auto& f : frames) {
        const std::uint32_t size = declaredSize == ~0u ? static_cast<std::uint32_t>(f.size()) : declaredSize;
        m.U32(size + 24).U32(protocol).U32(0).U32(0).U32(0).U32(size).U32(0);
        m.bytes.insert(m.bytes.end(), f.begin(), f.end());
    }
    return m;
}

class DeviceDispatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        device = std::make_shared<UnconnectedDevice>(kDeviceTypeDax);
        ASSERT_TRUE(device->OpenSession(0x0200007F, 5, 0x0100007F, 0x9A1A));
        const auto& names = device->ObjectNames();
        mutex = Platform::NamedMutex::Open(names.deviceMutex);
        command = Platform::NamedEvent::Open(names.deviceCommandEvent);
        done = Platform::NamedEvent::Open(names.deviceDoneEvent);
        block = Platform::SharedMemory::Open(names.deviceCommandBlock);
        ASSERT_TRUE(mutex && command && done && block);
    }
    void TearDown() override { device->TeardownDevice(); }

    void Receive(const Message& m) { device->DataReceived(m.bytes.data(), static_cast<int>(m.bytes.size())); }

    // CONNECT through the device block; the device's answer is handed in until the command thread
    // has made the channel pending and takes it.
    ConnectChannelAnswer Connect(std::uint32_t c, std::uint32_t r, std::uint32_t channelId)
    {
        EXPECT_EQ(mutex->Lock(kWaitMs), Platform::LockResult::Acquired);
        WriteConnectChannelRequest(block->Bytes(), {0x9000, 0, 250000, c, r, kOwnerTag, 1});
        done->ResetEvent();
        command->Set();
        bool answered = false;
        for (int i = 0; i < 500 && !answered; ++i) {
            Receive(Head(0x8003).U32(0).U32(0x55).U32(channelId));
            answered = done->Wait(10);
        }
        EXPECT_TRUE(answered);
        ConnectChannelAnswer answer = ReadConnectChannelAnswer(block->Bytes());
        mutex->Unlock();
        return answer;
    }

    std::shared_ptr<UnconnectedDevice> device;
    std::unique_ptr<Platform::NamedMutex> mutex;
    std::unique_ptr<Platform::NamedEvent> command;
    std::unique_ptr<Platform::NamedEvent> done;
    std::unique_ptr<Platform::SharedMemory> block;
};

// The device sends as soon as it is connected, while its opening may still update the firmware and
// has made no objects yet: answers then reach no client, and the same after the teardown.
TEST(DeviceOpening, AnswersBeforeTheObjectsExistAreDropped)
{
    UnconnectedDevice device(kDeviceTypeDax);
    const Message m = Head(0x8004).U32(5).U32(0).U32(0).Then(Head(0x8003).U32(0).U32(0).U32(9)).Then(WriteAnswer(5, 1));
    device.DataReceived(m.bytes.data(), static_cast<int>(m.bytes.size()));
    EXPECT_FALSE(device.IsValid());
    device.TeardownDevice();
    device.DataReceived(m.bytes.data(), static_cast<int>(m.bytes.size()));
    EXPECT_FALSE(device.IsValid());
}

TEST_F(DeviceDispatch, ReceivedCanFramesGetTheRunningNumberAndTheRingOverflows)
{
    // A connect answer that nobody waits for makes no channel and no answer.
    LeWriter(block->Bytes()).U32(16, 0x12345678);
    Receive(Head(0x8003).U32(0).U32(0).U32(9));
    EXPECT_EQ(LeReader(block->Bytes()).U32(16), 0x12345678u);
    EXPECT_FALSE(done->Wait(0));

    const std::uint32_t c = 16 + 4152, r = 12 + 3 * 4152; // three slots: two frames wait at most
    const auto answer = Connect(c, r, 42);
    ASSERT_EQ(answer.Status, 0);
    EXPECT_EQ(answer.DeviceWord, 0x55u);
    EXPECT_EQ(answer.ChannelId, 42u);
    EXPECT_EQ(answer.BlockSize, c + r + 20);
    auto channelBlock = Platform::SharedMemory::Open(answer.BlockName);
    ASSERT_TRUE(channelBlock);
    ChannelRing ring(c, r);
    ASSERT_TRUE(ring.Join(channelBlock->Bytes()));

    // The counter wraps to 0 after 0x7FFFFFFF; a frame of another channel is skipped.
    ReceivedFrameMarker().Reset(0x7FFFFFFF);
    Receive(Frames(43, 0x9000, {{9, 9, 9, 9}}).Then(Frames(42, 0x9000, {{0x18, 0xFE, 0xF1, 0x00, 1, 2, 3, 4}, {0x18, 0xFE, 0xF2, 0x00}})));
    PASSTHRU_MSG m{};
    ASSERT_TRUE(ring.Ring().Pop(m));
    EXPECT_EQ(m.DataSize, 12u);
    EXPECT_EQ(std::vector<std::uint8_t>(m.Data, m.Data + 12),
              (std::vector<std::uint8_t>{0x18, 0xFE, 0xF1, 0x00, 0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3, 4}));
    ASSERT_TRUE(ring.Ring().Pop(m));
    EXPECT_EQ(m.DataSize, 8u);
    EXPECT_EQ(std::vector<std::uint8_t>(m.Data, m.Data + 8), (std::vector<std::uint8_t>{0x18, 0xFE, 0xF2, 0x00, 0, 0, 0, 0}));
    EXPECT_FALSE(ring.Ring().Pop(m));

    // Two frames wait; the third is dropped and Overflow says so.
    Receive(Frames(42, 0x9000, {{1, 0, 0, 0}, {2, 0, 0, 0}, {3, 0, 0, 0}}));
    EXPECT_EQ(ring.Ring().Size(), 2);
    EXPECT_TRUE(ring.Ring().Overflow());
}

TEST_F(DeviceDispatch, AMessageThatDoesNotFitEndsTheBuffer)
{
    const std::uint32_t c = 24, r = 12 + 2 * 4152; // the smallest command area
    const auto answer = Connect(c, r, 5);
    ASSERT_EQ(answer.Status, 0);
    auto channelBlock = Platform::SharedMemory::Open(answer.BlockName);
    auto channelDone = Platform::NamedEvent::Open(answer.DoneEventName);
    ASSERT_TRUE(channelBlock && channelDone);
    const auto area = [&] { return LeReader(channelBlock->Bytes()); };

    struct Case {
        const char* what;
        Message buffer;
        bool answered; // the trailing 0x8006 was written
    };
    const Case cases[] = {
        {"0x8006 of an unknown channel, then one of this", WriteAnswer(6, 1).Then(WriteAnswer(5, 1)), true},
        {"CAN frame beyond 4124 bytes", Frames(5, 0x9000, {std::vector<std::uint8_t>(4125)}).Then(WriteAnswer(5, 2)), false},
        {"record longer than the message", Frames(5, 0x9000, {{1, 2, 3, 4}}, 40).Then(WriteAnswer(5, 3)), false},
        {"ioctl output beyond the command area", Head(0x800E).U32(5).U32(0).U32(0).U32(0x10002).U32(4).U32(0).Then(WriteAnswer(5, 4)), false},
        {"ioctl output beyond the message", Head(0x800E).U32(5).U32(0).U32(0).U32(0x10002).U32(100).U32(0), false},
        {"fixed-size answer cut short", Head(0x8006).U32(5).U32(0).U32(0), false},
        {"unknown message", Head(0x0777).U32(5).Then(WriteAnswer(5, 5)), false},
    };
    for (const auto& k : cases) {
        LeWriter(channelBlock->Bytes()).U32(16, 6);
        channelDone->ResetEvent();
        Receive(k.buffer);
        EXPECT_EQ(area().U32(16) == 0x8006, k.answered) << k.what;
        EXPECT_EQ(channelDone->Wait(0), k.answered) << k.what;
    }
    // An ioctl answer that fits: the 0xFF fill stays inside the 24-byte command area, the ring's
    // words behind it keep their values.
    Receive(Head(0x800E).U32(5).U32(0).U32(9).U32(0x10002).U32(0));
    EXPECT_EQ(area().U32(16), 0x800Eu);
    EXPECT_EQ(area().U32(28), 9u);
    for (std::size_t at = 16 + c; at < 16 + c + 12; at += 4)
        EXPECT_EQ(area().U32(at), 0u) << at;
}

TEST_F(DeviceDispatch, FlashAnswersAreBigEndianOnEveryDevice)
{
    const std::vector<std::uint8_t> flash{0x81, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0xAB};
    Message m = WriteAnswer(77, 1);
    m.bytes.insert(m.bytes.end(), flash.begin(), flash.end());
    Receive(m);
    EXPECT_EQ(device->flashAnswer, flash) << "the flash answer with all that follows it";
}

TEST_F(DeviceDispatch, LostConnectionWakesEveryClientWithStatus8)
{
    const auto answer = Connect(16 + 4152, 12 + 4152, 3);
    ASSERT_EQ(answer.Status, 0);
    auto channelBlock = Platform::SharedMemory::Open(answer.BlockName);
    auto channelDone = Platform::NamedEvent::Open(answer.DoneEventName);
    ASSERT_TRUE(channelBlock && channelDone);
    done->ResetEvent();
    device->ConnectionLost();
    EXPECT_TRUE(done->Wait(0));
    EXPECT_TRUE(channelDone->Wait(0));
    EXPECT_EQ(LeReader(block->Bytes()).U32(0), 0u);
    EXPECT_EQ(LeReader(block->Bytes()).U32(24), 8u);
    EXPECT_EQ(LeReader(channelBlock->Bytes()).U32(0), 0u);
    EXPECT_EQ(LeReader(channelBlock->Bytes()).U32(24), 8u);
    EXPECT_TRUE(Platform::SharedMemory::Open(answer.BlockName)) << "nothing is closed until the client closes";
}

TEST_F(DeviceDispatch, TeardownWakesAClientWaitingForAnAnswerAtOnce)
{
    // A command of an unknown code gets no answer: its client holds DeviceMutex and waits far beyond
    // the teardown's bound for DeviceMutex. The teardown wakes it to find the device gone while it
    // waits for DeviceMutex, instead of going on when that bound has run out.
    ASSERT_EQ(mutex->Lock(kWaitMs), Platform::LockResult::Acquired);
    LeWriter(block->Bytes()).U32(16, 0x7777);
    LeWriter(block->Bytes()).U16(20, 1);
    done->ResetEvent();
    command->Set();
    const auto start = std::chrono::steady_clock::now();
    std::thread teardown([this] { device->TeardownDevice(); });
    const bool woken = done->Wait(kGuardMs);
    const std::uint32_t wokenMs = Elapsed(start);
    EXPECT_EQ(LeReader(block->Bytes()).U32(0), 0u) << "woken to see Valid 0";
    mutex->Unlock();
    teardown.join();
    EXPECT_TRUE(woken);
    EXPECT_LT(wokenMs, kDeviceMutexWaitMs / 2) << "woken only when the teardown gave up on DeviceMutex";
}

// Internal channels whose nested connection goes to the service back end, with no service here: the
// nested connect fails at once, and every request is answered 8. Set before the device's threads
// start, and cleared after every channel thread has ended.
class DeviceDispatchWithoutService : public DeviceDispatch {
protected:
    void SetUp() override
    {
        ASSERT_EQ(::setenv("JOV_J2534_BACKEND", "service", 1), 0);
        DeviceDispatch::SetUp();
    }
    void TearDown() override
    {
        DeviceDispatch::TearDown();
        JoinAllInternalChannelThreads();
        ::unsetenv("JOV_J2534_BACKEND");
    }
};

TEST_F(DeviceDispatchWithoutService, ALossMarkedWhileAnInternalChannelAnswersTakesTheAreaLock)
{
    // An internal channel's thread writes its answers outside the gate that a loss is marked under;
    // both write the Status word, under the channel's area lock (ThreadSanitizer sees to it).
    ASSERT_EQ(mutex->Lock(kWaitMs), Platform::LockResult::Acquired);
    const std::uint32_t c = 16 + 4152;
    WriteConnectChannelRequest(block->Bytes(), {0x180080, 0, 250000, c, 12 + 4152, kOwnerTag, 1});
    done->ResetEvent();
    command->Set();
    EXPECT_TRUE(done->Wait(kWaitMs));
    const ConnectChannelAnswer answer = ReadConnectChannelAnswer(block->Bytes());
    mutex->Unlock();
    ASSERT_EQ(answer.Status, 0);
    auto channelBlock = Platform::SharedMemory::Open(answer.BlockName);
    auto channelDone = Platform::NamedEvent::Open(answer.DoneEventName);
    auto channelEvent = Platform::NamedEvent::Open(device->ObjectNames().deviceChannelEvent);
    ASSERT_TRUE(channelBlock && channelDone && channelEvent);

    // The I/O thread takes the request and queues it for the channel's thread within one pass under
    // the gate; the loss, a writer of the gate, comes after that pass.
    LeWriter w(channelBlock->Bytes());
    w.U32(16, kChannelStopMsgFilter);
    w.U16(20, 1);
    w.U32(24, 0);
    channelDone->ResetEvent();
    auto posted = ChannelBlockWord(channelBlock->Bytes(), ChannelBlockLayout::kRequestPostedOffset);
    posted.store(1);
    block->Word(4).fetch_add(1);
    channelEvent->Set();
    for (std::uint32_t waited = 0; posted.load() != 0 && waited < kGuardMs; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(posted.load(), 0u);
    device->ConnectionLost();
    EXPECT_TRUE(channelDone->Wait(kWaitMs));
    // The thread answers all the same, once its nested connect has failed.
    const auto code = [&] { return LeReader(channelBlock->Bytes()).U32(16); };
    for (std::uint32_t waited = 0; code() != (kChannelStopMsgFilter | kChannelAnswerBit) && waited < kGuardMs; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(code(), kChannelStopMsgFilter | kChannelAnswerBit);
    EXPECT_EQ(LeReader(channelBlock->Bytes()).U32(0), 0u);
    EXPECT_EQ(LeReader(channelBlock->Bytes()).I32(24), ERR_DEVICE_NOT_CONNECTED) << "lost, or answered as lost";
}

// What the timing recorder is told, as text: "flush", "open" or "kind:value".
class RecordingRecorder : public ITimingRecorder {
public:
    void Flush() override { Add("flush"); }
    void Open() override { Add("open"); }
    void Record(std::uint32_t kind, std::uint32_t value) override { Add(std::to_string(kind) + ":" + std::to_string(value)); }
    std::vector<std::string> Calls()
    {
        std::lock_guard lock(m_lock);
        return m_calls;
    }

private:
    void Add(std::string call)
    {
        std::lock_guard lock(m_lock);
        m_calls.push_back(std::move(call));
    }
    std::mutex m_lock;
    std::vector<std::string> m_calls;
};

TEST_F(DeviceDispatch, MarkerWordsReachTheTimingRecorder)
{
    RecordingRecorder recorder;
    SetTimingRecorder(&recorder);
    const std::uint32_t c = 16 + 4 * 4152;
    const auto answer = Connect(c, 12 + 2 * 4152, 11);
    ASSERT_EQ(answer.Status, 0);
    auto channelBlock = Platform::SharedMemory::Open(answer.BlockName);
    auto channelEvent = Platform::NamedEvent::Open(device->ObjectNames().deviceChannelEvent);
    ASSERT_TRUE(channelBlock && channelEvent);

    // Three leading CAN messages (a plain marker, flush, open), then one of another protocol.
    LeWriter w(channelBlock->Bytes());
    w.U32(16, 6);
    w.U16(20, 1);
    w.U32(28, 4);
    const std::uint32_t markers[] = {5, 0xFFFFFFFF, 0x80000000};
    for (std::size_t i = 0; i < 4; ++i) {
        const std::size_t at = 32 + i * 4152;
        w.U32(at, i < 3 ? 0x9000 : 0x80000);
        w.U32(at + 16, 8);
        w.U32(at + 24 + 4, i < 3 ? markers[i] : 77);
    }
    ChannelBlockWord(channelBlock->Bytes(), 4).store(1);
    block->Word(4).fetch_add(1);
    channelEvent->Set();
    const std::vector<std::string> sent{"1:5", "flush", "open", "4:5", "flush", "open"};
    for (int i = 0; i < 500 && recorder.Calls().size() < sent.size(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(recorder.Calls(), sent) << "the I/O thread's look, then each CAN message as its word goes";

    ReceivedFrameMarker().Reset(40);
    Receive(Frames(11, 0x9000, {{1, 2, 3, 4}}));
    const auto calls = recorder.Calls();
    SetTimingRecorder(nullptr);
    ASSERT_EQ(calls.size(), sent.size() + 1);
    EXPECT_EQ(calls.back(), "3:40");
}

TEST(DeviceImages, EachClassLoadsItsOwnBuiltInImages)
{
    struct Case {
        std::uint32_t type;
        std::uint32_t application, flashLoader, bootLoader;
    };
    const Case cases[] = {
        {kDeviceTypeDax, 102, 103, 104}, {kDeviceTypeQar2, 105, 106, 107}, {kDeviceTypeNyxa, 110, 112, 111}, {3, 102, 103, 104}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        auto device = MakeDevice(c.type);
        ASSERT_TRUE(device);
        FlashConfig none;
        ASSERT_TRUE(device->LoadImages(none));
        for (const auto& [slot, component, id] : {std::tuple{kApplicationSlot, kApplicationComponent, c.application},
                                                  std::tuple{kFlashLoaderSlot, kFlashLoaderComponent, c.flashLoader},
                                                  std::tuple{kBootLoaderSlot, kBootLoaderComponent, c.bootLoader}}) {
            EXPECT_EQ(device->Slot(slot).image, FindFirmwareFile(id)->data()) << id;
            EXPECT_EQ(device->Slot(slot).component, component) << id;
        }
    }
}

} // namespace
} // namespace Jov::Dax::ServiceExecutable
