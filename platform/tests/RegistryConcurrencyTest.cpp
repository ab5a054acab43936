#include "platform/Registry.h"
#include "platform/Text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char** environ;

using namespace Jov::Platform;
using namespace Jov::Platform::Registry;

namespace {

constexpr int kKeys = 8;

// Every value "<tag>-<i>" for i < count sits under Software\Shared\K<i % 8> with the number i.
void ExpectAllValues(const std::vector<std::string>& tags, int count)
{
    for (const auto& tag : tags)
        for (int i = 0; i < count; ++i) {
            HKEY key{};
            ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, Utf8ToUtf16("Software\\Shared\\K" + std::to_string(i % kKeys)),
                                   KEY_READ, &key), 0);
            std::uint32_t value = 0;
            EXPECT_EQ(RegQueryDword(key, Utf8ToUtf16(tag + "-" + std::to_string(i)), value), 0) << tag << i;
            EXPECT_EQ(value, static_cast<std::uint32_t>(i));
            RegCloseKey(key);
        }
}

pid_t Spawn(const std::string& tag, int count)
{
    const std::string program = JOV_REGISTRY_WRITER, countText = std::to_string(count);
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(tag.c_str()),
                    const_cast<char*>(countText.c_str()), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
    return pid;
}

} // namespace

// Two processes create the same keys and write into them at once while this one reads: every value
// lands and no call anywhere answers anything but success.
TEST(RegistryConcurrency, TwoProcessesWritingTheSameKeysLoseNothing)
{
    constexpr int kCount = 320; // a multiple of kKeys
    const pid_t first = Spawn("p1", kCount);
    const pid_t second = Spawn("p2", kCount);
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);

    const pid_t pids[2] = {first, second};
    int statuses[2] = {0, 0};
    bool ended[2] = {false, false};
    int failures = 0;
    while (!ended[0] || !ended[1]) {
        for (int i = 0; i < 2; ++i)
            if (!ended[i])
                ended[i] = ::waitpid(pids[i], &statuses[i], WNOHANG) == pids[i];
        HKEY key{};
        const LSTATUS rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Software\\Shared\\K0", KEY_READ, &key);
        if (rc == ERROR_SUCCESS) {
            std::u16string name;
            std::uint32_t type = 0;
            std::vector<std::uint8_t> data;
            for (std::uint32_t i = 0; RegEnumValue(key, i, name, type, data) == ERROR_SUCCESS; ++i) {
            }
            failures += RegQueryInfoKey(key, nullptr, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS;
            RegCloseKey(key);
        } else {
            failures += rc != ERROR_FILE_NOT_FOUND; // not created yet
        }
    }
    for (const int status : statuses) {
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    EXPECT_EQ(failures, 0);
    ExpectAllValues({"p1", "p2"}, kCount);

    HKEY key{};
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Software\\Shared\\K3", KEY_READ, &key), 0);
    std::uint32_t values = 0;
    EXPECT_EQ(RegQueryInfoKey(key, nullptr, nullptr, &values, nullptr, nullptr), 0);
    EXPECT_EQ(values, 2u * kCount / kKeys + 1); // p1's, p2's and the shared "Common"
    std::u16string common;
    EXPECT_EQ(RegQueryString(key, u"Common", common), 0);
    EXPECT_TRUE(common == u"p1" || common == u"p2");
    RegCloseKey(key);
}

// Threads of one process share the registry and its handle table: creating the same keys, writing,
// deleting a tree another thread writes into, closing handles.
TEST(RegistryConcurrency, ThreadsShareOneRegistry)
{
    constexpr int kThreads = 4, kCount = 100;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &failures] {
            const std::string tag = "t" + std::to_string(t);
            for (int i = 0; i < kCount; ++i) {
                HKEY key{}, churn{};
                const auto path = Utf8ToUtf16("Software\\Shared\\K" + std::to_string(i % kKeys));
                failures += RegCreateKeyEx(HKEY_LOCAL_MACHINE, path, KEY_ALL_ACCESS, &key) != 0;
                failures += RegSetDword(key, Utf8ToUtf16(tag + "-" + std::to_string(i)), i) != 0;
                failures += RegCloseKey(key) != 0;
                // A tree that every thread writes into and deletes: a write may find its key deleted
                // meanwhile, never anything worse.
                if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"Software\\Churn\\Leaf", KEY_ALL_ACCESS, &churn) == 0) {
                    const LSTATUS rc = RegSetDword(churn, u"v", i);
                    failures += rc != 0 && rc != ERROR_KEY_DELETED;
                    failures += RegCloseKey(churn) != 0;
                }
                const LSTATUS rc = RegDeleteTree(HKEY_LOCAL_MACHINE, u"Software\\Churn");
                failures += rc != 0 && rc != ERROR_FILE_NOT_FOUND;
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    std::vector<std::string> tags;
    for (int t = 0; t < kThreads; ++t)
        tags.push_back("t" + std::to_string(t));
    ExpectAllValues(tags, kCount);
}
