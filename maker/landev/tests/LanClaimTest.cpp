// A J1939 address claim made through the device's ioctl message gets the answer the in-process
// simulated pass-thru interface gives on the same network.
#include <gtest/gtest.h>

#include "maker/j2534/PassThruLibrary.h"
#include "platform/ByteOrder.h"
#include "maker/landev/tests/SimLanDevProcess.h"

namespace Jov::Sim::LanDev {
namespace {

using namespace Support;

// The first case claims with this NAME on channel 0 and the last case claims with it on channel 1,
// so the NAME is already taken by the time the last case runs.
constexpr std::uint64_t kToolName = 0x8000810000000100u; // self-configurable, function 129, identity 256
constexpr std::uint32_t kClaimTimeoutMs = 250;

// The channel field indexes the two J1939 channels that each path connects; expected is checked
// against both the LAN result and the in-process result.
struct ClaimCase {
    const char* what;
    int channel; // 0 or 1
    std::uint8_t address;
    std::uint64_t name;
    std::int32_t expected;
};

// The order matters: the last case succeeds as a refusal only because the first case, run earlier
// on the same fresh channels, already holds the NAME. Both paths walk this array from the start.
const ClaimCase kCases[] = {
    {"free address", 0, 100, kToolName, STATUS_NOERROR},
    {"held by the tractor ECU with a lower NAME", 1, 240, kToolName + 1, ERR_J1939_ADDRESS_NOT_AVAILABLE},
    {"never claimable", 1, 254, kToolName + 1, ERR_J1939_ADDRESS_NOT_AVAILABLE},
    {"NAME used by the other channel", 1, 101, kToolName, ERR_J1939_NAME_NOT_AVAILABLE},
};

// A 16-byte claim record: address in byte 0, NAME in bytes 1 to 8, time-out at 12, and bytes 9 to
// 11 left zero. Both paths send it unchanged, so their inputs match.
std::vector<std::uint8_t> ClaimRecord(std::uint8_t address, std::uint64_t name)
{
    std::vector<std::uint8_t> record(16, 0);
    Platform::LeWriter w(record);
    w.U8(0, address);
    w.U64(1, name);
    w.U32(12, kClaimTimeoutMs);
    return record;
}

// The device's answer to one request (little-endian device words).
std::vector<std::uint8_t> Exchange(RecordingClient& client, const std::vector<std::uint8_t>& request)
{
    // Clearing first makes calls[0] this request's answer and not a leftover from the previous
    // exchange.
    client.ClearCalls();
    client.dataSend(request.data(), static_cast<int>(request.size()));
    client.dataSendFlush();
    auto calls = client.WaitForCalls(1);
    // Empty when nothing arrived within kEventLimit; callers check the size.
    return calls.empty() ? std::vector<std::uint8_t>{} : calls[0];
}

std::vector<std::int32_t> ClaimOverLan()
{
    // A separate loopback address from the other tests' devices and no --echo, so the device does
    // real bus work.
    SimLanDevProcess device("127.0.0.7", {});
    EXPECT_TRUE(device.Started()) << device.Output();
    RecordingClient client;
    std::uint32_t version = 0;
    EXPECT_TRUE(client.ConnectTo(device, version));
    std::uint32_t channels[2] = {};
    for (auto& channel : channels) {
        // Connect J1939 (0x80000), no flags, 250 kbit/s.
        auto answer = Exchange(client, Hex("03 00 01 00  00 00 08 00  00 00 00 00  90 D0 03 00"));
        // An empty result makes the size ASSERT in the test fail, instead of going on with channel
        // 0.
        if (answer.size() < 16)
            return {};
        EXPECT_EQ(Platform::LeReader(answer).U32(4), 0u);
        channel = Platform::LeReader(answer).U32(12);
    }
    std::vector<std::int32_t> results;
    for (const auto& c : kCases) {
        std::vector<std::uint8_t> request(16);
        Platform::LeWriter w(request);
        w.U16(0, 0x000E);
        w.U16(2, 1);
        w.U32(4, channels[c.channel]);
        w.U32(8, IOCTL_ID_J1939_ADDRESS_CLAIM);
        // 16 is the length of the record appended below, which makes the request 32 bytes long.
        w.U32(12, 16);
        auto record = ClaimRecord(c.address, c.name);
        request.insert(request.end(), record.begin(), record.end());
        auto answer = Exchange(client, request);
        // On the first answer that is not 24 bytes, it stops with a shorter result, which the size
        // ASSERT in the test then reports.
        if (answer.size() != 24) {
            ADD_FAILURE() << c.what << ": answer of " << answer.size() << " bytes";
            return results;
        }
        Platform::LeReader r(answer);
        EXPECT_EQ(r.U16(0), 0x800E);
        EXPECT_EQ(r.U32(4), channels[c.channel]);
        EXPECT_EQ(r.U32(16), IOCTL_ID_J1939_ADDRESS_CLAIM);
        EXPECT_EQ(r.U32(20), 0u);
        results.push_back(r.I32(8));
    }
    return results;
}

// The same cases through the in-process library on its own simulated device. No output structure
// is passed to Ioctl.
std::vector<std::int32_t> ClaimInProcess()
{
    auto& library = Maker::PassThru::PassThruLibrary::Instance();
    std::uint32_t deviceId = 0;
    EXPECT_EQ(library.Open("JOV-SIM", &deviceId), STATUS_NOERROR);
    std::uint32_t channels[2] = {};
    for (auto& channel : channels)
        EXPECT_EQ(library.Connect(deviceId, J1939_PS, 0, 250000, &channel), STATUS_NOERROR);
    std::vector<std::int32_t> results;
    for (const auto& c : kCases) {
        auto record = ClaimRecord(c.address, c.name);
        results.push_back(library.Ioctl(channels[c.channel], IOCTL_ID_J1939_ADDRESS_CLAIM, record.data(), nullptr));
    }
    library.Close(deviceId);
    return results;
}

TEST(LanDeviceClaim, AnsweredAsOnTheInProcessNetwork)
{
    auto overLan = ClaimOverLan();
    auto inProcess = ClaimInProcess();
    // This is an ASSERT so that a short LAN result stops the test before the vectors are compared
    // element by element.
    ASSERT_EQ(overLan.size(), std::size(kCases));
    EXPECT_EQ(overLan, inProcess);
    for (std::size_t i = 0; i < std::size(kCases); ++i)
        EXPECT_EQ(overLan[i], kCases[i].expected) << kCases[i].what;
}

} // namespace
} // namespace Jov::Sim::LanDev
