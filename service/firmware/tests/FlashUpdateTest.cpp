// The flash side of a device against simlandev over the LAN transport, without the service: the
// two-connection update and its order of records, devices found in their flash loader (in both byte
// orders), each exchange's answer checks, and the EEPROM jobs.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "platform/Environment.h"
#include "platform/Process.h"
#include "service/firmware/FirmwareFiles.h"
#include "service/firmware/FirmwareImage.h"
#include "service/firmware/tests/FlashTestSupport.h"
#include "service/firmware/tests/TestFlashDevice.h"
#include "maker/landev/tests/SimLanDevProcess.h"
#include "tests/support/FolderOthersReach.h"

namespace Jov::Dax::ServiceExecutable {
namespace {

namespace fs = std::filesystem;
using Sim::LanDev::Support::SimLanDevProcess;
using Testing::EndpointOf;
using Testing::MakeFolder;
using Testing::WriteWithMode;
using Testing::FlashLog;
using Testing::ReadAll;
using Testing::Unsigned;
using Testing::TestFlashDevice;

// The version every ConnectDevice call here is handed as the one wanted; each device starts at
// 00010705, so a device that reports this value back has taken the application image.
constexpr std::uint32_t kDaxApplication = 0x00010706;

// The five records the device logs for one component, in order: select with the image length,
// download of that many bytes, commit 1, image check, commit 2. For example, Transfer(1, 100)
// gives "SelectComponent 1 100", "Download 100", "Commit 1", "CheckImage", "Commit 2".
std::vector<std::string> Transfer(std::uint32_t component, std::size_t length)
{
    return {"SelectComponent " + std::to_string(component) + " " + std::to_string(length), "Download " + std::to_string(length),
            "Commit 1", "CheckImage", "Commit 2"};
}

// Joins the expected record groups end to end, so a test can write a whole session's log as its
// phases.
std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Every connection's log begins with these: the seed and key exchange, then reads of words 78 and
// 74.
const std::vector<std::string> kAccessAndVersions{"GetSeed", "SendKey accepted", "ReadMemory 78", "ReadMemory 74"};
// A session that changed something ends with writing 0 at word 0, reading it back and resetting
// the device.
const std::vector<std::string> kFinish{"WriteMemory 0 0", "ReadMemory 0", "ResetDevice"};

TEST(FlashUpdate, ApplicationDeviceIsUpdatedOverTwoConnections)
{
    fs::path store = Platform::StateRoot() / "store";
    fs::create_directories(store);
    SimLanDevProcess device("127.0.0.2", {"--version", "00010705", "--flash-loader-version", "BF010000", "--boot-loader-version",
                                          "BB010003", "--store", store.string()});
    ASSERT_TRUE(device.Started()) << device.Output();
    TestFlashDevice flash;
    FlashConfig config;
    std::uint32_t version = 0;
    ASSERT_TRUE(flash.ConnectDevice(EndpointOf(device), config, kDaxApplication, true, version)) << device.Log();
    EXPECT_EQ(version, kDaxApplication);
    EXPECT_EQ(flash.loadCalls, 2);

    // Image 103 is checked as component 1 and image 102 as component 0, both without their
    // signature.
    const auto loader = Unsigned(103), application = Unsigned(102);
    EXPECT_EQ(FlashLog(device),
              Concat({kAccessAndVersions, {"WriteMemory 0 1", "ReadMemory 0", "ResetDevice"}, // first connection
                      kAccessAndVersions, Transfer(1, loader.size()), {"ResetDevice"}, Transfer(0, application.size()), kFinish}));
    EXPECT_EQ(ReadAll(store / "component-0.bin"), application);
    EXPECT_EQ(ReadAll(store / "component-1.bin"), loader);
    // The boot loader BB010003 needs no transfer, so no component 2 is stored.
    EXPECT_FALSE(fs::exists(store / "component-2.bin")); // the boot loader was current

    // A new connection meets the new application.
    TestFlashDevice again;
    std::uint32_t now = 0;
    FlashConfig none;
    ASSERT_TRUE(again.ConnectDevice(EndpointOf(device), none, kDaxApplication, true, now));
    EXPECT_EQ(now, kDaxApplication);
    EXPECT_EQ(again.loadCalls, 0);
}

// With the boot flag set, the device answers from its flash loader, so one connection sends
// component 2 (image 104) and then the application. Each byte order gets its own loopback address,
// so the two devices never share one.
TEST(FlashUpdate, DeviceInItsFlashLoaderIsFlashedInTheFirstConnectionInEitherByteOrder)
{
    for (const auto& [order, address] : {std::pair{"little", "127.0.0.3"}, std::pair{"big", "127.0.0.8"}}) {
        SCOPED_TRACE(order);
        SimLanDevProcess device(address, {"--byte-order", order, "--version", "00010705", "--boot-flag", "1",
                                              "--flash-loader-version", "BF010001", "--boot-loader-version", "BB010002"});
        ASSERT_TRUE(device.Started()) << device.Output();
        TestFlashDevice flash;
        FlashConfig config;
        std::uint32_t version = 0;
        ASSERT_TRUE(flash.ConnectDevice(EndpointOf(device), config, kDaxApplication, true, version)) << device.Log();
        EXPECT_EQ(version, kDaxApplication);
        EXPECT_EQ(flash.loadCalls, 1);
        EXPECT_EQ(FlashLog(device), Concat({kAccessAndVersions, Transfer(2, Unsigned(104).size()), Transfer(0, Unsigned(102).size()), kFinish}));
        // No answer of either byte order is counted as a message outside the flash exchange.
        EXPECT_EQ(flash.otherMessages, 0);
    }
}

// Flipping one bit at byte 300 of the signed image leaves the order readable but the image no
// longer matching. The device then logs no flash record, and it keeps its old version.
TEST(FlashUpdate, TamperedImageFromTheOrderNeverReachesTheDevice)
{
    fs::path folder = Platform::StateRoot() / "program";
    MakeFolder(folder);
    auto image = *FindFirmwareFile(102);
    std::string tampered(image.begin(), image.end());
    tampered[300] ^= 0x01;
    WriteWithMode(folder / "app.bin", tampered, fs::perms(0644));
    WriteWithMode(folder / kFlashConfigFileName, "[JOVJ2535:APPL]\nFlashApplication=1\nFileApplication=app.bin\nFlashForce=1\n");

    SimLanDevProcess device("127.0.0.4", {"--version", "00010705"});
    ASSERT_TRUE(device.Started()) << device.Output();
    FlashConfig config;
    config.Read(folder);
    // Read takes the order away even though its image will be refused.
    EXPECT_FALSE(fs::exists(folder / kFlashConfigFileName));
    TestFlashDevice flash;
    std::uint32_t version = 0;
    EXPECT_FALSE(flash.ConnectDevice(EndpointOf(device), config, kDaxApplication, true, version));
    // Each of the two load calls fails before any flash record reaches the device.
    EXPECT_EQ(flash.loadCalls, 2); // the first attempt and the one retry
    EXPECT_TRUE(FlashLog(device).empty()) << device.Log();
    EXPECT_EQ(version, 0x00010705u);
}

TEST(FlashExchange, AnswersAreCheckedAndBusyIsWaitedFor)
{
    const auto application = Unsigned(102);
    // The steps before the first commit: unlock, select component 0 with the image's length,
    // download the image.
    auto toCommit = [&](TestFlashDevice& d) {
        return d.UnlockDevice() && d.SelectComponent(0, static_cast<std::uint32_t>(application.size())) &&
               d.Download(application.data(), static_cast<std::uint32_t>(application.size()));
    };
    struct Case {
        std::vector<std::string> options;
        std::function<bool(TestFlashDevice&)> run;
        bool succeeds;
    };
    std::uint32_t word = 0;
    const Case cases[] = {
        {{"--busy", "2"}, [&](TestFlashDevice& d) { return toCommit(d) && d.Commit(1) && d.CheckImage() && d.Commit(2); }, true},
        {{"--fault", "Commit:result2"}, [&](TestFlashDevice& d) { return toCommit(d) && d.Commit(1); }, false},
        {{"--fault", "SendKey:length"}, [&](TestFlashDevice& d) { return d.UnlockDevice(); }, false},
        {{"--fault", "SendKey:subcommand"}, [&](TestFlashDevice& d) { return d.UnlockDevice(); }, false},
        {{"--fault", "ReadMemory:oversize"}, [&](TestFlashDevice& d) { return d.ReadMemoryWord(78, word); }, false},
        {{"--fault", "GetSeed:silence"}, [&](TestFlashDevice& d) { return d.UnlockDevice(); }, false},
        {{"--fault", "ResetDevice:silence"}, [&](TestFlashDevice& d) { return d.ResetDevice() && d.ReadMemoryWord(78, word); }, true},
        {{"--fault", "WriteMemory:result2"}, [&](TestFlashDevice& d) { return d.FinishFlash(); }, false}, // written twice, refused
        {{}, [&](TestFlashDevice& d) { return d.SendKey(0x12345678); }, false}, // a key for no seed
    };
    // Incremented per case so that no two devices share an address.
    std::uint32_t host = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.empty() ? "no fault" : c.options.back());
        SimLanDevProcess device("127.0.0." + std::to_string(host++), c.options);
        ASSERT_TRUE(device.Started()) << device.Output();
        TestFlashDevice flash;
        std::uint32_t version = 0;
        ASSERT_TRUE(flash.Connect(device.Address(), NetworkTP::kLoopbackLocalAddress, device.NetworkPort(), device.NetworkPort(), 1, 250, version));
        EXPECT_EQ(c.run(flash), c.succeeds) << device.Log();
    }
}

// Only the first byte tells a flash answer apart: 0x81 to 0x83 with a zero second byte is one. The
// connect answer 0x8003 is not one in either byte order, and neither are 0x84 or a two-byte
// answer.
TEST(FlashAnswer, BigEndianFlashIdsAreRecognisedWhateverTheDeviceOrder)
{
    struct Case {
        std::vector<std::uint8_t> bytes;
        bool flash;
    };
    const Case cases[] = {
        {{0x81, 0x00, 0x00, 0x01, 0, 0, 0, 0}, true},
        {{0x82, 0x00, 0x00, 0x05, 0, 0, 0, 0}, true},
        {{0x83, 0x00, 0x00, 0x01, 0, 0, 0, 0}, true},
        {{0x03, 0x80, 0x01, 0x00, 0, 0, 0, 0}, false}, // connect answer 0x8003, little-endian
        {{0x80, 0x03, 0x00, 0x01, 0, 0, 0, 0}, false}, // the same, big-endian
        {{0x00, 0x81, 0x00, 0x01, 0, 0, 0, 0}, false},
        {{0x84, 0x00, 0x00, 0x01}, false},
        {{0x82, 0x00}, false},
    };
    for (const Case& c : cases) {
        TestFlashDevice device;
        EXPECT_EQ(device.TryStoreFlashAnswer(c.bytes.data(), static_cast<int>(c.bytes.size())), c.flash)
            << static_cast<int>(c.bytes[0]) << " " << static_cast<int>(c.bytes[1]);
    }
}

// The order asks for the default set and a 5-byte external EEPROM dump. The session makes one load
// call, downloads no image and still ends with the finishing records. The dump file gets one CRLF
// line per byte, numbered in four digits.
TEST(EepromJobs, DefaultSetIsWrittenAndTheExternalEepromDumped)
{
    fs::path folder = Platform::StateRoot() / "program";
    MakeFolder(folder);
    WriteWithMode(folder / kFlashConfigFileName, "[JOVJ2535:EEPROM]\nResetFBLFlag=1\nWriteDefaultSet=1\nEEPROM_Size_EXT=5\n"
                                                 "EEPROMDumpfile_EXT=ext.txt\n");
    SimLanDevProcess device("127.0.0.6", {});
    ASSERT_TRUE(device.Started()) << device.Output();
    FlashConfig config;
    config.Read(folder);
    TestFlashDevice flash;
    std::uint32_t version = 0;
    ASSERT_TRUE(flash.ConnectDevice(EndpointOf(device), config, kDaxApplication, true, version)) << device.Log();
    EXPECT_EQ(flash.loadCalls, 1);
    std::ifstream in(folder / "ext.txt", std::ios::binary);
    std::string dump((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(dump, "0000=0\r\n0001=0\r\n0002=0\r\n0003=0\r\n0004=0\r\n");
    auto log = FlashLog(device);
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.rfind("Download", 0) == 0; }), 0);
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(log.end() - 3, log.end()), kFinish);

    // Word i holds i; the dump keeps the device's byte order.
    for (std::uint32_t i = 0; i < kDefaultSetEntries; ++i) {
        std::uint32_t word = 0xFFFFFFFF;
        ASSERT_TRUE(flash.ReadMemoryWord(4 * i, word));
        EXPECT_EQ(word, i);
    }
    ASSERT_TRUE(flash.DumpEeprom(10, 4, folder / "part.txt"));
    std::ifstream part(folder / "part.txt", std::ios::binary);
    std::string lines((std::istreambuf_iterator<char>(part)), std::istreambuf_iterator<char>());
    EXPECT_EQ(lines, "0000=0\r\n0001=0\r\n0002=0\r\n0003=1\r\n0004=0\r\n0005=0\r\n0006=0\r\n0007=2\r\n0008=0\r\n0009=0\r\n");
    // What another user could place under the dump's name, in a folder such as /tmp, is never written
    // through: a link to a file, a second name of a file, a FIFO without a reader.
    std::ofstream(folder / "victim.txt") << "keep";
    fs::create_symlink(folder / "victim.txt", folder / "link.txt");
    fs::create_hard_link(folder / "victim.txt", folder / "second.txt");
    ASSERT_EQ(::mkfifo((folder / "fifo.txt").c_str(), 0600), 0);
    for (const char* placed : {"link.txt", "second.txt", "fifo.txt"})
        EXPECT_FALSE(flash.DumpEeprom(4, 0, folder / placed)) << placed;
    std::ifstream victim(folder / "victim.txt", std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(victim)), std::istreambuf_iterator<char>()), "keep");
    // Sizes that would wrap when rounded to whole words are refused before anything is read.
    EXPECT_FALSE(flash.DumpEeprom(0xFFFFFFFEu, 0, folder / "huge.txt"));
    EXPECT_FALSE(fs::exists(folder / "huge.txt"));
    // A dump into a folder that does not exist fails rather than creating it.
    EXPECT_FALSE(flash.DumpEeprom(8, 0, folder / "no-such-folder" / "x.txt"));
}

// A dump named by root's own order, in a shared sticky folder where another user has put their link in
// place of a folder on the way, to a folder of root's alone: nothing is written there, whether the file
// lies there already or not, and the job fails with a line that names the link and its owner.
TEST(EepromJobs, ADumpIsNeverWrittenThroughAnotherUsersLink)
{
    // setpriv changes the uid only when run as root, so the test is skipped otherwise.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a program as another user";
    constexpr uid_t kStranger = 65534;
    const Jov::Test::FolderOthersReach others;
    const fs::path base = others.Path();
    const fs::path shared = base / "shared";
    const fs::path rootsOwn = base / "roots-own";
    fs::create_directories(shared);
    fs::create_directories(rootsOwn);
    // The sticky, world-writable folder lets uid 65534 create its link there. The 0700 folder is
    // root's alone.
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(::chmod(rootsOwn.c_str(), 0700), 0);
    std::ofstream(rootsOwn / "f.txt") << "keep";
    // The other user's link, made by a program run under their uid.
    Platform::SpawnOptions link;
    link.arguments = {"--reuid=" + std::to_string(kStranger), "--regid=" + std::to_string(kStranger), "--clear-groups",
                      "/bin/ln", "-s", rootsOwn.string(), (shared / "f").string()};
    const auto linked = Platform::WaitProcess(Platform::SpawnProcess("/usr/bin/setpriv", link), 60000);
    ASSERT_TRUE(linked && linked->Succeeded());

    SimLanDevProcess device("127.0.0.8", {});
    ASSERT_TRUE(device.Started()) << device.Output();
    // f.txt exists in root's folder and g.txt does not. Both must stay as they are: "keep" in
    // f.txt and no g.txt.
    for (const char* name : {"f.txt", "g.txt"}) {
        SCOPED_TRACE(name);
        const fs::path dump = shared / "f" / name;
        FlashConfig config;
        config.eepromSizeExt = 5;
        config.dumpFileExt = dump;
        TestFlashDevice flash;
        std::uint32_t version = 0;
        EXPECT_FALSE(flash.ConnectDevice(EndpointOf(device), config, kDaxApplication, true, version));
        EXPECT_EQ(ReadAll(rootsOwn / "f.txt"), std::vector<std::uint8_t>({'k', 'e', 'e', 'p'}));
        EXPECT_FALSE(fs::exists(rootsOwn / "g.txt"));
        const std::vector<std::string> report = flash.JobReport();
        ASSERT_FALSE(report.empty());
        // The job report's first line names the dump, the link on the way and the link's owner.
        EXPECT_EQ(report.front(), "dump the external EEPROM into " + dump.string() + ": failed on its file: it is reached through " +
                                      (shared / "f").string() + ", a symbolic link of uid " + std::to_string(kStranger));
    }
}

// writeDefaultSet is 2 and a default set is supplied, yet the session makes no load call and the
// device logs no flash record.
TEST(EepromJobs, OrdersThatAskForNothingSendNothing)
{
    SimLanDevProcess device("127.0.0.7", {});
    ASSERT_TRUE(device.Started()) << device.Output();
    FlashConfig config;
    config.writeDefaultSet = 2;
    config.defaultSet = FlashConfig::MakeDefaultSet();
    TestFlashDevice flash;
    std::uint32_t version = 0;
    ASSERT_TRUE(flash.ConnectDevice(EndpointOf(device), config, kDaxApplication, true, version));
    EXPECT_EQ(flash.loadCalls, 0);
    EXPECT_TRUE(FlashLog(device).empty()) << device.Log();
}

} // namespace
} // namespace Jov::Dax::ServiceExecutable
