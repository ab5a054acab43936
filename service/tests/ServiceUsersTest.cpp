// The device service of two users of one machine: each user's service and clients meet only their own
// objects, and objects that another user made first under the service's names are refused, named in one
// line, and left as they are; a flash order beside a service that may not change its folder is refused.
// The other user is a program run under uid 65534 (setpriv), as root only.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "maker/j2534/DaxServiceClient.h"
#include "maker/landev/tests/SimLanDevProcess.h"
#include "platform/Environment.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Eventually.h"
#include "tests/support/FolderOthersReach.h"

namespace {

namespace fs = std::filesystem;
using Jov::Test::ChildProcess;

constexpr uid_t kStranger = 65534;
constexpr std::chrono::seconds kGuard{60}; // a guard against a hanging child, not a measure
constexpr const char* kServiceName = "JovJ2534Svr";

// The programs in a folder that the other user can reach (the build may lie in a folder that only its
// owner can enter), the service's companion libraries beside it.
fs::path CopyPrograms(const fs::path& folder)
{
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms(0755));
    const fs::path service = JOVDAXSE_PROGRAM;
    std::vector<fs::path> files = {service, JOVSC_PROGRAM, HOSTILE_CLIENT_PROGRAM};
    for (const char* library : {"libJovNetTP.so", "libJovLANClient.so", "libJovActivityLifecycleManager.so",
                                "libJovActivityDiagCore.so"})
        if (fs::exists(service.parent_path() / library))
            files.push_back(service.parent_path() / library);
    for (const auto& file : files) {
        fs::copy_file(file, folder / file.filename(), fs::copy_options::overwrite_existing);
        fs::permissions(folder / file.filename(), fs::perms(0755));
    }
    return folder;
}

// A state folder of `uid`'s own.
fs::path OwnRoot(const fs::path& folder, uid_t uid)
{
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms(0700));
    EXPECT_EQ(::chown(folder.c_str(), uid, uid), 0);
    return folder;
}

struct User {
    uid_t uid;
    fs::path root;
    std::string ns; // empty: no JOV_NS, the default names
};

// The command line that runs `words` as the user, with the user's settings alone.
std::vector<std::string> As(const User& user, std::vector<std::string> words)
{
    std::vector<std::string> command;
    if (user.uid != ::geteuid())
        command = {"/usr/bin/setpriv", "--reuid=" + std::to_string(user.uid), "--regid=" + std::to_string(user.uid),
                   "--clear-groups"};
    command.insert(command.end(), {"/usr/bin/env", "-u", "JOV_NS", "JOV_ROOT=" + user.root.string(),
                                   "HOME=" + user.root.string()});
    if (!user.ns.empty())
        command.push_back("JOV_NS=" + user.ns);
    command.insert(command.end(), words.begin(), words.end());
    return command;
}

struct Outcome {
    int exit = -1;
    std::string output; // stdout and stderr together
};

Outcome RunAs(const User& user, const std::vector<std::string>& words)
{
    static int serial = 0;
    const fs::path output = Jov::Platform::StateRoot() / ("run" + std::to_string(serial++) + ".out");
    ChildProcess child(As(user, words), output);
    Jov::Test::Eventually([&] { return child.Exited(); }, kGuard);
    Outcome outcome;
    outcome.exit = child.Stop(SIGKILL);
    outcome.output = ChildProcess::ReadText(output);
    return outcome;
}

uid_t OwnerOf(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

class ServiceUsers : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to run a program as another user";
        others.emplace();
        base = others->Path();
        programs = CopyPrograms(base / "programs");
    }
    void TearDown() override
    {
        for (const auto& user : users) {
            RunAs(user, {(programs / "jovsc").string(), "stop", kServiceName});
            RunAs(user, {(programs / "jovsc").string(), "delete", kServiceName});
        }
    }

    std::string Program(const char* name) const { return (programs / name).string(); }

    std::optional<Jov::Test::FolderOthersReach> others;
    fs::path base;
    fs::path programs;
    std::vector<User> users; // whose services TearDown stops
};

} // namespace

// With the default settings each user's names carry the user: both services run at once, and each
// user's client opens a device through their own.
TEST_F(ServiceUsers, EachUserRunsAServiceOfTheirOwnWithTheDefaultSettings)
{
    users = {{0, OwnRoot(base / "ours", 0), ""}, {kStranger, OwnRoot(base / "theirs", kStranger), ""}};
    for (const auto& user : users)
        if (fs::exists("/dev/shm/jov-" + std::to_string(user.uid) + ".Global_JovDaxSE_SM_0x0001"))
            GTEST_SKIP() << "a device service of uid " << user.uid << " with the default names runs on this machine";

    for (const auto& user : users) {
        SCOPED_TRACE("uid " + std::to_string(user.uid));
        const Outcome installed = RunAs(user, {Program("JovDaxSE"), "-i", programs.string()});
        EXPECT_EQ(installed.exit, 0) << installed.output;
        EXPECT_EQ(installed.output, "\n\nService Installed Sucessfully\n");
    }
    for (const auto& user : users) {
        SCOPED_TRACE("uid " + std::to_string(user.uid));
        const Outcome opened = RunAs(user, {Program("hostile_service_client"), "open", "7", "0", "0"});
        EXPECT_EQ(opened.exit, 0) << opened.output;
        EXPECT_NE(opened.output.find("result ok"), std::string::npos) << opened.output;
        const std::string block = "/dev/shm/jov-" + std::to_string(user.uid) + ".Global_JovDaxSE_SM_0x0001";
        EXPECT_EQ(OwnerOf(block), user.uid);
    }
    for (const auto& user : users)
        EXPECT_EQ(RunAs(user, {Program("jovsc"), "stop", kServiceName}).exit, 0);
}

// Another user made the service's objects under our names first: our service does not start and says which
// object is whose, our client does not attach to theirs, and nothing of theirs is written.
TEST_F(ServiceUsers, AnotherUsersObjectsUnderTheServiceNamesAreRefusedAndLeftAsTheyAre)
{
    const std::string ns = Jov::Platform::NamespacePrefix();
    const User stranger{kStranger, OwnRoot(base / "theirs", kStranger), ns};
    const User us{0, OwnRoot(base / "ours", 0), ns};
    users = {us};
    const fs::path plantedOutput = base / "planted.out";
    ChildProcess planter(As(stranger, {Program("hostile_service_client"), "plant", "0", "0", "0"}), plantedOutput);
    ASSERT_TRUE(Jov::Test::Eventually(
        [&] { return ChildProcess::ReadText(plantedOutput).find("ready") != std::string::npos || planter.Exited(); },
        kGuard));
    ASSERT_NE(ChildProcess::ReadText(plantedOutput).find("result ok"), std::string::npos)
        << ChildProcess::ReadText(plantedOutput);

    const std::string why = "/" + ns + ".Global_JovDaxSE_MU_0x0001: uid 65534's, not ours";
    const Outcome installed = RunAs(us, {Program("JovDaxSE"), "-i", programs.string()});
    EXPECT_EQ(installed.exit, 1);
    EXPECT_NE(installed.output.find("\n\nError Installing Service\n"), std::string::npos) << installed.output;
    EXPECT_NE(installed.output.find("JovDaxSE: the service did not start; its log ends: "), std::string::npos)
        << installed.output;
    EXPECT_NE(installed.output.find(why), std::string::npos) << installed.output;

    const Outcome started = RunAs(us, {Program("jovsc"), "start", kServiceName});
    EXPECT_EQ(started.exit, 3);
    EXPECT_EQ(started.output.rfind("jovsc: start JovJ2534Svr: stopped while starting (exit 1066, specific 1); its log ends: ", 0),
              0u)
        << started.output;
    EXPECT_NE(started.output.find("initialisation failed, stopped: " + why + "\n"), std::string::npos)
        << started.output;
    const std::string log = ChildProcess::ReadText(us.root / "scm" / kServiceName / "log");
    EXPECT_NE(log.find("initialisation failed, stopped: " + why + "\n"), std::string::npos) << log;

    // A client of ours takes nothing of theirs for the service.
    EXPECT_FALSE(Jov::Maker::PassThru::CDaxServiceClient::ServiceRuns());
    Jov::Maker::PassThru::CDaxServiceClient client;
    EXPECT_NE(client.Attach(), Jov::Maker::PassThru::DaxResult::Answered);
    const Outcome opened = RunAs(us, {Program("hostile_service_client"), "open", "7", "0", "0"});
    EXPECT_NE(opened.output.find("result fault: the device did not open: " + why + "\n"), std::string::npos)
        << opened.output;

    EXPECT_FALSE(planter.Exited());
    EXPECT_EQ(ChildProcess::ReadText(plantedOutput).find("changed"), std::string::npos);
    planter.Stop(SIGKILL);
    for (const char* name : {"Global\\JovDaxSE_MU_0x0001", "Global\\JovDaxSE_EW_0x0001", "Global\\JovDaxSE_ED_0x0001",
                             "Global\\JovDaxSE_SM_0x0001"})
        ::unlink(("/dev/shm" + Jov::Platform::ObjectName(name)).c_str());
}

// A service whose program folder it may read but not change (its own, mode 0555): an order placed there
// could never be taken aside and used up, so it is refused at every opening with a line in the service's
// log, left as it lies, and none of its jobs is carried out.
TEST_F(ServiceUsers, AnOrderInAFolderTheServiceCannotChangeIsRefusedAtEveryOpening)
{
    const User stranger{kStranger, OwnRoot(base / "theirs", kStranger), Jov::Platform::NamespacePrefix() + "-theirs"};
    users = {stranger};
    const fs::path folder = CopyPrograms(base / "read-only");
    const fs::path order = folder / "JovJ2534_Config.ini";
    const std::string placed = "[JOVJ2535:EEPROM]\nResetFBLFlag=1\nWriteDefaultSet=1\n";
    std::ofstream(order) << placed;
    fs::permissions(order, fs::perms(0600));
    for (const auto& entry : fs::directory_iterator(folder))
        ASSERT_EQ(::chown(entry.path().c_str(), kStranger, kStranger), 0);
    ASSERT_EQ(::chown(folder.c_str(), kStranger, kStranger), 0);
    fs::permissions(folder, fs::perms(0555));
    const Outcome installed = RunAs(stranger, {(folder / "JovDaxSE").string(), "-i", folder.string()});
    ASSERT_EQ(installed.exit, 0) << installed.output;

    Jov::Sim::LanDev::Support::SimLanDevProcess device("127.0.0.2", {});
    ASSERT_TRUE(device.Started()) << device.Output();
    constexpr int kOpenings = 3;
    for (int opening = 0; opening < kOpenings; ++opening) {
        const Outcome opened = RunAs(stranger, {Program("hostile_service_client"), "open", "1",
                                                std::to_string(device.Address()), std::to_string(device.NetworkPort())});
        EXPECT_NE(opened.output.find("result ok"), std::string::npos) << opened.output;
    }
    EXPECT_EQ(device.Log().find("WriteMemory"), std::string::npos) << device.Log();
    EXPECT_EQ(ChildProcess::ReadText(order), placed);
    const std::string log = ChildProcess::ReadText(stranger.root / "scm" / kServiceName / "log");
    const std::string line = "flash order " + order.string() + " not taken: it cannot be taken aside in its folder: Permission denied";
    int refusals = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
        ++refusals;
    EXPECT_EQ(refusals, kOpenings) << log;
}
