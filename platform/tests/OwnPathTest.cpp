// The one way to a file or folder of the user's own: what lies on the way and at the last name, each
// refused for what it is, and the way through the links and folders that may be taken.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/Environment.h"
#include "platform/OwnPath.h"
#include "platform/Process.h"
#include "tests/support/FolderOthersReach.h"

namespace Jov::Platform {
namespace {

namespace fs = std::filesystem;
using Why = PathRefusal::Why;

// The uid given to what "another user" makes here; the refusal texts below print it as uid 65534.
constexpr uid_t kStranger = 65534;

// A program run under the stranger's uid; true when it succeeded.
bool AsStranger(std::vector<std::string> words)
{
    // setpriv takes the stranger's real and effective uid and gid and drops the supplementary
    // groups before it runs the given words as a command. A run that fails or outlasts sixty
    // seconds gives false.
    SpawnOptions options;
    options.arguments = {"--reuid=" + std::to_string(kStranger), "--regid=" + std::to_string(kStranger), "--clear-groups"};
    options.arguments.insert(options.arguments.end(), words.begin(), words.end());
    const auto exit = WaitProcess(SpawnProcess("/usr/bin/setpriv", options), 60000);
    return exit && exit->Succeeded();
}

TEST(OwnPath, WhatLiesOnTheWayAndAtTheLastNameIsCheckedByTheRule)
{
    const Jov::Test::FolderOthersReach others;
    const fs::path base = others.Path();
    // Only root can chown to the stranger and run as it. Without root the cases marked needsRoot
    // are passed over, and the test ends skipped.
    const bool root = ::geteuid() == 0;
    for (const char* folder : {"ours/deep", "sticky", "open", "theirs"})
        fs::create_directories(base / folder);
    // 01777 is writable by all with the sticky bit, so a link of ours in it may be followed.
    // "open" at 0777 lacks the bit and is refused as WayOpen.
    ASSERT_EQ(::chmod((base / "sticky").c_str(), 01777), 0);
    ASSERT_EQ(::chmod((base / "open").c_str(), 0777), 0);
    fs::create_directory_symlink(base / "ours", base / "sticky" / "mine");
    // The target is relative to base, so the link leads to base/ours/deep. The ".." after it is
    // taken from there, which puts "up" at base/ours/up and not at base/up.
    fs::create_directory_symlink("ours/deep", base / "relative");
    // Each link leads to the other, so no folder is ever reached; the case expects Failed,
    // reported at base/loop1.
    fs::create_directory_symlink(base / "loop2", base / "loop1");
    fs::create_directory_symlink(base / "loop1", base / "loop2");
    std::ofstream(base / "ours" / "plain") << "x";
    std::ofstream(base / "ours" / "open-file") << "x";
    // Made writable by all so that opening it is refused as OthersMayWrite.
    ASSERT_EQ(::chmod((base / "ours" / "open-file").c_str(), 0666), 0);
    // Gives the file a second name; "second" is refused as ManyNames unless the rule carries
    // OwnRule::ManyNames.
    fs::create_hard_link(base / "ours" / "plain", base / "ours" / "second");
    ASSERT_EQ(::mkfifo((base / "ours" / "fifo").c_str(), 0600), 0);
    if (root) {
        ASSERT_EQ(::chown((base / "theirs").c_str(), kStranger, kStranger), 0);
        // Made by the stranger, so the link in the sticky folder is owned by another uid and is
        // refused as WayForeignLink.
        ASSERT_TRUE(AsStranger({"/bin/ln", "-s", (base / "ours").string(), (base / "sticky" / "their-link").string()}));
    }

    // "file" makes a file write-only with mode 0600; "existing" only opens what is already there,
    // read-only.
    const OwnRule file{OwnRule::Create, O_WRONLY, 0600};
    const OwnRule existing{0, O_RDONLY, 0};
    struct Case {
        const char* name;
        fs::path path;
        OwnRule rule;
        Why why;        // None: opened
        fs::path where; // what is refused; for an opened file, where it lies, free of links
        bool needsRoot = false;
    };
    const Case cases[] = {
        {"a link of ours in a sticky folder", base / "sticky" / "mine" / "made", file, Why::None, base / "ours" / "made"},
        {"a relative link, then the folder above the one it leads to", base / "relative" / ".." / "up", file, Why::None,
         base / "ours" / "up"},
        {"a folder made on the way", base / "ours" / "new" / "made", {OwnRule::Create | OwnRule::MakeTheWay, O_WRONLY, 0600},
         Why::None, base / "ours" / "new" / "made"},
        {"a folder missing on the way", base / "ours" / "missing" / "made", file, Why::Failed, base / "ours" / "missing"},
        {"links that lead round", base / "loop1" / "made", file, Why::Failed, base / "loop1"},
        {"a folder others may write without the sticky bit", base / "open" / "made", file, Why::WayOpen, base / "open"},
        {"a file on the way", base / "ours" / "plain" / "made", file, Why::WayNotAFolder, base / "ours" / "plain"},
        {"a FIFO", base / "ours" / "fifo", existing, Why::Kind, base / "ours" / "fifo"},
        {"a folder for a file", base / "ours" / "deep", existing, Why::Kind, base / "ours" / "deep"},
        {"a file for a folder", base / "ours" / "plain", {OwnRule::Folder, O_RDONLY, 0}, Why::Kind, base / "ours" / "plain"},
        {"a link at the last name", base / "sticky" / "mine", {OwnRule::Folder, O_RDONLY, 0}, Why::Kind, base / "sticky" / "mine"},
        {"a file others may write", base / "ours" / "open-file", existing, Why::OthersMayWrite, base / "ours" / "open-file"},
        {"a file of two names", base / "ours" / "second", existing, Why::ManyNames, base / "ours" / "second"},
        {"a file of two names where that will do", base / "ours" / "second", {OwnRule::ManyNames, O_RDONLY, 0}, Why::None,
         base / "ours" / "second"},
        {"one that exists, to be made", base / "ours" / "plain", {OwnRule::Exclusive, O_WRONLY, 0600}, Why::Failed,
         base / "ours" / "plain"},
        {"another user's link in a sticky folder", base / "sticky" / "their-link" / "made", file, Why::WayForeignLink,
         base / "sticky" / "their-link", true},
        {"another user's folder on the way", base / "theirs" / "made", file, Why::WayForeign, base / "theirs", true},
        {"another user's folder at the last name", base / "theirs", {OwnRule::Folder, O_RDONLY, 0}, Why::Foreign, base / "theirs",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !root)
            continue;
        PathRefusal refusal;
        fs::path walked;
        const FileDescriptor fd = OpenOwnPath(c.path, c.rule, refusal, &walked);
        // A descriptor is returned exactly when no refusal is expected.
        EXPECT_EQ(static_cast<bool>(fd), c.why == Why::None);
        EXPECT_EQ(refusal.why, c.why) << DescribeRefusal(refusal, RefusalWording::Subject);
        if (c.why == Why::None) {
            // walked is the way actually taken, with links resolved: "sticky/mine/made" is
            // reported as base/ours/made.
            EXPECT_EQ(walked, c.where);
            EXPECT_TRUE(fs::exists(c.where));
        } else {
            // On a refusal, path names the step that failed, which can lie before the last name,
            // such as base/ours/missing.
            EXPECT_EQ(refusal.path, c.where);
        }
    }
    // Refusals leave nothing behind: no file appeared in the open folder, and the missing folder
    // was not made.
    EXPECT_TRUE(fs::is_empty(base / "open"));
    EXPECT_FALSE(fs::exists(base / "ours" / "missing"));
    // The skip comes last so that every case that could run has already been checked.
    if (!root)
        GTEST_SKIP() << "another user's link and folder need root to make";
}

// One formatter, three wordings; the reason of a refusal stays whole within a pass-thru error text.
TEST(OwnPath, RefusalsAreWordedForEachCallerAndFitTheirText)
{
    // The wording takes the owner's uid from found.st_uid and the kind of object from its file
    // type.
    PathRefusal link;
    link.why = Why::WayForeignLink;
    link.path = "/tmp/shared/f";
    link.found.st_uid = kStranger;
    link.found.st_mode = S_IFLNK | 0777;
    // Here Order puts "it" before the Subject text. For Foreign below, Order instead drops the
    // leading "is", so the wordings differ by reason.
    EXPECT_EQ(DescribeRefusal(link, RefusalWording::Subject), "is reached through /tmp/shared/f, a symbolic link of uid 65534");
    EXPECT_EQ(DescribeRefusal(link, RefusalWording::Order), "it is reached through /tmp/shared/f, a symbolic link of uid 65534");

    PathRefusal foreign;
    foreign.why = Why::Foreign;
    foreign.found.st_uid = kStranger;
    foreign.found.st_mode = S_IFREG | 0600;
    // The text names our own effective uid as the one the object should belong to.
    const std::string self = "uid " + std::to_string(::geteuid());
    EXPECT_EQ(DescribeRefusal(foreign, RefusalWording::Subject), "is owned by uid 65534, not by " + self);
    EXPECT_EQ(DescribeRefusal(foreign, RefusalWording::Order), "owned by uid 65534, not by " + self);
    EXPECT_EQ(DescribeRefusal(foreign, RefusalWording::Short), "uid 65534's, not ours");

    // The name is 111 characters long, and the whole line would come to 134. To reach 79, the run
    // of n's is cut to 14 characters with "..." inside it. The ".Global_..." end of the name and
    // the reason stay whole: 56 + 2 + 21 = 79.
    const std::string name = "/" + std::string(68, 'n') + ".Global_JovDaxSE_MU_DEVICE_00000001_0x0001";
    const std::string fitted = FitRefusal(name, "uid 65534's, not ours", 79);
    EXPECT_EQ(fitted.size(), 79u);
    EXPECT_EQ(fitted, "/nnnnnnn...nnn.Global_JovDaxSE_MU_DEVICE_00000001_0x0001: uid 65534's, not ours");
    // A line that already fits is left as the name, ": " and the reason.
    EXPECT_EQ(FitRefusal("/jov-0.short", "is a FIFO", 79), "/jov-0.short: is a FIFO");
}

} // namespace
} // namespace Jov::Platform
