/*
 * Checks the platform layer: Windows library names mapped to shared objects, loading a plugin
 * beside the calling module and resolving its symbols, errors for a missing library, the host and
 * domain names with their environment override, and uniquely named temp files in an owner-only
 * folder.
 */
#include "platform/DynamicLibrary.h"
#include "platform/System.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sys/stat.h>

using namespace Jov::Platform;

TEST(DynamicLibrary, WindowsNamesMapToSharedObjects)
{
    // Both .dll and .DLL are dropped and wrapped as lib<name>.so, while a name that is already a
    // shared object passes unchanged.
    EXPECT_EQ(SharedLibraryFileName("JOV44J32_2.dll"), "libJOV44J32_2.so");
    EXPECT_EQ(SharedLibraryFileName("Sowline.DLL"), "libSowline.so");
    EXPECT_EQ(SharedLibraryFileName("libz.so.1"), "libz.so.1");
}

TEST(DynamicLibrary, LoadsFromTheCallersFolderFirst)
{
    // Any function in this binary anchors the lookup, and the folder comes back ending in a slash.
    const auto folder = ModuleFolderOf(reinterpret_cast<const void*>(&SharedLibraryFileName));
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.string().back(), '/');
    std::string error;
    // The Windows name must resolve to the plugin built from TestPlugin.cpp, whose export answers
    // 42.
    auto lib = DynamicLibrary::Load("JovTestPlugin.dll", folder, &error);
    ASSERT_TRUE(lib) << error;
    auto answer = lib->Function<int (*)()>("JovTestPluginAnswer");
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(lib->Symbol("NoSuchFunction"), nullptr);
}

TEST(DynamicLibrary, MissingLibraryReportsAnError)
{
    std::string error;
    EXPECT_EQ(DynamicLibrary::Load("NoSuchLibrary.dll", "/nonexistent/", &error), nullptr);
    EXPECT_FALSE(error.empty());
}

TEST(System, ComputerNameHasNetbiosLength)
{
    const auto name = ComputerName();
    // At most 15 characters and no dot: the bare host, never a qualified name.
    EXPECT_LE(name.size(), 15u);
    EXPECT_EQ(name.find('.'), std::string::npos);
}

TEST(System, DnsDomainIsTheQualifiedNameAfterTheHost)
{
    ::unsetenv("JOV_DNS_DOMAIN");
    const auto domain = DnsDomainName();
    EXPECT_TRUE(domain.empty() || (domain.front() != '.' && domain.back() != '.')) << domain;
    // The override wins, also when it says "no domain".
    for (const char* text : {"lab.example", ""}) {
        ::setenv("JOV_DNS_DOMAIN", text, 1);
        EXPECT_EQ(DnsDomainName(), text);
    }
    ::unsetenv("JOV_DNS_DOMAIN");
}

TEST(System, TempFilesAreNewAndPrivate)
{
    std::set<std::filesystem::path> seen;
    for (int i = 0; i < 20; ++i) {
        const auto path = CreateTempFile("Jov");
        ASSERT_FALSE(path.empty());
        EXPECT_TRUE(seen.insert(path).second);
        EXPECT_EQ(std::filesystem::file_size(path), 0u);
        EXPECT_EQ(path.filename().string().rfind("Jov", 0), 0u);
        EXPECT_EQ(path.extension(), ".tmp");
    }
    struct stat st{};
    ASSERT_EQ(stat(PrivateTempFolder().c_str(), &st), 0);
    // Only the owner may read, write or search the folder that holds the files.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}
