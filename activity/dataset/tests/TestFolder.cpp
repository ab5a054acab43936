/*
 * Gives each test case an empty folder under the platform state root, named after its suite and
 * test.
 */
#include "TestFolder.h"

#include "platform/Environment.h"

#include <gtest/gtest.h>

namespace Jov::XmlBinding::TestSupport {

std::filesystem::path TestFolder()
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::filesystem::path folder = Platform::StateRoot() / "dataset" / info->test_suite_name() / info->name();
    // Clearing first removes files left by earlier runs.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

} // namespace Jov::XmlBinding::TestSupport
