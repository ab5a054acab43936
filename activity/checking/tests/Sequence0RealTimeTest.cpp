// Checking sequence 0 in real time, as a client meets it: started through the slot accessor, its records
// read with DLL_GetStatus, replies given while it holds, and the records read back by the independent
// python decoder. The demonstration touches no bus, so no pass-thru library is opened.
#include "activity/checking/CheckingSequenceProt.h"
#include "activity/checking/bench/RecordLines.h"
#include "activity/checking/bench/SequenceTableWidths.h"
#include "activity/frame/ConnectionAccess.h"
#include "activity/frame/ConnectionFactory.h"
#include "activity/frame/SowlineExports.h"
#include "platform/Environment.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

using namespace CheckingSequences;

namespace {

// Drives checking sequence 0 through the exported connection functions the way a client would. It
// registers the sequence's connection type, connects, starts the sequence on the slot and polls
// DLL_GetStatus for records, answering each hold as its record arrives. Every record is written to
// a file behind a length prefix and also turned into a record line. After disconnecting and
// restoring the previous connection type, the file goes to the python decoder, whose output must
// match the expected run exactly.
constexpr std::int32_t kRecordDelivered = 0;
constexpr std::int32_t kCheckingSequences = 3;

// The cast holds only because this slot was connected with the checking-sequence type registered
// in the test.
std::int32_t OnEngine(std::uint32_t slot, const std::function<std::int32_t(CCheckingSequenceProt&)>& use)
{
    return UseConnection(slot, [&](CProtocol& p) { return use(static_cast<CCheckingSequenceProt&>(p)); });
}

TEST(CheckingSequence0RealTime, RunsThroughTheExportsAndDecodesInPython)
{
    CheckingBench::TeachSequenceTableWidths();
    // The previous creator is kept so it can be put back after cleanup, leaving the registry as
    // other tests expect it.
    const ConnectionCreateFunction previous = RegisterConnectionType(kCheckingSequences, CreateCheckingSequenceConnection);
    ASSERT_EQ(DLL_Startup(), 0);
    std::uint32_t slot = 0;
    ASSERT_EQ(DLL_Connect(kCheckingSequences, &slot), 0);
    ASSERT_EQ(OnEngine(slot, [](CCheckingSequenceProt& e) { return e.SubmitStart(0, 0); }), 0);

    const auto rawPath = Jov::Platform::StateRoot() / "sequence0.records";
    std::FILE* raw = std::fopen(rawPath.c_str(), "wb");
    ASSERT_NE(raw, nullptr);
    std::string lines;
    std::vector<std::uint8_t> buffer(4096);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool done = false;
    while (!done && std::chrono::steady_clock::now() < end) {
        // length goes in as the buffer's capacity and comes back as the record's size, so it is
        // reset before every call.
        std::uint32_t length = static_cast<std::uint32_t>(buffer.size());
        if (DLL_GetStatus(slot, 0, &length, buffer.data()) != kRecordDelivered) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        // Each record is preceded by its size as four little-endian bytes, which is how the
        // decoder splits the file back into records.
        const std::uint8_t n[4] = {std::uint8_t(length), std::uint8_t(length >> 8), std::uint8_t(length >> 16),
                                   std::uint8_t(length >> 24)};
        std::fwrite(n, 1, 4, raw);
        std::fwrite(buffer.data(), 1, length, raw);
        const std::string line = CheckingBench::RecordLine({buffer.data(), length});
        lines += line + "\n";
        // Every U1 hold is acknowledged, and the closing question U2 9995 is answered 0, so the
        // sequence ends with S0 1.6 0 0 instead of starting over.
        if (line.rfind("U1 ", 0) == 0)
            OnEngine(slot, [](CCheckingSequenceProt& e) { return e.SubmitAcknowledge(); });
        else if (line == "U2 9995")
            OnEngine(slot, [](CCheckingSequenceProt& e) { return e.SubmitAnswer(0); });
        done = line == "S0 1.6 0 0";
    }
    // The file is closed before the decoder opens it, so every written byte is flushed.
    std::fclose(raw);
    EXPECT_TRUE(done) << lines;
    EXPECT_EQ(DLL_Disconnect(slot), 0);
    DLL_Cleanup();
    RegisterConnectionType(kCheckingSequences, previous);

    // stderr is merged into the pipe so a decoder error shows in the failure message.
    const std::string command = "/usr/bin/python3 " CHECKING_RECORD_DECODER " " + rawPath.string() + " 2>&1";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string decoded;
    char chunk[512];
    while (std::fgets(chunk, sizeof chunk, pipe) != nullptr)
        decoded += chunk;
    ASSERT_EQ(::pclose(pipe), 0) << decoded;
    EXPECT_EQ(decoded,
              "C1007\nC1008\nS0 1.1 0 0\nU0 9999\nS0 1.2 2 -1\nU1 9998\nC1010\nC1013\nS0 1.2 0 0\nS0 1.3 1 3000\n"
              "S0 1.3 0 0\nS0 1.4 2 -1\nU1 9997\nC1010\nC1013\nS0 1.4 0 0\nS0 1.5 0 0\n"
              "T9996 | 'Source' 'Timestamp' p1862 p1863 p1866 p5244 p5203 p1865 p1864 | v246 v0 r1862:fffa "
              "r1863:fffffffa r1866:fa r5244:00 r5203:01 r1865:01 r1864:01\n"
              "S0 1.6 2 -1\nU2 9995\nC1012\nC1014\nS0 1.6 0 0\n")
        << lines;
}

} // namespace
