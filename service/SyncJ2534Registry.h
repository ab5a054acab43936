// Keeps the J2534 registration of the maker's LAN devices in step with what a discovery found.
//
// J2534 applications find pass-thru devices below HKLM "Software\PassThruSupport.04.04", one subkey per
// device naming the library to load. After each discovery the service rewrites the changing values of
// the devices still there, deletes the keys of devices that are gone and adds keys for new ones. Keys of
// other makers and the automatic entries made at setup are left alone. The root key is never created:
// without it, J2534 support is not installed and nothing is registered.
//
// Discovered names come from the network: a name that cannot be a key name (empty, longer than a key
// name may be, holding a backslash or a control character) or a type without a name prefix gets no key.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "maker/nettp/TransportProtocol.h"

namespace Jov::Service {

inline constexpr std::u16string_view kPassThruSupportKey = u"Software\\PassThruSupport.04.04";
inline constexpr std::string_view kJ2534LibraryFile = "libJOV44J32_2.so";

// The subkey and "Name" prefixes of a discovered type; false for a type without them.
bool J2534NamePrefixes(std::uint32_t type, std::u16string_view& subkeyPrefix, std::u16string_view& namePrefix);

// The discovered name without "." + dnsDomain at its end (compared case-sensitively), when it is longer
// than that suffix.
std::u16string ShortDeviceName(std::u16string_view discoveredName, std::u16string_view dnsDomain);

// Whether a subkey with this "Jov Specifc Name" belongs to an automatic entry.
bool IsAutomaticJ2534Name(std::u16string_view name);

// Synchronises the registration with `devices` (what Discover returned; empty when it failed). port:
// the discovery request's port, in network order. The library path registered is programFolder +
// "/libJOV44J32_2.so"; without a folder no "FunctionLibrary" is written. Failures of single keys and
// values are skipped.
void SyncJ2534Registry(const NetworkTP::JOV_TP_DEVICE_LIST& devices, std::uint16_t port,
                       const std::filesystem::path& programFolder);
// The same with the folder of the program this code is linked into.
void SyncJ2534Registry(const NetworkTP::JOV_TP_DEVICE_LIST& devices, std::uint16_t port);

} // namespace Jov::Service
