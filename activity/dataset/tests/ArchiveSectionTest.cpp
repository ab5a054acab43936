// The result archive and the data set's Archive element together, as a network check uses them.
#include "activity/dataset/ArchiveSection.h"
#include "activity/dataset/SectionStatus.h"

#include "TestFolder.h"
#include "XmlLint.h"
#include "activity/frame/Helpers.h"
#include "platform/Clock.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>

using namespace ISO11783_DataSet;
using Jov::XmlBinding::TestSupport::TestFolder;

namespace {

std::string RunCommand(const std::string& command)
{
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    char buf[512];
    while (pipe && fgets(buf, sizeof buf, pipe.get()))
        out += buf;
    return out;
}

} // namespace

TEST(ArchiveSection, ArchiveEntriesFollowTheArchiveAndReachTheSavedDataSet)
{
    Jov::Platform::ManualClock clock;
    // The checksum entry's time stamp and the base-name prefix of the trace entry, both checked
    // after the archive closes, come from this fixed local time.
    clock.SetLocalTime({2024, 5, 24, 13, 7, 9, 5, 5});
    // The manual clock is a local, so it is reset to nullptr once the inner scope has ended; a
    // global pointer left to it would dangle after the test returns.
    Jov::Platform::SetClock(&clock);

    const auto folder = TestFolder();
    IsoBusDataSet doc = IsoBusDataSet::CreateDocument();
    DataSetType ds = doc.DataSet.Append();
    Archive archiveElement = ds.Archive.Append();
    ArchiveSection section(archiveElement);
    {
        CResultArchive archive(section);
        // Every archive call returns 0 on success; ASSERT stops the test at the first failure,
        // before any later step uses a half-built archive.
        ASSERT_EQ(archive.Create(u"", NarrowToWide(folder.string()), true), 0);
        const auto trace = folder / "Trace.asc";
        // Written in binary mode so that the CRLF line end reaches the file unchanged.
        std::ofstream(trace, std::ios::binary) << "date Fri May 24 13:07:09 pm 2024\r\n";
        ASSERT_EQ(archive.AddTraceFile(NarrowToWide(trace.string())), 0);

        // The data set's own entry must be in the document before it is saved.
        const std::u16string xmlName = archive.GetBaseName() + u".xml";
        SetSectionStatus(AppendArchiveDocument(archiveElement), u"OK").fileName.Set(xmlName);
        const auto xml = folder / "DataSet.xml";
        doc.SaveToFile(xml, true);
        // EXPECT rather than ASSERT, so that a schema failure still lets the archive be completed,
        // closed and checked.
        const auto lint = Jov::XmlBinding::TestSupport::ValidateWithSchema(JOV_LENIENT_XSD, xml);
        EXPECT_EQ(lint.exitCode, 0) << lint.output;
        ASSERT_EQ(archive.AddDataSetFile(NarrowToWide(xml.string())), 0);
        ASSERT_EQ(archive.Close(), 0);

        const std::string zip = WideToNarrow(archive.GetArchivePath());
        // rfind with position 0 tests for a prefix: the output of unzip must begin with its
        // success line.
        EXPECT_EQ(RunCommand("unzip -tq '" + zip + "' 2>&1").rfind("No errors detected", 0), 0u);
        const std::string base = WideToNarrow(archive.GetBaseName());
        // zipinfo -1 prints one name per line, in archive order: the trace under the base name
        // with .asc, the data set under the base name with .xml, and the checksum file last.
        EXPECT_EQ(RunCommand("zipinfo -1 '" + zip + "'"), base + ".asc\n" + base + ".xml\nChecksum.crc\n");
    }
    Jov::Platform::SetClock(nullptr);

    ASSERT_EQ(archiveElement.aefCheckSumFile.Count(), 1u);
    AdditionalDocuments checksum = archiveElement.aefCheckSumFile.At(0);
    EXPECT_EQ(checksum.fileName.Get(), u"Checksum.crc");
    EXPECT_EQ(checksum.Status.Get(), u"OK");
    EXPECT_EQ(checksum.TimeStamp.Get(), u"24.5.2024 13:7:9:5");
    // The trace, the data set's own entry, and the entry AddDataSetFile appends after the save.
    ASSERT_EQ(archiveElement.Documents.Count(), 3u);
    // The trace entry's name begins with the date and time of the manual clock, followed by an
    // underscore.
    EXPECT_EQ(archiveElement.Documents.At(0).fileName.Get().substr(0, 16), u"20240524_130709_");
    // The entry written before the save and the one AddDataSetFile appends name the same file.
    EXPECT_EQ(archiveElement.Documents.At(1).fileName.Get(), archiveElement.Documents.At(2).fileName.Get());
    EXPECT_EQ(archiveElement.Documents.At(1).Status.Get(), u"OK");
}
