#include "LibraryCopy.h"

#include <gtest/gtest.h>

#include <fstream>

namespace LibraryCopyTest {

namespace {

constexpr char kPassThruLibrary[] = "libJOV44J32_2.so";
constexpr char kSettingsFile[] = "SowlineData.ini";

} // namespace

void SowlineCopy::Load(const std::filesystem::path& sowlinePath, const std::filesystem::path& folder,
                       const std::string& settings)
{
    namespace fs = std::filesystem;
    m_folder = folder;
    fs::create_directories(folder);
    // Never over a copy that is there already: it may be loaded still, and a library rewritten in place
    // under its mappings sends the next load into the new bytes.
    fs::copy_file(sowlinePath, folder / sowlinePath.filename());
    fs::copy_file(sowlinePath.parent_path() / kPassThruLibrary, folder / kPassThruLibrary);
    WriteSettings(settings);
    SowlineLibraries::Load(folder / kPassThruLibrary, folder / sowlinePath.filename());
}

void SowlineCopy::WriteSettings(const std::string& settings) const
{
    std::ofstream out(m_folder / kSettingsFile, std::ios::binary | std::ios::trunc);
    out << settings;
    ASSERT_TRUE(out.good());
}

} // namespace LibraryCopyTest
