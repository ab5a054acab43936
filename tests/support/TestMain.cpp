// Test entry point shared by every test program: each process gets its own state folder (JOV_ROOT) and
// its own object-name prefix (JOV_NS), so test processes running side by side never share a named
// object, a registry or a socket. Child processes inherit both.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

// Programs that load the simulated pass-thru library keep dynamic thread-local data there; the leak
// check at exit of gcc 12's AddressSanitizer on this glibc misreads the TLS blocks it tracked through
// __tls_get_addr and crashes ("Tracer caught signal 11"). Static TLS and the heap are still scanned.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options()
{
    return "intercept_tls_get_addr=0";
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    std::string root;
    if (!std::getenv("JOV_TEST_KEEP_ENV")) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "jovtest.XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr)
            return 2;
        root = tmpl;
        ::setenv("JOV_ROOT", root.c_str(), 1);
        ::setenv("JOV_NS", ("jt" + std::to_string(::getpid())).c_str(), 1);
        ::setenv("JOV_TEST_KEEP_ENV", "1", 1);
        // A test that wants the simulated bus served says so itself; a port set in the caller's shell
        // would have every test process try the same one.
        ::unsetenv("JOV_J2534_GATEWAY");
    }
    int rc = RUN_ALL_TESTS();
    if (!root.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    return rc;
}
