// The wrapper against the simulated pass-thru library: the device table's open counts as the library
// sees them, the caller challenge the library really asks, and refused opens and connects.
#include "common/JOV44J32Wrapper.h"
#include "common/tests/SimJ2534Control.h"

#include <gtest/gtest.h>

namespace {

using SimJ2534::kBitRate;

// Each test starts the simulated library in its quiet scenario; sim reaches the library's devices
// directly, reading versions by device id or setting faults, apart from any wrapper.
class J2534WrapperSim : public ::testing::Test {
protected:
    // The J1939 channel every test here uses; bitRate defaults to kBitRate, the rate the simulator
    // accepts where 500000 is refused.
    static std::int32_t ConnectJ1939(CJOV44J32Wrapper& w, const char* name, std::uint32_t bitRate = kBitRate)
    {
        return w.Connect(name, J1939_PS, CAN_29BIT_ID | CAN_ID_BOTH, bitRate);
    }

    void SetUp() override { SimJ2534::UseScenario(SimJ2534::kQuietScenario); }
    SimJ2534::Control sim;
};

// Two wrappers on one name share a device id and count 2 opens; the first disconnect only lowers
// the count, and the second closes the device, which sim then reports as ERR_INVALID_DEVICE_ID,
// while "other" keeps its single open throughout.
TEST_F(J2534WrapperSim, OneOpenPerNameAndCloseAtTheLastDisconnect)
{
    CJOV44J32Wrapper a, b, other;
    ASSERT_EQ(ConnectJ1939(a, "CANUSB"), 0) << "the library's caller challenge is answered";
    ASSERT_EQ(ConnectJ1939(b, "CANUSB"), 0);
    ASSERT_EQ(other.Connect("other", CAN_CH1, CAN_29BIT_ID | CAN_ID_BOTH, kBitRate), 0);
    EXPECT_EQ(a.DeviceId(), b.DeviceId()) << "one open for the name";
    EXPECT_NE(other.DeviceId(), a.DeviceId());
    EXPECT_EQ(CJOV44J32Wrapper::DeviceOpenCount("CANUSB"), 2u);
    EXPECT_EQ(CJOV44J32Wrapper::DeviceOpenCount("other"), 1u);
    EXPECT_EQ(a.ProveCaller(), 0) << "the challenge can be answered again on a connected channel";

    // The id is kept before a disconnects, so the device can still be probed through sim after
    // both wrappers have let go.
    const std::uint32_t device = a.DeviceId();
    EXPECT_EQ(a.Disconnect(), 0);
    EXPECT_EQ(CJOV44J32Wrapper::DeviceOpenCount("CANUSB"), 1u);
    EXPECT_EQ(sim.ReadVersion(device), 0) << "the device stays open for the other connection";
    // b can still read versions through the device a has let go of.
    char fw[J2534_TEXT_SIZE]{}, lib[J2534_TEXT_SIZE]{}, api[J2534_TEXT_SIZE]{};
    EXPECT_EQ(b.ReadVersion(fw, lib, api), 0);
    EXPECT_STREQ(api, "04.04");

    EXPECT_EQ(b.Disconnect(), 0);
    EXPECT_EQ(CJOV44J32Wrapper::DeviceOpenCount("CANUSB"), 0u);
    EXPECT_EQ(sim.ReadVersion(device), ERR_INVALID_DEVICE_ID) << "closed with the last disconnect";
    EXPECT_EQ(CJOV44J32Wrapper::DeviceOpenCount("other"), 1u);
}

// Refusals by protocol or by bit rate, on a device opened just for the connect and on one held by
// another wrapper: after each one w is not connected, "fresh" has no entry and "held" still counts
// one open, so a refused connect neither leaves an open behind nor closes the holder's.
TEST_F(J2534WrapperSim, RefusedConnectsLeaveTheTableAsItWas)
{
    CJOV44J32Wrapper holder;
    ASSERT_EQ(ConnectJ1939(holder, "held"), 0);
    struct Case {
        const char* label;
        const char* device;
        std::uint32_t protocol;
        std::uint32_t bitRate;
        std::int32_t result;
    };
    const Case cases[] = {
        {"unknown protocol, device opened for it", "fresh", 0x1234, kBitRate, ERR_INVALID_PROTOCOL_ID},
        {"wrong bit rate, device opened for it", "fresh", J1939_PS, 500000, ERR_INVALID_BAUDRATE},
        {"unknown protocol, device held", "held", 0x1234, kBitRate, ERR_INVALID_PROTOCOL_ID},
        {"wrong bit rate, device held", "held", J1939_PS, 500000, ERR_INVALID_BAUDRATE},
    };
    for (const Case& c : cases) {
        // Failures inside the loop carry the case's label.
        SCOPED_TRACE(c.label);
        CJOV44J32Wrapper w;
        EXPECT_EQ(w.Connect(c.device, c.protocol, CAN_29BIT_ID | CAN_ID_BOTH, c.bitRate), c.result);
        EXPECT_FALSE(w.IsConnected());
        EXPECT_EQ(CJOV44J32Wrapper::DeviceOpenCount("fresh"), 0u);
        EXPECT_EQ(CJOV44J32Wrapper::DeviceOpenCount("held"), 1u);
    }
    EXPECT_EQ(sim.ReadVersion(holder.DeviceId()), 0);
}

// The open's own error comes back from Connect and leaves no entry; once the fault is cleared, the
// same wrapper object connects.
TEST_F(J2534WrapperSim, ARefusedOpenIsReturnedAndLeavesNoEntry)
{
    sim.SetDeviceFault("gone", SimJ2534::Fault::Lost);
    CJOV44J32Wrapper w;
    EXPECT_EQ(ConnectJ1939(w, "gone"), ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(CJOV44J32Wrapper::DeviceOpenCount("gone"), 0u);
    sim.SetDeviceFault("gone", SimJ2534::Fault::None);
    EXPECT_EQ(ConnectJ1939(w, "gone"), 0);
}

TEST_F(J2534WrapperSim, ChannelsOfOneDeviceAndOfAnotherMeetOnTheBus)
{
    SimJ2534::Peer peer;
    CJOV44J32Wrapper raw;
    ASSERT_EQ(raw.Connect("CANUSB", CAN_CH1, CAN_29BIT_ID | CAN_ID_BOTH, kBitRate), 0);
    PASSTHRU_MSG m{};
    m.ProtocolID = CAN_CH1;
    m.TxFlags = CAN_29BIT_ID;
    // The first four bytes hold the 29-bit id most significant byte first, so the peer sees id
    // 0x18FF4226 and one data byte, 0xAB.
    const std::uint8_t frame[] = {0x18, 0xFF, 0x42, 0x26, 0xAB};
    std::copy(std::begin(frame), std::end(frame), m.Data);
    m.DataSize = sizeof frame;
    // In and out: the number of messages to write, here 1.
    std::uint32_t n = 1;
    EXPECT_EQ(raw.WriteMsgs(&m, &n), 0);
    // The peer keeps reading until at least one frame has been seen; the ASSERT then guards
    // seen[0].
    const auto& seen = peer.ReadUntil([](const auto& s) { return !s.empty(); });
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].id, 0x18FF4226u);
    EXPECT_EQ(seen[0].data, std::vector<std::uint8_t>{0xAB});

    // The serial number of the interface, with the device id.
    std::uint8_t serial[8]{};
    // One parameter asks for 8 bytes into serial; the check only requires the reply to differ from
    // the zeros serial started with.
    EXT_PARAM item{EXT_PARAM_SERIAL_NUMBER, 8, serial};
    EXT_PARAM_LIST list{1, &item};
    EXPECT_EQ(raw.GetConfigExt(&list), 0);
    EXPECT_NE(std::vector<std::uint8_t>(serial, serial + 8), std::vector<std::uint8_t>(8, 0));
}

} // namespace
