/*
 * Tests for how the host reports a check. One test covers how a check code and the text posted
 * with it become one readable line. One checks that the library's code tables never share a code.
 * One covers how a stream of status posts splits into event lines and a progress line. The last
 * checks that the archive summary leaves the result folder as it found it. Each test builds its
 * inputs in place and compares exact strings, so any change in wording makes it fail.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "activity/dataset/MessageHandler.h"
#include "activity/dataset/NetworkCheckStatus.h"
#include "tools/jov-host/CheckCodes.h"
#include "tools/jov-host/CheckReport.h"
#include "tools/jov-host/CheckSummary.h"
#include "platform/System.h"

using namespace JovHost;

// Each case gives a code, the text posted with it and the line expected. Some meanings append the
// text, some reword it (" @ 38" becomes "refused by 38"), some put it after a colon. Code 9999,
// which no table names, falls back to "status" and the bare number.
TEST(CheckCodes, EventsReadAsTheirMeaningWithTheirAddresses)
{
    struct Case {
        std::int32_t code;
        std::string text;
        std::string line;
    };
    const Case cases[] = {
        {562, " @ 38", "0xFEDA software identification: refused by 38"},
        {560, " @ 128", "0xFEEC vehicle identification: refused by 128"},
        {618, " @ 129", "0xFC8D product identification: not answered by 129"},
        {612, " @ 38", "0xFE08 required tractor facilities or a terminal or file-server item: not answered by 38"},
        {544, " @ 38", "virtual terminal found @ 38"},
        {512, "38 -> 128", "object pool loaded: 38 -> 128"},
        {127, "disk full", "saving the data set into the archive failed: disk full"},
        {197, "bad_alloc", "exception in the check: bad_alloc"},
        {80, "", "boot-up phase begins"},
        {9999, "", "status 9999"},
    };
    // The code is streamed after a failed comparison so that the failing case is named.
    for (const Case& c : cases)
        EXPECT_EQ(NetworkCheckEventText(c.code, c.text), c.line) << c.code;
}

// One code, one meaning: the tables the host reads never claim the same code twice.
TEST(CheckCodes, TheLibrarysTablesDoNotOverlap)
{
    // Collects the codes of all three tables; a code that one table already claimed makes the
    // insert fail.
    std::set<std::int32_t> seen;
    for (std::span<const CodeText> table : {std::span<const CodeText>(NetworkCheckStatus::kTexts),
                                            std::span<const CodeText>(ObserverEvent::kTexts),
                                            std::span<const CodeText>(NetworkCheckAnswer::kTexts)})
        for (const CodeText& entry : table) {
            // insert().second is false when the code was already in the set, which marks a
            // duplicate.
            EXPECT_TRUE(seen.insert(entry.code).second) << entry.name;
            // Every table entry must also have a meaning, or the event line would fall back to the
            // bare number.
            EXPECT_NE(NetworkCheckCodeMeaning(entry.code), nullptr) << entry.name;
        }
    // The refusal event of each requested group must stay outside the three tables and still have
    // a meaning of its own.
    for (const RequestedGroup& group : kRequestedGroups) {
        EXPECT_FALSE(seen.count(group.refusalEvent)) << group.name;
        EXPECT_NE(NetworkCheckCodeMeaning(group.refusalEvent), nullptr) << group.name;
    }
}

namespace {

// Builds a status whose fourth field is zero; the text defaults to empty for codes posted without
// one.
StatusRecord::Status Status(std::int32_t code, std::int32_t progress, std::u16string text = u"")
{
    return {code, progress, std::move(text), 0};
}

} // namespace

// The library re-posts its last code and text as a heartbeat: one line per event, the repeats only
// move the progress line, which tells the phase, its share and the time left.
TEST(CheckEvents, HeartbeatsMoveTheProgressLineOnly)
{
    // An expected line or progress of nullopt means Take must produce nothing of that kind for the
    // post.
    struct Step {
        StatusRecord::Status status;
        double seconds;
        std::optional<std::string> line;
        std::optional<std::string> progress;
    };
    // Code 80 at 2.0 s repeats the last code and text, so only the progress moves. Code 544 with "
    // @ 128" has a new text, so it gives a new line even at an unchanged progress.
    const Step steps[] = {
        {Status(16, 0), 0.0, "    0.0 s  preparation begins", std::nullopt},
        {Status(80, 1), 1.0, "    1.0 s  boot-up phase begins", "boot-up 1%"},
        {Status(80, 20), 2.0, std::nullopt, "boot-up 20%, about 4 s left"},
        {Status(544, 30, u" @ 38"), 2.5, "    2.5 s  virtual terminal found @ 38", "boot-up 30%, about 4 s left"},
        {Status(544, 40, u" @ 38"), 3.0, std::nullopt, "boot-up 40%, about 3 s left"},
        {Status(544, 40, u" @ 128"), 3.0, "    3.0 s  virtual terminal found @ 128", "boot-up 40%, about 3 s left"},
        {Status(82, 100), 5.0, "    5.0 s  boot-up phase ended", std::nullopt},
        {Status(102, 1), 5.0, "    5.0 s  waiting for address claims", "address-claim wait 0%"},
        {Status(102, 1), 5.5, std::nullopt, "address-claim wait 25%, about 2 s left"},
        {Status(102, 1), 7.5, std::nullopt, "requests"},
        {Status(106, 50), 6.0, "    6.0 s  observing the bus", "observation 50%"},
        {Status(106, 75), 7.0, std::nullopt, "observation 75%, about 0 s left"},
        {Status(288, 0), 8.0, "    8.0 s  stopping", std::nullopt},
    };
    // One CheckEvents keeps the last code and text between posts, so the steps must be taken in
    // this order.
    CheckEvents events(2.0);
    for (const Step& step : steps) {
        // Take reports both parts of one post: the event line, if any, and the progress line, if
        // any.
        const ReportStep got = events.Take(step.status, step.seconds);
        EXPECT_EQ(got.line, step.line) << step.seconds;
        EXPECT_EQ(got.progress, step.progress) << step.seconds;
    }
}

// An archive the host was told to call something else than "*.zip" is still read as an archive, and the
// summary cleans up only its own copy: the result folder and its other files stay.
TEST(CheckSummary, LeavesTheResultFolderAsItWasWhateverTheArchiveIsCalled)
{
    // The folder sits under the private temp folder, so the test touches no user files.
    const std::filesystem::path folder = Jov::Platform::PrivateTempFolder() / "summary-results";
    std::filesystem::create_directories(folder);
    // The name does not end in .zip and the contents are not an archive.
    std::ofstream(folder / "check.result") << "not a zip archive";
    std::ofstream(folder / "other.txt") << "kept";
    // The file is still read as an archive, and the summary reports that it holds no data set.
    EXPECT_EQ(CheckSummaryText(folder / "check.result"), "Summary: the archive holds no data set\n");
    EXPECT_TRUE(std::filesystem::exists(folder / "check.result"));
    EXPECT_TRUE(std::filesystem::exists(folder / "other.txt"));
    // Removing the folder lets the test run again from a clean state.
    std::filesystem::remove_all(folder);
}
