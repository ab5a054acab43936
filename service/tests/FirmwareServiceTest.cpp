// Firmware work of device openings through JovDaxSE: the program is copied into a private folder and
// installed from there with -i, so the one-shot flash configuration file beside it is this test's own.
// Each opening meets its own simlandev; what the device logged and stored is checked afterwards. Devices
// that stall their opening must cost that opening alone.
#include "service/tests/FirmwareServiceFixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "service/firmware/FirmwareFiles.h"
#include "service/firmware/FirmwareImage.h"
#include "service/firmware/FlashConfig.h"
#include "service/firmware/tests/FlashTestSupport.h"
#include "service/firmware/tests/TestFlashDevice.h"
#include "maker/landev/tests/SimLanDevProcess.h"
#include "platform/ServiceControl.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Eventually.h"

namespace Jov::Dax::ServiceExecutable {
namespace {

using namespace Testing;

constexpr std::uint32_t kLcType = 3; // a type without a class of its own: never updated unasked

std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

std::vector<std::string> Transfer(std::uint32_t component, std::uint32_t id)
{
    const std::string length = std::to_string(Unsigned(id).size());
    return {"SelectComponent " + std::to_string(component) + " " + length, "Download " + length, "Commit 1", "CheckImage",
            "Commit 2"};
}

const std::vector<std::string> kAccess{"GetSeed", "SendKey accepted", "ReadMemory 78", "ReadMemory 74"};
const std::vector<std::string> kFinish{"WriteMemory 0 0", "ReadMemory 0", "ResetDevice"};

TEST_F(FirmwareService, OpeningsUpdateTheFirmwareOrRunTheOrderedJobs)
{
    const fs::path store = Platform::StateRoot() / "store";
    {
        auto image = *FindFirmwareFile(102);
        std::vector<std::uint8_t> bytes(image.begin(), image.end());
        bytes[300] ^= 0x01;
        std::ofstream(m_folder / "app.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        fs::permissions(m_folder / "app.bin", fs::perms(0644)); // an image others may write is not used
    }
    const std::vector<std::string> current{"--flash-loader-version", "BF010000", "--boot-loader-version", "BB010003"};
    const std::vector<std::string> inLoader{"--version", "00010705", "--boot-flag", "1", "--flash-loader-version", "BF010001",
                                            "--boot-loader-version", "BB010002"};
    const auto twoConnections =
        Concat({kAccess, {"WriteMemory 0 1", "ReadMemory 0", "ResetDevice"}, kAccess, Transfer(1, 103), {"ResetDevice"},
                Transfer(0, 102), kFinish});
    const auto firstConnection = Concat({kAccess, Transfer(2, 104), Transfer(0, 102), kFinish});
    const std::string eepromOrders = "[JOVJ2535:EEPROM]\nResetFBLFlag=1\nWriteDefaultSet=1\n";

    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::string order; // the flash configuration file; empty: none
        std::uint32_t status;
        std::optional<std::vector<std::string>> log; // the device's flash records, when fixed
        const char* version;                         // what a later connection reports
        // EEPROM jobs only: the external dump beside the program; the default set is then on the device.
        const char* eepromDump = nullptr;
    };
    const Case cases[] = {
        {"application update", Concat({{"--version", "00010705"}, current}), "", 0, twoConnections, "00010706"},
        {"update and EEPROM orders", Concat({{"--version", "00010705"}, current}), eepromOrders, 0, twoConnections, "00010706"},
        {"in its flash loader", inLoader, "", 0, firstConnection, "00010706"},
        {"in its flash loader, little-endian", Concat({{"--byte-order", "little"}, inLoader}), "", 0, firstConnection,
         "00010706"},
        {"tampered application file", {"--version", "00010705"},
         "[JOVJ2535:APPL]\nFlashApplication=1\nFileApplication=app.bin\nFlashForce=1\n", kStatusDeviceNotConnected,
         std::vector<std::string>{}, "00010705"},
        {"default set and dump", {}, eepromOrders + "EEPROM_Size_EXT=5\nEEPROMDumpfile_EXT=ext.txt\n", 0, std::nullopt,
         "00010706", "0000=0\r\n0001=0\r\n0002=0\r\n0003=0\r\n0004=0\r\n"},
        {"default set 2 alone", {}, "[JOVJ2535:EEPROM]\nWriteDefaultSet=2\n", 0, std::vector<std::string>{}, "00010706"},
    };
    int host = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path stored = store / std::to_string(host);
        fs::create_directories(stored);
        auto options = c.options;
        options.insert(options.end(), {"--store", stored.string()});
        SimLanDevProcess device("127.0.0." + std::to_string(host++), options);
        ASSERT_TRUE(device.Started()) << device.Output();
        if (!c.order.empty())
            WriteOrder(c.order);

        const DaxOpenAnswer answer = Open(kDaxType, &device);
        EXPECT_EQ(answer.status, c.status) << device.Log();
        EXPECT_FALSE(fs::exists(Ini()));
        if (answer.status == 0) {
            EXPECT_NE(answer.versionText.find(c.version), std::string::npos) << answer.versionText;
            Close(answer);
        }
        const auto log = FlashLog(device);
        if (c.log) {
            EXPECT_EQ(log, *c.log) << device.Log();
        }
        if (c.log == twoConnections) {
            EXPECT_EQ(ReadAll(stored / "component-0.bin"), Unsigned(102));
            EXPECT_EQ(ReadAll(stored / "component-1.bin"), Unsigned(103));
        }
        const bool downloads = std::any_of(log.begin(), log.end(), [](const std::string& l) { return l.rfind("Download", 0) == 0; });
        EXPECT_EQ(downloads, c.log && !c.log->empty());

        // A later opening that updates nothing meets the version the device now runs.
        const DaxOpenAnswer later = Open(kLcType, &device);
        ASSERT_EQ(later.status, 0u);
        EXPECT_NE(later.versionText.find(c.version), std::string::npos) << later.versionText;
        Close(later);

        if (c.eepromDump) {
            std::ifstream in(m_folder / "ext.txt", std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), c.eepromDump);
            Testing::TestFlashDevice flash;
            std::uint32_t version = 0;
            ASSERT_TRUE(flash.Connect(device.Address(), NetworkTP::kLoopbackLocalAddress, device.NetworkPort(),
                                      device.NetworkPort(), 1, 250, version));
            ASSERT_TRUE(flash.UnlockDevice());
            for (std::uint32_t i = 0; i < kDefaultSetEntries; ++i) {
                std::uint32_t word = ~0u;
                ASSERT_TRUE(flash.ReadMemoryWord(4 * i, word));
                EXPECT_EQ(word, i);
            }
        }
    }
}

TEST_F(FirmwareService, LocalDeviceOpeningDeletesTheOrderAndDoesNothingElse)
{
    WriteOrder("[JOVJ2535:APPL]\nFlashForce=1\n[JOVJ2535:EEPROM]\nResetFBLFlag=1\nWriteDefaultSet=1\nEEPROM_Size_EXT=5\n"
               "EEPROMDumpfile_EXT=ext.txt\n");
    const DaxOpenAnswer answer = Open(kLocalType);
    EXPECT_EQ(answer.status, 0u);
    EXPECT_FALSE(fs::exists(Ini()));
    EXPECT_FALSE(fs::exists(m_folder / "ext.txt"));
    Close(answer);
}

// The broken-off opening ends within moments of its break; this only keeps a failing test from waiting long.
constexpr std::chrono::milliseconds kOrderBackLimit{15000};

// An EEPROM order whose opening breaks off in the middle of the default set, because the service stops
// or the device is lost, goes back beside the program as it was placed; after a restart the next
// opening carries it out whole. The service's log tells what became of each job.
TEST_F(FirmwareService, AnOrderBrokenOffGoesBackAndTheNextOpeningCarriesItOutWhole)
{
    const std::string order =
        "[JOVJ2535:EEPROM]\nResetFBLFlag=1\nWriteDefaultSet=1\nEEPROM_Size_EXT=5\nEEPROMDumpfile_EXT=ext.txt\n";
    const fs::path dump = m_folder / "ext.txt";
    constexpr std::size_t kWordsBeforeTheBreak = 6;

    struct Case {
        const char* name;
        bool stop; // the service stops; else the device goes
        const char* slowAddress;
        const char* nextAddress;
        const char* why; // in the service's log
    };
    const Case cases[] = {{"service stopped", true, "127.0.0.2", "127.0.0.3", "the opening was given up"},
                          {"device lost", false, "127.0.0.4", "127.0.0.5", "the device was lost"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every word is answered late: the opening stays in the middle of the default set for long.
        SimLanDevProcess slow(c.slowAddress, {"--fault", "WriteMemory:slow"});
        ASSERT_TRUE(slow.Started()) << slow.Output();
        WriteOrder(order);
        DaxOpenAnswer answer;
        ASSERT_EQ(client.OpenDevice(RequestFor(kDaxType, &slow), answer, kGiveUpMs), DaxResult::NoAnswer) << slow.Log();
        ASSERT_TRUE(Jov::Test::Eventually([&] { return Writes(slow).size() >= kWordsBeforeTheBreak; },
                                          std::chrono::milliseconds(kGuardMs)))
            << slow.Log();
        if (c.stop)
            ASSERT_EQ(RunTool(JOVSC_PROGRAM, {"stop", kServiceName}).code, 0);
        else
            slow.Stop(SIGKILL);

        // Part of the set is on the device, nothing else of the order is done, and the order waits.
        Jov::Test::Eventually([&] { return fs::exists(Ini()); }, kOrderBackLimit);
        EXPECT_EQ(ChildProcess::ReadText(Ini()), order);
        EXPECT_FALSE(fs::exists(dump));
        const std::size_t written = Writes(slow).size();
        EXPECT_GE(written, kWordsBeforeTheBreak);
        EXPECT_LT(written, kDefaultSetEntries);
        const std::string log = ChildProcess::ReadText(Platform::ServiceControl::ServiceLogFile(kServiceName));
        EXPECT_NE(log.find("write the default set: abandoned after "), std::string::npos) << log;
        EXPECT_NE(log.find(c.why), std::string::npos) << log;
        EXPECT_NE(log.find("dump the external EEPROM into " + dump.string() + ": not run"), std::string::npos) << log;
        EXPECT_NE(log.find("put back"), std::string::npos) << log;
        std::printf("%s: %zu words of the default set written before the break; the service's log:\n%s", c.name, written,
                    log.c_str());
        if (c.stop) {
            ASSERT_EQ(RunTool(JOVSC_PROGRAM, {"start", kServiceName}, {ServiceStartOptions()}).code, 0);
            ASSERT_TRUE(WaitForService(client));
        }

        // The next opening carries the order out, the default set whole in one go.
        SimLanDevProcess next(c.nextAddress, {});
        ASSERT_TRUE(next.Started()) << next.Output();
        const DaxOpenAnswer opened = Open(kDaxType, &next);
        ASSERT_EQ(opened.status, 0u) << next.Log();
        Close(opened);
        EXPECT_FALSE(fs::exists(Ini()));
        EXPECT_EQ(ChildProcess::ReadText(dump), "0000=0\r\n0001=0\r\n0002=0\r\n0003=0\r\n0004=0\r\n");
        EXPECT_EQ(Writes(next), WholeDefaultSet());
        fs::remove(dump);
    }
}

// A service killed in the middle of an order's jobs (the default set half written to a slow device) lets
// go of the order with its process: the order waits aside, and once the service runs again its next
// opening takes it up and carries it out whole.
TEST_F(FirmwareService, AnOrderOfAKilledServiceIsCarriedOutWhenItRunsAgain)
{
    namespace Scm = Platform::ServiceControl;
    const fs::path dump = m_folder / "ext.txt";
    SimLanDevProcess slow("127.0.0.2", {"--fault", "WriteMemory:slow"});
    ASSERT_TRUE(slow.Started()) << slow.Output();
    WriteOrder("[JOVJ2535:EEPROM]\nResetFBLFlag=1\nWriteDefaultSet=1\nEEPROM_Size_EXT=5\nEEPROMDumpfile_EXT=ext.txt\n");
    DaxOpenAnswer answer;
    ASSERT_EQ(client.OpenDevice(RequestFor(kDaxType, &slow), answer, kGiveUpMs), DaxResult::NoAnswer) << slow.Log();
    ASSERT_TRUE(Jov::Test::Eventually([&] { return Writes(slow).size() >= 6; }, std::chrono::milliseconds(kGuardMs)))
        << slow.Log();
    ASSERT_NO_FATAL_FAILURE(KillTheService());
    const std::size_t written = Writes(slow).size();
    EXPECT_LT(written, kDefaultSetEntries);
    EXPECT_FALSE(fs::exists(dump));

    // The killed service's objects stay while a client holds them, which would keep a new one from
    // starting: this client lets go of them first.
    client = CDaxServiceClient();
    ASSERT_EQ(RunTool(JOVSC_PROGRAM, {"start", kServiceName}, {ServiceStartOptions()}).code, 0)
        << ChildProcess::ReadText(Scm::ServiceLogFile(kServiceName));
    ASSERT_TRUE(WaitForService(client));
    SimLanDevProcess next("127.0.0.3", {});
    ASSERT_TRUE(next.Started()) << next.Output();
    const DaxOpenAnswer opened = Open(kDaxType, &next);
    ASSERT_EQ(opened.status, 0u) << next.Log();
    Close(opened);
    EXPECT_EQ(Writes(next), WholeDefaultSet());
    EXPECT_EQ(ChildProcess::ReadText(dump), "0000=0\r\n0001=0\r\n0002=0\r\n0003=0\r\n0004=0\r\n");
    EXPECT_FALSE(fs::exists(Ini()));
    for (const auto& entry : fs::directory_iterator(m_folder))
        EXPECT_FALSE(entry.path().filename().string().starts_with(kHeldFlashOrderPrefix)) << entry.path();
    const std::string log = ChildProcess::ReadText(Scm::ServiceLogFile(kServiceName));
    EXPECT_NE(log.find("left by a service that ended before its jobs were done, put back: this opening carries it out"),
              std::string::npos)
        << log;
    std::printf("%zu words of the default set written before the kill; the service's log:\n%s", written, log.c_str());
}

// A device address where nothing listens (127.0.0.9, port 1): its opening breaks off at the connect.
DaxOpenRequest UnreachableDevice()
{
    DaxOpenRequest request;
    request.deviceType = kDaxType;
    request.deviceSerial = 4711;
    request.clientProcessId = static_cast<std::uint32_t>(::getpid());
    request.deviceAddress = 0x0900007F;
    request.localAddress = kLocalAddress;
    request.port = htons(1);
    return request;
}

// Lets go of an opening that waits on a FIFO beside the program, so that a failing test ends.
void GiveEveryFifoAWriter(const fs::path& folder)
{
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.is_fifo())
            if (const int fd = ::open(entry.path().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0)
                ::close(fd);
}

// What another user could place beside the program is not taken, even by an opening that breaks off
// and would put its order back: it stays as it is, the opening goes on at once, and the service's log
// says why.
TEST_F(FirmwareService, WhatOthersCouldPlaceIsNotTakenAndTheOpeningGoesOn)
{
    constexpr uid_t kStranger = 65534;
    struct Case {
        const char* name;
        bool rootOnly;
        std::function<void()> place;
        std::string logLine;
    };
    const Case cases[] = {
        {"a FIFO", false, [&] { ASSERT_EQ(::mkfifo(Ini().c_str(), 0600), 0); },
         "flash order " + Ini().string() + " not taken: a FIFO, uid " + std::to_string(::geteuid()) + "'s"},
        {"another user's set-uid program in a folder everybody may write", true,
         [&] {
             std::ofstream(Ini()) << "[JOVJ2535:EEPROM]\nWriteDefaultSet=1\n";
             ASSERT_EQ(::chown(Ini().c_str(), kStranger, kStranger), 0);
             ASSERT_EQ(::chmod(Ini().c_str(), 04755), 0);
             fs::permissions(m_folder, fs::perms(03777));
         },
         "flash orders in " + m_folder.string() + " are not taken: group or others may write the folder (mode 3777)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.rootOnly && ::geteuid() != 0)
            continue;
        c.place();
        struct stat placed{};
        ASSERT_EQ(::lstat(Ini().c_str(), &placed), 0);
        std::set<fs::path> before{fs::directory_iterator(m_folder), fs::directory_iterator()};

        DaxOpenAnswer answer;
        const DaxResult opened = client.OpenDevice(UnreachableDevice(), answer, kGiveUpMs * 5);
        if (opened != DaxResult::Answered)
            GiveEveryFifoAWriter(m_folder);
        EXPECT_EQ(opened, DaxResult::Answered);
        EXPECT_EQ(answer.status, kStatusDeviceNotConnected);

        struct stat after{};
        EXPECT_EQ(::lstat(Ini().c_str(), &after), 0) << "it is gone";
        EXPECT_TRUE(after.st_ino == placed.st_ino && after.st_uid == placed.st_uid && after.st_mode == placed.st_mode)
            << "uid " << after.st_uid << ", mode " << std::oct << after.st_mode;
        EXPECT_EQ((std::set<fs::path>{fs::directory_iterator(m_folder), fs::directory_iterator()}), before);
        const std::string log = ChildProcess::ReadText(Platform::ServiceControl::ServiceLogFile(kServiceName));
        EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
        fs::permissions(m_folder, fs::perms(0755));
        fs::remove(Ini());
    }
    if (::geteuid() != 0)
        GTEST_SKIP() << "another user's program needs root to give it away";
}

// Two services of one user run the same program, each with its own state root and names, so they share
// the orders beside it. One takes an order and stays on a slow device; meanwhile a newer order is placed
// and the other service carries it out. The first one's order is then the older one: when that service
// stops, its order is not put back, and the other's next opening has no order to carry out.
TEST_F(FirmwareService, AnOrderIsNotPutBackOnceAnotherServiceHasTakenANewerOne)
{
    const std::vector<std::string> other = InstallOtherService();
    ASSERT_FALSE(HasFailure());

    const std::string older = "[JOVJ2535:EEPROM]\nWriteDefaultSet=1\nEEPROM_Size_EXT=5\nEEPROMDumpfile_EXT=older.txt\n";
    const std::string newer = "[JOVJ2535:EEPROM]\nEEPROM_Size_EXT=5\nEEPROMDumpfile_EXT=newer.txt\n";
    SimLanDevProcess slow("127.0.0.2", {"--fault", "WriteMemory:slow"});
    ASSERT_TRUE(slow.Started()) << slow.Output();
    WriteOrder(older);
    DaxOpenAnswer answer;
    ASSERT_EQ(client.OpenDevice(RequestFor(kDaxType, &slow), answer, kGiveUpMs), DaxResult::NoAnswer) << slow.Log();
    ASSERT_TRUE(Jov::Test::Eventually([&] { return !Writes(slow).empty(); }, std::chrono::milliseconds(kGuardMs))) << slow.Log();

    WriteOrder(newer);
    SimLanDevProcess healthy("127.0.0.3", {});
    ASSERT_TRUE(healthy.Started()) << healthy.Output();
    EXPECT_EQ(OpenThrough(other, healthy), 0);
    EXPECT_TRUE(fs::exists(m_folder / "newer.txt"));
    EXPECT_FALSE(fs::exists(Ini()));

    ASSERT_EQ(RunTool(JOVSC_PROGRAM, {"stop", kServiceName}).code, 0);
    const auto log = [] { return ChildProcess::ReadText(Platform::ServiceControl::ServiceLogFile(kServiceName)); };
    Jov::Test::Eventually([&] { return log().find("flash order dropped") != std::string::npos || fs::exists(Ini()); },
                          kOrderBackLimit);
    EXPECT_NE(log().find("flash order dropped: a newer order"), std::string::npos) << log();
    EXPECT_FALSE(fs::exists(Ini()));

    SimLanDevProcess next("127.0.0.4", {});
    ASSERT_TRUE(next.Started()) << next.Output();
    EXPECT_EQ(OpenThrough(other, next), 0);
    EXPECT_FALSE(fs::exists(m_folder / "older.txt"));
    EXPECT_TRUE(Writes(next).empty()) << next.Log();
}

// Devices whose Commit stays busy: their openings go on long after their clients gave up on them.
std::vector<std::unique_ptr<SimLanDevProcess>> StartBusyDevices(int first, int count)
{
    std::vector<std::unique_ptr<SimLanDevProcess>> devices;
    for (int i = first; i < first + count; ++i)
        devices.push_back(std::make_unique<SimLanDevProcess>(
            "127.0.0." + std::to_string(i), std::vector<std::string>{"--echo", "--boot-flag", "1", "--fault", "Commit:busy"}));
    return devices;
}

// One process opens sixteen busy devices, giving up on each OPEN after a moment. Another process's OPEN
// of a healthy device is answered with the device opened, not refused for want of room, and none of
// the first process's OPENs is refused either. An OPEN beyond its own process's places waits for one:
// it is answered, with its device opened, once one of that process's openings has ended.
TEST_F(FirmwareService, BusyOpeningsOfOneProcessLeaveRoomForAnother)
{
    constexpr int kBusyDevices = 16;
    constexpr std::uint32_t kGivesUpMs = 250;
    const auto busy = StartBusyDevices(10, kBusyDevices);
    std::vector<DaxOpenRequest> requests;
    for (const auto& device : busy) {
        ASSERT_TRUE(device->Started()) << device->Output();
        requests.push_back(RequestFor(kDaxType, device.get()));
    }
    SimLanDevProcess healthy("127.0.0.2", {"--echo"});
    ASSERT_TRUE(healthy.Started()) << healthy.Output();

    // The other process reports what each of its OPENs got ("-": no answer yet) and stays until killed.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t other = ::fork();
    if (other == 0) {
        ::close(fds[0]);
        CDaxServiceClient own;
        std::string line;
        const bool attached = own.Attach() == DaxResult::Answered;
        for (DaxOpenRequest request : requests) {
            request.clientProcessId = static_cast<std::uint32_t>(::getpid());
            DaxOpenAnswer answer;
            const DaxResult r = attached ? own.OpenDevice(request, answer, kGivesUpMs) : DaxResult::NoService;
            line += r == DaxResult::NoAnswer ? "-" : r == DaxResult::Answered ? std::to_string(answer.status) : "?";
        }
        line += "\n";
        (void)!::write(fds[1], line.data(), line.size());
        for (;;)
            ::pause();
    }
    ::close(fds[1]);
    ASSERT_GT(other, 0);
    std::string results;
    for (char ch; ::read(fds[0], &ch, 1) == 1 && ch != '\n';)
        results += ch;
    ::close(fds[0]);
    EXPECT_EQ(results, std::string(kBusyDevices, '-'));

    using Clock = std::chrono::steady_clock;
    auto start = Clock::now();
    DaxOpenAnswer answer;
    DaxResult r = client.OpenDevice(RequestFor(kDaxType, &healthy), answer, kGuardMs);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    ASSERT_EQ(r, DaxResult::Answered);
    ASSERT_EQ(answer.status, 0u);
    std::printf("the healthy device's OPEN: Status %u after %lld ms\n", answer.status, static_cast<long long>(took.count()));
    Close(answer);

    // This process fills its own places with busy openings; its next OPEN is answered only after one of
    // them has ended, when its device went.
    const auto own = StartBusyDevices(30, 4);
    for (const auto& device : own) {
        ASSERT_TRUE(device->Started()) << device->Output();
        EXPECT_EQ(client.OpenDevice(RequestFor(kDaxType, device.get()), answer, kGivesUpMs), DaxResult::NoAnswer);
    }
    SimLanDevProcess waiting("127.0.0.3", {"--echo"});
    ASSERT_TRUE(waiting.Started()) << waiting.Output();
    constexpr std::chrono::milliseconds kPlaceFreedAfter{1000};
    start = Clock::now();
    std::thread loss([&] {
        std::this_thread::sleep_for(kPlaceFreedAfter);
        own.front()->Stop(SIGKILL);
    });
    r = client.OpenDevice(RequestFor(kDaxType, &waiting), answer, kGuardMs);
    took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    loss.join();
    ASSERT_EQ(r, DaxResult::Answered);
    ASSERT_EQ(answer.status, 0u);
    EXPECT_GE(took, kPlaceFreedAfter);
    std::printf("an OPEN beyond its process's places: Status %u after %lld ms\n", answer.status,
                static_cast<long long>(took.count()));
    Close(answer);
}

// A device that stalls its own opening: Commit answered "busy" for ever, or no greeting after the reset
// into the flash loader. The opening ends with Status 8 within the bounds of its waits, and meanwhile
// another client's OPEN is answered and a killed client's device is released as usual.
struct StallCase {
    const char* name;
    std::vector<std::string> options;
    const char* fault; // what the device logs when the stall begins
    std::chrono::milliseconds bound; // from the first OPEN to the Status 8
};

void PrintTo(const StallCase& c, std::ostream* out)
{
    *out << c.name;
}

// Slack over the bound of the waits themselves: connects, the other exchanges, sanitizer load.
constexpr std::chrono::milliseconds kStallSlack{30000};
// A killed client's device normally goes within a watcher pass or two; this is far beyond that and far
// below any of the stalls.
constexpr std::chrono::milliseconds kReleaseLimit{15000};

class StallingOpening : public FirmwareService, public ::testing::WithParamInterface<StallCase> {};

// A client process that opens the local device, reports its device block's name and stays until killed.
pid_t StartClientThatOpensTheLocalDevice(std::string& blockName)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        CDaxServiceClient own;
        DaxOpenRequest request;
        request.deviceType = kLocalType;
        request.clientProcessId = static_cast<std::uint32_t>(::getpid());
        DaxOpenAnswer open;
        std::string line = "failed\n";
        if (own.Attach() == DaxResult::Answered && own.OpenDevice(request, open) == DaxResult::Answered && open.status == 0)
            line = open.deviceCommandBlock + "\n";
        (void)!::write(fds[1], line.data(), line.size());
        for (;;)
            ::pause();
    }
    ::close(fds[1]);
    char c;
    while (child > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n')
        blockName += c;
    ::close(fds[0]);
    return child;
}

TEST_P(StallingOpening, EndsWithStatus8WithinItsBoundAndHoldsNobodyElse)
{
    using Clock = std::chrono::steady_clock;
    const StallCase& c = GetParam();
    SimLanDevProcess device("127.0.0.2", c.options);
    ASSERT_TRUE(device.Started()) << device.Output();
    const DaxOpenRequest request = RequestFor(kDaxType, &device);

    // The stalling client gives up waiting; its device's opening goes on.
    const auto start = Clock::now();
    DaxOpenAnswer answer;
    ASSERT_EQ(client.OpenDevice(request, answer, kGiveUpMs), DaxResult::NoAnswer) << device.Log();

    // Another client process opens another device and is answered; once killed, its device goes.
    std::string blockName;
    const pid_t other = StartClientThatOpensTheLocalDevice(blockName);
    ASSERT_GT(other, 0);
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    ASSERT_TRUE(blockName != "failed" && Platform::SharedMemory::Open(blockName)) << "the other client's OPEN: " << blockName;
    const auto killed = Clock::now();
    Jov::Test::Eventually([&] { return !Platform::SharedMemory::Open(blockName); }, kReleaseLimit);
    EXPECT_FALSE(Platform::SharedMemory::Open(blockName)) << "the killed client's device is still open";
    const auto released = Clock::now();

    // The stalling client asks again and waits for the opening under way: Status 8 within the bound.
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(c.bound + kStallSlack);
    ASSERT_EQ(client.OpenDevice(request, answer, static_cast<std::uint32_t>(limit.count())), DaxResult::Answered)
        << device.Log();
    const auto took = Clock::now() - start;
    EXPECT_EQ(answer.status, kStatusDeviceNotConnected);
    EXPECT_LT(took, limit);
    EXPECT_LT(released, start + c.bound / 2) << "the release waited for the opening";
    EXPECT_NE(device.Log().find(c.fault), std::string::npos) << device.Log();
    std::printf("%s: Status %u after %lld ms; the killed client's device went after %lld ms\n", c.name, answer.status,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(released - killed).count()));

    // The service serves on.
    const DaxOpenAnswer local = Open(kLocalType);
    EXPECT_EQ(local.status, 0u);
    Close(local);
}

// Far below either stall, far above a stop's own work (ending the device threads, a goodbye to the device).
constexpr std::chrono::milliseconds kStopLimit{10000};

TEST_P(StallingOpening, AStopEndsItAtOnce)
{
    using Clock = std::chrono::steady_clock;
    SimLanDevProcess device("127.0.0.2", GetParam().options);
    ASSERT_TRUE(device.Started()) << device.Output();
    const DaxOpenRequest request = RequestFor(kDaxType, &device);
    DaxOpenAnswer answer;
    ASSERT_EQ(client.OpenDevice(request, answer, kGiveUpMs), DaxResult::NoAnswer) << device.Log();

    // The opening is stalled by its device; the service stops and is removed all the same.
    const auto start = Clock::now();
    const auto removed = RunTool(m_program.string(), {"-d"});
    const auto took = Clock::now() - start;
    m_installed = false;
    EXPECT_EQ(removed.code, 0) << removed.out;
    EXPECT_LT(took, kStopLimit);
    std::printf("%s: the service stopped after %lld ms\n", GetParam().name,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

INSTANTIATE_TEST_SUITE_P(
    Devices, StallingOpening,
    ::testing::Values(
        // In its flash loader, so the images go at once; the first Commit never ends. The opening's
        // retry meets the same: two busy limits in all.
        StallCase{"busy for ever", {"--boot-flag", "1", "--fault", "Commit:busy"}, "fault Commit busy",
                  std::chrono::milliseconds(2 * kBusyLimitMs)},
        // Its application runs, so it is reset into its flash loader, then takes connections and never
        // greets: the re-open's attempts, then the retry's one connect.
        StallCase{"no greeting after the reset", {"--version", "00010705", "--mute-after-reset"}, "fault silent on",
                  std::chrono::milliseconds(kReopenAttempts * kReopenIntervalMs + NetworkTP::kHelloTimeoutMs)}),
    [](const ::testing::TestParamInfo<StallCase>& info) { return info.index == 0 ? "BusyForever" : "NoGreetingAfterReset"; });


// ---- What an order names, and an order whose jobs are over ----

// An image file that an order names and that is no regular file (a FIFO, a device) is never opened to
// wait on: the service's log names it and what lies there, and the opening goes on as for a missing
// file, with the built-in image and the order's other jobs.
TEST_F(FirmwareService, AnImageThatIsNoRegularFileIsNamedInTheLogAndNeverWaitedFor)
{
    struct Case {
        const char* name;
        fs::path image;
        const char* what;
    };
    const Case cases[] = {{"a FIFO", m_folder / "app.bin", "a FIFO"}, {"a device", "/dev/null", "a character device"}};
    ASSERT_EQ(::mkfifo(cases[0].image.c_str(), 0600), 0);
    int host = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimLanDevProcess device("127.0.0." + std::to_string(host++), {});
        ASSERT_TRUE(device.Started()) << device.Output();
        WriteOrder("[JOVJ2535:APPL]\nFlashApplication=1\nFileApplication=" + c.image.string() +
                   "\n[JOVJ2535:EEPROM]\nEEPROM_Size_EXT=5\nEEPROMDumpfile_EXT=ext.txt\n");
        DaxOpenAnswer answer;
        const DaxResult opened = client.OpenDevice(RequestFor(kDaxType, &device), answer, kGiveUpMs * 5);
        if (opened != DaxResult::Answered)
            GiveEveryFifoAWriter(m_folder);
        ASSERT_EQ(opened, DaxResult::Answered);
        EXPECT_EQ(answer.status, 0u) << device.Log();
        if (answer.status == 0)
            Close(answer);
        EXPECT_EQ(ChildProcess::ReadText(m_folder / "ext.txt"), "0000=0\r\n0001=0\r\n0002=0\r\n0003=0\r\n0004=0\r\n");
        const std::string log = ChildProcess::ReadText(Platform::ServiceControl::ServiceLogFile(kServiceName));
        EXPECT_NE(log.find("flash order: image file " + c.image.string() + " not used (the built-in image is used instead): " +
                           c.what),
                  std::string::npos)
            << log;
        fs::remove(m_folder / "ext.txt");
    }
}

// What the service's log says of the images an order names: a boot loader named as the application is
// not used (the device gets the built-in application, and the log says which went, with its version),
// and an image that fails its signature fails the update with a line that names the file and why.
TEST_F(FirmwareService, TheLogSaysWhichImageWentIntoWhichSlotAndWhyAnUpdateFailed)
{
    const auto write = [&](const char* name, std::vector<std::uint8_t> bytes) {
        std::ofstream(m_folder / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        fs::permissions(m_folder / name, fs::perms(0644)); // whatever the umask: others may not write an image
        return m_folder / name;
    };
    const auto image = [](std::uint32_t id) {
        const auto bytes = *FindFirmwareFile(id);
        return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    };
    auto tampered = image(102);
    tampered[300] ^= 0x01;
    const fs::path boot = write("boot.bin", image(104));
    const fs::path bad = write("bad.bin", tampered);
    struct Case {
        const char* name;
        fs::path file;
        std::uint32_t status;
        std::vector<std::string> lines; // in the service's log
        std::vector<std::string> selected; // SelectComponent lines of the device
    };
    const std::string length102 = std::to_string(Unsigned(102).size());
    const Case cases[] = {
        {"a boot loader named as the application", boot, 0,
         {"flash order: image file " + boot.string() + " not used (the built-in image is used instead): its component is "
          "DAX_bootloader, not one for the application slot (FileApplication)",
          "flash order: flashed the application image (built-in image 102) into the application slot: DAX_Application version "
          "0x00010706"},
         {"SelectComponent 0 " + length102}},
        {"a bad signature", bad, kStatusDeviceNotConnected,
         {"flash order: update the firmware: failed on the application image (image file " + bad.string() +
          "): its signature does not match its content under the service's key"},
         {}},
    };
    int host = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimLanDevProcess device("127.0.0." + std::to_string(host++),
                                {"--version", "00010705", "--boot-flag", "1", "--flash-loader-version", "BF010001",
                                 "--boot-loader-version", "BB010003"});
        ASSERT_TRUE(device.Started()) << device.Output();
        WriteOrder("[JOVJ2535:APPL]\nFlashForce=1\nFlashApplication=1\nFileApplication=" + c.file.string() + "\n");
        const DaxOpenAnswer answer = Open(kDaxType, &device);
        EXPECT_EQ(answer.status, c.status) << device.Log();
        if (answer.status == 0)
            Close(answer);
        const std::string log = ChildProcess::ReadText(Platform::ServiceControl::ServiceLogFile(kServiceName));
        for (const std::string& line : c.lines)
            EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
        std::vector<std::string> selected;
        for (const std::string& line : FlashLog(device))
            if (line.rfind("SelectComponent ", 0) == 0)
                selected.push_back(line);
        EXPECT_EQ(selected, c.selected) << device.Log();
    }
}

// The service is killed (by the preloaded library, or by the test where the library holds it) at each
// point of an order's way: before its copy has a name, once the copy took its held name, once the order
// placed was moved aside, once that was removed, once the copy was marked done, its jobs over; and while
// the next opening puts an order left aside back. Once the service runs again the next opening carries
// the order out only when it had not been, and the log says what became of it.
TEST_F(FirmwareService, AnOrderOfAServiceKilledOnItsWayIsCarriedOutOnce)
{
    const fs::path dump = m_folder / "ext.txt";
    const std::string whole = "0000=0\r\n0001=0\r\n0002=0\r\n0003=0\r\n0004=0\r\n";
    const std::string held = kHeldFlashOrderPrefix;
    const std::string taking = kTakingFlashOrderPrefix;
    struct Case {
        const char* name;
        std::vector<std::string> faults; // one opening each, killed there; a pause is killed by the test
        bool doneBeforeTheKill;
        bool placedAfterTheKill; // the order lies at its name
        std::vector<std::string> lines; // what the next opening logs of the order left aside; none: nothing
    };
    const std::string left = "left by a service that ended before its jobs were done, ";
    const std::string brokeOff = left + "dropped: its taking broke off before the order placed was removed, and this opening takes "
                                        "that order";
    const Case cases[] = {
        {"before the copy has its name", {"pause:to:" + held}, false, true, {}},
        {"after the copy took its held name", {"kill:to:" + held}, false, true, {brokeOff}},
        {"after the order placed was moved aside", {"kill:to:" + taking}, false, false,
         {left + "put back as the order placed, which its taking had moved aside to " + taking, ": this opening carries it out"}},
        {"after the order placed was removed", {"kill:from:" + taking}, false, false, {left + "put back: this opening carries it out"}},
        {"after its jobs were done", {"kill:to:.JovJ2534_Config.ini.done."}, true, false,
         {"left by a service that ended after its jobs were done, removed: it is not carried out again"}},
        {"while the order placed that was moved aside is put back", {"kill:to:" + taking, "kill:to:JovJ2534_Config.ini"}, false,
         true, {brokeOff}},
    };
    int host = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteOrder("[JOVJ2535:EEPROM]\nEEPROM_Size_EXT=5\nEEPROMDumpfile_EXT=ext.txt\n");
        std::vector<std::unique_ptr<SimLanDevProcess>> killed;
        for (const std::string& fault : c.faults) {
            FaultGate gate(Platform::StateRoot() / ("gate" + std::to_string(host)));
            if (killed.empty())
                ASSERT_NO_FATAL_FAILURE(RestartWithFault(fault, gate.Path()));
            else
                ASSERT_NO_FATAL_FAILURE(StartWithFault(fault, gate.Path()));
            killed.push_back(std::make_unique<SimLanDevProcess>("127.0.0." + std::to_string(host++), std::vector<std::string>{}));
            ASSERT_TRUE(killed.back()->Started()) << killed.back()->Output();
            DaxOpenAnswer answer;
            client.OpenDevice(RequestFor(kDaxType, killed.back().get()), answer, kGiveUpMs);
            if (fault.starts_with("pause:")) {
                ASSERT_TRUE(gate.Reached()) << ServiceLog();
                ASSERT_NO_FATAL_FAILURE(KillTheService());
                gate.HolderKilled();
            }
            ASSERT_NO_FATAL_FAILURE(WaitUntilStopped());
        }
        EXPECT_EQ(fs::exists(dump), c.doneBeforeTheKill);
        EXPECT_EQ(fs::exists(Ini()), c.placedAfterTheKill);
        const std::vector<std::string> asideAfterTheKill = OrdersAside(m_folder);
        fs::remove(dump);

        // The next opening, from a process of its own once the service runs again.
        client = CDaxServiceClient();
        ASSERT_EQ(RunTool(JOVSC_PROGRAM, {"start", kServiceName}, {ServiceStartOptions()}).code, 0) << ServiceLog();
        SimLanDevProcess next("127.0.0." + std::to_string(host++), {});
        ASSERT_TRUE(next.Started()) << next.Output();
        EXPECT_EQ(OpenThrough({}, next), 0) << next.Log();
        if (c.doneBeforeTheKill)
            EXPECT_FALSE(fs::exists(dump)) << "the order was carried out again";
        else
            EXPECT_EQ(ChildProcess::ReadText(dump), whole);
        EXPECT_FALSE(fs::exists(Ini()));
        EXPECT_EQ(OrdersAside(m_folder), std::vector<std::string>{});
        const std::string log = ServiceLog();
        for (const std::string& line : c.lines)
            EXPECT_NE(log.find(line), std::string::npos) << log;
        if (c.lines.empty()) {
            EXPECT_EQ(log.find("left by a service that ended"), std::string::npos) << log;
        }
        EXPECT_EQ(log.find("a newer order has been placed"), std::string::npos) << log;
        std::printf("%s: left aside after the kill:", c.name);
        for (const std::string& name : asideAfterTheKill)
            std::printf(" %s", name.c_str());
        std::printf("\nthe killed opening's device was given %zu flash records; the service's log after the restart:\n%s",
                    FlashLog(*killed.back()).size(), log.c_str());
        fs::remove(dump);
    }
}

// An order placed in the stead of the one being taken after that was read and before it went, or opened
// meanwhile to be rewritten in place (the writer's opening waits for the taking to end): it is not
// removed unread. It lies at its name for the next opening, which carries it out, the log says why the
// opening took nothing, and the order read is never carried out.
TEST_F(FirmwareService, AnOrderPlacedOrChangedWhileAnotherIsTakenStaysForTheNextOpening)
{
    const std::string read = "[JOVJ2535:EEPROM]\nEEPROM_Size_EXT=5\nEEPROMDumpfile_EXT=read.txt\n";
    const std::string newer = "[JOVJ2535:EEPROM]\nEEPROM_Size_EXT=5\nEEPROMDumpfile_EXT=newer.txt\n";
    struct Case {
        const char* name;
        bool inPlace;
        const char* why; // in the opening's line
    };
    const Case cases[] = {{"placed in its stead", false, "it was replaced or changed after it was read"},
                          {"rewritten in place", true, "it was opened for writing while it was taken"}};
    int host = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaultGate gate(Platform::StateRoot() / ("gate" + std::to_string(host)));
        ASSERT_NO_FATAL_FAILURE(RestartWithFault("pause:from:" + std::string(kFlashConfigFileName), gate.Path()));
        SimLanDevProcess first("127.0.0." + std::to_string(host++), {});
        ASSERT_TRUE(first.Started()) << first.Output();
        WriteOrder(read);
        DaxOpenAnswer answer;
        EXPECT_EQ(client.OpenDevice(RequestFor(kDaxType, &first), answer, kGiveUpMs), DaxResult::NoAnswer);
        ASSERT_TRUE(gate.Reached()) << ServiceLog();
        if (c.inPlace) {
            // An opening that may not wait is refused at once, and the taking is told of it.
            const int fd = ::open(Ini().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            const int error = errno;
            EXPECT_EQ(fd, -1) << "the writer's opening did not wait for the taking";
            EXPECT_EQ(error, EWOULDBLOCK);
            if (fd >= 0)
                ::close(fd);
        } else {
            WriteWithMode(Ini().string() + ".new", newer);
            fs::rename(Ini().string() + ".new", Ini());
        }
        gate.Release();
        // The opening's taking has ended once its line is in the log (asked for again, a later opening
        // would take what lies there).
        const std::string line = "flash order " + Ini().string() + " not taken: " + c.why +
                                 ", and lies at its name again for the next opening";
        ASSERT_TRUE(Jov::Test::Eventually([&] { return ServiceLog().find(line) != std::string::npos; },
                                          std::chrono::milliseconds(kGuardMs)))
            << ServiceLog();
        if (c.inPlace)
            WriteOrder(newer);
        EXPECT_EQ(ChildProcess::ReadText(Ini()), newer);
        const std::string log = ServiceLog();

        SimLanDevProcess next("127.0.0." + std::to_string(host++), {});
        ASSERT_TRUE(next.Started()) << next.Output();
        EXPECT_EQ(OpenThrough({}, next), 0) << next.Log();
        EXPECT_TRUE(fs::exists(m_folder / "newer.txt"));
        EXPECT_FALSE(fs::exists(m_folder / "read.txt"));
        EXPECT_FALSE(fs::exists(Ini()));
        EXPECT_EQ(OrdersAside(m_folder), std::vector<std::string>{});
        std::printf("%s: the service's log:\n%s", c.name, log.c_str());
        fs::remove(m_folder / "newer.txt");
    }
}

// Two services of one user share the program's folder. While one of them takes an order, the folder's
// lock file is removed (an administrator clears a lock he takes for stale), and the other service's
// opening takes orders meanwhile. The order is carried out once, on one device, and neither service
// logs a refusal or an order left by a service that ended.
TEST_F(FirmwareService, AnOrderIsCarriedOutOnceWhenTheLockFileIsRemovedWhileItIsTaken)
{
    const std::vector<std::string> other = InstallOtherService();
    ASSERT_FALSE(HasFailure());
    FaultGate gate(Platform::StateRoot() / "gate");
    ASSERT_NO_FATAL_FAILURE(RestartWithFault("pause:to:" + std::string(kHeldFlashOrderPrefix), gate.Path()));
    SimLanDevProcess first("127.0.0.2", {});
    SimLanDevProcess second("127.0.0.3", {});
    ASSERT_TRUE(first.Started()) << first.Output();
    ASSERT_TRUE(second.Started()) << second.Output();
    WriteOrder("[JOVJ2535:EEPROM]\nResetFBLFlag=1\nWriteDefaultSet=1\n");
    DaxOpenAnswer answer;
    EXPECT_EQ(client.OpenDevice(RequestFor(kDaxType, &first), answer, kGiveUpMs), DaxResult::NoAnswer);
    ASSERT_TRUE(gate.Reached()) << ServiceLog();

    ASSERT_TRUE(fs::remove(m_folder / kFlashOrderLockName));
    EXPECT_EQ(OpenThrough(other, second), 0) << second.Log();
    gate.Release();
    // Asked for again: answered once the held opening has ended, or by an opening of its own after it.
    ASSERT_EQ(client.OpenDevice(RequestFor(kDaxType, &first), answer, kGuardMs), DaxResult::Answered) << ServiceLog();
    EXPECT_EQ(answer.status, 0u);
    Close(answer);

    EXPECT_EQ(Writes(second), WholeDefaultSet());
    EXPECT_EQ(Writes(first), std::vector<std::string>{}) << "the order ran twice";
    EXPECT_FALSE(fs::exists(Ini()));
    EXPECT_EQ(OrdersAside(m_folder), std::vector<std::string>{});
    for (const std::string& log : {ServiceLog(), ChildProcess::ReadText(OtherServiceLog())}) {
        EXPECT_EQ(log.find("not taken"), std::string::npos) << log;
        EXPECT_EQ(log.find("left by a service that ended"), std::string::npos) << log;
        std::printf("a service's log:\n%s", log.c_str());
    }
}

} // namespace
} // namespace Jov::Dax::ServiceExecutable
