// The one-shot flash configuration file and the decision of a device opening.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "platform/Environment.h"
#include "service/firmware/FirmwareImage.h"
#include "service/firmware/FlashConfig.h"
#include "service/firmware/FlashDevice.h"
#include "service/firmware/tests/TestFiles.h"

namespace Jov::Dax::ServiceExecutable {
namespace {

namespace fs = std::filesystem;
using Testing::MakeFolder;
using Testing::WriteWithMode;

class FlashConfigFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A folder of the test's own: what it leaves beside the program is checked.
        folder = Platform::StateRoot() / "program";
        fs::remove_all(folder);
        MakeFolder(folder);
    }
    void WriteIni(const std::string& text) { WriteWithMode(folder / kFlashConfigFileName, text); }
    // An image file of `n` bytes as far as the order sees it: an application's header first, when it has
    // room for one (a file without it is for no slot), then filler.
    void WriteBytes(const fs::path& path, std::size_t n)
    {
        std::vector<std::uint8_t> bytes(n, 'x');
        FirmwareImageHeader header;
        header.texts[0] = "DAX_Application";
        if (n >= FirmwareImageHeader::Size)
            header.Write(bytes);
        WriteWithMode(path, std::string(bytes.begin(), bytes.end()), fs::perms(0644));
    }
    static std::string Text(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static std::set<std::string> Names(const fs::path& where)
    {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(where))
            names.insert(entry.path().filename().string());
        return names;
    }

    fs::path folder;
};

const uid_t kStranger = 65534;
const std::string kOrder = "[JOVJ2535:EEPROM]\nWriteDefaultSet=1\n";

std::string Uid(uid_t uid)
{
    return "uid " + std::to_string(uid);
}

void Chown(const fs::path& path, uid_t uid)
{
    ASSERT_EQ(::lchown(path.c_str(), uid, static_cast<gid_t>(-1)), 0) << path;
}

// ReadOrder on a thread of its own. One that waits in the folder (on a FIFO, say) fails the test instead
// of hanging it: after a generous limit every FIFO in the folder gets a writer, which lets it go.
FlashConfig ReadOrderWithin(const fs::path& folder)
{
    auto reading = std::async(std::launch::async, [&] {
        FlashConfig c;
        c.ReadOrder(folder);
        return c;
    });
    if (reading.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "reading the order waits in the folder";
        while (reading.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
            for (const auto& entry : fs::directory_iterator(folder))
                if (entry.is_fifo())
                    if (const int fd = ::open(entry.path().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0)
                        ::close(fd);
    }
    return reading.get();
}

// Whatever lies at the order's name and is not the service user's own plain file stays where it is,
// unread, and the refusal tells what it is and whose.
TEST_F(FlashConfigFile, WhatIsNotTheUsersOwnOrderLiesWhereItIs)
{
    const fs::path order = folder / kFlashConfigFileName;
    const fs::path elsewhere = Platform::StateRoot() / "elsewhere";
    fs::create_directories(elsewhere);
    const std::string self = Uid(::geteuid());
    struct Case {
        const char* name;
        bool rootOnly;
        std::function<void()> place;
        std::string why;
    };
    const Case cases[] = {
        {"a link to a file of the service's user alone", false,
         [&] {
             std::ofstream(elsewhere / "secret") << kOrder;
             fs::permissions(elsewhere / "secret", fs::perms(0640));
             fs::create_symlink(elsewhere / "secret", order);
         },
         "a symbolic link, " + self + "'s"},
        {"a FIFO", false, [&] { ASSERT_EQ(::mkfifo(order.c_str(), 0600), 0); }, "a FIFO, " + self + "'s"},
        {"another user's file", true,
         [&] {
             WriteIni(kOrder);
             fs::permissions(order, fs::perms(0644));
             Chown(order, kStranger);
         },
         "owned by uid 65534, not by " + self},
        {"a file the group may write", false,
         [&] {
             WriteIni(kOrder);
             fs::permissions(order, fs::perms(0664));
         },
         "group or others may write it (mode 0664)"},
        {"a second link of another file", false,
         [&] {
             std::ofstream(elsewhere / "linked") << kOrder;
             fs::permissions(elsewhere / "linked", fs::perms(0600));
             fs::create_hard_link(elsewhere / "linked", order);
         },
         "it has 2 links"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.rootOnly && ::geteuid() != 0)
            continue;
        c.place();
        struct stat placed{};
        ASSERT_EQ(::lstat(order.c_str(), &placed), 0);
        const auto before = Names(folder);

        const FlashConfig taken = ReadOrderWithin(folder);
        EXPECT_FALSE(taken.HasOrder());
        EXPECT_TRUE(taken.orderText.empty());
        EXPECT_EQ(taken.writeDefaultSet, 0);
        EXPECT_EQ(taken.orderRefusal, "flash order " + order.string() + " not taken: " + c.why);
        struct stat after{};
        EXPECT_EQ(::lstat(order.c_str(), &after), 0);
        EXPECT_TRUE(after.st_ino == placed.st_ino && after.st_mode == placed.st_mode && after.st_uid == placed.st_uid);
        EXPECT_EQ(Names(folder), before);
        fs::remove(order);
        fs::remove_all(elsewhere);
        fs::create_directories(elsewhere);
    }
    if (::geteuid() != 0)
        GTEST_SKIP() << "another user's file needs root to give it away";
}

// An order goes back for its owner alone (mode 0600): a program placed as an order never comes back
// set-uid, nor for anybody to run.
TEST_F(FlashConfigFile, AnOrderGoesBackForItsOwnerAlone)
{
    const fs::path order = folder / kFlashConfigFileName;
    WriteIni(kOrder);
    ASSERT_EQ(::chmod(order.c_str(), 04755), 0);
    FlashConfig taken;
    taken.ReadOrder(folder);
    ASSERT_TRUE(taken.HasOrder());
    EXPECT_FALSE(fs::exists(order));
    ASSERT_EQ(taken.PutOrderBack(), FlashConfig::OrderReturn::PutBack);
    struct stat back{};
    ASSERT_EQ(::lstat(order.c_str(), &back), 0);
    EXPECT_EQ(back.st_mode & 07777, 0600u);
    EXPECT_EQ(back.st_uid, ::geteuid());
}

// A folder that others may change is no place for orders: nothing in it is taken, renamed or read.
TEST_F(FlashConfigFile, NoOrderIsTakenFromAFolderOthersMayChange)
{
    const fs::path order = folder / kFlashConfigFileName;
    const fs::path marker = folder / kFlashOrderMarkerName;
    struct Case {
        const char* name;
        bool rootOnly;
        std::function<void()> prepare;
        std::string why;
    };
    const Case cases[] = {
        {"sticky and writable by all", false, [&] { fs::permissions(folder, fs::perms(03777)); },
         "group or others may write the folder (mode 3777)"},
        {"writable by the group", false, [&] { fs::permissions(folder, fs::perms(0775)); },
         "group or others may write the folder (mode 0775)"},
        {"another user's", true, [&] { Chown(folder, kStranger); },
         "the folder is owned by uid 65534, not by " + Uid(::geteuid()) + (::geteuid() != 0 ? " or root" : "")},
        {"its count of orders a link", false, [&] { fs::create_symlink(Platform::StateRoot() / "count", marker); },
         "their count " + std::string(kFlashOrderMarkerName) + " is not the service user's own file: a symbolic link, " +
             Uid(::geteuid()) + "'s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.rootOnly && ::geteuid() != 0)
            continue;
        WriteIni(kOrder);
        fs::permissions(order, fs::perms(0600));
        c.prepare();
        const auto before = Names(folder);

        const FlashConfig taken = ReadOrderWithin(folder);
        EXPECT_FALSE(taken.HasOrder());
        EXPECT_EQ(taken.writeDefaultSet, 0);
        EXPECT_EQ(taken.orderRefusal, "flash orders in " + folder.string() + " are not taken: " + c.why);
        EXPECT_EQ(Names(folder), before);
        EXPECT_EQ(Text(order), kOrder);
        EXPECT_FALSE(fs::exists(Platform::StateRoot() / "count"));

        Chown(folder, ::geteuid());
        fs::permissions(folder, fs::perms(0755));
        fs::remove(marker);
        fs::remove(order);
    }
    if (::geteuid() != 0)
        GTEST_SKIP() << "another user's folder needs root to give it away";
}

// Two services of one user that run the same program take orders from one folder, each in a process of
// its own: an order taken by the one is newer than the order the other took before, so the older one is
// not put back.
TEST_F(FlashConfigFile, AnOrderTakenByAnotherProcessIsNewer)
{
    const fs::path order = folder / kFlashConfigFileName;
    WriteIni(kOrder);
    fs::permissions(order, fs::perms(0600));
    FlashConfig older;
    older.ReadOrder(folder);
    ASSERT_TRUE(older.HasOrder());

    WriteIni("[JOVJ2535:APPL]\nFlashForce=1\n");
    fs::permissions(order, fs::perms(0600));
    const pid_t other = ::fork();
    if (other == 0) {
        FlashConfig newer;
        newer.ReadOrder(folder);
        ::_exit(newer.HasOrder() && newer.flashForce == 1 ? 0 : 1);
    }
    ASSERT_GT(other, 0);
    int status = -1;
    ASSERT_EQ(::waitpid(other, &status, 0), other);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other process took no order";
    ASSERT_FALSE(fs::exists(order));

    EXPECT_EQ(older.PutOrderBack(), FlashConfig::OrderReturn::NewerOrder);
    EXPECT_FALSE(fs::exists(order));
}

// An order whose holder ended before its jobs were done (a process that took it and was gone without a
// word) is taken up by the next opening, which carries it out; not when a newer order has been placed
// since, which is carried out instead. Nothing else is left aside.
TEST_F(FlashConfigFile, AnOrderWhoseHolderEndedIsTakenUpUnlessANewerOneHasCome)
{
    const fs::path order = folder / kFlashConfigFileName;
    const std::string newer = "[JOVJ2535:APPL]\nFlashForce=1\n";
    struct Case {
        const char* name;
        bool placeNewer;
        const char* line; // what becomes of the order left aside
    };
    const Case cases[] = {{"nothing since", false, "put back: this opening carries it out"},
                          {"a newer order placed", true, "dropped: a newer order has been placed"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteIni(kOrder);
        fs::permissions(order, fs::perms(0600));
        const pid_t holder = ::fork();
        if (holder == 0) {
            FlashConfig taken;
            taken.ReadOrder(folder);
            ::_exit(taken.HasOrder() ? 0 : 1); // gone before its jobs were done
        }
        ASSERT_GT(holder, 0);
        int status = -1;
        ASSERT_EQ(::waitpid(holder, &status, 0), holder);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other process took no order";
        ASSERT_FALSE(fs::exists(order));
        if (c.placeNewer) {
            WriteIni(newer);
            fs::permissions(order, fs::perms(0600));
        }

        FlashConfig next;
        next.ReadOrder(folder);
        ASSERT_TRUE(next.HasOrder());
        EXPECT_EQ(next.orderText, c.placeNewer ? newer : kOrder);
        ASSERT_EQ(next.orderLog.size(), 1u);
        EXPECT_TRUE(next.orderLog[0].ends_with(c.line)) << next.orderLog[0];
        next.FinishOrder();
        EXPECT_EQ(Names(folder), (std::set<std::string>{kFlashOrderMarkerName, kFlashOrderLockName}));
    }
}

// The count of orders beside the program never claims a newer order when none was taken, and never
// wraps to "no order": a count removed while an order runs says nothing of orders taken since, and one
// that holds no count, or one at its end, starts again with a line that says so. The order is carried
// out and can go back.
TEST_F(FlashConfigFile, TheCountNeitherClaimsANewerOrderNorWrapsToNone)
{
    const fs::path order = folder / kFlashConfigFileName;
    const fs::path marker = folder / kFlashOrderMarkerName;
    struct Case {
        const char* name;
        const char* count;    // what the marker holds when the order is taken; null: none
        bool removedMeanwhile; // the marker goes while the order runs
    };
    const Case cases[] = {
        {"removed while the order runs", nullptr, true},
        {"the largest number", "18446744073709551615\n", false},
        {"one below it", "18446744073709551614\n", false},
        {"beyond every number", "99999999999999999999999\n", false},
        {"no number", "many\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteIni(kOrder);
        fs::permissions(order, fs::perms(0600));
        if (c.count) {
            std::ofstream(marker) << c.count;
            fs::permissions(marker, fs::perms(0600));
        }
        FlashConfig taken;
        taken.ReadOrder(folder);
        ASSERT_TRUE(taken.HasOrder());
        EXPECT_EQ(taken.writeDefaultSet, 1);
        if (c.count) {
            ASSERT_EQ(taken.orderLog.size(), 1u);
            EXPECT_TRUE(taken.orderLog[0].ends_with("counting starts again at 1")) << taken.orderLog[0];
            EXPECT_EQ(Text(marker), "00000000000000000001\n");
        } else {
            EXPECT_TRUE(taken.orderLog.empty());
        }
        if (c.removedMeanwhile)
            fs::remove(marker);
        EXPECT_EQ(taken.PutOrderBack(), FlashConfig::OrderReturn::PutBack);
        EXPECT_EQ(Text(order), kOrder);

        FlashConfig next;
        next.ReadOrder(folder);
        EXPECT_TRUE(next.HasOrder());
        EXPECT_TRUE(next.orderLog.empty());
        next.FinishOrder();
        fs::remove(marker);
    }
}

TEST_F(FlashConfigFile, ReadsEveryKeyResolvesPathsAndDeletesTheFile)
{
    MakeFolder(folder / "img");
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

// A file of a fixed size that reads shorter: sysfs gives its attributes one page of size.
fs::path FileThatReadsShort()
{
    for (const char* path : {"/sys/kernel/uevent_seqnum", "/sys/kernel/mm/transparent_hugepage/enabled", "/sys/power/state"})
        if (struct stat st{}; ::stat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 64)
            return path;
    return {};
}

// An image file is taken only when its Flash... key asks for it and it is whole within the limit, and only
// when nobody but its owner may write it. Every other file the order names is named in the log with why,
// since the built-in image takes its place on the device, a file the order does not ask for too.
TEST_F(FlashConfigFile, ImageFilesAreTakenOnlyWhenOrderedAndWithinTheLimitAndEachOneNotUsedIsLogged)
{
    WriteBytes(folder / "app.bin", 400);
    WriteBytes(folder / "empty.bin", 0);
    WriteBytes(folder / "emptied.bin", 0);
    fs::permissions(folder / "emptied.bin", fs::perms(0666)); // another user may write it: not used, whatever it holds
    {
        WriteWithMode(folder / "huge.bin", "x", fs::perms(0644));
        fs::resize_file(folder / "huge.bin", kMaxFirmwareImageSize + 1);
    }
    const fs::path shortFile = FileThatReadsShort();
    struct Case {
        const char* name;
        std::string file;
        int flag;
        std::size_t size; // of the image taken
        std::string why;  // in the line that names the file; empty: no line
    };
    const std::string limit = std::to_string(kMaxFirmwareImageSize);
    const Case cases[] = {
        {"whole", "app.bin", 1, 400, ""},
        {"not asked for", "huge.bin", 0, 0, "FlashApplication is 0"},
        {"missing", "typo.bin", 1, 0, "it cannot be reached: " + (folder / "typo.bin").string() + ": No such file or directory"},
        {"empty", "empty.bin", 1, 0, "it is empty"},
        {"others may write it", "emptied.bin", 1, 0, "group or others may write it (mode 0666)"},
        {"beyond the limit", "huge.bin", 1, 0,
         "it holds " + std::to_string(kMaxFirmwareImageSize + 1) + " bytes, beyond the limit of " + limit},
        {"reads short", shortFile.string(), 1, 0, "it read short: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.file.empty())
            continue; // no file here reads short
        WriteIni("[JOVJ2535:APPL]\nFlashApplication=" + std::to_string(c.flag) + "\nFileApplication=" + c.file + "\n");
        FlashConfig taken;
        taken.Read(folder);
        ASSERT_TRUE(taken.HasOrder());
        EXPECT_EQ(taken.applicationImage.size(), c.size);
        if (c.why.empty()) {
            EXPECT_TRUE(taken.imageLog.empty()) << taken.imageLog.front();
            continue;
        }
        ASSERT_EQ(taken.imageLog.size(), 1u);
        const fs::path named = fs::path(c.file).is_absolute() ? fs::path(c.file) : folder / c.file;
        EXPECT_EQ(taken.imageLog[0].rfind("flash order: image file " + named.string() +
                                              " not used (the built-in image is used instead): " + c.why, 0),
                  0u)
            << taken.imageLog[0];
    }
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
        EXPECT_EQ(taken.PutOrderBack(), c.result);
        if (c.after) {
            std::ifstream in(file, std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), c.after);
        } else {
            EXPECT_FALSE(fs::exists(file));
        }
        if (c.meanwhile == Meanwhile::Nothing) {
            EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write); // for its owner alone
        }
        // Nothing else is left beside the program but the count of orders taken and their lock.
        std::set<std::string> names{kFlashOrderMarkerName, kFlashOrderLockName};
        if (fs::exists(file))
            names.insert(kFlashConfigFileName);
        EXPECT_EQ(Names(folder), names);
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
