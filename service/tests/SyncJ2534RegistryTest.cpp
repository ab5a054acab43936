// The J2534 registration after a discovery, seeded and read back with jovreg, which shares no code with
// the synchronisation but the registry itself.
#include "platform/DynamicLibrary.h"
#include "platform/Environment.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "service/SyncJ2534Registry.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

using namespace Jov::Service;
using Jov::NetworkTP::JOV_TP_DEVICE;
using Jov::NetworkTP::JOV_TP_DEVICE_LIST;
namespace Reg = Jov::Platform::Registry;
namespace fs = std::filesystem;

namespace {

constexpr const char* kRootPath = "HKEY_LOCAL_MACHINE\\Software\\PassThruSupport.04.04";
const std::uint16_t kPortNetworkOrder = htons(6810);
const fs::path kProgramFolder = "/opt/jov/bin/";

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs jovreg with the arguments; its standard output.
std::string Jovreg(const std::vector<std::string>& arguments)
{
    const fs::path out = Jov::Platform::StateRoot() / "jovreg.out";
    Jov::Platform::SpawnOptions options;
    options.arguments = {"-c", "out=$1; shift; exec \"$@\" > \"$out\"", "sh", out.string(), JOVREG_PROGRAM};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    const pid_t pid = Jov::Platform::SpawnProcess("/bin/sh", options);
    const auto exit = Jov::Platform::WaitProcess(pid, 30000);
    EXPECT_TRUE(exit && !exit->signaled && exit->code == 0) << "jovreg " << arguments.front();
    return ReadFile(out);
}

std::uint32_t Ipv4(const char* dotted)
{
    in_addr address{};
    inet_pton(AF_INET, dotted, &address);
    return address.s_addr;
}

JOV_TP_DEVICE Device(std::u16string name, std::uint32_t type, const char* address = "127.0.0.2",
                     std::uint32_t serial = 1)
{
    return JOV_TP_DEVICE{Ipv4(address), serial, Ipv4("127.0.0.1"), type, std::move(name)};
}

void CreateRoot()
{
    Reg::HKEY key{};
    ASSERT_EQ(Reg::RegCreateKeyEx(Reg::HKEY_LOCAL_MACHINE, kPassThruSupportKey, Reg::KEY_ALL_ACCESS, &key),
              Reg::ERROR_SUCCESS);
    Reg::RegCloseKey(key);
}

std::set<std::u16string> Subkeys()
{
    Reg::HKEY root{};
    std::set<std::u16string> names;
    if (Reg::RegOpenKeyEx(Reg::HKEY_LOCAL_MACHINE, kPassThruSupportKey, Reg::KEY_READ, &root) != Reg::ERROR_SUCCESS)
        return names;
    std::u16string name;
    for (std::uint32_t i = 0; Reg::RegEnumKey(root, i, name) == Reg::ERROR_SUCCESS; ++i)
        names.insert(name);
    Reg::RegCloseKey(root);
    return names;
}

class SyncJ2534RegistryTest : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("JOV_DNS_DOMAIN", "lab.example", 1); }
    void TearDown() override { ::unsetenv("JOV_DNS_DOMAIN"); }

    void Seed() { Jovreg({"import", JOV_REGISTRY_SYNC_DIR "/seed.reg"}); }
    std::string Dump() { return Jovreg({"dump", kRootPath}); }
    std::string Golden(const char* name) { return ReadFile(fs::path(JOV_REGISTRY_SYNC_DIR) / name); }
};

} // namespace

// bench1 is found again under its qualified name (the domain is cut), "retyped" changed from type 1 to
// 2 and gets a new key; the gone, broken and retyped entries go; automatic and foreign entries stay.
TEST_F(SyncJ2534RegistryTest, TwoDiscoveredDevicesOverSeededEntries)
{
    Seed();
    const JOV_TP_DEVICE_LIST devices = {Device(u"bench1.lab.example", 1, "127.0.0.2", 1001),
                                        Device(u"retyped", 2, "127.0.0.3", 1002)};
    SyncJ2534Registry(devices, kPortNetworkOrder, kProgramFolder);
    EXPECT_EQ(Dump(), Golden("two_devices.reg"));

    // Nothing found: only the entries the synchronisation does not own are left.
    SyncJ2534Registry({}, kPortNetworkOrder, kProgramFolder);
    EXPECT_EQ(Dump(), Golden("no_device.reg"));
}

// Names from the network become key names: only those that can be one get a key, and a name that
// clashes with an automatic entry leaves that entry as it is.
TEST_F(SyncJ2534RegistryTest, OnlyUsableNamesAndKnownTypesGetKeys)
{
    CreateRoot();
    Jovreg({"set", std::string(kRootPath) + "\\Jov-DAX AUTO", "Jov Specifc Name", "REG_SZ", "JOV_DAX_AUTO"});
    struct Case {
        std::u16string name;
        std::uint32_t type;
        std::u16string subkey; // empty: none
    };
    const std::vector<Case> cases = {
        {u"bench2.lab.example", 1, u"Jov-DAX bench2"},
        {u"cell.LAB.EXAMPLE", 17, u"Jov-NYXA cell.LAB.EXAMPLE"}, // the domain is compared case-sensitively
        {u".lab.example", 3, u"Jov-LCINT .lab.example"},         // only the suffix: nothing is cut
        {u"q.lab.example.org", 10, u"Jov-QAR2 q.lab.example.org"},
        {u"ext", 6, u"Jov-LCEXT ext"},
        {std::u16string(245, u'n'), 5, u"Jov-LCEXT " + std::u16string(245, u'n')},
        {std::u16string(246, u'n'), 5, {}}, // with its prefix longer than a key name
        {std::u16string(300, u'n'), 1, {}},
        {u"", 1, {}},
        {u"a\\b", 1, {}},
        {u"x\ny", 2, {}},
        {u"tab\there", 2, {}},
        {u"seven", 7, {}},
        {u"zero", 0, {}},
        {u"AUTO", 1, {}},
        {u"auto", 2, {}}, // key names are compared without regard to case
    };
    JOV_TP_DEVICE_LIST devices;
    std::set<std::u16string> expected = {u"Jov-DAX AUTO"};
    for (const auto& c : cases) {
        devices.push_back(Device(c.name, c.type));
        if (!c.subkey.empty())
            expected.insert(c.subkey);
    }
    SyncJ2534Registry(devices, kPortNetworkOrder, kProgramFolder);
    EXPECT_EQ(Subkeys(), expected);
    Reg::HKEY automatic{};
    ASSERT_EQ(Reg::RegOpenKeyEx(Reg::HKEY_LOCAL_MACHINE, std::u16string(kPassThruSupportKey) + u"\\Jov-DAX AUTO",
                                Reg::KEY_READ, &automatic),
              Reg::ERROR_SUCCESS);
    std::uint32_t values = 0;
    EXPECT_EQ(Reg::RegQueryInfoKey(automatic, nullptr, nullptr, &values, nullptr, nullptr), Reg::ERROR_SUCCESS);
    EXPECT_EQ(values, 1u);
    Reg::RegCloseKey(automatic);
}

TEST_F(SyncJ2534RegistryTest, MissingRootIsNotCreated)
{
    SyncJ2534Registry({Device(u"bench1", 1)}, kPortNetworkOrder, kProgramFolder);
    Reg::HKEY key{};
    EXPECT_EQ(Reg::RegOpenKeyEx(Reg::HKEY_LOCAL_MACHINE, kPassThruSupportKey, Reg::KEY_READ, &key),
              Reg::ERROR_FILE_NOT_FOUND);
}

// The service registers the J2534 library that lies beside its own program.
TEST_F(SyncJ2534RegistryTest, LibraryPathIsTakenFromTheProgramsFolder)
{
    CreateRoot();
    SyncJ2534Registry({Device(u"bench1", 1)}, kPortNetworkOrder);
    const fs::path folder = Jov::Platform::ModuleFolderOf(reinterpret_cast<const void*>(&ReadFile));
    ASSERT_FALSE(folder.empty());
    Reg::HKEY key{};
    ASSERT_EQ(Reg::RegOpenKeyEx(Reg::HKEY_LOCAL_MACHINE, std::u16string(kPassThruSupportKey) + u"\\Jov-DAX bench1",
                                Reg::KEY_READ, &key),
              Reg::ERROR_SUCCESS);
    std::u16string library;
    EXPECT_EQ(Reg::RegQueryString(key, u"FunctionLibrary", library), Reg::ERROR_SUCCESS);
    EXPECT_EQ(Jov::Platform::Utf16ToUtf8(library), (folder / "libJOV44J32_2.so").string());
    Reg::RegCloseKey(key);
}

TEST(J2534Names, DomainSuffixIsCutOnlyFromLongerNames)
{
    EXPECT_EQ(ShortDeviceName(u"bench1.lab.example", u"lab.example"), u"bench1");
    EXPECT_EQ(ShortDeviceName(u".lab.example", u"lab.example"), u".lab.example");
    EXPECT_EQ(ShortDeviceName(u"bench1.Lab.example", u"lab.example"), u"bench1.Lab.example");
    EXPECT_EQ(ShortDeviceName(u"bench1.sub.lab.example", u"lab.example"), u"bench1.sub");
    EXPECT_EQ(ShortDeviceName(u"xlab.example", u"lab.example"), u"xlab.example");
}
