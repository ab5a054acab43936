/*
 * Reads the library's settings from an INI file beside the module, through the platform's profile
 * calls. The path is set once, on first use, by BuildPath, and each read converts it to a narrow
 * path for the platform call. The lookups split an ISO 11783 NAME into its fields, turn each field
 * number into a decimal key and read that key from a fixed section. Function and device-class
 * lookups fall back from a more specific section to a general one.
 */
#include "activity/frame/Settings.h"

#include "activity/bus/NameFields.h" // header only: no link to the bus part
#include "activity/frame/Helpers.h"
#include "platform/PrivateProfile.h"

#include <mutex>

namespace {

// This is the buffer size for every string read; the header promises values of at most 255
// characters.
constexpr std::size_t kSettingBufferChars = 256;

std::once_flag g_pathOnce;
std::u16string g_settingsPath;

void BuildPath()
{
    // call_once makes the first caller build the path, and every later caller sees it without
    // racing.
    std::call_once(g_pathOnce, [] {
        if (g_settingsPath.empty())
            g_settingsPath = GetModuleFolder() + u"SowlineData.ini";
    });
}

std::filesystem::path NativePath()
{
    BuildPath();
    return WideToNarrow(g_settingsPath);
}

// A chain of lookups in which a value that is present but empty counts as missing.
std::u16string LookupChain(const std::u16string& specificSection, const std::u16string& section, const std::u16string& key)
{
    // Example: LookupFunction with industry group 2, device class 5 and function 130 tries key
    // "130" in [Functions_2_5], then in [Functions], then key "default" in [Functions], and
    // finally falls back to "Unknown".
    std::u16string text = ReadSettingString(specificSection, key, u"");
    if (text.empty())
        text = ReadSettingString(section, key, u"");
    if (text.empty())
        text = ReadSettingString(section, u"default", u"Unknown");
    return text;
}

} // namespace

std::u16string GetSettingsFilePath()
{
    BuildPath();
    return g_settingsPath;
}

void SetSettingsFilePathForTesting(std::u16string_view path)
{
    // Building the path first uses up the once flag, so a later BuildPath cannot overwrite the
    // test path.
    BuildPath();
    g_settingsPath = path;
}

std::u16string ReadSettingString(std::u16string_view section, std::u16string_view key, std::u16string_view def)
{
    return Jov::Platform::GetProfileString(NativePath(), section, key, def, kSettingBufferChars);
}

std::int32_t ReadSettingInt(std::u16string_view key, std::int32_t def)
{
    // Integers come only from section [Config].
    return Jov::Platform::GetProfileInt(NativePath(), u"Config", key, def);
}

std::u16string NumberToText(std::uint32_t value)
{
    return NarrowToWide(std::to_string(value));
}

std::u16string LookupManufacturerCode(std::uint64_t name)
{
    return ReadSettingString(u"ManufacturerCodes", NumberToText(NameFields::Of(name).manufacturerCode), u"Unknown");
}

std::u16string LookupIndustryGroup(std::uint64_t name)
{
    return ReadSettingString(u"IndustryGroups", NumberToText(NameFields::Of(name).industryGroup), u"Unknown");
}

std::u16string LookupFunction(std::uint64_t name)
{
    const NameFields fields = NameFields::Of(name);
    const std::u16string ig = NumberToText(fields.industryGroup);
    const std::u16string k = NumberToText(fields.deviceClass);
    return LookupChain(u"Functions_" + ig + u"_" + k, u"Functions", NumberToText(fields.function));
}

std::u16string LookupDeviceClass(std::uint64_t name)
{
    const NameFields fields = NameFields::Of(name);
    const std::u16string ig = NumberToText(fields.industryGroup);
    return LookupChain(u"DeviceClasses_" + ig, u"DeviceClasses", NumberToText(fields.deviceClass));
}

std::u16string LookupNetNumberManufacturer(std::int32_t netNumber)
{
    // The key is the net number in decimal, at most 7 digits as the system formats it.
    std::string digits = std::to_string(netNumber);
    // Keeps the first seven characters, so 12345678 looks up key "1234567".
    if (digits.size() > 7)
        digits.resize(7);
    return ReadSettingString(u"NetNumberManufacturer", NarrowToWide(digits), u"Unknown");
}
