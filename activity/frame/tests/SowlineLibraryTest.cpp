// libSowline.so as a host sees it: exactly the ten exports and nothing else, loaded with dlopen and
// called through pointers bound by name.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

#include "activity/frame/SowlineExports.h"

namespace {

// Reads everything the command writes, in 4096-byte chunks. If popen fails it answers an empty
// string, which leaves the export set below empty.
std::string RunAndRead(const std::string& command)
{
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        out.append(chunk, n);
    ::pclose(pipe);
    return out;
}

// Owns one dlopen handle and closes it on destruction. Copying is deleted, so the handle is never
// closed twice.
class Library {
public:
    Library() : m_handle(::dlopen(SOWLINE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL)) {}
    ~Library()
    {
        if (m_handle != nullptr)
            ::dlclose(m_handle);
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    bool Loaded() const { return m_handle != nullptr; }
    template <typename Fn>
    Fn Bind(const char* name) const
    {
        // Answers null for a name the library does not export.
        return reinterpret_cast<Fn>(::dlsym(m_handle, name));
    }

private:
    void* m_handle;
};

} // namespace

TEST(SowlineLibrary, ExportsExactlyTheTenFunctions)
{
    // nm -D --defined-only lists the dynamic symbols the library defines. The quotes keep the path
    // one argument.
    const std::string out = RunAndRead(std::string(JOV_NM_PROGRAM) + " -D --defined-only '" SOWLINE_LIBRARY_PATH "'");
    std::set<std::string> names;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        // "<address> <kind> <name>"
        const auto space = line.rfind(' ');
        if (space != std::string::npos)
            names.insert(line.substr(space + 1));
    }
    const std::set<std::string> expected = {
        "DLL_AbortAction", "DLL_Cleanup",     "DLL_Connect", "DLL_Disconnect", "DLL_GetStatus",
        "DLL_GetVersion",  "DLL_StartAction2", "DLL_StartAction", "DLL_Startup", "DLL_Test",
    };
    EXPECT_EQ(names, expected) << out;
}

TEST(SowlineLibrary, LoadsAndAnswersThroughItsExports)
{
    Library lib;
    ASSERT_TRUE(lib.Loaded()) << ::dlerror();
    const auto startup = lib.Bind<DLL_Startup_t>("DLL_Startup");
    const auto cleanup = lib.Bind<DLL_Cleanup_t>("DLL_Cleanup");
    const auto connect = lib.Bind<DLL_Connect_t>("DLL_Connect");
    const auto getStatus = lib.Bind<DLL_GetStatus_t>("DLL_GetStatus");
    const auto getVersion = lib.Bind<DLL_GetVersion_t>("DLL_GetVersion");
    ASSERT_TRUE(startup && cleanup && connect && getStatus && getVersion);
    // A symbol that exists inside the library is still not visible through dlsym.
    EXPECT_EQ(lib.Bind<void*>("RegisterConnectionType"), nullptr) << "the type table stays inside";

    std::int32_t major = 0, minor = 0;
    EXPECT_EQ(getVersion(&major, &minor), 0);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 5);

    std::uint32_t index = 0;
    // Before startup, connect answers 4, the code the self test calls kNotStarted. After startup
    // it answers 5, and after cleanup 4 again.
    EXPECT_EQ(connect(4, &index), 4);
    EXPECT_EQ(startup(), 0);
    EXPECT_EQ(connect(4, &index), 5);
    std::uint32_t length = 16;
    std::uint8_t buffer[16];
    // No connect has succeeded, so slot 0 answers 2, the code the self test calls kNoSuchSlot.
    EXPECT_EQ(getStatus(0, 0, &length, buffer), 2);
    EXPECT_EQ(cleanup(), 0);
    EXPECT_EQ(connect(4, &index), 4);
}
