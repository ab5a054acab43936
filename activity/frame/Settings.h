// The library's settings file "SowlineData.ini" in the folder of the library module: tuning values in
// [Config] and [Test], and the tables that turn the fields of an ISO 11783 NAME and the CAN net number
// into texts. The user edits the file; the library only reads it. Every value is optional.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace SettingsDefaults {
inline constexpr std::int32_t kBaseSourceAddress = 249;
inline constexpr std::int32_t kStatusUpdateInterval = 300;    // ms
inline constexpr std::int32_t kBootupActivityTimeout = 5000;  // ms
inline constexpr std::int32_t kAddressClaimTimeout = 3000;    // ms
inline constexpr std::int32_t kIsoBusResponseTimeout = 3000;  // ms
inline constexpr std::int32_t kUseBlockingMessageTasks = 1;
inline constexpr const char16_t* kTestDuration = u"30";       // seconds
} // namespace SettingsDefaults

// The settings file's path, fixed for the process on first use.
std::u16string GetSettingsFilePath();
// Points the settings at another file; for tests only, before the settings are used by other threads.
void SetSettingsFilePathForTesting(std::u16string_view path);

// A value of at most 255 characters; def when the file or key is missing.
std::u16string ReadSettingString(std::u16string_view section, std::u16string_view key, std::u16string_view def);
// An integer of section [Config].
std::int32_t ReadSettingInt(std::u16string_view key, std::int32_t def);

std::u16string NumberToText(std::uint32_t value);

std::u16string LookupManufacturerCode(std::uint64_t name);
std::u16string LookupIndustryGroup(std::uint64_t name);
std::u16string LookupFunction(std::uint64_t name);
std::u16string LookupDeviceClass(std::uint64_t name);
std::u16string LookupNetNumberManufacturer(std::int32_t netNumber);
