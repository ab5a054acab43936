// Pellmor run as a process for each case, with its own JOV_ROOT, registry, TEMP and a PATH that holds
// only a planted msiexec.exe which must never run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "platform/Environment.h"

namespace {

namespace fs = std::filesystem;

// Mirrors kProductCode in Pellmor.cpp; the expected uninstall command and argv are built from it,
// so the two must stay equal.
const std::string kProductCode = "{6A1C3E52-94B7-4F0D-8E21-5C7D3B9A0F14}";
const std::string kUninstallText = "Uninstall old ZUQ_MS_MSI installation.\n";
const std::string kSearchText = "Search for the newest KEVRA version\n";
const std::string kInstallText = "Install new found ZUQ_MS_MSI.\n";
const std::string kRunOnceKey = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";

// Left open: each case appends "\<version>]" to close a section header for one version subkey
// under the search key.
const std::string kSearchKey = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\JavaSoft\\Prefs\\Tavernik\\zuq";
// Holds both values Pellmor deletes, plus "Other", which must survive the deletion.
const std::string kRunOnce = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce]\n"
                             "\"UninstallZUQ_MS\"=\"x\"\n\"InstallZUQ_MS\"=\"y\"\n\"Other\"=\"z\"\n";
// The RunOnce key with neither Pellmor value, so the deletions find nothing to remove.
const std::string kRunOnceOtherOnly = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce]\n"
                                      "\"Other\"=\"z\"\n";

// exit keeps -1 when the spawn fails or the child does not exit normally; out and err are the
// child's stdout and stderr files read back.
struct Outcome {
    int exit = -1;
    std::string out;
    std::string err;
};

std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Splits at newlines, which are dropped; a journal that was never written gives an empty vector,
// which is what the cases without commands expect.
std::vector<std::string> Lines(const fs::path& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Runs program with exactly the environment given (and the sanitizers' settings of ours).
Outcome RunProgram(const std::string& program, const std::vector<std::string>& args, std::vector<std::string> env,
            const fs::path& folder)
{
    // The child gets no other variable of ours, so the sanitizer settings are passed on by hand.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
        if (const char* v = std::getenv(name))
            env.push_back(std::string(name) + "=" + v);
    std::vector<std::string> argStrings{program};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argStrings)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // Each run truncates stdout.txt and stderr.txt in folder, so every run in the same case folder
    // overwrites the previous run's output once it has been read.
    const fs::path out = folder / "stdout.txt", err = folder / "stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    Outcome outcome;
    pid_t pid = -1;
    // posix_spawn does not search PATH, so program must be a path; the child's PATH is only what
    // env holds.
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return outcome;
    int status = 0;
    ::waitpid(pid, &status, 0);
    outcome.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.out = ReadText(out);
    outcome.err = ReadText(err);
    return outcome;
}

// Replaces every occurrence of each word, in the map's key order. The search resumes after the
// inserted value, so a value holding its own word is not expanded again. Example:
// Replace("{T}/a{T}", {{"{T}", "/x"}}) gives "/x/a/x".
std::string Replace(std::string text, const std::map<std::string, std::string>& words)
{
    for (const auto& [word, value] : words)
        for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + value.size()))
            text.replace(at, word.size(), value);
    return text;
}

std::string JsonString(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text)
        out += c == '"' || c == '\\' ? std::string{'\\', c} : std::string(1, c);
    return out + "\"";
}

// The command text Pellmor hands to ExecuteFile for the uninstall, in the format of its
// MsiexecCommand with operation X.
std::string UninstallLine(const std::string& temp)
{
    return "msiexec.exe /X\"" + kProductCode + "\" /passive /norestart /l*v \"" + temp + "/UninstallZUQ_MS.log\"";
}

// package must already carry the doubled trailing backslash that Quoted adds.
std::string InstallLine(const std::string& package, const std::string& temp)
{
    return "msiexec.exe /I\"" + package + "\" /passive /norestart /l*v \"" + temp + "/InstallZUQ_MS.log\"";
}

// One msiexec.journal line: the argument vector as a JSON array. Its first element is the
// msiexec.exe in the Pellmor program's folder, not the planted one, and the operation is joined to
// its target as one argument.
std::string MsiexecArgv(const std::string& operation, const std::string& target, const std::string& log)
{
    const std::string msiexec = (fs::path(PELLMOR_PROGRAM).parent_path() / "msiexec.exe").string();
    return "[" + JsonString(msiexec) + "," + JsonString(operation + target) + ",\"/passive\",\"/norestart\",\"/l*v\","
        + JsonString(log) + "]";
}

// UTF-16LE bytes of an ASCII text as reg-text hex pairs, no terminator.
std::string Utf16Hex(const std::string& text)
{
    // Example: "ab" gives "61,00,62,00"; a pair with its comma is six characters, so the 8-byte
    // buffer holds it and its terminator.
    std::string hex;
    char pair[8];
    for (const char c : text) {
        std::snprintf(pair, sizeof pair, "%s%02x,00", hex.empty() ? "" : ",", static_cast<unsigned char>(c));
        hex += pair;
    }
    return hex;
}

// A package path of exactly `length` characters in folder.
std::string PackagePath(const std::string& folder, std::size_t length)
{
    // Example: a folder of 40 characters and a length of 249 give 204 'p's, since the slash and
    // ".msi" take 5 more; length must exceed the folder's size by at least 5.
    return folder + "/" + std::string(length - folder.size() - 1 - 4, 'p') + ".msi";
}

// Set puts the case folder in TEMP, Unset leaves TEMP out so TMPDIR is taken, Quoted appends a
// quote and an option to it, and Missing names a subfolder that does not exist.
enum class Temp { Set, Unset, Quoted, Missing };
// Kept: both Pellmor values remain; Gone: both are deleted; NoKey: the fixture has no RunOnce key,
// so even "Other" is absent afterwards.
enum class RunOnce { Kept, Gone, NoKey };

} // namespace

// Everything the install needs is checked before the uninstall runs: a failure there runs nothing, and
// a failed install keeps the RunOnce values; both end with -1.
TEST(Pellmor, ReplacesTheServerPackageOrRunsNothing)
{
    // In fixtures and expectations {T} is the case's temp folder, {P249} and {P250} package paths of
    // that many characters in it, {P} the package path the case records as newest, {K} the search key.
    struct Case {
        const char* what;
        std::string fixture;
        std::string package;     // the file created and expected in the install command; empty: none
        Temp temp = Temp::Set;
        // When set, it is passed to Pellmor as JOV_MSIEXEC_EXIT_I; its case expects status 67 for
        // 1603, which is 1603 modulo 256.
        const char* forcedInstallCode = nullptr;
        int exit;
        bool commandsRun;        // both, in order; else none
        RunOnce runOnce;
        // The whole expected stderr, compared after the placeholders are filled in from words.
        std::string err;
    };
    // Three version subkeys: 1.10 must be found as newer than 1.9, though it sorts before it as
    // text. 2.0, which has no package value, must not be chosen, and old.msi is never created.
    const std::string versions = kSearchKey + "\\1.9]\n\"ZUQ_MS_MSI\"=\"{T}/old.msi\"\n" + kSearchKey
        + "\\1.10]\n\"ZUQ_MS_MSI\"=\"{P}\"\n" + kSearchKey + "\\2.0]\n\"Other\"=\"no package here\"\n";
    // Each case that fails on the package value records it under version 1.0.
    const std::string badValue = "Pellmor: nothing run: the value ZUQ_MS_MSI of HKLM\\{K}\\1.0 is missing, not a "
                                 "text or longer than 249 characters\n";
    // The 249 and 250 cases sit on the 500-byte limit of the value read: 249 characters and a
    // terminator fill 500 bytes, while 250 need 502. The case without a terminator uses a key path
    // of over 120 characters, so the key path left in the shared buffer is longer than the stored
    // value.
    const Case cases[] = {
        {"no version key", kSearchKey + "\\1.0]\n\"Other\"=\"x\"\n" + kRunOnce, "", Temp::Set, nullptr, 255, false,
         RunOnce::Kept, "Pellmor: nothing run: no package version recorded under HKLM\\{K}\n"},
        {"REG_EXPAND_SZ counts as missing", kSearchKey + "\\1.0]\n\"ZUQ_MS_MSI\"=expand:\"{P}\"\n" + kRunOnce,
         "{T}/new.msi", Temp::Set, nullptr, 255, false, RunOnce::Kept, badValue},
        {"path of 249 characters", kSearchKey + "\\1.0]\n\"ZUQ_MS_MSI\"=\"{P}\"\n" + kRunOnce, "{P249}", Temp::Set,
         nullptr, 0, true, RunOnce::Gone, ""},
        {"path of 250 characters", kSearchKey + "\\1.0]\n\"ZUQ_MS_MSI\"=\"{P}\"\n" + kRunOnce, "{P250}", Temp::Set,
         nullptr, 255, false, RunOnce::Kept, badValue},
        {"package file missing", kSearchKey + "\\1.0]\n\"ZUQ_MS_MSI\"=\"{T}/gone.msi\"\n" + kRunOnce, "", Temp::Set,
         nullptr, 255, false, RunOnce::Kept, "Pellmor: nothing run: the package file does not exist: {T}/gone.msi\n"},
        // Stored without its terminator, read into the buffer that still holds the longer key path.
        {"REG_SZ without terminator", kSearchKey + "\\" + std::string(120, 'k') + "\\1.0]\n\"ZUQ_MS_MSI\"=hex(1):{PHEX}\n"
         + kRunOnce, "{T}/new.msi", Temp::Set, nullptr, 0, true, RunOnce::Gone, ""},
        {"newest of 1.9 and 1.10", versions + kRunOnce, "{T}/new.msi", Temp::Set, nullptr, 0, true, RunOnce::Gone, ""},
        {"RunOnce values absent", versions + kRunOnceOtherOnly, "{T}/new.msi", Temp::Set, nullptr, 0, true,
         RunOnce::Gone, ""},
        {"RunOnce key absent", versions, "{T}/new.msi", Temp::Set, nullptr, 0, true, RunOnce::NoKey, ""},
        {"failing install keeps the RunOnce values", versions + kRunOnce, "{T}/new.msi", Temp::Set, "1603", 255, true,
         RunOnce::Kept, "Pellmor: install command failed with exit status 67: " + InstallLine("{P}", "{T}") + "\n"},
        {"quote in the package path", versions + kRunOnce, "{T}/new\\\" /quiet \\\".msi", Temp::Set, nullptr, 255,
         false, RunOnce::Kept,
         "Pellmor: nothing run: the package path holds a quote or a control character: {T}/new\" /quiet \".msi\n"},
        {"package path ending in a backslash", versions + kRunOnce, "{T}/new\\\\", Temp::Set, nullptr, 0, true,
         RunOnce::Gone, ""},
        {"TEMP unset: TMPDIR", versions + kRunOnce, "{T}/new.msi", Temp::Unset, nullptr, 0, true, RunOnce::Gone, ""},
        {"quote in TEMP", versions + kRunOnce, "{T}/new.msi", Temp::Quoted, nullptr, 255, false, RunOnce::Kept,
         "Pellmor: nothing run: the temp folder holds a quote or a control character: {T}/\" /quiet\n"},
        {"TEMP not writable", versions + kRunOnce, "{T}/new.msi", Temp::Missing, nullptr, 255, false, RunOnce::Kept,
         "Pellmor: nothing run: the temp folder cannot be written: {T}/absent\n"},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case has its own numbered folder under the state root, holding its planted script,
        // temp folder, fixture and the children's output.
        const fs::path root = Jov::Platform::StateRoot() / ("case" + std::to_string(++index));
        const fs::path planted = root / "planted";
        const std::string temp = (root / "temp").string();
        fs::create_directories(planted);
        fs::create_directories(temp);
        // Reg text escapes backslashes and quotes; the file system and the journals see them plain.
        const std::map<std::string, std::string> shapes = {
            {"{P249}", PackagePath(temp, 249)}, {"{P250}", PackagePath(temp, 250)}, {"{T}", temp}};
        const std::string packageReg = Replace(c.package, shapes);
        std::string package;
        for (std::size_t i = 0; i < packageReg.size(); ++i)
            package += packageReg[i] == '\\' ? packageReg[++i] : packageReg[i];
        const std::map<std::string, std::string> words = {
            {"{P}", package}, {"{T}", temp}, {"{K}", "SOFTWARE\\JavaSoft\\Prefs\\Tavernik\\zuq"}};
        // Only cases that name a package get its file; the missing-file case records a path that
        // has none.
        if (!package.empty())
            std::ofstream(package) << "package";
        // The planted msiexec.exe touches the marker when it runs. Because PATH holds only its
        // folder, a command run through PATH would reach it, and the marker is checked to be
        // absent.
        const fs::path marker = root / "planted-ran";
        std::ofstream(planted / "msiexec.exe") << "#!/bin/sh\ntouch '" << marker.string() << "'\n";
        fs::permissions(planted / "msiexec.exe", fs::perms::owner_all);

        // JOV_ROOT and JOV_NS differ per case; the registry tool and Pellmor run with the same
        // base, so the later gets and Pellmor see what the import wrote.
        const std::vector<std::string> base = {"JOV_ROOT=" + root.string(), "JOV_NS=" + root.filename().string(),
                                               "PATH=" + planted.string()};
        // {P} goes in as the escaped reg text and {PHEX} as the plain path's hex; then the shapes
        // fill {T} and the sized paths left in the fixture itself.
        std::ofstream(root / "fixture.reg")
            << Replace(Replace(c.fixture, {{"{P}", packageReg}, {"{PHEX}", Utf16Hex(package)}}), shapes);
        const Outcome imported = RunProgram(JOVREG_PROGRAM, {"import", (root / "fixture.reg").string()}, base, root);
        ASSERT_EQ(imported.exit, 0) << imported.err;

        std::vector<std::string> env = base;
        if (c.temp == Temp::Set)
            env.push_back("TEMP=" + temp);
        else if (c.temp == Temp::Quoted)
            env.push_back("TEMP=" + temp + "/\" /quiet");
        else if (c.temp == Temp::Missing)
            env.push_back("TEMP=" + temp + "/absent");
        // TMPDIR points elsewhere unless TEMP is unset, so the other cases show that TEMP is taken
        // first.
        env.push_back("TMPDIR=" + (c.temp == Temp::Unset ? temp : "/nowhere"));
        if (c.forcedInstallCode)
            env.push_back(std::string("JOV_MSIEXEC_EXIT_I=") + c.forcedInstallCode);
        // The extra arguments, one of them an msiexec option, check that Pellmor ignores its
        // command line.
        const Outcome run = RunProgram(PELLMOR_PROGRAM, {"ignored", "/X"}, env, root);

        EXPECT_EQ(run.exit, c.exit);
        // Either all three progress lines, with the search line after the uninstall, or none.
        EXPECT_EQ(run.out, c.commandsRun ? kUninstallText + kSearchText + kInstallText : "");
        EXPECT_EQ(run.err, Replace(c.err, words));
        EXPECT_FALSE(fs::exists(marker));

        std::vector<std::string> lines, argv;
        if (c.commandsRun) {
            lines.push_back(JsonString(UninstallLine(temp)));
            argv.push_back(MsiexecArgv("/X", kProductCode, temp + "/UninstallZUQ_MS.log"));
            EXPECT_TRUE(fs::exists(temp + "/UninstallZUQ_MS.log"));
            // A backslash before the closing quote is doubled there, so the quote stays a quote.
            const bool trailingBackslash = !package.empty() && package.back() == '\\';
            lines.push_back(JsonString(InstallLine(package + (trailingBackslash ? "\\" : ""), temp)));
            // The argument vector holds the package as it is, without the doubled backslash of the
            // command text.
            argv.push_back(MsiexecArgv("/I", package, temp + "/InstallZUQ_MS.log"));
            EXPECT_NE(ReadText(temp + "/InstallZUQ_MS.log").find("Install: " + package + "\n"), std::string::npos);
        }
        EXPECT_EQ(Lines(root / "ExecuteFile.journal"), lines);
        EXPECT_EQ(Lines(root / "msiexec.journal"), argv);

        // The registry tool's get exits 0 when the value exists and 1 when it does not. The
        // Pellmor values are expected gone unless Kept, and "Other" is expected present unless the
        // key never existed.
        const int kept = c.runOnce == RunOnce::Kept ? 0 : 1;
        EXPECT_EQ(RunProgram(JOVREG_PROGRAM, {"get", kRunOnceKey, "UninstallZUQ_MS"}, base, root).exit, kept);
        EXPECT_EQ(RunProgram(JOVREG_PROGRAM, {"get", kRunOnceKey, "InstallZUQ_MS"}, base, root).exit, kept);
        EXPECT_EQ(RunProgram(JOVREG_PROGRAM, {"get", kRunOnceKey, "Other"}, base, root).exit, c.runOnce == RunOnce::NoKey);
    }
}
