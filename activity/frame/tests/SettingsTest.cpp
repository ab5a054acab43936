/*
 * Tests the settings reader, which answers integers and strings with caller defaults and looks up
 * display names for fields taken from a 64-bit NAME. The fixture points the reader at a written
 * temp file or a missing path through SetSettingsFilePathForTesting before the lookups run.
 */
#include "activity/frame/Settings.h"

#include "activity/frame/Helpers.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

// NAME with the given industry group, device class, function and manufacturer code.
std::uint64_t Name(unsigned ig, unsigned deviceClass, unsigned function, unsigned manufacturer = 0)
{
    // Places the industry group at bit 60, device class at bit 49, function at bit 40 and
    // manufacturer at bit 21. For example, Name(2, 4, 130) is 2<<60 | 4<<49 | 130<<40.
    return (std::uint64_t(ig) << 60) | (std::uint64_t(deviceClass) << 49) | (std::uint64_t(function) << 40)
        | (std::uint64_t(manufacturer) << 21);
}

class Settings : public ::testing::Test {
protected:
    void UseFile(const std::string& content)
    {
        const auto path = CreateTempFileName();
        // Written in binary mode, so the "\n" line ends reach the file exactly as given.
        std::ofstream(WideToNarrow(path), std::ios::binary) << content;
        SetSettingsFilePathForTesting(path);
    }
    void UseNoFile() { SetSettingsFilePathForTesting(GetTempFolder() + u"no-such-SowlineData.ini"); }
};

} // namespace

TEST(SettingsPath, LiesNextToTheModule)
{
    EXPECT_EQ(GetSettingsFilePath(), GetModuleFolder() + u"SowlineData.ini");
}

TEST_F(Settings, WithoutTheFileEverythingIsDefault)
{
    UseNoFile();
    // A second round shows that repeated reads of a missing file keep answering the defaults.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(ReadSettingInt(u"BaseSourceAddress", SettingsDefaults::kBaseSourceAddress), 249);
        EXPECT_EQ(ReadSettingInt(u"StatusUpdateInterval", SettingsDefaults::kStatusUpdateInterval), 300);
        EXPECT_EQ(ReadSettingString(u"Test", u"Duration", SettingsDefaults::kTestDuration), u"30");
        // With no file, every lookup answers "Unknown".
        EXPECT_EQ(LookupManufacturerCode(Name(2, 4, 130, 33)), u"Unknown");
        EXPECT_EQ(LookupIndustryGroup(Name(2, 4, 130)), u"Unknown");
        EXPECT_EQ(LookupFunction(Name(2, 4, 130)), u"Unknown");
        EXPECT_EQ(LookupDeviceClass(Name(2, 4, 130)), u"Unknown");
        EXPECT_EQ(LookupNetNumberManufacturer(1), u"Unknown");
    }
}

TEST_F(Settings, LookupChainsPreferTheSpecificSection)
{
    // Functions are looked up first in the section named by industry group and device class
    // ([Functions_2_4]), then in [Functions], then under its default key. So 131 falls through to
    // the generic section, and 132 to the default.
    UseFile(
        "[Config]\nBaseSourceAddress=128\n"
        "[ManufacturerCodes]\n33=Maker 33\n"
        "[IndustryGroups]\n2=Agricultural and Forestry\n"
        "[Functions]\n130=Generic function\n131=Only generic\nx=\ndefault=Some function\n"
        "[Functions_2_4]\n130=Specific function\n132=\n"
        "[DeviceClasses]\ndefault=Any class\n"
        "[NetNumberManufacturer]\n1=Interface maker\n");
    EXPECT_EQ(ReadSettingInt(u"BaseSourceAddress", 249), 128);
    EXPECT_EQ(LookupManufacturerCode(Name(2, 4, 130, 33)), u"Maker 33");
    EXPECT_EQ(LookupIndustryGroup(Name(2, 4, 130)), u"Agricultural and Forestry");
    EXPECT_EQ(LookupFunction(Name(2, 4, 130)), u"Specific function");
    EXPECT_EQ(LookupFunction(Name(2, 4, 131)), u"Only generic");
    EXPECT_EQ(LookupFunction(Name(2, 4, 132)), u"Some function"); // empty specific value counts as missing
    // No [Functions_2_5] section exists, so the generic 130 is used.
    EXPECT_EQ(LookupFunction(Name(2, 5, 130)), u"Generic function");
    EXPECT_EQ(LookupDeviceClass(Name(2, 4, 130)), u"Any class");
    // Any NAME without its own class entry gets the section's default value.
    EXPECT_EQ(LookupDeviceClass(Name(1, 9, 0)), u"Any class");
    EXPECT_EQ(LookupNetNumberManufacturer(1), u"Interface maker");
}

TEST_F(Settings, LongValuesAreCutTo255Characters)
{
    UseFile("[ManufacturerCodes]\n33=" + std::string(300, 'm') + "\n");
    // The 300-character value comes back cut to its first 255 characters.
    EXPECT_EQ(LookupManufacturerCode(Name(0, 0, 0, 33)), std::u16string(255, u'm'));
}
