// DLL_Test through a copy of libSowline.so on the simulated pass-thru library, with the test's duration
// in the settings file beside it: the archive it leaves as output.zip in the user's temp folder (judged
// by unzip, Python's zipfile and xmllint), the slots and start-ups of a host around it, a lost device,
// and two self tests at once.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "ArchiveTestSupport.h"
#include "LibraryCopy.h"
#include "XmlLint.h"

namespace {

namespace fs = std::filesystem;

constexpr std::int32_t kNetworkCheck = 0;
constexpr std::int32_t kNoSuchSlot = 2;
constexpr std::int32_t kNotStarted = 4;
constexpr std::int32_t kIdleAndEmpty = 10;
constexpr std::uint32_t kDeviceLost = 3;
// The self test names its device "" and the simulated library opens a device of that name.
constexpr char kSelfTestDevice[] = "";

std::string Settings(const std::string& duration)
{
    return "[Test]\r\nDuration=" + duration + "\r\n";
}

fs::path UserTemp()
{
    return ArchiveTest::Root() / "tmp"; // the sandbox's TMPDIR
}

fs::path OutputZip()
{
    return UserTemp() / "output.zip";
}

std::string XPath(const fs::path& file, const std::string& expression)
{
    auto output = Jov::XmlBinding::TestSupport::RunXmlLint({"--xpath", expression, file.string()}).output;
    while (!output.empty() && output.back() == '\n')
        output.pop_back();
    return output;
}

// What the runs left in the temp folder besides output.zip and the library's own per-run folder.
std::vector<fs::path> LeftInTemp()
{
    std::vector<fs::path> left;
    for (const auto& path : ArchiveTest::TreeOf(UserTemp())) {
        const bool runFolder = path.parent_path() == UserTemp() && path.filename().string().rfind("jov-run.", 0) == 0;
        if (path != OutputZip() && !runFolder)
            left.push_back(path);
    }
    return left;
}

class SelfTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        lib.Load(SOWLINE_LIBRARY_PATH, ArchiveTest::Sandbox() / "lib", Settings("0"));
        ASSERT_TRUE(lib.Loaded());
    }
    void TearDown() override
    {
        if (lib.Loaded()) {
            lib.setDeviceFault(kSelfTestDevice, 0);
            while (m_startups-- > 0)
                lib.cleanup();
        }
    }

    void HostStartup()
    {
        ASSERT_EQ(lib.startup(), 0);
        ++m_startups;
    }
    void HostCleanup()
    {
        ASSERT_EQ(lib.cleanup(), 0);
        --m_startups;
    }
    std::int32_t SlotState(std::uint32_t slot) const
    {
        std::vector<std::uint8_t> buffer(4096);
        auto length = static_cast<std::uint32_t>(buffer.size());
        return lib.getStatus(slot, 0, &length, buffer.data());
    }

    // A whole result archive of the check with the self test's tool texts.
    static void ExpectSelfTestArchive(const fs::path& zip)
    {
        struct stat st {};
        ASSERT_EQ(::lstat(zip.c_str(), &st), 0) << "no " << zip;
        ASSERT_TRUE(S_ISREG(st.st_mode)) << zip << " is not a plain file";
        EXPECT_TRUE(ArchiveTest::UnzipTestPasses(zip));
        const auto names = ArchiveTest::ZipInfoNames(zip);
        ASSERT_EQ(names.size(), 3u);
        const std::string base = names[0].substr(0, names[0].rfind('.'));
        EXPECT_EQ(names, (std::vector<std::string>{base + ".asc", base + ".xml", "Checksum.crc"}));
        EXPECT_EQ(ArchiveTest::Tool("checksums " + ArchiveTest::Quote(zip)),
                  (std::vector<std::string>{"MATCH " + base + ".asc", "MATCH " + base + ".xml", "MATCH Checksum.crc"}));

        const fs::path xml = ArchiveTest::Sandbox() / "output.xml";
        ASSERT_EQ(ArchiveTest::RunCommand("unzip -p " + ArchiveTest::Quote(zip) + " " + base + ".xml > " +
                                          ArchiveTest::Quote(xml)).exitCode, 0);
        const auto valid = Jov::XmlBinding::TestSupport::ValidateWithSchema(JOV_LENIENT_XSD, xml);
        EXPECT_EQ(valid.exitCode, 0) << valid.output;
        const std::string tool = "//*[local-name()='DiagnosticTool']";
        EXPECT_EQ(XPath(xml, "string(" + tool + "/@name)"), "Visual Studio Debugger");
        EXPECT_EQ(XPath(xml, "string(" + tool + "/@manufacturer)"), "Tavernik");
        EXPECT_EQ(XPath(xml, "string(" + tool + "/@version)"), "9.0");
        EXPECT_EQ(XPath(xml, "string(" + tool + "/@serialNumber)"), "12345678");
        EXPECT_EQ(XPath(xml, "count(//*[local-name()='DiagnosticInterface'][@name=''])"), "1")
            << "the empty device name is the device's name";
        fs::remove(xml);
    }

    LibraryCopyTest::SowlineCopy lib;

private:
    int m_startups = 0;
};

} // namespace

// Whatever lay under the name before, a run leaves its own whole archive there as a plain file; with a
// host's table in place the host's connection and start-up stay, without one none is left behind.
TEST_F(SelfTest, LeavesItsArchiveAsOutputZipInTheUserTempFolder)
{
    enum class Before { kNothing, kLastArchive, kLink };
    struct Case {
        const char* what;
        std::string duration;
        Before before;
        bool host;
    };
    const std::vector<Case> cases = {
        {"duration 0, no host", "0", Before::kNothing, false},
        {"duration 1, the last archive there, a host with slot 0", "1", Before::kLastArchive, true},
        {"duration 0, a link planted under the name", "0", Before::kLink, false},
    };
    const fs::path victim = ArchiveTest::Sandbox() / "victim";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(OutputZip());
        ArchiveTest::WriteFile(victim, "not to be written");
        if (c.before == Before::kLastArchive)
            ArchiveTest::WriteFile(OutputZip(), "the last archive");
        if (c.before == Before::kLink)
            fs::create_symlink(victim, OutputZip());
        std::uint32_t hostSlot = 99;
        if (c.host) {
            HostStartup();
            ASSERT_EQ(lib.connect(kNetworkCheck, &hostSlot), 0);
            ASSERT_EQ(hostSlot, 0u);
        }
        lib.WriteSettings(Settings(c.duration));

        EXPECT_EQ(lib.test(), 0);

        ExpectSelfTestArchive(OutputZip());
        EXPECT_EQ(ArchiveTest::ReadFile(victim), "not to be written");
        EXPECT_EQ(LeftInTemp(), std::vector<fs::path>{});
        if (c.host) {
            EXPECT_EQ(SlotState(hostSlot), kIdleAndEmpty) << "the host's connection is untouched";
            EXPECT_EQ(SlotState(1), kNoSuchSlot) << "the self test's own slot is free again";
            EXPECT_EQ(lib.disconnect(hostSlot), 0);
            HostCleanup();
        } else {
            std::uint32_t slot = 99;
            EXPECT_EQ(lib.connect(kNetworkCheck, &slot), kNotStarted) << "its start-up was undone";
        }
    }
}

// With all 16 slots taken by a host the self test runs nothing: every connection keeps its slot and no
// action reached any of them.
TEST_F(SelfTest, WithEverySlotTakenItLeavesTheOtherSlotsAlone)
{
    HostStartup();
    for (std::uint32_t expected = 0; expected < 16; ++expected) {
        std::uint32_t slot = 99;
        ASSERT_EQ(lib.connect(kNetworkCheck, &slot), 0);
        ASSERT_EQ(slot, expected);
    }
    fs::remove(OutputZip());

    EXPECT_EQ(lib.test(), 0);

    for (std::uint32_t slot = 0; slot < 16; ++slot)
        EXPECT_EQ(SlotState(slot), kIdleAndEmpty) << "slot " << slot;
    EXPECT_FALSE(fs::exists(fs::symlink_status(OutputZip())));
    EXPECT_EQ(LeftInTemp(), std::vector<fs::path>{});
    for (std::uint32_t slot = 0; slot < 16; ++slot)
        EXPECT_EQ(lib.disconnect(slot), 0);
}

// A check that cannot open its device makes no archive: the answer is still 0, the last archive stays
// and the self test's slot is free again.
TEST_F(SelfTest, ALostDeviceStillAnswers0)
{
    HostStartup();
    ArchiveTest::WriteFile(OutputZip(), "the last archive");
    ASSERT_EQ(lib.setDeviceFault(kSelfTestDevice, kDeviceLost), 0);

    EXPECT_EQ(lib.test(), 0);

    EXPECT_EQ(ArchiveTest::ReadFile(OutputZip()), "the last archive");
    EXPECT_EQ(SlotState(0), kNoSuchSlot);
    EXPECT_EQ(LeftInTemp(), std::vector<fs::path>{});
}

// Two self tests at once each run their own connection and stop and free it; the archive left is whole.
TEST_F(SelfTest, TwoAtOnceEachUseTheirOwnSlot)
{
    HostStartup();
    fs::remove(OutputZip());
    lib.WriteSettings(Settings("1"));
    std::latch start(2);
    std::vector<std::int32_t> results(2, -1);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < 2; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            results[i] = lib.test();
        });
    }
    for (auto& t : threads)
        t.join();

    EXPECT_EQ(results, (std::vector<std::int32_t>{0, 0}));
    for (std::uint32_t slot = 0; slot < 16; ++slot)
        EXPECT_EQ(SlotState(slot), kNoSuchSlot) << "slot " << slot << " was left behind";
    ExpectSelfTestArchive(OutputZip());
    EXPECT_EQ(LeftInTemp(), std::vector<fs::path>{});
}
