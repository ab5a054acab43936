// A folder that programs run as another user can reach, for a test that runs some. A test's own folders
// lie under its TMPDIR, and that may be private to the user (pam_tmpdir gives each user a 0700 one under
// /tmp/user): this one is made in the system's temp folder, which every user may pass, with mode 0711, so
// others reach what the test makes for them in it but cannot list it. It goes, with all in it, when the
// object goes.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace Jov::Test {

class FolderOthersReach {
public:
    FolderOthersReach()
    {
        std::string path = std::string(P_tmpdir) + "/jovtest-others.XXXXXX";
        if (::mkdtemp(path.data()) == nullptr || ::chmod(path.c_str(), 0711) != 0)
            throw std::system_error(errno, std::generic_category(), "cannot make a folder for other users");
        m_path = path;
    }
    ~FolderOthersReach()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    FolderOthersReach(const FolderOthersReach&) = delete;
    FolderOthersReach& operator=(const FolderOthersReach&) = delete;

    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

} // namespace Jov::Test
