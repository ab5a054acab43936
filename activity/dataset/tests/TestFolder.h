// A fresh folder per test case under the test process's own JOV_ROOT.
#pragma once

#include <filesystem>

namespace Jov::XmlBinding::TestSupport {

std::filesystem::path TestFolder();

} // namespace Jov::XmlBinding::TestSupport
