// Test entry point shared by every test program: each test gets its own state folder (JOV_ROOT), its own
// object-name prefix (JOV_NS) and its own temp folder (TMPDIR, inside the state folder), so tests running
// side by side never share a named object, a registry or a socket, and a test run after others in the
// same process (the program run on its own) finds nothing they left. Whatever else a test changes in
// the environment is put back when it ends. Child processes inherit the test's settings and keep them. A
// test that leaves a shared-memory name of its namespace behind fails.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>
#include <set>

extern char** environ;

// Programs that load the simulated pass-thru library keep dynamic thread-local data there; the leak
// check at exit of gcc 12's AddressSanitizer on this glibc misreads the TLS blocks it tracked through
// __tls_get_addr and crashes ("Tracer caught signal 11"). Static TLS and the heap are still scanned.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options()
{
    return "intercept_tls_get_addr=0";
}

namespace {

using Environment = std::map<std::string, std::string>;

Environment CurrentEnvironment()
{
    Environment variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const char* equals = std::strchr(*entry, '=');
        if (equals != nullptr)
            variables.emplace(std::string(*entry, static_cast<std::size_t>(equals - *entry)), std::string(equals + 1));
    }
    return variables;
}

void RestoreEnvironment(const Environment& saved)
{
    for (const auto& [name, value] : CurrentEnvironment())
        if (saved.find(name) == saved.end())
            ::unsetenv(name.c_str());
    for (const auto& [name, value] : saved)
        ::setenv(name.c_str(), value.c_str(), 1);
}

// The shared-memory names of a test's namespace, its own or one it made from it ("<ns>-other"): they
// outlive every process, so a test must remove what it made. Those of a process that had our id before
// us may be there already.
std::set<std::string> NamesInDevShm(const std::string& ns)
{
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec)) {
        const std::string name = entry.path().filename().string();
        if (!ns.empty() && (name.starts_with(ns + ".") || name.starts_with(ns + "-")))
            names.insert(name);
    }
    return names;
}

class FreshFoldersPerTest final : public ::testing::EmptyTestEventListener {
public:
    explicit FreshFoldersPerTest(std::filesystem::path temp) : m_temp(std::move(temp)) {}

    void OnTestStart(const ::testing::TestInfo&) override
    {
        m_saved = CurrentEnvironment();
        std::string folder = (m_temp / "jovtest.XXXXXX").string();
        if (::mkdtemp(folder.data()) == nullptr) {
            ADD_FAILURE() << "cannot make a state folder in " << m_temp;
            return;
        }
        m_root = folder;
        std::error_code ec;
        std::filesystem::create_directory(m_root / "tmp", ec);
        ::setenv("JOV_ROOT", m_root.c_str(), 1);
        m_namespace = "jt" + std::to_string(::getpid()) + "t" + std::to_string(++m_tests);
        ::setenv("JOV_NS", m_namespace.c_str(), 1);
        m_namesBefore = NamesInDevShm(m_namespace);
        ::setenv("TMPDIR", (m_root / "tmp").c_str(), 1);
    }

    void OnTestEnd(const ::testing::TestInfo&) override
    {
        for (const std::string& name : NamesInDevShm(m_namespace)) {
            if (m_namesBefore.count(name) != 0)
                continue;
            ADD_FAILURE() << "the test left /dev/shm/" << name;
            ::unlink(("/dev/shm/" + name).c_str());
        }
        RestoreEnvironment(m_saved);
        if (!m_root.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(m_root, ec);
            m_root.clear();
        }
    }

private:
    const std::filesystem::path m_temp;
    Environment m_saved;
    std::filesystem::path m_root;
    std::string m_namespace;
    std::set<std::string> m_namesBefore;
    unsigned m_tests = 0;
};

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (!std::getenv("JOV_TEST_KEEP_ENV")) {
        ::setenv("JOV_TEST_KEEP_ENV", "1", 1);
        // A test that wants the simulated bus served says so itself; a port set in the caller's shell
        // would have every test process try the same one.
        ::unsetenv("JOV_J2534_GATEWAY");
        ::testing::UnitTest::GetInstance()->listeners().Append(
            new FreshFoldersPerTest(std::filesystem::temp_directory_path()));
    }
    return RUN_ALL_TESTS();
}
