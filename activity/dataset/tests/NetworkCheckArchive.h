// The result archive of a network check as every check leaves it: it passes unzip's own test, holds the
// trace, the data set and the checksum file with every checksum matching, and its data set is valid
// against the lenient schema. For the tests built with the XML schema check (JOV_LENIENT_XSD).
#pragma once

#include "ArchiveTestSupport.h"
#include "XmlLint.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace SowlineTest {

// Checks the archive; answers its data set, extracted into the sandbox, or an empty path when the data
// set could not be extracted (the caller stops there).
inline std::filesystem::path CheckResultArchive(const std::filesystem::path& zip)
{
    const std::string base = zip.stem().string();
    EXPECT_TRUE(ArchiveTest::UnzipTestPasses(zip));
    EXPECT_EQ(ArchiveTest::ZipInfoNames(zip), (std::vector<std::string>{base + ".asc", base + ".xml", "Checksum.crc"}));
    EXPECT_EQ(ArchiveTest::Tool("checksums " + ArchiveTest::Quote(zip)),
              (std::vector<std::string>{"MATCH " + base + ".asc", "MATCH " + base + ".xml", "MATCH Checksum.crc"}));
    const auto xml = ArchiveTest::Sandbox() / (base + ".xml");
    const int extracted =
        ArchiveTest::RunCommand("unzip -p " + ArchiveTest::Quote(zip) + " " + base + ".xml > " + ArchiveTest::Quote(xml)).exitCode;
    EXPECT_EQ(extracted, 0);
    if (extracted != 0)
        return {};
    const auto valid = Jov::XmlBinding::TestSupport::ValidateWithSchema(JOV_LENIENT_XSD, xml);
    EXPECT_EQ(valid.exitCode, 0) << valid.output;
    return xml;
}

} // namespace SowlineTest
