// jov-host against the real library on a data set: the reader's blocks built from the options, each
// record saved to a file and decoded at its offsets by Python's struct, independently of the library.
#include "activity/dataset/tests/ReaderTestSupport.h"
#include "activity/frame/tests/ArchiveTestSupport.h"

#include <gtest/gtest.h>

namespace {

using namespace ReaderTest;
namespace fs = std::filesystem;

// Quotes paths for the shell command line; the test folders hold names with spaces, such as "data
// set.xml".
std::string Q(const fs::path& path)
{
    return ArchiveTest::Quote(path);
}

// Every run loads the library named by the macro and uses connection type 2; the caller's
// arguments follow.
ArchiveTest::CommandResult Host(const std::string& arguments)
{
    return ArchiveTest::RunCommand(std::string(JOV_HOST) + " --library " + SOWLINE_LIBRARY_PATH + " -c 2 " + arguments);
}

std::vector<std::string> DecodedRecords(const fs::path& folder)
{
    // An outside Python tool decodes the saved records, so the check does not rest on the
    // library's own reader. A non-zero exit fails the test and shows the tool's output.
    const auto run = ArchiveTest::RunCommand(std::string("/usr/bin/python3 ") + READER_TOOL + " records " + Q(folder));
    EXPECT_EQ(run.exitCode, 0) << run.output;
    return ArchiveTest::Lines(run.output);
}

TEST(JovHostReader, SavesEveryReplyRecordForOutsideDecoding)
{
    const fs::path folder = CaseFolder();
    ISO11783_DataSet::IsoBusDataSet document = NewDataSet();
    ISO11783_DataSet::ISO11783Part2 bus = FirstBus(document);
    // ECU 123 gets control functions at 38 and 39, and ECU 99 gets one at 41. So three names and
    // two manufacturers are expected, one manufacturer per ECU.
    ISO11783_DataSet::ECU first = AddEcu(bus, 123);
    AddControlFunction(first, 38, 123);
    AddControlFunction(first, 39, 123);
    AddControlFunction(AddEcu(bus, 99), 41, 99);
    const fs::path file = folder / "data set.xml";
    document.SaveToFile(file, true);

    // Five actions run in one call. Going by the expected lines, --selector 41 limits the
    // identification record to the ECU at address 41.
    const auto run = Host("-a 4 -a 5 -a 6 -a 11 -a 2 --file " + Q(file) +
                          " --node DataSetInformation/DiagnosticTool/@name --selector 41 --save-records " +
                          Q(folder / "records"));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    // The expected lines follow the order in which the tool reads the saved records.
    const std::vector<std::string> expected = {
        "tool size=2816 Tavernik|Sowline|12345678|9.0|Jov|PRELTONA1|0042|04.04|x86_64|2400 MHz|Linux",
        "names size=3280 count=3",
        "name 0 maker=Maker 123 function=Virtual Terminal ig=2 instance=1 address=38",
        "name 1 maker=Maker 123 function=Virtual Terminal ig=2 instance=1 address=39",
        "name 2 maker=Maker 99 function=Virtual Terminal ig=2 instance=1 address=41",
        "identification size=5668 count=1",
        "ecu 0 address=41 status=3 type=Terminal fields=2 vin=VIN-41",
        "manufacturers size=1044 count=2",
        "manufacturer 0 name=Unknown code=123 vin=VIN-38 ecus=1",
        "manufacturer 1 name=Unknown code=99 vin=VIN-41 ecus=1",
        "node size=6676 path=DataSetInformation/DiagnosticTool/@name name=name kind=2 children=0 attributes=0 "
        "text=Sowline",
    };
    EXPECT_EQ(DecodedRecords(folder / "records"), expected);
}

TEST(JovHostReader, WritesAUserCommentThatTheNextRunReads)
{
    const fs::path folder = CaseFolder();
    const fs::path file = folder / "data.xml";
    NewDataSet().SaveToFile(file, true);
    // Action 3 writes the user comment to the file; the second run reads it back with action 2 as
    // the UserComment attribute.
    auto run = Host("-a 3 --file " + Q(file) + " --node ISO11783Bus --user-comment 'checked on the bench'");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    run = Host("-a 2 --file " + Q(file) + " --node ISO11783Bus/@UserComment --save-records " + Q(folder / "records"));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const std::vector<std::string> expected = {
        "node size=6676 path=ISO11783Bus/@UserComment name=UserComment kind=2 children=0 attributes=0 "
        "text=checked on the bench",
    };
    EXPECT_EQ(DecodedRecords(folder / "records"), expected);

    // A missing data set file makes the host exit with 1 and report the action's answer 404.
    run = Host("-a 2 --file " + Q(folder / "none.xml"));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.output.find("jov-host: action 2 answered 404"), std::string::npos) << run.output;
}

} // namespace
