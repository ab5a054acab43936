// The installer search library as the installer action uses it: the newest version key over a registry
// tree, root names, and ExecuteFile running programs from this program's folder (the test program sits
// beside msiexec.exe) with the arguments the Windows rules give.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "maker/installer_search/CommandLine.h"
#include "maker/installer_search/ZuqSearchInstall.h"
#include "platform/Environment.h"
#include "platform/Registry.h"
#include "platform/Text.h"

namespace {

namespace fs = std::filesystem;
using namespace Jov::Platform::Registry;
using Jov::Platform::Utf16ToUtf8;
using Jov::Platform::Utf8ToUtf16;

// Reads <StateRoot>/<name>.journal one entry per line. A journal that was never written cannot be
// opened, so getline fails at once and the result is empty.
std::vector<std::string> JournalLines(const std::string& name)
{
    std::vector<std::string> lines;
    std::ifstream in(Jov::Platform::StateRoot() / (name + ".journal"));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The folder of the running test program, read from the Linux /proc/self/exe link. The journaled
// program paths are expected to start here.
fs::path ProgramFolder()
{
    return fs::read_symlink("/proc/self/exe").parent_path();
}

constexpr char16_t kSearchKey[] = u"SOFTWARE\\JavaSoft\\Prefs\\Tavernik\\zuq";

// Writes ZUQ_MS_MSI when withValue, and otherwise an unrelated value, so the key exists without
// the value being searched for. ASSERT_* in this void helper returns from the helper only.
void AddVersionKey(const std::u16string& below, bool withValue)
{
    HKEY key{};
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, std::u16string(kSearchKey) + u"\\" + below, KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    if (withValue)
        ASSERT_EQ(RegSetString(key, u"ZUQ_MS_MSI", u"/p/" + below + u".msi"), ERROR_SUCCESS);
    else
        ASSERT_EQ(RegSetString(key, u"Other", u"x"), ERROR_SUCCESS);
    RegCloseKey(key);
}

} // namespace

TEST(CommandLine, SplitsByTheWindowsRules)
{
    struct Case { const char16_t* line; std::vector<std::u16string> args; };
    // The program name runs to its closing quote with no backslash escapes. Later arguments follow
    // the backslash-before-quote rules. Blanks and tabs separate arguments, and a blank line
    // yields none.
    const Case cases[] = {
        {u"msiexec.exe /X\"{G}\" /passive /norestart /l*v \"/t m/U.log\"",
         {u"msiexec.exe", u"/X{G}", u"/passive", u"/norestart", u"/l*v", u"/t m/U.log"}},
        {u"  prog\ta  \t b  ", {u"prog", u"a", u"b"}},
        {u"\"/opt/my prog\" x", {u"/opt/my prog", u"x"}},
        {u"\"/a\\\"b c", {u"/a\\b", u"c"}},                   // no escapes in the program name
        {u"p a\\b \"c\\\\\" d", {u"p", u"a\\b", u"c\\", u"d"}},   // 2n backslashes before a quote
        {u"p a\\\"b \\\\\\\"c", {u"p", u"a\"b", u"\\\"c"}},       // 2n+1: literal quote
        {u"p \"a \"\"b\"\" c\" d", {u"p", u"a \"b\" c", u"d"}},    // doubled quote inside quotes
        {u"p \"\" x\"\"y", {u"p", u"", u"xy"}},                   // empty argument; quotes vanish
        {u"p \"open to the end", {u"p", u"open to the end"}},
        {u"p /I\"C:\\x\\\\\" /q", {u"p", u"/IC:\\x\\", u"/q"}},
        {u"", {}},
        {u"   ", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Jov::Maker::SplitCommandLine(c.line), c.args) << Utf16ToUtf8(c.line);
}

TEST(InstallerSearch, FindsTheNewestVersionThatHoldsTheValue)
{
    struct Key { const char16_t* path; bool withValue; };
    struct Case { const char* what; std::vector<Key> keys; std::uint32_t size; std::int32_t result; const char16_t* found; };
    // In the depth-first case beta\3.1\3.2 wins, so the search continues below matching keys and
    // the whole relative path comes back. 1..2 has an empty part and beta is no number, so 0.1
    // beats both. 01.100000000000000000000 beats 1.99999999999999999999 because parts compare as
    // whole numbers even past 64 bits, and the leading zero does not lower it. 1.2.0 ties 1.2, so
    // the earlier key stays.
    const Case cases[] = {
        {"numbers, not texts", {{u"1.9", true}, {u"1.10", true}, {u"1.2", true}}, 500, 0, u"1.10"},
        {"only keys with the value", {{u"1.9", true}, {u"2.0", false}}, 500, 0, u"1.9"},
        {"depth first below", {{u"1.0", true}, {u"beta\\3.1", true}, {u"beta\\3.1\\3.2", true}}, 500, 0,
         u"beta\\3.1\\3.2"},
        {"names that are no versions rank below", {{u"beta", true}, {u"0.1", true}, {u"1..2", true}}, 500, 0, u"0.1"},
        {"only a name that is no version", {{u"beta", true}}, 500, 0, u"beta"},
        {"long numbers and missing parts", {{u"1.99999999999999999999", true}, {u"1.9.0", true}, {u"01.100000000000000000000", true}},
         500, 0, u"01.100000000000000000000"},
        {"equal versions: the first found stays", {{u"1.2", true}, {u"1.2.0", true}}, 500, 0, u"1.2"},
        {"nothing holds the value", {{u"1.0", false}}, 500, ERROR_FILE_NOT_FOUND, nullptr},
        // The search key and "\1.0" and the terminator take 41 characters.
        {"path fits exactly", {{u"1.0", true}}, 41, 0, u"1.0"},
        {"path one character too long", {{u"1.0", true}}, 40, ERROR_MORE_DATA, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty tree, so keys from one case cannot win in the next.
        RegDeleteTree(HKEY_LOCAL_MACHINE, u"SOFTWARE"); // absent the first time
        HKEY search{};
        ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, kSearchKey, KEY_ALL_ACCESS, &search), ERROR_SUCCESS);
        RegCloseKey(search);
        for (const auto& key : c.keys)
            AddVersionKey(key.path, key.withValue);

        std::vector<char16_t> output(501, u'?'); // one guard unit after the largest size
        // found starts at 5, so the test sees it set to 0 or 1 rather than left alone.
        std::uint32_t rootWord = 4, keyWord = 4, found = 5, size = c.size;
        EXPECT_EQ(FindNewestRecursive(u"HKLM", rootWord, kSearchKey, keyWord, u"ZUQ_MS_MSI", found, output.data(), size),
                  c.result);
        if (c.found) {
            EXPECT_EQ(found, 1u);
            EXPECT_EQ(std::u16string(output.data()), std::u16string(kSearchKey) + u"\\" + c.found);
        } else {
            EXPECT_EQ(found, 0u);
            // On every failure output comes back as an empty text, the too-long case included.
            EXPECT_EQ(output[0], u'\0');
        }
        // Nothing is written past the size given.
        EXPECT_EQ(output[c.size], u'?');
    }
}

TEST(InstallerSearch, SearchOutsideTheTreeFindsNothing)
{
    char16_t output[8] = u"x";
    std::uint32_t rootWord = 4, keyWord = 4, found = 5, size = 8;
    // A key path that does not exist yields 2, the same as when no key holds the value.
    EXPECT_EQ(FindNewestRecursive(u"HKLM", rootWord, u"SOFTWARE\\Missing", keyWord, u"V", found, output, size),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(found, 0u);
    // An unknown root yields 87, and output, which started as "x", is cleared.
    EXPECT_EQ(FindNewestRecursive(u"HKXX", rootWord, u"SOFTWARE", keyWord, u"V", found, output, size),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(output[0], u'\0');
}

TEST(InstallerSearch, RootNames)
{
    std::uint32_t word = 4;
    EXPECT_EQ(StringToHKEY(u"HKLM", word), HKEY_LOCAL_MACHINE);
    EXPECT_EQ(StringToHKEY(u"hkey_local_machine", word), HKEY_LOCAL_MACHINE);
    EXPECT_EQ(StringToHKEY(u"HKCU", word), HKEY_CURRENT_USER);
    // The name must match whole, not as a prefix. A null name also gives no key.
    EXPECT_EQ(StringToHKEY(u"HKLMX", word), HKEY{});
    EXPECT_EQ(StringToHKEY(nullptr, word), HKEY{});
}

// The program comes from this program's folder, never from PATH; its exit status comes back.
TEST(ExecuteFile, RunsFromTheProgramFolderAndReturnsTheExitStatus)
{
    // Scripts named msiexec.exe and elsewhere.exe are planted in a folder that becomes the whole
    // PATH. Either script would create the marker if started, and the test checks at the end that
    // the marker never appears.
    const fs::path planted = Jov::Platform::StateRoot() / "planted";
    fs::create_directories(planted);
    const fs::path marker = Jov::Platform::StateRoot() / "planted-ran";
    for (const char* name : {"msiexec.exe", "elsewhere.exe"}) {
        std::ofstream(planted / name) << "#!/bin/sh\ntouch '" << marker.string() << "'\n";
        fs::permissions(planted / name, fs::perms::owner_all);
    }
    ::setenv("PATH", planted.c_str(), 1);
    ::setenv("JOV_MSIEXEC_EXIT_X", "1605", 1);
    // A log path with a space checks that a quoted argument reaches the program as one argument.
    const std::string log = (Jov::Platform::StateRoot() / "u s.log").string();

    struct Case { std::u16string line; int status; };
    // A POSIX exit status keeps only its low 8 bits: 1605 leaves 69, 1619 leaves 83, 1639 leaves
    // 103. /bin/sh is given absolute. elsewhere.exe is not in the program folder and an empty line
    // names no program, so both give -1.
    const Case cases[] = {
        {u"msiexec.exe /X\"{G}\" /passive /l*v \"" + Utf8ToUtf16(log) + u"\"", 1605 & 0xFF},
        {u"msiexec.exe /I\"/no/such.msi\"", 1619 & 0xFF},
        {u"msiexec.exe /bogus", 1639 & 0xFF},
        {u"\"/bin/sh\" -c \"exit 7\"", 7},
        {u"elsewhere.exe", -1},
        {u"", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ExecuteFile(c.line.c_str()), c.status) << Utf16ToUtf8(c.line);
    // A null line also gives -1, and the journal below shows it leaves no line.
    EXPECT_EQ(ExecuteFile(nullptr), -1);
    EXPECT_FALSE(fs::exists(marker));

    const std::string msiexec = (ProgramFolder() / "msiexec.exe").string();
    // Each journal entry is a JSON array whose first element is the absolute path in the program
    // folder. /X"{G}" arrives as /X{G}, with its quotes removed.
    EXPECT_EQ(JournalLines("msiexec"), (std::vector<std::string>{
        "[\"" + msiexec + "\",\"/X{G}\",\"/passive\",\"/l*v\",\"" + log + "\"]",
        "[\"" + msiexec + "\",\"/I/no/such.msi\"]",
        "[\"" + msiexec + "\",\"/bogus\"]",
    }));
    // Each non-null line is journaled as given, with inner quotes escaped as JSON, including the
    // empty line and lines that could not start. Six cases give six lines.
    EXPECT_EQ(JournalLines("ExecuteFile"), (std::vector<std::string>{
        "\"msiexec.exe /X\\\"{G}\\\" /passive /l*v \\\"" + log + "\\\"\"",
        "\"msiexec.exe /I\\\"/no/such.msi\\\"\"",
        "\"msiexec.exe /bogus\"",
        "\"\\\"/bin/sh\\\" -c \\\"exit 7\\\"\"",
        "\"elsewhere.exe\"",
        "\"\"",
    }));
    // A first line in the log at the spaced path shows the program received that whole path.
    std::ifstream in(log);
    std::string first;
    EXPECT_TRUE(std::getline(in, first)) << "no log at " << log;
}
