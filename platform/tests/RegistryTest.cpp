/*
 * Drives the Windows-style registry calls one behaviour per test and checks the exact LSTATUS
 * codes, the stored types and bytes, the enumeration order and the key counts. Bytes, FileBytes
 * and WriteFile move raw bytes in and out of the tests and the database file. Create opens or
 * creates a key and records a failure without stopping the test. OtherRoot moves JOV_ROOT, and
 * with it the registry's database file, to another folder for one scope; the damaged-database test
 * relies on this so it can spoil files without touching the default registry. The last test hands
 * the database at StateRoot to a python3 script and compares its printed rows.
 */
#include "platform/Environment.h"
#include "platform/Registry.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace Jov::Platform::Registry;

namespace {

// Narrows each int to one byte, so data can be written as small literals such as 0xFF or 'J';
// anything above 255 wraps.
std::vector<std::uint8_t> Bytes(std::initializer_list<int> values)
{
    std::vector<std::uint8_t> bytes;
    for (int v : values)
        bytes.push_back(static_cast<std::uint8_t>(v));
    return bytes;
}

// Reads every byte of the file in binary mode, with no newline translation, so pages can be
// compared and patched byte for byte.
std::vector<std::uint8_t> FileBytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The temporary stream truncates the file and is destroyed at the end of the statement, so the
// bytes are flushed and the file closed before the next call reads it.
void WriteFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

// Uses EXPECT rather than ASSERT so it can return a handle; on failure the test goes on with a
// zero handle, and later calls report their own errors.
HKEY Create(HKEY root, std::u16string_view path, REGSAM access = KEY_ALL_ACCESS)
{
    HKEY key{};
    EXPECT_EQ(RegCreateKeyEx(root, path, access, &key), ERROR_SUCCESS);
    return key;
}

// Points JOV_ROOT at another folder for the length of a test and back again; the registry follows it.
class OtherRoot {
public:
    // The folder is created before JOV_ROOT points at it, so the registry finds an existing
    // directory for its file.
    explicit OtherRoot(const std::filesystem::path& folder) : m_saved(std::getenv("JOV_ROOT"))
    {
        std::filesystem::create_directories(folder);
        ::setenv("JOV_ROOT", folder.c_str(), 1);
    }
    // Put back when the scope ends, so each block or loop pass that makes an OtherRoot affects
    // only its own calls.
    ~OtherRoot() { ::setenv("JOV_ROOT", m_saved.c_str(), 1); }

private:
    std::string m_saved;
};

} // namespace

// One walk through the calls, in order, with the answer each must give.
TEST(Registry, OperationsAnswerWindowsCodes)
{
    // Shared by every step below; other is reused and closed between steps, while dev and readOnly
    // stay open until the end.
    HKEY dev{}, readOnly{}, other{};
    std::uint32_t disposition = 0, type = 0, size = 0;
    // 255 characters is the longest key name accepted; the 256-character step below must be
    // refused.
    const std::u16string longest(255, u'k');
    // Steps that only inspect state return 0 or -1, so they fit the same table as real calls and
    // report under their own text.
    struct Step { const char* what; std::function<LSTATUS()> call; LSTATUS expected; };
    // Order matters: each step relies on what earlier ones left, e.g. the second close of other
    // follows the first, and the leaf deletion removes the 255-character key made a few steps
    // before. Size 20 for "JOV_DAX_1" is 9 characters plus the terminator, times 2 bytes.
    const Step steps[] = {
        {"create a path of missing keys", [&] { return RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"Software\\Jov\\Dev", KEY_ALL_ACCESS, &dev, &disposition); }, 0},
        {"... reports created", [&] { return disposition == REG_CREATED_NEW_KEY ? 0 : -1; }, 0},
        {"create again in other case opens it", [&] { return RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"SOFTWARE\\jov\\DEV", KEY_READ, &readOnly, &disposition); }, 0},
        {"... reports opened", [&] { return disposition == REG_OPENED_EXISTING_KEY ? 0 : -1; }, 0},
        {"open ignores case", [&] { return RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"software\\JOV\\dEv", KEY_READ, &other); }, 0},
        {"close it", [&] { return RegCloseKey(other); }, 0},
        {"close it twice", [&] { return RegCloseKey(other); }, ERROR_INVALID_HANDLE},
        {"open a missing key", [&] { return RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Software\\Missing", KEY_READ, &other); }, ERROR_FILE_NOT_FOUND},
        {"same path under the other root", [&] { return RegOpenKeyEx(HKEY_CURRENT_USER, u"Software\\Jov", KEY_READ, &other); }, ERROR_FILE_NOT_FOUND},
        {"empty name in a path", [&] { return RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Software\\\\Jov", KEY_READ, &other); }, ERROR_INVALID_PARAMETER},
        {"leading backslash", [&] { return RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"\\Software", KEY_READ, &other); }, ERROR_INVALID_PARAMETER},
        {"key name of 255 characters", [&] { RegCloseKey(other); return RegCreateKeyEx(dev, longest, KEY_READ, &other); }, 0},
        {"key name of 256 characters", [&] { return RegCreateKeyEx(dev, longest + u"k", KEY_READ, &other); }, ERROR_INVALID_PARAMETER},
        {"no result pointer", [&] { return RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Software", KEY_READ, nullptr); }, ERROR_INVALID_PARAMETER},
        {"handle never opened", [&] { return RegOpenKeyEx(static_cast<HKEY>(0x1234), u"", KEY_READ, &other); }, ERROR_INVALID_HANDLE},
        {"set a text", [&] { return RegSetString(dev, u"Name", u"JOV_DAX_1"); }, 0},
        {"query it in other case", [&] { size = 0; return RegQueryValueEx(readOnly, u"NAME", &type, nullptr, &size); }, 0},
        {"... type and size with terminator", [&] { return type == REG_SZ && size == 20 ? 0 : -1; }, 0},
        {"rewrite it in other case keeps one value", [&] { RegSetDword(dev, u"name", 7); std::uint32_t n = 0; RegQueryInfoKey(dev, nullptr, nullptr, &n, nullptr, nullptr); return n == 1 ? 0 : -1; }, 0},
        {"query a missing value", [&] { return RegQueryValueEx(dev, u"Vendor", &type, nullptr, nullptr); }, ERROR_FILE_NOT_FOUND},
        {"data without its size", [&] { std::uint8_t b[4]; return RegQueryValueEx(dev, u"Name", nullptr, b, nullptr); }, ERROR_INVALID_PARAMETER},
        {"default value missing", [&] { return RegQueryValueEx(dev, u"", &type, nullptr, nullptr); }, ERROR_FILE_NOT_FOUND},
        {"set the default value", [&] { return RegSetString(dev, u"", u"standard"); }, 0},
        {"... read back", [&] { std::u16string t; RegQueryString(dev, u"", t); return t == u"standard" ? 0 : -1; }, 0},
        {"text read of a number", [&] { std::u16string t; return RegQueryString(dev, u"Name", t); }, ERROR_UNSUPPORTED_TYPE},
        {"number read of a text", [&] { std::uint32_t v; return RegQueryDword(dev, u"", v); }, ERROR_UNSUPPORTED_TYPE},
        {"set through a read-only handle", [&] { return RegSetDword(readOnly, u"CAN", 500); }, ERROR_ACCESS_DENIED},
        {"create below a read-only handle", [&] { return RegCreateKeyEx(readOnly, u"Sub", KEY_READ, &other); }, ERROR_ACCESS_DENIED},
        {"delete a value", [&] { return RegDeleteValue(dev, u"NAME"); }, 0},
        {"delete it again", [&] { return RegDeleteValue(dev, u"Name"); }, ERROR_FILE_NOT_FOUND},
        {"delete a key with subkeys", [&] { return RegDeleteKey(HKEY_LOCAL_MACHINE, u"Software\\Jov"); }, ERROR_ACCESS_DENIED},
        {"delete a root key", [&] { return RegDeleteKey(HKEY_LOCAL_MACHINE, u""); }, ERROR_ACCESS_DENIED},
        {"delete a leaf key", [&] { return RegDeleteKey(dev, longest); }, 0},
        {"delete a missing key", [&] { return RegDeleteKey(dev, longest); }, ERROR_FILE_NOT_FOUND},
        {"delete a tree", [&] { RegCreateKeyEx(dev, u"A\\B\\C", KEY_READ, &other); RegCloseKey(other); return RegDeleteTree(HKEY_LOCAL_MACHINE, u"software\\jov"); }, 0},
        {"... all of it is gone", [&] { return RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Software\\Jov", KEY_READ, &other); }, ERROR_FILE_NOT_FOUND},
        {"... the parent stays", [&] { RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Software", KEY_READ, &other); return RegCloseKey(other); }, 0},
        {"delete a missing tree", [&] { return RegDeleteTree(HKEY_LOCAL_MACHINE, u"Software\\Jov"); }, ERROR_FILE_NOT_FOUND},
    };
    // EXPECT rather than ASSERT, so all steps run and each failure is labelled with its step.
    for (const auto& step : steps)
        EXPECT_EQ(step.call(), step.expected) << step.what;
    // Both handles refer to Software\Jov\Dev, which the tree deletion removed, so the results of
    // these closes are not checked.
    RegCloseKey(dev);
    RegCloseKey(readOnly);
}

TEST(Registry, ValuesKeepTheirTypeAndBytes)
{
    const HKEY key = Create(HKEY_CURRENT_USER, u"Types");
    struct Case { const char16_t* name; std::uint32_t type; std::vector<std::uint8_t> data; };
    // The Dword bytes F4 01 00 00 read little-endian give 0x01F4 = 500, which RegQueryDword must
    // return below.
    const Case cases[] = {
        {u"Sz", REG_SZ, Bytes({'J', 0, 'o', 0, 'v', 0, 0, 0})},
        {u"Unterminated", REG_SZ, Bytes({'J', 0, 'o', 0})},     // stored as written, not mended
        {u"Expand", REG_EXPAND_SZ, Bytes({'%', 0, 'T', 0, '%', 0, 0, 0})},
        {u"Binary", REG_BINARY, Bytes({0, 0xFF, 0x80, 0})},
        {u"Empty", REG_BINARY, {}},
        {u"Dword", REG_DWORD, Bytes({0xF4, 0x01, 0, 0})},
        {u"Multi", REG_MULTI_SZ, Bytes({'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0})},
        {u"Qword", 11, Bytes({1, 2, 3, 4, 5, 6, 7, 8})},   // types the API does not name pass through
    };
    // Every value is written before any is read, so a write that overwrote a neighbour would show
    // up in the reads.
    for (const auto& c : cases)
        ASSERT_EQ(RegSetValueEx(key, c.name, c.type, c.data.data(), static_cast<std::uint32_t>(c.data.size())), 0);
    for (const auto& c : cases) {
        // size starts as the buffer's capacity and comes back as the stored length; resizing to it
        // drops the 0xAA filler, so "Empty" must come back with size 0 and nothing else.
        std::uint32_t type = 0, size = 64;
        std::vector<std::uint8_t> data(64, 0xAA);
        ASSERT_EQ(RegQueryValueEx(key, c.name, &type, data.data(), &size), 0);
        data.resize(size);
        // The case index is the pointer distance from the start of the array.
        EXPECT_EQ(type, c.type) << "case " << (&c - cases);
        EXPECT_EQ(data, c.data) << "case " << (&c - cases);
    }
    std::uint32_t dword = 0;
    EXPECT_EQ(RegQueryDword(key, u"Dword", dword), 0);
    EXPECT_EQ(dword, 500u);
    // A text read terminates what it reads, also data stored without a terminator.
    std::array<char16_t, 8> text;
    text.fill(u'#');
    // Capacity of 16 bytes (8 UTF-16 units); the expected 6 is "Jo" plus the added terminator, 3
    // units of 2 bytes.
    std::uint32_t bytes = sizeof text;
    EXPECT_EQ(RegQueryString(key, u"Unterminated", text.data(), &bytes), 0);
    EXPECT_EQ(std::u16string(text.data()), u"Jo");
    EXPECT_EQ(bytes, 6u);
    RegCloseKey(key);
}

// A text of 249 characters and its terminator fill 500 bytes exactly; one more character does not fit.
TEST(Registry, FiveHundredByteBufferHoldsTwoHundredFortyNineCharacters)
{
    const HKEY key = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\JavaSoft\\Prefs\\Tavernik\\zuq\\1.0");
    // 249 characters plus terminator is 250 units, 500 bytes, exactly the buffer; 250 characters
    // need 502.
    for (const std::size_t chars : {249u, 250u}) {
        ASSERT_EQ(RegSetString(key, u"ZUQ_MS_MSI", std::u16string(chars, u'p')), 0);
        const bool fits = chars == 249;
        std::array<std::uint8_t, 500> raw{};
        // size enters as the capacity, 500 bytes, and on ERROR_MORE_DATA comes back as the bytes
        // needed.
        std::uint32_t size = raw.size(), type = 0;
        EXPECT_EQ(RegQueryValueEx(key, u"ZUQ_MS_MSI", &type, raw.data(), &size), fits ? 0 : ERROR_MORE_DATA);
        EXPECT_EQ(size, fits ? 500u : 502u);
        EXPECT_EQ(type, REG_SZ);
        // raw is zero-initialised, so a 0 in the first byte shows the call wrote nothing.
        EXPECT_EQ(raw[0], fits ? 'p' : 0) << "nothing is copied when it does not fit";

        // 250 char16_t is again 500 bytes, so RegQueryString meets the same boundary as the raw
        // query.
        std::array<char16_t, 250> text{};
        size = sizeof text;
        EXPECT_EQ(RegQueryString(key, u"ZUQ_MS_MSI", text.data(), &size), fits ? 0 : ERROR_MORE_DATA);
        EXPECT_EQ(size, fits ? 500u : 502u);
    }
    RegCloseKey(key);
}

TEST(Registry, EnumerationFollowsCaseInsensitiveNameOrder)
{
    // Subkey names are created out of order and differ only in case, so the expected list shows
    // sorting that ignores case: "A", "b", "B2", then the two Jov-DAX names.
    const HKEY key = Create(HKEY_LOCAL_MACHINE, u"Software\\PassThruSupport.04.04");
    for (const char16_t* name : {u"b", u"Jov-DAX one", u"A", u"jov-dax Two", u"B2"})
        RegCloseKey(Create(key, name));
    for (const char16_t* name : {u"Vendor", u"can", u"ISO15765", u""})
        ASSERT_EQ(RegSetDword(key, name, 500), 0);
    ASSERT_EQ(RegSetString(key, u"FunctionLibrary", u"/opt/jov/JOV44J32_2.dll"), 0);

    std::vector<std::u16string> keys;
    std::array<char16_t, 256> name;
    std::uint32_t chars = name.size();
    LSTATUS rc;
    // chars is reset to the buffer size inside the condition on every pass, because each call
    // overwrites it with the length of the name it returned.
    for (std::uint32_t i = 0; (rc = RegEnumKeyEx(key, i, name.data(), &(chars = name.size()))) == 0; ++i)
        keys.emplace_back(name.data(), chars);
    EXPECT_EQ(rc, ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(keys, (std::vector<std::u16string>{u"A", u"b", u"B2", u"Jov-DAX one", u"jov-dax Two"}));

    std::vector<std::u16string> values;
    std::u16string valueName;
    std::uint32_t type;
    std::vector<std::uint8_t> data;
    for (std::uint32_t i = 0; (rc = RegEnumValue(key, i, valueName, type, data)) == 0; ++i)
        values.push_back(valueName);
    EXPECT_EQ(rc, ERROR_NO_MORE_ITEMS);
    // The default value, with the empty name, sorts before every other name.
    EXPECT_EQ(values, (std::vector<std::u16string>{u"", u"can", u"FunctionLibrary", u"ISO15765", u"Vendor"}));

    std::uint32_t subKeys = 0, longestKey = 0, count = 0, longestName = 0, largest = 0;
    EXPECT_EQ(RegQueryInfoKey(key, &subKeys, &longestKey, &count, &longestName, &largest), 0);
    EXPECT_EQ(subKeys, 5u);
    EXPECT_EQ(longestKey, 11u);  // "jov-dax Two"
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(longestName, 15u); // "FunctionLibrary"
    EXPECT_EQ(largest, 48u);     // 23 characters and the terminator

    // A buffer that cannot take name and terminator.
    chars = 11;
    // Index 4 is "jov-dax Two", 11 characters; a capacity of 11 leaves no room for the terminator.
    EXPECT_EQ(RegEnumKeyEx(key, 4, name.data(), &chars), ERROR_MORE_DATA);
    // Reset so the name fits and only the data buffer is too small.
    chars = name.size();
    std::uint8_t small[8];
    std::uint32_t size = sizeof small;
    // Index 2 is "FunctionLibrary", whose 48 bytes of text exceed the 8-byte buffer; size reports
    // the 48 needed.
    EXPECT_EQ(RegEnumValue(key, 2, name.data(), &chars, &type, small, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 48u);
    RegCloseKey(key);
}

// A handle whose key someone else deleted answers 1018 to everything, also after a key of the same
// name has been created again.
TEST(Registry, HandleToADeletedKeyAnswersKeyDeleted)
{
    // held stays open while its whole tree is deleted and the same path is created again, so the
    // handle must stay bound to the deleted key, not to the new one.
    const HKEY held = Create(HKEY_LOCAL_MACHINE, u"Software\\Gone\\Sub");
    ASSERT_EQ(RegSetDword(held, u"v", 1), 0);
    ASSERT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, u"Software\\Gone"), 0);
    RegCloseKey(Create(HKEY_LOCAL_MACHINE, u"Software\\Gone\\Sub"));

    HKEY other{};
    std::uint32_t n = 0, value = 0;
    std::u16string name;
    // Covers reads, writes, enumeration, info, and creating, opening and deleting keys relative to
    // the held handle.
    const std::function<LSTATUS()> calls[] = {
        [&] { return RegQueryValueEx(held, u"v", nullptr, nullptr, &n); },
        [&] { return RegQueryDword(held, u"v", value); },
        [&] { return RegSetDword(held, u"v", 2); },
        [&] { return RegDeleteValue(held, u"v"); },
        [&] { return RegEnumKey(held, 0, name); },
        [&] { return RegQueryInfoKey(held, &n, nullptr, nullptr, nullptr, nullptr); },
        [&] { return RegCreateKeyEx(held, u"New", KEY_ALL_ACCESS, &other); },
        [&] { return RegOpenKeyEx(held, u"", KEY_READ, &other); },
        [&] { return RegDeleteKey(held, u""); },
        [&] { return RegDeleteTree(held, u""); },
    };
    for (const auto& call : calls)
        EXPECT_EQ(call(), ERROR_KEY_DELETED) << "call " << (&call - calls);
    // Closing is the one call that still succeeds on a deleted key's handle.
    EXPECT_EQ(RegCloseKey(held), 0);
}

// Names are data: quotes, LIKE wildcards and SQL text are stored and found literally.
TEST(Registry, NamesAreStoredAndFoundLiterally)
{
    // Under SQL LIKE "a_c" would also match "abc", and "a%" anything starting with "a"; the quote
    // and the statement text would break a query built by pasting names in.
    const std::u16string keys[] = {u"a_c", u"abc", u"a%", u"it's", u"x\"); DROP TABLE keys; --"};
    for (const auto& k : keys)
        RegCloseKey(Create(HKEY_LOCAL_MACHINE, u"Lit\\" + k));
    // The key exists already, so this opens it.
    const HKEY key = Create(HKEY_LOCAL_MACHINE, u"Lit\\a_c");
    // Value names may contain backslashes, unlike key names, where a backslash separates path
    // parts.
    const std::u16string values[] = {u"x%", u"xy", u"back\\slash", u"back\\Slash2", u"'", u"''", u"_"};
    for (const auto& v : values)
        ASSERT_EQ(RegSetString(key, v, v), 0);

    std::uint32_t subKeys = 0, count = 0;
    const HKEY lit = Create(HKEY_LOCAL_MACHINE, u"Lit");
    EXPECT_EQ(RegQueryInfoKey(lit, &subKeys, nullptr, nullptr, nullptr, nullptr), 0);
    // Five distinct subkeys means no name matched or replaced another.
    EXPECT_EQ(subKeys, std::size(keys));
    EXPECT_EQ(RegQueryInfoKey(key, nullptr, nullptr, &count, nullptr, nullptr), 0);
    EXPECT_EQ(count, std::size(values));
    for (const auto& v : values) {
        std::u16string text;
        EXPECT_EQ(RegQueryString(key, v, text), 0);
        EXPECT_EQ(text, v);
    }
    HKEY found{};
    // Case is still ignored: "A_C" finds "a_c".
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Lit\\A_C", KEY_READ, &found), 0);
    RegCloseKey(found);
    // Each of these would match an existing key if "_" or "%" were read as wildcards or "''" as an
    // escaped quote.
    for (const char16_t* miss : {u"Lit\\a_", u"Lit\\a%c", u"Lit\\aXc", u"Lit\\it''s"})
        EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, miss, KEY_READ, &found), ERROR_FILE_NOT_FOUND) << "miss";
    EXPECT_EQ(RegQueryValueEx(key, u"x_", nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegQueryValueEx(key, u"%", nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
    // Names the database cannot hold as given are refused, not altered.
    EXPECT_EQ(RegSetString(key, std::u16string(u"a\0b", 3), u""), ERROR_INVALID_PARAMETER);
    // A lone high surrogate has no UTF-8 form, so the name is refused rather than replaced.
    EXPECT_EQ(RegSetString(key, std::u16string(1, char16_t(0xD800)), u""), ERROR_INVALID_PARAMETER);
    RegCloseKey(key);
    RegCloseKey(lit);
}

// A database that is not ours or not intact answers 1009 to every call and is left as it was.
TEST(Registry, UnusableDatabaseAnswersBadDbAndStaysUntouched)
{
    // Every case folder below lives under the default state root.
    const auto base = Jov::Platform::StateRoot();
    // A healthy registry, closed and then damaged in its pages behind the header.
    const auto healthy = base / "damaged";
    {
        // The inner scope restores JOV_ROOT before the file is damaged.
        OtherRoot root(healthy);
        const HKEY key = Create(HKEY_LOCAL_MACHINE, u"Software\\Data");
        // 200 values with names up to 202 characters and 100-character data grow the file well
        // past three 4096-byte pages, as the check below requires.
        for (int i = 0; i < 200; ++i)
            RegSetString(key, u"v" + std::u16string(1, char16_t(u'A' + i % 26)) + std::u16string(i, u'x'),
                         std::u16string(100, u'd'));
        RegCloseKey(key);
    }
    RegCloseKey(Create(HKEY_LOCAL_MACHINE, u"Elsewhere")); // closes the connection to the healthy file
    auto pages = FileBytes(healthy / "registry.db");
    ASSERT_GT(pages.size(), 3 * 4096u);
    // The first 4096 bytes, the header page, are kept, so the file still looks like a database and
    // only reading its pages reveals the damage.
    for (std::size_t i = 4096; i < pages.size(); ++i)
        pages[i] = static_cast<std::uint8_t>(i * 7);
    WriteFile(healthy / "registry.db", pages);

    // make turns the path of registry.db into one kind of unusable database.
    struct Damage { const char* what; std::function<void(const std::filesystem::path&)> make; };
    const Damage damages[] = {
        {"not a database", [](const auto& db) { WriteFile(db, std::vector<std::uint8_t>(8192, 'x')); }},
        {"another program's database", [](const auto& db) {
             // Builds a valid SQLite file with a table named keys of another shape, so only the
             // file's content, not its form, marks it as foreign.
             const std::string command = "/usr/bin/python3 -c \"import sqlite3; c = sqlite3.connect('" + db.string() +
                 "'); c.execute('CREATE TABLE keys(x)'); c.commit()\"";
             ASSERT_EQ(std::system(command.c_str()), 0);
         }},
        {"a folder", [](const auto& db) { std::filesystem::create_directory(db); }},
        {"damaged pages", [&](const auto&) {}},
        // Followed, the link would have the store create its target.
        {"a link to nowhere", [](const auto& db) { std::filesystem::create_symlink(db.parent_path() / "target.db", db); }},
    };
    for (const auto& damage : damages) {
        // Damage index 3, "damaged pages", does nothing itself and reuses the folder spoiled
        // above; every other case gets its own folder caseN.
        const auto folder = &damage == &damages[3] ? healthy : base / ("case" + std::to_string(&damage - damages));
        std::filesystem::create_directories(folder);
        const auto db = folder / "registry.db";
        damage.make(db);
        // Snapshot for the unchanged check; folders and dangling links have no bytes to compare
        // and get an empty vector.
        const auto before = std::filesystem::is_regular_file(db) ? FileBytes(db) : std::vector<std::uint8_t>();

        OtherRoot root(folder);
        HKEY key{};
        std::uint32_t n = 0;
        std::u16string name;
        const std::function<LSTATUS()> calls[] = {
            [&] { return RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"Software\\New", KEY_ALL_ACCESS, &key); },
            [&] { return RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"Software", KEY_READ, &key); },
            [&] { return RegSetDword(HKEY_LOCAL_MACHINE, u"v", 1); },
            [&] { return RegQueryValueEx(HKEY_LOCAL_MACHINE, u"v", nullptr, nullptr, &n); },
            [&] { return RegEnumKey(HKEY_LOCAL_MACHINE, 0, name); },
            [&] { return RegQueryInfoKey(HKEY_LOCAL_MACHINE, &n, nullptr, nullptr, nullptr, nullptr); },
            [&] { return RegDeleteTree(HKEY_LOCAL_MACHINE, u"Software"); },
        };
        for (const auto& call : calls)
            EXPECT_EQ(call(), ERROR_BADDB) << damage.what << ", call " << (&call - calls);
        // is_regular_file follows links, so the dangling link and the folder skip the byte
        // comparison.
        if (std::filesystem::is_regular_file(db)) {
            EXPECT_EQ(FileBytes(db), before) << damage.what;
        }
        // Checked for every case: nothing may have created the link's target.
        EXPECT_FALSE(std::filesystem::exists(folder / "target.db")) << damage.what;
    }

    // Once the file is gone, the next call starts a fresh registry.
    OtherRoot root(base / "case0");
    // case0 still holds the 8192 bytes of 'x'; removing them lets the next call start a fresh
    // registry in that folder.
    std::filesystem::remove(base / "case0" / "registry.db");
    EXPECT_EQ(RegSetDword(HKEY_LOCAL_MACHINE, u"v", 1), 0);
}

// python3's own sqlite3 module reads what the registry wrote: the rows, the WAL mode and the file's mode.
TEST(Registry, RowsReadBackWithPythonSqlite)
{
    // Names and data include an apostrophe, a percent sign, an underscore, a non-ASCII character
    // and binary data in the default value, so the script's output shows them stored as given.
    const HKEY key = Create(HKEY_LOCAL_MACHINE, u"Software\\PassThruSupport.04.04\\Jov-DAX host");
    ASSERT_EQ(RegSetString(key, u"Name", u"JOV_DAX_host"), 0);
    ASSERT_EQ(RegSetDword(key, u"Jov Specifc Port", 6801), 0);
    ASSERT_EQ(RegSetString(key, u"it's 100%_", u"K\u00f6ln", REG_EXPAND_SZ), 0);
    const std::uint8_t binary[] = {0xDE, 0xAD};
    ASSERT_EQ(RegSetValueEx(key, u"", REG_BINARY, binary, 2), 0);
    RegCloseKey(key);
    RegCloseKey(Create(HKEY_CURRENT_USER, u"Empty"));

    // The default registry file, since this test sets no OtherRoot.
    const auto db = Jov::Platform::StateRoot() / "registry.db";
    // The script path macro is joined to the literal before the database path is appended.
    const std::string command = "/usr/bin/python3 " JOV_REGISTRY_ROWS_SCRIPT " " + db.string();
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char chunk[512];
    // Reads until fread returns 0, at end of output or on error.
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe))
        out.append(chunk, n);
    // A status of 0 means the script exited normally; its output is printed if not. In the
    // expected rows the type numbers 4, 1, 2 and 3 are REG_DWORD, REG_SZ, REG_EXPAND_SZ and
    // REG_BINARY.
    ASSERT_EQ(::pclose(pipe), 0) << out;
    EXPECT_EQ(out,
              "journal wal\n"
              "mode 0o600\n"
              "key HKEY_CURRENT_USER\\Empty\n"
              "key HKEY_LOCAL_MACHINE\\Software\\PassThruSupport.04.04\\Jov-DAX host\n"
              "value HKEY_LOCAL_MACHINE\\Software\\PassThruSupport.04.04\\Jov-DAX host|Jov Specifc Port|4|6801\n"
              "value HKEY_LOCAL_MACHINE\\Software\\PassThruSupport.04.04\\Jov-DAX host|Name|1|'JOV_DAX_host'\n"
              "value HKEY_LOCAL_MACHINE\\Software\\PassThruSupport.04.04\\Jov-DAX host|it's 100%_|2|'K\u00f6ln'\n"
              "value HKEY_LOCAL_MACHINE\\Software\\PassThruSupport.04.04\\Jov-DAX host||3|dead\n");
}
