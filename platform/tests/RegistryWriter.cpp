// Test helper: one of several processes that write the same registry keys at once. Writes COUNT values
// named "<TAG>-<i>" (value i) spread over eight shared keys, rewrites the shared value "Common", reads
// the key's counts and empties a scratch key of its own now and then. Any answer other than success
// ends it with exit status 1 and the failing call on standard error.
#include "platform/Registry.h"
#include "platform/Text.h"

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace Jov::Platform;
using namespace Jov::Platform::Registry;

namespace {

bool Check(LSTATUS rc, const char* call, int i)
{
    if (rc != ERROR_SUCCESS)
        std::fprintf(stderr, "registry_writer: %s at %d answered %d\n", call, i, rc);
    return rc == ERROR_SUCCESS;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: registry_writer TAG COUNT\n");
        return 2;
    }
    const std::string tag = argv[1];
    const int count = std::atoi(argv[2]);
    for (int i = 0; i < count; ++i) {
        HKEY key{};
        std::uint32_t values = 0;
        const auto path = Utf8ToUtf16("Software\\Shared\\K" + std::to_string(i % 8));
        const auto scratch = Utf8ToUtf16("Software\\Shared\\Scratch-" + tag + "\\" + std::to_string(i % 3));
        HKEY scratchKey{};
        if (!Check(RegCreateKeyEx(HKEY_LOCAL_MACHINE, path, KEY_ALL_ACCESS, &key), "create", i) ||
            !Check(RegSetDword(key, Utf8ToUtf16(tag + "-" + std::to_string(i)), static_cast<std::uint32_t>(i)), "set", i) ||
            !Check(RegSetString(key, u"Common", Utf8ToUtf16(tag)), "set common", i) ||
            !Check(RegQueryInfoKey(key, nullptr, nullptr, &values, nullptr, nullptr), "info", i) ||
            !Check(RegCloseKey(key), "close", i) ||
            !Check(RegCreateKeyEx(HKEY_LOCAL_MACHINE, scratch, KEY_ALL_ACCESS, &scratchKey), "create scratch", i) ||
            !Check(RegCloseKey(scratchKey), "close scratch", i))
            return 1;
        if (i % 10 == 9 &&
            !Check(RegDeleteTree(HKEY_LOCAL_MACHINE, Utf8ToUtf16("Software\\Shared\\Scratch-" + tag)), "delete tree", i))
            return 1;
    }
    return 0;
}
