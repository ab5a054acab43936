// The network check's actions as a host sees them: through the real exports of an activity library whose
// connection type 0 is the network check over a run that does no bus work (FakeNetworkCheck.h).
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <JovVersion.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "activity/dataset/NetworkCheckParameters.h"
#include "activity/frame/SowlineExports.h"
#include "activity/frame/StatusRecord.h"
#include "platform/ByteOrder.h"
#include "platform/Environment.h"
#include "platform/Text.h"
#include "tests/support/ThreadCount.h"

namespace {

// Returns whatever dlsym finds for the name, cast to the export's pointer type, so a name the
// library lacks comes back as a null pointer.
template <typename Fn>
Fn Bind(void* handle, const char* name)
{
    return reinterpret_cast<Fn>(::dlsym(handle, name));
}

using Jov::Test::ThreadsOfThisProcess;
using Jov::Test::ThreadsOnceAtMost;

// One line per record, so that a row of the table can name what it expects.
std::string Describe(const std::vector<std::uint8_t>& record)
{
    // The reader is built over the whole record, so the fields below are read at offsets that
    // count the 4 bytes ahead of each payload.
    const Jov::Platform::LeReader r(record);
    const auto type = StatusRecord::TypeOf(record);
    // TypeOf gives nothing when the record is too short to carry a type, and that is reported as
    // "short record".
    if (!type)
        return "short record";
    if (*type == 0) {
        const auto status = StatusRecord::ParseStatus(record);
        if (!status)
            return "bad status record";
        return "status " + std::to_string(status->code) + " progress " + std::to_string(status->progress);
    }
    if (*type == 5) {
        if (record.size() != 4 + 9)
            return "version record of " + std::to_string(record.size()) + " bytes";
        return "version " + std::to_string(r.U16(4)) + "." + std::to_string(r.U16(6)) + "." + std::to_string(r.U16(8))
            + "." + std::to_string(r.U16(10)) + " end " + std::to_string(r.U8(12));
    }
    // The 520 payload bytes hold 260 UTF-16 units. A path that takes all 260 units has no
    // terminator inside the record, which the description marks as "(unterminated)".
    if (*type == 7) {
        if (record.size() != 4 + 520)
            return "path record of " + std::to_string(record.size()) + " bytes";
        const std::u16string path = r.Utf16(4, 260);
        return "path " + Jov::Platform::Utf16ToUtf8(path) + (path.size() == 260 ? " (unterminated)" : "");
    }
    // Any other type is named by its number, so a failing row shows what arrived.
    return "record type " + std::to_string(*type);
}

// The state the connection is put in before a row's own action runs.
enum class Before {
    kNothing,  // a new connection
    kRunning,  // action 0 started a check that still runs
    kFinished, // a check ran and was stopped by action 1
};

// kNull passes a null pointer with the serialized length, kShort drops the last serialized byte
// and kLong appends a zero byte, so only kValid gives the exact size.
enum class Block { kNull, kValid, kShort, kLong };

struct Row {
    const char* what;
    Before before;
    std::int32_t action;
    Block block;
    std::int32_t answer;
    // The expected answer of DLL_StartAction and the Describe lines the action queues. Empty means
    // the action posts nothing.
    std::vector<std::string> records; // posted by the action, in order
};

class NetworkCheckExports : public ::testing::Test {
protected:
    void SetUp() override
    {
        // RTLD_NOW resolves every symbol at load, so a library that cannot be resolved fails here
        // rather than in a row.
        m_library = ::dlopen(NETWORK_CHECK_TEST_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(m_library, nullptr) << ::dlerror();
        startup = Bind<DLL_Startup_t>(m_library, "DLL_Startup");
        cleanup = Bind<DLL_Cleanup_t>(m_library, "DLL_Cleanup");
        connect = Bind<DLL_Connect_t>(m_library, "DLL_Connect");
        disconnect = Bind<DLL_Disconnect_t>(m_library, "DLL_Disconnect");
        startAction = Bind<DLL_StartAction_t>(m_library, "DLL_StartAction");
        getStatus = Bind<DLL_GetStatus_t>(m_library, "DLL_GetStatus");
        getVersion = Bind<DLL_GetVersion_t>(m_library, "DLL_GetVersion");
        ASSERT_EQ(startup(), 0);
        // Each test gets its own folder, emptied first, so the is_empty checks see only files
        // written by this run.
        m_folder = Jov::Platform::StateRoot() / "network-check" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::remove_all(m_folder);
        std::filesystem::create_directories(m_folder);
    }
    void TearDown() override
    {
        // Cleanup goes through the library before dlclose unmaps its code, and only when the load
        // succeeded.
        if (m_library) {
            EXPECT_EQ(cleanup(), 0);
            ::dlclose(m_library);
        }
    }

    std::int32_t Start(std::uint32_t slot, std::int32_t action, Block block, const NetworkCheckParameters& parameters = {})
    {
        auto bytes = parameters.Serialize();
        if (block == Block::kShort)
            bytes.pop_back();
        if (block == Block::kLong)
            bytes.push_back(0);
        // Only the block pointer changes with kNull. The length argument still carries the
        // serialized size.
        return startAction(slot, action, u"", 250000, 0, 0, static_cast<std::int32_t>(bytes.size()),
                           block == Block::kNull ? nullptr : bytes.data(), 0, nullptr);
    }

    // Every record queued now, and the answer that ended the taking (7 while running, 10 when idle).
    std::vector<std::string> Records(std::uint32_t slot, std::int32_t* end = nullptr)
    {
        // Polls with a zero wait until getStatus answers anything but 0. Each record is described,
        // and the final answer is handed back through end.
        std::vector<std::string> out;
        for (;;) {
            std::vector<std::uint8_t> buffer(2048);
            auto length = static_cast<std::uint32_t>(buffer.size());
            const auto rc = getStatus(slot, 0, &length, buffer.data());
            if (rc != 0) {
                if (end)
                    *end = rc;
                return out;
            }
            buffer.resize(length);
            out.push_back(Describe(buffer));
        }
    }

    NetworkCheckParameters Parameters() const
    {
        NetworkCheckParameters p;
        p.resultFolder = Jov::Platform::Utf8ToUtf16(m_folder.string());
        // A fixed archive name makes the result path predictable: the folder followed by
        // "/Result.zip".
        p.archiveFileName = u"Result.zip";
        return p;
    }

    void* m_library = nullptr;
    std::filesystem::path m_folder;
    DLL_Startup_t startup = nullptr;
    DLL_Cleanup_t cleanup = nullptr;
    DLL_Connect_t connect = nullptr;
    DLL_Disconnect_t disconnect = nullptr;
    DLL_StartAction_t startAction = nullptr;
    DLL_GetStatus_t getStatus = nullptr;
    DLL_GetVersion_t getVersion = nullptr;
};

} // namespace

TEST_F(NetworkCheckExports, EachActionAnswersAndPostsAsTheHostExpects)
{
    std::int32_t major = 0, minor = 0;
    ASSERT_EQ(getVersion(&major, &minor), 0);
    // Major and minor come from the library. Build and revision come from the header the test is
    // built with, and the end byte is expected to be 0.
    const std::string version = "version " + std::to_string(major) + "." + std::to_string(minor) + "."
        + std::to_string(JOV_VERSION_BUILD) + "." + std::to_string(JOV_VERSION_REVISION) + " end 0";
    const std::string resultPath = "path " + m_folder.string() + "/Result.zip";
    const std::string stopped = "status 288 progress 0";
    const std::string queueStopped = "status 289 progress 0";
    const std::string finishing = "status 256 progress 0";
    const std::string finished = "status 257 progress 0";

    const std::vector<Row> rows = {
        {"null block", Before::kNothing, 0, Block::kNull, 3, {}},
        {"8224 bytes", Before::kNothing, 0, Block::kShort, 12, {}},
        {"8226 bytes", Before::kNothing, 0, Block::kLong, 12, {}},
        {"action 2", Before::kNothing, 2, Block::kValid, 6, {}},
        {"action 3", Before::kNothing, 3, Block::kValid, 6, {}},
        {"action 4", Before::kNothing, 4, Block::kValid, 6, {}},
        {"action 5", Before::kNothing, 5, Block::kValid, 6, {}},
        {"action 6", Before::kNothing, 6, Block::kValid, 6, {}},
        {"action 9", Before::kNothing, 9, Block::kValid, 6, {}},
        {"action 11", Before::kNothing, 11, Block::kValid, 6, {}},
        {"version", Before::kNothing, 7, Block::kNull, 0, {version}},
        {"version after a check", Before::kFinished, 7, Block::kNull, 0, {version}},
        {"action 8 never started", Before::kNothing, 8, Block::kNull, 0, {}},
        {"action 8 after a check", Before::kFinished, 8, Block::kNull, 0, {}},
        {"stop never started", Before::kNothing, 1, Block::kNull, 0, {stopped, queueStopped}},
        {"stop after a check", Before::kFinished, 1, Block::kNull, 0, {}},
        {"result path", Before::kFinished, 10, Block::kNull, 0, {resultPath}},
        {"start while running", Before::kRunning, 0, Block::kValid, 9, {}},
        {"version while running", Before::kRunning, 7, Block::kNull, 9, {}},
        {"result path while running", Before::kRunning, 10, Block::kNull, 9, {}},
        {"action 8 in the boot-up phase", Before::kRunning, 8, Block::kNull, 0, {"status 624 progress 1"}},
        {"stop while running", Before::kRunning, 1, Block::kNull, 0, {stopped, queueStopped, finishing, finished}},
    };
    // Each row runs on a fresh connection. For kFinished, the stop's four records are drained here
    // so that the row compares only what its own action posts.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::uint32_t slot = 99;
        ASSERT_EQ(connect(0, &slot), 0);
        if (row.before != Before::kNothing) {
            ASSERT_EQ(Start(slot, 0, Block::kValid, Parameters()), 0);
            if (row.before == Before::kFinished) {
                ASSERT_EQ(Start(slot, 1, Block::kNull), 0);
                ASSERT_EQ(Records(slot), (std::vector<std::string>{stopped, queueStopped, finishing, finished}));
            }
        }
        // The count is taken after the check is started or stopped, so only threads the row's
        // action leaves behind can raise it.
        const std::size_t threadsBefore = ThreadsOfThisProcess();
        EXPECT_EQ(Start(slot, row.action, row.block, Parameters()), row.answer);
        std::int32_t end = 0;
        EXPECT_EQ(Records(slot, &end), row.records);
        // A row that leaves a check running must see 7, and the check is then stopped with action
        // 1 so that no check outlives the row.
        if (row.before == Before::kRunning && row.action != 1) {
            EXPECT_EQ(end, 7) << "the check must still run";
            EXPECT_EQ(Start(slot, 1, Block::kNull), 0);
        } else {
            // After every other row nothing may run (answer 10), and the thread count must not
            // exceed the one taken before the action.
            EXPECT_EQ(end, 10) << "nothing may run after this action";
            EXPECT_LE(ThreadsOnceAtMost(threadsBefore), threadsBefore) << "a thread was left behind";
        }
        EXPECT_EQ(disconnect(slot), 0);
        // No row writes an archive, not even a check that ran and was stopped.
        EXPECT_TRUE(std::filesystem::is_empty(m_folder)) << "a file was left behind";
    }
}

// The result path fills the record's 520 bytes; a longer one is cut there and keeps no terminator.
TEST_F(NetworkCheckExports, AResultPathLongerThanTheRecordIsCutAt520Bytes)
{
    auto parameters = Parameters();
    // A 150-character component pushes the folder long, while the assertion below keeps it under
    // 260 units so the archive name gets a positive length.
    parameters.resultFolder = Jov::Platform::Utf8ToUtf16(m_folder.string() + "/" + std::string(150, 'f'));
    const std::size_t folderUnits = parameters.resultFolder.size();
    ASSERT_LT(folderUnits, 260u);
    // The name fills the path to 300 units. With a 200-unit folder, for example, the name gets 99
    // units, and 200 + 1 + 99 = 300.
    parameters.archiveFileName = std::u16string(299 - folderUnits, u'n');
    const std::string path = Jov::Platform::Utf16ToUtf8(parameters.resultFolder + u"/" + parameters.archiveFileName);
    // A UTF-8 size of 300 also shows that every unit is ASCII, so substr(0, 260) below cuts at
    // exactly 260 units.
    ASSERT_EQ(path.size(), 300u);

    std::uint32_t slot = 99;
    ASSERT_EQ(connect(0, &slot), 0);
    ASSERT_EQ(Start(slot, 0, Block::kValid, parameters), 0);
    ASSERT_EQ(Start(slot, 1, Block::kNull), 0);
    // Drains the stop records so the next read holds only the path record.
    Records(slot);
    ASSERT_EQ(Start(slot, 10, Block::kNull), 0);
    // Only the first 260 units of the 300-unit path fit in the record, and none of the record's
    // space is left for a terminator.
    EXPECT_EQ(Records(slot), (std::vector<std::string>{"path " + path.substr(0, 260) + " (unterminated)"}));
    EXPECT_EQ(disconnect(slot), 0);
}
