// The one-shot flash configuration file and the decision of a device opening.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/Environment.h"
#include "service/firmware/FirmwareImage.h"
#include "service/firmware/FlashConfig.h"
#include "service/firmware/FlashDevice.h"

namespace Jov::Dax::ServiceExecutable {
namespace {

namespace fs = std::filesystem;

class FlashConfigFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder = Platform::StateRoot() / "program";
        fs::create_directories(folder);
    }
    void WriteIni(const std::string& text) { std::ofstream(folder / kFlashConfigFileName) << text; }
    void WriteBytes(const fs::path& path, std::size_t n) { std::ofstream(path, std::ios::binary) << std::string(n, 'x'); }

    fs::path folder;
};

TEST_F(FlashConfigFile, ReadsEveryKeyResolvesPathsAndDeletesTheFile)
{
    fs::create_directories(folder / "img");
    WriteBytes(folder / "img" / "app.bin", 500);
    WriteBytes(folder / "boot.bin", 0);
    WriteIni("[JOVJ2535:APPL]\r\nFlashForce=1\r\nFlashIgnore=3\r\nFlashApplication=1\r\nFileApplication=img/app.bin\r\n"
             "FlashFlashloader=1\r\nFileFlashloader=missing.bin\r\nFlashBootloader=1\r\nFileBootloader=" +
             (folder / "boot.bin").string() +
             "\r\n[JOVJ2535:EEPROM]\r\nResetFBLFlag=1\r\nWriteDefaultSet=2\r\nDefaultSet=1,2,3\r\nEEPROM_Size_EXT=5\r\n"
             "EEPROM_Size_INT=4294967295\r\nEEPROMDumpfile_INT=int.txt\r\nEEPROMDumpfile_EXT=/tmp/ext.txt\r\n");
    FlashConfig c;
    c.Read(folder);
    EXPECT_FALSE(fs::exists(folder / kFlashConfigFileName));
    EXPECT_EQ(c.flashForce, 1);
    EXPECT_EQ(c.flashIgnore, 3);
    EXPECT_EQ(c.applicationImage.size(), 500u);
    EXPECT_TRUE(c.flashloaderImage.empty()); // missing: the built-in flash loader stays
    EXPECT_TRUE(c.bootloaderImage.empty());  // empty file
    EXPECT_EQ(c.resetFblFlag, 1);
    EXPECT_EQ(c.writeDefaultSet, 2);
    ASSERT_EQ(c.defaultSet.size(), 128u);
    EXPECT_EQ(c.defaultSet[5].Address, 20u);
    EXPECT_EQ((std::vector<std::uint8_t>(c.defaultSet[5].Data.begin(), c.defaultSet[5].Data.begin() + 4)),
              (std::vector<std::uint8_t>{0, 0, 0, 5}));
    EXPECT_EQ(c.eepromSizeExt, 5u);
    EXPECT_EQ(c.dumpFileInt, folder / "int.txt");
    EXPECT_EQ(c.dumpFileExt, fs::path("/tmp/ext.txt"));

    // The file is gone: the next opening has no order.
    FlashConfig next;
    next.Read(folder);
    EXPECT_EQ(next.flashForce, 0);
    EXPECT_TRUE(next.defaultSet.empty());
    EXPECT_FALSE(next.WantsEepromJobs());
}

TEST_F(FlashConfigFile, ImageFilesAreTakenOnlyWhenOrderedAndWithinTheLimit)
{
    WriteBytes(folder / "app.bin", 400);
    {
        std::ofstream(folder / "huge.bin").put('x');
        fs::resize_file(folder / "huge.bin", kMaxFirmwareImageSize + 1);
    }
    WriteIni("[JOVJ2535:APPL]\nFlashApplication=0\nFileApplication=app.bin\nFlashFlashloader=1\nFileFlashloader=huge.bin\n");
    FlashConfig c;
    c.Read(folder);
    EXPECT_TRUE(c.applicationImage.empty());
    EXPECT_TRUE(c.flashloaderImage.empty());
}

// An order goes back as it was placed, unless a newer order has come meanwhile: one placed beside the
// program stays as it is, and after one taken by another opening nothing goes back.
TEST_F(FlashConfigFile, AnOrderGoesBackWholeUnlessANewerOneHasCome)
{
    const std::string order = "[JOVJ2535:EEPROM]\r\nWriteDefaultSet=1\r\nEEPROM_Size_EXT=5\r\n";
    const std::string newer = "[JOVJ2535:APPL]\nFlashForce=1\n";
    enum class Meanwhile { Nothing, Placed, Taken };
    struct Case {
        const char* name;
        Meanwhile meanwhile;
        FlashConfig::OrderReturn result;
        const char* after; // the file beside the program afterwards; null: none
    };
    const Case cases[] = {{"nothing", Meanwhile::Nothing, FlashConfig::OrderReturn::PutBack, order.c_str()},
                          {"a newer order placed", Meanwhile::Placed, FlashConfig::OrderReturn::NewerOrder, newer.c_str()},
                          {"a newer order taken", Meanwhile::Taken, FlashConfig::OrderReturn::NewerOrder, nullptr}};
    const fs::path file = folder / kFlashConfigFileName;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteIni(order);
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        FlashConfig taken;
        taken.Read(folder);
        ASSERT_TRUE(taken.HasOrder());
        EXPECT_FALSE(fs::exists(file));
        if (c.meanwhile != Meanwhile::Nothing)
            WriteIni(newer);
        if (c.meanwhile == Meanwhile::Taken) {
            FlashConfig other;
            other.Read(folder);
            EXPECT_EQ(other.flashForce, 1);
        }
        EXPECT_EQ(taken.PutOrderBack(folder), c.result);
        if (c.after) {
            std::ifstream in(file, std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), c.after);
        } else {
            EXPECT_FALSE(fs::exists(file));
        }
        if (c.meanwhile == Meanwhile::Nothing) {
            EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        }
        // Nothing else is left beside the program.
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), fs::exists(file) ? 1 : 0);
        fs::remove(file);
    }
}

TEST(OpeningWork, FollowsVersionClassAndOrder)
{
    struct Case {
        int force, ignore, resetFbl, defaultSet;
        std::uint32_t ext, version, expected;
        bool allowed;
        OpeningWork work;
    };
    const Case cases[] = {
        {0, 0, 0, 0, 0, 0x00010706, 0x00010706, true, OpeningWork::None},
        {0, 0, 0, 0, 0, 0x00010705, 0x00010706, true, OpeningWork::UpdateFirmware},
        {0, 1, 0, 0, 0, 0x00010705, 0x00010706, true, OpeningWork::None},
        {0, 0, 0, 0, 0, 0x00010705, 0, false, OpeningWork::None},
        {1, 1, 0, 0, 0, 0x00010706, 0x00010706, false, OpeningWork::UpdateFirmware},
        {0, 0, 1, 1, 5, 0x00010705, 0x00010706, true, OpeningWork::UpdateFirmware}, // the update wins
        {0, 0, 1, 0, 0, 0x00010706, 0x00010706, true, OpeningWork::EepromJobs},
        {0, 0, 0, 1, 0, 0x00010706, 0x00010706, true, OpeningWork::EepromJobs},
        {0, 0, 0, 2, 0, 0x00010706, 0x00010706, true, OpeningWork::None},
        {0, 0, 0, 0, 5, 0x00010706, 0x00010706, true, OpeningWork::EepromJobs},
        {2, 0, 0, 0, 0, 0x00010706, 0x00010706, true, OpeningWork::None},
    };
    for (const Case& c : cases) {
        FlashConfig config;
        config.flashForce = c.force;
        config.flashIgnore = c.ignore;
        config.resetFblFlag = c.resetFbl;
        config.writeDefaultSet = c.defaultSet;
        config.eepromSizeExt = c.ext;
        EXPECT_EQ(DecideOpeningWork(config, c.version, c.expected, c.allowed), c.work)
            << "force " << c.force << " ignore " << c.ignore << " reset " << c.resetFbl << " set " << c.defaultSet << " ext " << c.ext
            << " version " << std::hex << c.version;
    }
}

} // namespace
} // namespace Jov::Dax::ServiceExecutable
