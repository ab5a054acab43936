/*
 * Builds candidate registrations from a discovery's device list, then walks the existing subkeys
 * of the PassThruSupport root once and sorts each into kept, stale or matched before it adds keys
 * for the candidates left over. A device's type picks the family prefixes, and its name is
 * stripped of the DNS domain; devices whose names cannot form a key are dropped before any key is
 * looked at. Judge takes a candidate out of the shared list when an existing key's ID and type
 * match it, so each device is matched at most once. Kept keys are remembered by their
 * ASCII-lowercased names so that no new key is created over them. New keys get every value, and
 * keys that exist already get only the changing ones.
 */
#include "service/SyncJ2534Registry.h"

#include "platform/DynamicLibrary.h"
#include "platform/Registry.h"
#include "platform/System.h"
#include "platform/Text.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <list>
#include <set>
#include <vector>

namespace Jov::Service {
namespace {

namespace Reg = Platform::Registry;
using NetworkTP::JOV_TP_DEVICE;

constexpr std::u16string_view kVendor = u"Jov";
// Written as the "CAN" and "ISO15765" values, and only into keys this code creates.
constexpr std::uint32_t kDefaultBitRate = 500;

constexpr std::u16string_view kValueVendor = u"Vendor";
constexpr std::u16string_view kValueId = u"Jov Specific ID";
constexpr std::u16string_view kValueFunctionLibrary = u"FunctionLibrary";
// "Specifc" is how J2534 applications that read these entries spell it.
constexpr std::u16string_view kValueSpecificName = u"Jov Specifc Name";
constexpr std::u16string_view kValueName = u"Name";
constexpr std::u16string_view kValueAddress = u"Jov Specific Address";
constexpr std::u16string_view kValueLocalAddress = u"Jov Specific Address local";
constexpr std::u16string_view kValuePort = u"Jov Specifc Port";
constexpr std::u16string_view kValueType = u"Jov Specific Type";
constexpr std::u16string_view kValueSerial = u"Jov Specific Serial";

// Protocols the LAN devices do not offer through J2534.
constexpr std::array<std::u16string_view, 8> kUnsupportedProtocols = {
    u"J1850PWM", u"J1850VPW", u"ISO9141", u"ISO14230", u"SCI_A_ENGINE", u"SCI_A_TRANS", u"SCI_B_ENGINE", u"SCI_B_TRANS"};

// Entries made at setup that stand for "whichever device is there"; a discovery never touches them.
// "JOV_DAX_LOCAL" is the service's own internal connection.
constexpr std::array<std::u16string_view, 8> kAutomaticNames = {
    u"JOV_LCEXT_AUTO", u"JOV_LCINT_AUTO", u"JOV_DAX_CDS_AUTO", u"JOV_DAX_AUTO",
    u"JOV_QAR2_AUTO",  u"JOV_NYXA_AUTO",  u"JOV_DAX_DISCOVER", u"JOV_DAX_LOCAL"};

// A range of device types, inclusive at both ends, that share one subkey prefix and one "Name"
// prefix.
struct Family {
    std::uint32_t firstType, lastType;
    std::u16string_view subkeyPrefix, namePrefix;
};
// J2534NamePrefixes takes the first range that holds a type: type 4 gives "Jov-LCINT " and
// "JOV_LCINT_", while types such as 7 or 8 fall in no range and get no key.
constexpr std::array<Family, 5> kFamilies = {{
    {1, 2, u"Jov-DAX ", u"JOV_DAX_"},
    {3, 4, u"Jov-LCINT ", u"JOV_LCINT_"},
    {5, 6, u"Jov-LCEXT ", u"JOV_LCEXT_"},
    {9, 10, u"Jov-QAR2 ", u"JOV_QAR2_"},
    {17, 18, u"Jov-NYXA ", u"JOV_NYXA_"},
}};

// A discovered device that can be registered.
struct Candidate {
    // Points into the device list passed to SyncJ2534Registry, so a Candidate is only valid during
    // that call.
    const JOV_TP_DEVICE* device;
    std::u16string shortName;
    std::u16string subkey;
    std::u16string name; // "Name" prefix + short name
};

// A short name becomes part of a key path: it must be one key name, and printable.
bool UsableShortName(std::u16string_view name)
{
    // The length is counted in char16_t units against the registry's limit for one key name.
    if (name.empty() || name.size() > Reg::kMaxKeyNameChars)
        return false;
    // A backslash would split the name into a key path; C0 controls, DEL and the C1 range
    // 0x80-0x9F are not printable.
    return std::none_of(name.begin(), name.end(),
                        [](char16_t c) { return c == u'\\' || c < 0x20 || (c >= 0x7F && c <= 0x9F); });
}

// Only A-Z are folded, so "Jov-DAX Ab" becomes "jov-dax ab" while letters outside ASCII keep their
// case.
std::u16string AsciiLower(std::u16string_view text)
{
    std::u16string lower(text);
    for (auto& c : lower)
        if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c - u'A' + u'a');
    return lower;
}

std::u16string DottedAddress(std::uint32_t networkOrder)
{
    in_addr address{};
    address.s_addr = networkOrder;
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &address, text, sizeof text) == nullptr)
        return {};
    return Platform::Utf8ToUtf16(text);
}

// Values that are the same for every key written in one sync.
struct Context {
    std::u16string functionLibrary; // empty: none is written
    std::uint32_t hostPort = 0;
};

// The values that can change between discoveries: these are rewritten on matched keys and on keys
// that exist already, and they are written last for new keys. The port is the same for every
// device.
void WriteAlwaysValues(Reg::HKEY key, const Candidate& c, const Context& context)
{
    Reg::RegSetString(key, kValueName, c.name);
    Reg::RegSetString(key, kValueAddress, DottedAddress(c.device->address));
    Reg::RegSetString(key, kValueLocalAddress, DottedAddress(c.device->localAddress));
    Reg::RegSetDword(key, kValuePort, context.hostPort);
    Reg::RegSetDword(key, kValueType, c.device->type);
    Reg::RegSetDword(key, kValueSerial, c.device->serial);
}

// J2534 applications read the values in this order, the changing ones last.
void WriteAllValues(Reg::HKEY key, const Candidate& c, const Context& context)
{
    // Vendor, the two bit rates and a 0 for each unsupported protocol are written only when a key
    // is first created, so later changes to them in the registry are not overwritten.
    Reg::RegSetString(key, kValueVendor, kVendor);
    Reg::RegSetDword(key, u"CAN", kDefaultBitRate);
    Reg::RegSetDword(key, u"ISO15765", kDefaultBitRate);
    for (auto protocol : kUnsupportedProtocols)
        Reg::RegSetDword(key, protocol, 0);
    Reg::RegSetString(key, kValueId, c.shortName);
    // Without a program folder, the key names no library.
    if (!context.functionLibrary.empty())
        Reg::RegSetString(key, kValueFunctionLibrary, context.functionLibrary);
    Reg::RegSetString(key, kValueSpecificName, c.name);
    WriteAlwaysValues(key, c, context);
}

// Keep leaves the key untouched and also blocks new keys of the same name, Delete removes the
// whole tree, and Match rewrites the changing values.
enum class Verdict { Keep, Delete, Match };

// What the subkey is: another maker's or an automatic entry (kept as it is), a device entry whose
// device is still in `candidates` (matched, its candidate taken out), or a stale entry.
Verdict Judge(Reg::HKEY root, const std::u16string& subkey, std::list<Candidate>& candidates,
              Candidate& matched)
{
    Reg::HKEY key{};
    if (Reg::RegOpenKeyEx(root, subkey, Reg::KEY_READ, &key) != Reg::ERROR_SUCCESS)
        return Verdict::Keep; // gone or unreadable: nothing known about it
    std::u16string specificName, id;
    std::uint32_t nameType = 0, idType = 0, type = 0;
    // Delete is the default for a key of this maker: it stays unless a candidate matches, and that
    // covers a key whose ID or type value is missing or has the wrong type.
    Verdict verdict = Verdict::Delete;
    // A key with no string "Jov Specifc Name" is treated as another maker's, and one with an
    // automatic name is a setup entry; both are kept.
    if (Reg::RegQueryString(key, kValueSpecificName, specificName, &nameType) != Reg::ERROR_SUCCESS ||
        nameType != Reg::REG_SZ || IsAutomaticJ2534Name(specificName)) {
        verdict = Verdict::Keep;
    } else if (Reg::RegQueryString(key, kValueId, id, &idType) == Reg::ERROR_SUCCESS && idType == Reg::REG_SZ &&
               Reg::RegQueryDword(key, kValueType, type) == Reg::ERROR_SUCCESS) {
        // ID and type must both match, so the same short name under another type counts as a
        // different device.
        const auto found = std::find_if(candidates.begin(), candidates.end(), [&](const Candidate& c) {
            return c.shortName == id && c.device->type == type;
        });
        if (found != candidates.end()) {
            // Taking the candidate out means a second key with the same ID and type finds no match
            // and is deleted as stale.
            matched = std::move(*found);
            candidates.erase(found);
            verdict = Verdict::Match;
        }
    }
    Reg::RegCloseKey(key);
    return verdict;
}

// All names are collected before any key is deleted, because deleting while enumerating by index
// would shift the later indices and skip keys.
std::vector<std::u16string> SubkeyNames(Reg::HKEY root)
{
    std::vector<std::u16string> names;
    std::uint32_t count = 0;
    if (Reg::RegQueryInfoKey(root, &count, nullptr, nullptr, nullptr, nullptr) != Reg::ERROR_SUCCESS)
        return names;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::u16string name;
        if (Reg::RegEnumKey(root, i, name) != Reg::ERROR_SUCCESS)
            break; // the list changed under us; the keys named so far are still judged
        names.push_back(std::move(name));
    }
    return names;
}

} // namespace

// When no family holds the type, both outputs are left unchanged.
bool J2534NamePrefixes(std::uint32_t type, std::u16string_view& subkeyPrefix, std::u16string_view& namePrefix)
{
    for (const auto& family : kFamilies) {
        if (type >= family.firstType && type <= family.lastType) {
            subkeyPrefix = family.subkeyPrefix;
            namePrefix = family.namePrefix;
            return true;
        }
    }
    return false;
}

// With the domain "lab.local", "dax1.lab.local" becomes "dax1", and ".lab.local" itself stays
// whole because it is not longer than the suffix. With an empty domain the suffix is ".", so
// "dax1." becomes "dax1".
std::u16string ShortDeviceName(std::u16string_view discoveredName, std::u16string_view dnsDomain)
{
    std::u16string suffix = u"." + std::u16string(dnsDomain);
    if (discoveredName.size() > suffix.size() && discoveredName.ends_with(suffix))
        discoveredName.remove_suffix(suffix.size());
    return std::u16string(discoveredName);
}

bool IsAutomaticJ2534Name(std::u16string_view name)
{
    return std::find(kAutomaticNames.begin(), kAutomaticNames.end(), name) != kAutomaticNames.end();
}

// Opens the root with full access and returns with nothing changed when it cannot; the root key is
// never created.
void SyncJ2534Registry(const NetworkTP::JOV_TP_DEVICE_LIST& devices, std::uint16_t port,
                       const std::filesystem::path& programFolder)
{
    Reg::HKEY root{};
    if (Reg::RegOpenKeyEx(Reg::HKEY_LOCAL_MACHINE, kPassThruSupportKey, Reg::KEY_ALL_ACCESS, &root) !=
        Reg::ERROR_SUCCESS)
        return;

    Context context;
    // The port is written in host order: a port of 8080 that arrives as its big-endian bytes is
    // stored as 8080.
    context.hostPort = ntohs(port);
    if (!programFolder.empty()) {
        std::string folder = programFolder.string();
        // Trailing slashes are trimmed before the file name is appended, so "/opt/jov//" gives
        // "/opt/jov/libJOV44J32_2.so".
        while (folder.size() > 1 && folder.back() == '/')
            folder.pop_back();
        context.functionLibrary = Platform::Utf8ToUtf16(folder + "/" + std::string(kJ2534LibraryFile));
    }
    const std::u16string domain = Platform::Utf8ToUtf16(Platform::DnsDomainName());

    // A list, because Judge erases matched candidates from anywhere in it.
    std::list<Candidate> candidates;
    for (const auto& device : devices) {
        std::u16string_view subkeyPrefix, namePrefix;
        if (!J2534NamePrefixes(device.type, subkeyPrefix, namePrefix))
            continue;
        Candidate c{&device, ShortDeviceName(device.name, domain), {}, {}};
        c.subkey = std::u16string(subkeyPrefix) + c.shortName;
        c.name = std::u16string(namePrefix) + c.shortName;
        // The length check comes after the prefix is added, since the subkey is longer than the
        // short name. A device dropped here is not in the list, so an existing key of it is judged
        // stale and deleted.
        if (!UsableShortName(c.shortName) || c.subkey.size() > Reg::kMaxKeyNameChars)
            continue;
        candidates.push_back(std::move(c));
    }

    // Keys left as they are; a new device whose key name clashes with one of them does not overwrite it.
    std::set<std::u16string> untouchable;
    for (const auto& subkey : SubkeyNames(root)) {
        Candidate matched{};
        switch (Judge(root, subkey, candidates, matched)) {
        case Verdict::Keep:
            // Stored lowercased so that the clash test below ignores ASCII case.
            untouchable.insert(AsciiLower(subkey));
            break;
        case Verdict::Delete:
            Reg::RegDeleteTree(root, subkey);
            break;
        case Verdict::Match: {
            Reg::HKEY key{};
            // RegCreateKeyEx opens the existing key here. If it cannot, the key is deleted, and
            // its candidate, already out of the list, gets no key in this sync.
            if (Reg::RegCreateKeyEx(root, subkey, Reg::KEY_ALL_ACCESS, &key) == Reg::ERROR_SUCCESS) {
                WriteAlwaysValues(key, matched, context);
                Reg::RegCloseKey(key);
            } else {
                Reg::RegDeleteTree(root, subkey);
            }
            break;
        }
        }
    }

    // Only devices that matched no existing key remain here.
    for (const auto& c : candidates) {
        // A kept key such as another maker's "jov-dax x" blocks the candidate "Jov-DAX X".
        if (untouchable.count(AsciiLower(c.subkey)))
            continue;
        Reg::HKEY key{};
        std::uint32_t disposition = 0;
        // The key can exist already when two candidates share a subkey: devices of types 1 and 2
        // both named "x" map to "Jov-DAX x", so the first creates it with every value and the
        // second only rewrites the changing ones.
        if (Reg::RegCreateKeyEx(root, c.subkey, Reg::KEY_ALL_ACCESS, &key, &disposition) != Reg::ERROR_SUCCESS)
            continue;
        if (disposition == Reg::REG_CREATED_NEW_KEY)
            WriteAllValues(key, c, context);
        else
            WriteAlwaysValues(key, c, context);
        Reg::RegCloseKey(key);
    }
    Reg::RegCloseKey(root);
}

// The static_cast picks this two-argument overload out of the overloaded name, so its address lies
// in the binary this code is linked into, and that binary's folder is used.
void SyncJ2534Registry(const NetworkTP::JOV_TP_DEVICE_LIST& devices, std::uint16_t port)
{
    SyncJ2534Registry(devices, port,
                      Platform::ModuleFolderOf(reinterpret_cast<const void*>(
                          static_cast<void (*)(const NetworkTP::JOV_TP_DEVICE_LIST&, std::uint16_t)>(
                              &SyncJ2534Registry))));
}

} // namespace Jov::Service
