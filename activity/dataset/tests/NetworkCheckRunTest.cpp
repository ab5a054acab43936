// A network check through libSowline.so on the simulated pass-thru library: the start steps, their
// failures, and the result archive a stopped check leaves, judged by unzip, Python's zipfile and
// xmllint. The check worker's phases are not part of this yet: a started check runs until it is stopped.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "ArchiveTestSupport.h"
#include "NetworkCheckArchive.h"
#include "NetworkCheckDriving.h"
#include "XmlLint.h"
#include "activity/dataset/NetworkCheckParameters.h"
#include "activity/frame/SowlineExports.h"
#include "activity/frame/StatusRecord.h"
#include "platform/ByteOrder.h"
#include "platform/Text.h"
#include "tests/support/ThreadCount.h"

namespace {

constexpr std::int32_t kBitRate = SowlineTest::kCheckBitRate;
constexpr std::uint32_t kDeviceLost = 3; // the simulated library's fault: every call on the device fails

using Jov::Test::ThreadsOfThisProcess;
using Jov::Test::ThreadsOnceAtMost;

// Regular files below the temp folder that the library uses (the sandbox sets TMPDIR).
std::vector<std::string> TempFiles()
{
    std::vector<std::string> files;
    for (const auto& path : ArchiveTest::TreeOf(ArchiveTest::Root() / "tmp")) {
        if (std::filesystem::is_regular_file(path))
            files.push_back(path.string());
    }
    return files;
}

std::string XPath(const std::filesystem::path& file, const std::string& expression)
{
    auto output = Jov::XmlBinding::TestSupport::RunXmlLint({"--xpath", expression, file.string()}).output;
    while (!output.empty() && output.back() == '\n')
        output.pop_back();
    return output;
}

class NetworkCheckRun : public ::testing::Test, protected SowlineTest::SowlineLibraries {
protected:
    void SetUp() override
    {
        const auto bin = std::filesystem::path(SOWLINE_LIBRARY_PATH).parent_path();
        Load(bin / "libJOV44J32_2.so", SOWLINE_LIBRARY_PATH);
        ASSERT_TRUE(Loaded());
        ASSERT_EQ(startup(), 0);
        m_results = ArchiveTest::Sandbox() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::remove_all(m_results);
        std::filesystem::create_directories(m_results);
    }
    void TearDown() override
    {
        if (Loaded()) {
            EXPECT_EQ(cleanup(), 0);
        }
    }

    NetworkCheckParameters Parameters() const
    {
        NetworkCheckParameters p = SowlineTest::CheckParameters(m_results);
        p.toolComment = u"tool comment";
        p.userComment = u"user comment";
        p.traceComment1 = u"first";
        p.traceComment2 = u"second";
        return p;
    }

    std::int32_t StartCheck(std::uint32_t slot, const NetworkCheckParameters& parameters, std::int32_t bitRate = kBitRate)
    {
        return SowlineTest::StartCheck(*this, slot, parameters, bitRate);
    }
    std::int32_t Action(std::uint32_t slot, std::int32_t action) { return SowlineTest::StartAction(*this, slot, action); }

    // The status records queued now: codes, and the texts of 127.
    std::vector<std::int32_t> Codes(std::uint32_t slot, std::vector<std::string>* texts = nullptr,
                                    std::u16string* resultPath = nullptr)
    {
        std::vector<std::int32_t> codes;
        for (;;) {
            std::vector<std::uint8_t> buffer(2048);
            auto length = static_cast<std::uint32_t>(buffer.size());
            if (getStatus(slot, 0, &length, buffer.data()) != 0)
                return codes;
            buffer.resize(length);
            if (const auto status = StatusRecord::ParseStatus(buffer)) {
                codes.push_back(status->code);
                if (texts && status->code == 127)
                    texts->push_back(Jov::Platform::Utf16ToUtf8(status->text));
            } else if (resultPath && StatusRecord::TypeOf(buffer) == 7) {
                *resultPath = Jov::Platform::LeReader(buffer).Utf16(4, 260);
            }
        }
    }

    // The first check of the process starts the simulated network's own threads; counting starts after it.
    void WarmUp()
    {
        std::uint32_t slot = 99;
        ASSERT_EQ(connect(0, &slot), 0);
        ASSERT_EQ(StartCheck(slot, Parameters()), 0);
        ASSERT_EQ(Action(slot, 1), 0);
        ASSERT_EQ(disconnect(slot), 0);
        for (const auto& file : ResultFiles())
            std::filesystem::remove_all(file);
    }

    std::vector<std::filesystem::path> ResultFiles() const
    {
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(m_results))
            files.push_back(entry.path());
        return files;
    }

    std::filesystem::path m_results;
};

const std::vector<std::int32_t> kStopCodes = {288, 289, 256, 257};
// A check stopped right after its start: the worker begins the boot-up phase (80), sees the stop and
// ends the run early (1), then the stop sequence.
const std::vector<std::int32_t> kStartThenStopCodes = {16, 17, 18, 32, 35, 34, 33, 48, 80, 1, 288, 289, 256, 257};

} // namespace

// A start that fails leaves nothing behind (thread, open device, temp or result file), and the next
// start on the same connection runs.
TEST_F(NetworkCheckRun, AFailedStartLeavesNothingAndTheNextStartRuns)
{
    struct Case {
        const char* what;
        std::int32_t bitRate;
        std::string resultFolder; // empty: the test's own
        bool deviceLost;
        std::vector<std::int32_t> codes;
        std::string failureText; // part of the 127 text
    };
    const std::string missing = (m_results / "missing" / "folder").string();
    ArchiveTest::WriteFile(ArchiveTest::Sandbox() / "plain-file", "x");
    const std::vector<Case> cases = {
        {"wrong bit rate", 500000, "", false, {16, 17, 18, 30}, ""},
        {"device lost", kBitRate, "", true, {16, 17, 18, 30}, ""},
        {"missing result folder", kBitRate, missing, false, {16, 17, 18, 127}, "Cannot create the result archive " + missing + "/"},
        {"result folder is a file", kBitRate, (ArchiveTest::Sandbox() / "plain-file").string(), false, {16, 17, 18, 127},
         "Cannot create the result archive "},
    };
    WarmUp();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t threadsBefore = ThreadsOfThisProcess();
        std::uint32_t slot = 99;
        ASSERT_EQ(connect(0, &slot), 0);
        auto parameters = Parameters();
        if (!c.resultFolder.empty())
            parameters.resultFolder = Jov::Platform::Utf8ToUtf16(c.resultFolder);
        if (c.deviceLost) {
            ASSERT_EQ(setDeviceFault("PRELTONA1", kDeviceLost), 0);
        }
        EXPECT_EQ(StartCheck(slot, parameters, c.bitRate), 131);
        ASSERT_EQ(setDeviceFault("PRELTONA1", 0), 0);
        std::vector<std::string> texts;
        EXPECT_EQ(Codes(slot, &texts), c.codes);
        if (!c.failureText.empty()) {
            ASSERT_EQ(texts.size(), 1u);
            EXPECT_EQ(texts[0].rfind(c.failureText, 0), 0u) << texts[0];
        }
        EXPECT_EQ(ThreadsOnceAtMost(threadsBefore), threadsBefore) << "a thread was left behind";
        EXPECT_EQ(TempFiles(), std::vector<std::string>{});
        EXPECT_EQ(ResultFiles(), std::vector<std::filesystem::path>{});

        // The device was closed again: the next check opens it and runs.
        ASSERT_EQ(StartCheck(slot, Parameters()), 0);
        EXPECT_EQ(Action(slot, 1), 0);
        EXPECT_EQ(Codes(slot), kStartThenStopCodes);
        EXPECT_EQ(ResultFiles().size(), 1u);
        EXPECT_EQ(disconnect(slot), 0);
        EXPECT_EQ(ThreadsOnceAtMost(threadsBefore), threadsBefore);
        for (const auto& file : ResultFiles())
            std::filesystem::remove(file);
    }
}

// However the check is ended (action 1, an abort, the host disconnecting), its archive holds the trace,
// the data set and the checksum file, in that order, and the data set is one the schema accepts.
TEST_F(NetworkCheckRun, AStoppedCheckLeavesAValidResultArchive)
{
    enum class Stop { kAction1, kAbort, kDisconnect };
    WarmUp();
    for (const Stop stop : {Stop::kAction1, Stop::kAbort, Stop::kDisconnect}) {
        SCOPED_TRACE(static_cast<int>(stop));
        for (const auto& file : ResultFiles())
            std::filesystem::remove_all(file);
        const std::size_t threadsBefore = ThreadsOfThisProcess();
        std::uint32_t slot = 99;
        ASSERT_EQ(connect(0, &slot), 0);
        ASSERT_EQ(StartCheck(slot, Parameters()), 0);
        EXPECT_EQ(Action(slot, 10), 9) << "the result path is refused while the check runs";
        EXPECT_EQ(Action(slot, 7), 9);

        if (stop == Stop::kDisconnect) {
            EXPECT_EQ(disconnect(slot), 0);
        } else {
            EXPECT_EQ(stop == Stop::kAction1 ? Action(slot, 1) : abortAction(slot), 0);
            std::vector<std::string> texts;
            EXPECT_EQ(Codes(slot, &texts), kStartThenStopCodes);
            EXPECT_EQ(texts, std::vector<std::string>{}) << "no saving failure";
        }
        EXPECT_EQ(ThreadsOnceAtMost(threadsBefore), threadsBefore) << "a thread was left behind";
        EXPECT_EQ(TempFiles(), std::vector<std::string>{});

        const auto files = ResultFiles();
        ASSERT_EQ(files.size(), 1u);
        const std::filesystem::path zip = files[0];
        ASSERT_EQ(zip.extension(), ".zip");
        const std::string base = zip.stem().string();
        if (stop != Stop::kDisconnect) {
            std::u16string resultPath;
            EXPECT_EQ(Action(slot, 10), 0);
            Codes(slot, nullptr, &resultPath);
            EXPECT_EQ(Jov::Platform::Utf16ToUtf8(resultPath), zip.string());
            EXPECT_EQ(disconnect(slot), 0);
        }

        const auto xml = SowlineTest::CheckResultArchive(zip);
        ASSERT_FALSE(xml.empty());
        EXPECT_EQ(XPath(xml, "string(//*[local-name()='DiagnosticInterface']/@serialNumber)"), "4A4F56013A7F");
        EXPECT_EQ(XPath(xml, "string(//*[local-name()='DiagnosticInterface']/@name)"), "PRELTONA1");
        EXPECT_EQ(XPath(xml, "string(//*[local-name()='DiagnosticTool']/@name)"), "Sowline test");
        EXPECT_EQ(XPath(xml, "string(//*[local-name()='DataSetInformation']/@UserComment)"), "user comment");
        EXPECT_NE(XPath(xml, "string(//*[local-name()='SystemInformation']/@os)"), "");
        // The archive lists the trace and the data set itself, each "OK".
        EXPECT_EQ(XPath(xml, "count(//*[local-name()='Documents'][@Status='OK'][@fileName='" + base + ".asc'])"), "1");
        EXPECT_EQ(XPath(xml, "count(//*[local-name()='Documents'][@Status='OK'][@fileName='" + base + ".xml'])"), "1");
        EXPECT_EQ(XPath(xml, "count(//*[local-name()='aefCheckSumFile'][@fileName='Checksum.crc'])"), "1");
        std::filesystem::remove(xml);
    }
}
