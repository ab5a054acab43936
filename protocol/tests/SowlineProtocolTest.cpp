// libSowline.so driven through libJOVActi1.so on the simulated network: the CAN trace (connection
// type 1) and a whole network check (type 0), their response streams byte for byte where the protocol
// fixes them, and the files they leave judged by python-can and unzip.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ProtocolClient.h"
#include "activity/dataset/NetworkCheckParameters.h"
#include "activity/frame/StatusRecord.h"
#include "activity/frame/TraceParameters.h"

namespace {

namespace fs = std::filesystem;
// Every test drives this one slot: SetUp configures it and TearDown closes it.
constexpr std::uint32_t kSlot = 7;
// Handed to ActionValues for the slot before it is configured.
constexpr std::uint32_t kBitRate = 250000;

// Runs the command through the shell with stderr merged into stdout, optionally hands back
// everything it printed, and returns its exit code, or -1 when popen fails or the command did not
// exit normally.
int RunCommand(const std::string& command, std::string* output = nullptr)
{
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    char chunk[4096];
    std::string out;
    // Reads 4096-byte chunks until fread returns 0; a failed popen skips the loop and leaves the
    // output empty.
    for (std::size_t n; pipe && (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        out.append(chunk, n);
    // pclose gives the wait status that the macros below decode.
    const int status = pipe ? ::pclose(pipe) : -1;
    if (output)
        *output = out;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SowlineThroughProtocol : public ::testing::Test {
protected:
    // The order matters: the slot's action values are set before Configure, and the results folder
    // exists before any request names it.
    void SetUp() override
    {
        ASSERT_TRUE(client.Loaded()) << ::dlerror();
        ASSERT_EQ(client.ActionValues(kSlot, 0, kBitRate), 0u);
        ASSERT_EQ(client.Configure(kSlot, SOWLINE_LIBRARY_PATH), 0u);
        m_folder = fs::path(std::getenv("JOV_ROOT")) / "results";
        fs::create_directories(m_folder);
    }
    // Closing the slot must succeed even when the test body failed early.
    void TearDown() override { EXPECT_EQ(client.close(kSlot, 0), 0u); }

    // Status codes of the records until the stream ends; the result path record is kept.
    std::vector<std::int32_t> Codes(std::uint32_t timeoutMs)
    {
        // The record size limit of 100000 is passed on each poll.
        std::vector<std::int32_t> codes;
        for (;;) {
            const auto r = client.Next(kSlot, timeoutMs, 100000);
            if (r.code == P_RESPONSE_END)
                return codes;
            // An error or a final record ends the collection early, with a test failure but
            // without looping forever.
            EXPECT_EQ(r.code, 0u);
            EXPECT_FALSE(r.final);
            if (r.code != 0 || r.final)
                return codes;
            // Status records contribute their code; a record of type 7 carries the result path as
            // UTF-16 from byte 4, at most 260 units; any other record is skipped.
            if (const auto status = StatusRecord::ParseStatus(r.bytes))
                codes.push_back(status->code);
            else if (StatusRecord::TypeOf(r.bytes) == 7)
                m_resultPath = Jov::Platform::LeReader(r.bytes).Utf16(4, 260);
        }
    }

    ProtocolClient client{JOVACTI1_PATH};
    fs::path m_folder;
    // Set by Codes from the last type 7 record of any stream it has read.
    std::u16string m_resultPath;
};

} // namespace

TEST_F(SowlineThroughProtocol, TraceRecordsTheSimulatedBus)
{
    TraceParameters parameters;
    const fs::path trace = m_folder / "trace";
    parameters.tracePath = Jov::Platform::Utf8ToUtf16(trace.string());
    parameters.netNumber = 1;
    parameters.traceComment1 = u"through the protocol";
    const auto block = parameters.Serialize();
    ASSERT_EQ(block.size(), 3084u);
    // Connection type 1 (the CAN trace) with the serialized parameters as its data block.
    ASSERT_EQ(client.Request(kSlot, 1, 0, 0, block), 0u);

    // Byte 0 and the whole status record in one piece.
    const Piece started = client.Respond(kSlot, 2000);
    ASSERT_EQ(started.code, 0u);
    ASSERT_EQ(started.lengthA, 1041u);
    EXPECT_EQ(started.lengthC, 1041u);
    EXPECT_EQ(started.bytes[0], P_STREAM_STATUS);
    const auto status = StatusRecord::ParseStatus(std::span(started.bytes).subspan(1));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 103);
    // Starting the trace answers with this single record, then the end of the stream.
    EXPECT_EQ(client.Respond(kSlot, 200).code, P_RESPONSE_END);

    // Gives the simulated network time to put frames into the trace before it is stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // the simulated network talks meanwhile
    ASSERT_EQ(client.Request(kSlot, 1, 1), 0u);
    // Stopping answers with exactly one status record, code 105.
    EXPECT_EQ(Codes(2000), std::vector<std::int32_t>{105});

    std::string frames;
    // The script reads the .asc file the trace wrote; its output is shown when it fails and must
    // not be empty.
    ASSERT_EQ(RunCommand("/usr/bin/python3 " READ_ASC_SCRIPT " " + trace.string() + ".asc", &frames), 0) << frames;
    EXPECT_NE(frames, "") << "no frame in the trace";
}

TEST_F(SowlineThroughProtocol, NetworkCheckEndsWith257AndLeavesAValidArchive)
{
    NetworkCheckParameters p;
    p.resultFolder = Jov::Platform::Utf8ToUtf16(m_folder.string());
    p.toolName = u"protocol test";
    p.toolManufacturer = u"Jov";
    p.toolVersion = u"1.5";
    p.netNumber = 1;
    p.useGeneratedArchiveName = true;
    p.bootupTimeBase = 0;
    p.observationTime = 1;
    const auto block = p.Serialize();
    ASSERT_EQ(client.Request(kSlot, 0, 0, 0, block), 0u);
    // Polls may wait up to 10 s each while the check runs; its last status must be 257.
    const auto codes = Codes(10000);
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes.back(), 257);

    ASSERT_EQ(client.Request(kSlot, 0, 10), 0u);
    // Only drained: the path record of either stream has set m_resultPath by now.
    Codes(2000);
    const fs::path archive = Jov::Platform::Utf16ToUtf8(m_resultPath);
    ASSERT_TRUE(fs::is_regular_file(archive)) << archive;
    // With a generated name the archive lands directly in resultFolder.
    EXPECT_EQ(archive.parent_path(), m_folder);
    std::string out;
    // unzip -t checks every entry of the archive and exits with 0 only when all are intact.
    EXPECT_EQ(RunCommand("unzip -t '" + archive.string() + "'", &out), 0) << out;
}
