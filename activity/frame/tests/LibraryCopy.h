// libSowline.so and the simulated pass-thru library copied into a folder of the test's own, so that a
// settings file "SowlineData.ini" can lie beside the library (the library reads it from its own folder)
// and the check's pass-thru library is the copy the test drives too. Both stay loaded until the process
// ends: the activity library registers an exit handler (the removal of its private temp folder) that
// must not outlive it.
#pragma once

#include "SowlineLibraries.h"

#include <filesystem>
#include <string>

namespace LibraryCopyTest {

class SowlineCopy : public SowlineTest::SowlineLibraries {
public:
    // Copies both libraries from the folder of sowlinePath into folder, which must not hold them yet
    // (each test has a folder of its own), writes the settings file and loads the copies; a failure
    // fails the test (check with Loaded()).
    void Load(const std::filesystem::path& sowlinePath, const std::filesystem::path& folder,
              const std::string& settings);
    // Replaces the settings file; the library reads it anew on every use.
    void WriteSettings(const std::string& settings) const;

private:
    std::filesystem::path m_folder;
};

} // namespace LibraryCopyTest
