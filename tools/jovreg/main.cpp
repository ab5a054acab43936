// jovreg: sets up and inspects the registry of this machine ($JOV_ROOT/registry.db) from the command
// line and from scripts: set and read single values, delete keys and values, dump whole trees as text
// and import that text again. Errors go to standard error as one line; the exit status tells scripts
// what happened (see --help).
#include "platform/Registry.h"
#include "platform/Text.h"
#include "tools/ToolCommandLine.h"
#include "tools/jovreg/RegText.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace Jov::Platform::Registry;
using Jov::Platform::Utf16ToUtf8;
using Jov::Platform::Utf8ToUtf16;

using Jov::Tools::kExitOk;
// Raised only through Check when the registry answers ERROR_FILE_NOT_FOUND; Import turns that case
// into kExitRegistry, so a missing key during import never exits with 1.
constexpr int kExitNotFound = 1;
using Jov::Tools::kExitUsage;
// Every other non-success registry status, and any registry failure while an import is being
// applied.
constexpr int kExitRegistry = 3;

// Printed to standard output for the help command; the exit status list here has to match
// kExitNotFound, kExitUsage and kExitRegistry.
const char* const kUsage =
    "Usage: jovreg COMMAND ...\n"
    "Sets up and inspects the registry in $JOV_ROOT/registry.db.\n"
    "\n"
    "  set KEY NAME TYPE DATA   create KEY if needed and write the value NAME (\"\" = default value)\n"
    "                           TYPE: REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ (items separated by \\0),\n"
    "                           REG_DWORD (decimal or 0x hex), REG_BINARY (hex pairs, commas allowed)\n"
    "  get KEY NAME             print the value's data (texts as they are, REG_MULTI_SZ one item a\n"
    "                           line, REG_DWORD in decimal, other types as hex pairs)\n"
    "  delete KEY [NAME]        delete the value NAME, or without NAME the key with all its subkeys\n"
    "  dump [KEY]               print KEY (default: both roots) and everything below it as text,\n"
    "                           keys and values in case-insensitive name order, one value a line\n"
    "  import FILE              apply such text (\"-\" reads standard input); [-KEY] deletes a key,\n"
    "                           \"NAME\"=- a value; nothing is written when a line is wrong\n"
    "  --help                   this text\n"
    "\n"
    "Text form: a line [KEY] starts a key, then one line a value: \"NAME\"=\"text\" (REG_SZ),\n"
    "@=... (the default value), expand:\"text\", multi:\"a\",\"b\", dword:000001f4, hex:de,ad\n"
    "(REG_BINARY), hex(N):.. (type N in hex, or bytes that are not in their type's usual form).\n"
    "Texts escape \\\\ \\\" \\n \\r \\t and \\xHH. Blank lines and lines starting with ';' are ignored.\n"
    "\n"
    "KEY starts with HKEY_LOCAL_MACHINE (HKLM) or HKEY_CURRENT_USER (HKCU), names separated by '\\'.\n"
    "Exit status: 0 done, 1 key or value not found, 2 wrong command line or input, 3 the registry\n"
    "refused (for example a damaged database).\n";

// A parsed key argument: root is the predefined handle, rootName its long spelling used in
// messages and dump lines, and sub the rest after the first backslash in UTF-16, empty when the
// key is the root itself.
struct KeyPath {
    HKEY root{};
    std::string rootName;
    std::u16string sub;
};

// Thrown by the command functions and caught in main, which prints message after "jovreg: " on one
// line to standard error and returns exitCode.
class Failure {
public:
    Failure(int exitCode, std::string message) : exitCode(exitCode), message(std::move(message)) {}
    int exitCode;
    std::string message;
};

// Only a few statuses get their own words; Check always appends the number as well, so an unlisted
// code still shows as for example "failed (1234)".
const char* Meaning(LSTATUS code)
{
    switch (code) {
    case ERROR_FILE_NOT_FOUND: return "not found";
    case ERROR_ACCESS_DENIED: return "access denied";
    case ERROR_INVALID_PARAMETER: return "invalid name or path";
    case ERROR_BADDB: return "registry database damaged or unreadable";
    case ERROR_KEY_DELETED: return "key deleted meanwhile";
    default: return "failed";
    }
}

// Not found is its own exit status; everything else the registry answers is a refusal.
void Check(LSTATUS code, const std::string& what)
{
    if (code == ERROR_SUCCESS)
        return;
    // The message is what was being touched followed by the meaning and code, for example:
    // HKEY_LOCAL_MACHINE\Software\Jov value "Missing": not found (2).
    throw Failure(code == ERROR_FILE_NOT_FOUND ? kExitNotFound : kExitRegistry,
                  what + ": " + Meaning(code) + " (" + std::to_string(code) + ")");
}

// Only the part before the first backslash is checked, in ASCII lower case, so "hklm\SOFTWARE\jov"
// gives HKEY_LOCAL_MACHINE with sub "SOFTWARE\jov"; the rest is passed on unchecked and the
// registry itself rejects a path such as "a\\b", reported as invalid name or path (87).
bool ParseKeyPath(const std::string& text, KeyPath& path)
{
    const auto end = text.find('\\');
    const std::string root = Jov::Platform::AsciiLower(std::string_view(text).substr(0, end));
    if (root == "hkey_local_machine" || root == "hklm") {
        path.root = HKEY_LOCAL_MACHINE;
        path.rootName = "HKEY_LOCAL_MACHINE";
    } else if (root == "hkey_current_user" || root == "hkcu") {
        path.root = HKEY_CURRENT_USER;
        path.rootName = "HKEY_CURRENT_USER";
    } else {
        return false;
    }
    // Both "HKLM" and "HKLM\" leave sub empty and so name the root itself.
    path.sub = end == std::string::npos ? std::u16string() : Utf8ToUtf16(text.substr(end + 1));
    return true;
}

// For command-line arguments: a wrong root is a usage error (exit 2), named with the text as
// given.
KeyPath KeyArgument(const std::string& text)
{
    KeyPath path;
    if (!ParseKeyPath(text, path))
        throw Failure(kExitUsage, text + ": a key starts with HKEY_LOCAL_MACHINE, HKLM, HKEY_CURRENT_USER or HKCU");
    return path;
}

// The sub part keeps the spelling given by the caller, not the spelling stored in the registry.
std::string FullName(const KeyPath& path)
{
    return path.sub.empty() ? path.rootName : path.rootName + "\\" + Utf16ToUtf8(path.sub);
}

// Owns one key handle for the length of a command. With create the key is opened for all access
// and made when missing; otherwise it is opened read-only and a missing key ends the command with
// exit 1 through Check.
class OpenedKey {
public:
    OpenedKey(const KeyPath& path, bool create)
    {
        const LSTATUS rc = create ? RegCreateKeyEx(path.root, path.sub, KEY_ALL_ACCESS, &m_key)
                                  : RegOpenKeyEx(path.root, path.sub, KEY_READ, &m_key);
        Check(rc, FullName(path));
    }
    // Runs only for a constructed object, and the constructor throws when opening fails, so only a
    // handle that was really opened is closed.
    ~OpenedKey() { RegCloseKey(m_key); }
    OpenedKey(const OpenedKey&) = delete;
    OpenedKey& operator=(const OpenedKey&) = delete;
    HKEY Get() const { return m_key; }

private:
    HKEY m_key{};
};

// The type and data are parsed before the key is opened, so a wrong TYPE or DATA exits with 2
// without creating KEY.
int Set(const std::vector<std::string>& args)
{
    if (args.size() != 4)
        throw Failure(kExitUsage, "set needs KEY NAME TYPE DATA");
    const KeyPath path = KeyArgument(args[0]);
    std::uint32_t type = 0;
    if (!JovReg::ParseTypeName(args[2], type))
        throw Failure(kExitUsage, "unknown type " + args[2] + " (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_BINARY)");
    std::vector<std::uint8_t> data;
    std::string error;
    if (!JovReg::ParseCommandData(type, args[3], data, error))
        throw Failure(kExitUsage, error);
    OpenedKey key(path, true);
    // NAME is converted from UTF-8 as given; the empty string writes the default value.
    Check(RegSetValueEx(key.Get(), Utf8ToUtf16(args[1]), type, data.data(), static_cast<std::uint32_t>(data.size())),
          FullName(path) + " value \"" + args[1] + "\"");
    return kExitOk;
}

int Get(const std::vector<std::string>& args)
{
    if (args.size() != 2)
        throw Failure(kExitUsage, "get needs KEY NAME");
    const KeyPath path = KeyArgument(args[0]);
    // A missing key fails here with only the key name in the message, before the value is looked
    // up.
    OpenedKey key(path, false);
    const std::u16string name = Utf8ToUtf16(args[1]);
    const std::string what = FullName(path) + " value \"" + args[1] + "\"";
    // Read the size first, then the data; a value that grew meanwhile is read again.
    for (;;) {
        std::uint32_t type = 0, size = 0;
        // Asking with no buffer only yields the size; a missing value fails here with the value
        // name in the message.
        Check(RegQueryValueEx(key.Get(), name, &type, nullptr, &size), what);
        std::vector<std::uint8_t> data(size);
        const LSTATUS rc = RegQueryValueEx(key.Get(), name, &type, data.data(), &size);
        // The value grew between the two queries; the loop asks for the size again and retries
        // with a larger buffer.
        if (rc == ERROR_MORE_DATA)
            continue;
        Check(rc, what);
        // The second query may write fewer bytes than the first one reported, so the buffer is cut
        // to what was actually returned.
        data.resize(size);
        std::fputs(JovReg::FormatForGet(type, data).c_str(), stdout);
        return kExitOk;
    }
}

int Delete(const std::vector<std::string>& args)
{
    if (args.empty() || args.size() > 2)
        throw Failure(kExitUsage, "delete needs KEY [NAME]");
    const KeyPath path = KeyArgument(args[0]);
    if (args.size() == 2) {
        HKEY key{};
        // Value deletion opens the key for all access; a missing key exits with 1 and names only
        // the key.
        Check(RegOpenKeyEx(path.root, path.sub, KEY_ALL_ACCESS, &key), FullName(path));
        const LSTATUS rc = RegDeleteValue(key, Utf8ToUtf16(args[1]));
        // The handle is closed before the status is checked, because Check throws and would
        // otherwise skip the close.
        RegCloseKey(key);
        Check(rc, FullName(path) + " value \"" + args[1] + "\"");
        return kExitOk;
    }
    // Only tree deletion is refused at a root; deleting a single value directly under HKLM or HKCU
    // is allowed.
    if (path.sub.empty())
        throw Failure(kExitUsage, "a root key cannot be deleted");
    // Removes the key with all its subkeys; a key that does not exist exits with 1, so deleting
    // the same key twice fails the second time.
    Check(RegDeleteTree(path.root, path.sub), FullName(path));
    return kExitOk;
}

// Prints the key and its subkeys depth first; a root is printed only when it holds values.
void DumpKey(HKEY key, const std::string& name, bool isRoot, std::string& out)
{
    // Value lines are collected before anything is printed, because whether a root gets its key
    // line at all depends on whether it holds any values.
    std::vector<std::string> lines;
    std::u16string valueName;
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    LSTATUS rc;
    // Enumeration by index ends with ERROR_NO_MORE_ITEMS; any other status ends the dump through
    // the check below.
    for (std::uint32_t i = 0; (rc = RegEnumValue(key, i, valueName, type, data)) == ERROR_SUCCESS; ++i)
        lines.push_back(JovReg::FormatValueLine({valueName, type, data}));
    if (rc != ERROR_NO_MORE_ITEMS)
        Check(rc, name);
    if (!isRoot || !lines.empty()) {
        // A blank line goes before every key line except the first in the whole output, which
        // gives for example
        // "[HKEY_LOCAL_MACHINE\Software]\n\n[HKEY_LOCAL_MACHINE\Software\Jov]\n".
        out += (out.empty() ? "" : "\n") + JovReg::FormatKeyLine(name) + "\n";
        for (const auto& line : lines)
            out += line + "\n";
    }
    std::u16string subName;
    // Subkeys are walked only after this key's own lines are written, so each parent comes before
    // everything below it.
    for (std::uint32_t i = 0; (rc = RegEnumKey(key, i, subName)) == ERROR_SUCCESS; ++i) {
        HKEY sub{};
        const std::string subPath = name + "\\" + Utf16ToUtf8(subName);
        Check(RegOpenKeyEx(key, subName, KEY_READ, &sub), subPath);
        // Closes the subkey handle when the recursion throws, then passes the failure on.
        try {
            DumpKey(sub, subPath, false, out);
        } catch (...) {
            RegCloseKey(sub);
            throw;
        }
        RegCloseKey(sub);
    }
    if (rc != ERROR_NO_MORE_ITEMS)
        Check(rc, name);
}

int Dump(const std::vector<std::string>& args)
{
    if (args.size() > 1)
        throw Failure(kExitUsage, "dump takes at most one KEY");
    std::vector<KeyPath> paths;
    // Without KEY both roots are dumped, HKEY_CURRENT_USER first; roots without values print
    // nothing, so an empty registry dumps nothing at all.
    if (args.empty()) {
        paths.push_back(KeyArgument("HKEY_CURRENT_USER"));
        paths.push_back(KeyArgument("HKEY_LOCAL_MACHINE"));
    } else {
        paths.push_back(KeyArgument(args[0]));
    }
    std::string out;
    for (const auto& path : paths) {
        // Opening the requested key first makes a missing KEY exit with 1 before the spelling walk
        // below starts.
        OpenedKey key(path, false);
        // The stored spelling of the names, not the spelling given on the command line.
        std::string name = path.rootName;
        HKEY parent = path.root;
        std::u16string_view rest = path.sub;
        // Each component of the given path is matched against the parent's subkey names, ignoring
        // ASCII case, so "hklm\software" prints as HKEY_LOCAL_MACHINE\Software; a component with
        // no match keeps the spelling given.
        while (!rest.empty()) {
            const auto end = rest.find(u'\\');
            const std::u16string wanted(rest.substr(0, end));
            std::u16string stored, spelling = wanted;
            for (std::uint32_t i = 0; RegEnumKey(parent, i, stored) == ERROR_SUCCESS; ++i)
                if (Jov::Platform::AsciiLower(stored) == Jov::Platform::AsciiLower(wanted)) {
                    spelling = stored;
                    break;
                }
            name += "\\" + Utf16ToUtf8(spelling);
            HKEY next{};
            Check(RegOpenKeyEx(parent, wanted, KEY_READ, &next), FullName(path));
            // The predefined root handle is never closed; only the intermediate handles opened by
            // this walk are.
            if (parent != path.root)
                RegCloseKey(parent);
            parent = next;
            rest = end == std::u16string_view::npos ? std::u16string_view() : rest.substr(end + 1);
        }
        if (parent != path.root)
            RegCloseKey(parent);
        // isRoot is true only when no subkey was named, so a named key prints its key line even
        // when it holds no values.
        DumpKey(key.Get(), name, path.sub.empty(), out);
    }
    // Nothing is printed until every requested key has been walked, so a dump that fails partway
    // leaves standard output empty.
    std::fputs(out.c_str(), stdout);
    return kExitOk;
}

int Import(const std::vector<std::string>& args)
{
    if (args.size() != 1)
        throw Failure(kExitUsage, "import needs FILE");
    std::string text;
    // "-" reads standard input; a file is read in binary so its bytes reach the parser unchanged.
    if (args[0] == "-") {
        text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
        std::ifstream in(args[0], std::ios::binary);
        if (!in)
            throw Failure(kExitUsage, "cannot read " + args[0]);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::vector<JovReg::RegEntry> entries;
    std::string error;
    // Text that does not parse is a usage error (exit 2), prefixed with the file argument as
    // given.
    if (!JovReg::ParseRegText(text, entries, error))
        throw Failure(kExitUsage, args[0] + ": " + error);
    // Every line is checked before the first is applied.
    std::vector<KeyPath> paths(entries.size());
    // True only while the most recent key line opens a key; a [-KEY] line clears it, so values
    // after a deleted key are rejected like values before any key.
    bool haveKey = false;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& entry = entries[i];
        const std::string where = args[0] + ": line " + std::to_string(entry.line) + ": ";
        using Kind = JovReg::RegEntry::Kind;
        if (entry.kind == Kind::Key || entry.kind == Kind::DeleteKey) {
            // paths is filled only for key lines; value entries keep an empty KeyPath and write
            // into the key of the last Key line instead.
            if (!ParseKeyPath(entry.path, paths[i]))
                throw Failure(kExitUsage, where + "a key starts with HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER");
            if (entry.kind == Kind::DeleteKey && paths[i].sub.empty())
                throw Failure(kExitUsage, where + "a root key cannot be deleted");
            haveKey = entry.kind == Kind::Key;
        } else if (!haveKey) {
            throw Failure(kExitUsage, where + "a value needs a key line before it");
        }
    }
    // The key named by the latest Key line; every Value and DeleteValue entry applies to it.
    HKEY current{};
    try {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const auto& entry = entries[i];
            using Kind = JovReg::RegEntry::Kind;
            switch (entry.kind) {
            case Kind::Key:
                RegCloseKey(current);
                // Reset before the create call so that, if the create fails, the handle already
                // closed is not closed a second time in the catch below.
                current = HKEY{};
                Check(RegCreateKeyEx(paths[i].root, paths[i].sub, KEY_ALL_ACCESS, &current), entry.path);
                break;
            case Kind::DeleteKey:
                // Deleting a key that is not there counts as done, so an import may name keys that
                // are already gone.
                if (const LSTATUS rc = RegDeleteTree(paths[i].root, paths[i].sub); rc != ERROR_FILE_NOT_FOUND)
                    Check(rc, entry.path);
                break;
            case Kind::Value:
                Check(RegSetValueEx(current, entry.value.name, entry.value.type, entry.value.data.data(),
                                    static_cast<std::uint32_t>(entry.value.data.size())),
                      "line " + std::to_string(entry.line));
                break;
            case Kind::DeleteValue:
                // The same holds for values: a missing value is not an error while importing.
                if (const LSTATUS rc = RegDeleteValue(current, entry.value.name); rc != ERROR_FILE_NOT_FOUND)
                    Check(rc, "line " + std::to_string(entry.line));
                break;
            }
        }
    } catch (const Failure& failure) {
        RegCloseKey(current);
        // A missing key or value while applying is the registry refusing, not a lookup that missed.
        throw Failure(kExitRegistry, failure.message);
    }
    RegCloseKey(current);
    return kExitOk;
}

} // namespace

int main(int argc, char** argv)
{
    // All arguments after the program name; the first is the command and the rest go to its
    // function.
    const std::vector<std::string> all(argv + 1, argv + argc);
    if (all.empty())
        return Jov::Tools::UsageError("jovreg", "no command");
    const std::string& command = all[0];
    const std::vector<std::string> args(all.begin() + 1, all.end());
    try {
        // Help is handled before any registry access, so it works even when the database is
        // damaged.
        if (Jov::Tools::IsHelp(command)) {
            std::fputs(kUsage, stdout);
            return kExitOk;
        }
        if (command == "set")
            return Set(args);
        if (command == "get")
            return Get(args);
        if (command == "delete")
            return Delete(args);
        if (command == "dump")
            return Dump(args);
        if (command == "import")
            return Import(args);
        return Jov::Tools::UsageError("jovreg", "unknown command: " + command);
    } catch (const Failure& failure) {
        // Anything already buffered for standard output is written before the error line goes to
        // standard error.
        std::fflush(stdout);
        std::fprintf(stderr, "jovreg: %s\n", failure.message.c_str());
        return failure.exitCode;
    }
}
