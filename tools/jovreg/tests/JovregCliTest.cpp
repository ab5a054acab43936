// jovreg as a script runs it: what it prints, its one-line errors and its exit status. Every run uses
// this test process's JOV_ROOT unless a test gives it another.
#include "platform/Environment.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

// exit stays -1 when the shell could not be started or the program did not end normally.
struct Outcome {
    int exit = -1;
    std::string out;
    std::string err;
};

// Wraps the text in single quotes and writes each embedded quote as '\'' so the shell passes it
// through as one argument: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& text)
{
    std::string quoted = "'";
    for (const char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// A file that cannot be opened reads as an empty string.
std::string ReadText(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The JOV_ROOT prefix appears only when a root is given. Standard error goes to a file under the
// state root because popen captures only standard output; each run overwrites that file.
Outcome Jovreg(const std::vector<std::string>& args, const std::filesystem::path& root = {})
{
    const auto errFile = Jov::Platform::StateRoot() / "stderr.txt";
    std::string command = root.empty() ? "" : "JOV_ROOT=" + ShellQuote(root.string()) + " ";
    command += JOVREG_PROGRAM;
    for (const auto& arg : args)
        command += " " + ShellQuote(arg);
    command += " 2>" + ShellQuote(errFile.string());
    Outcome run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return run;
    char chunk[4096];
    // Reads until end of file, that is until the program closes its standard output.
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe))
        run.out.append(chunk, n);
    const int status = ::pclose(pipe);
    // Only a normal exit gives a status to compare; ending on a signal gives -1.
    run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // The error file is read only after pclose, when the program has finished writing it.
    run.err = ReadText(errFile);
    return run;
}

} // namespace

TEST(JovregCli, CommandsAndExitStatus)
{
    struct Case { std::vector<std::string> args; int exit; const char* out; const char* err; };
    // The cases run in order against one registry, so later cases depend on earlier ones: "0x1f4"
    // stored as a DWORD prints as 500, deleting "NAME" removes "Name" because names match without
    // regard to case, so the following delete of "Name" finds nothing, and the last dump shows
    // only HKCU\M because an HKLM without values prints nothing.
    const Case cases[] = {
        {{"set", "HKLM\\Software\\Jov", "Name", "REG_SZ", "JOV_DAX_1"}, 0, "", ""},
        {{"get", "hklm\\SOFTWARE\\jov", "name"}, 0, "JOV_DAX_1\n", ""},
        {{"set", "HKLM\\Software\\Jov", "", "REG_DWORD", "0x1f4"}, 0, "", ""},
        {{"get", "HKEY_LOCAL_MACHINE\\Software\\Jov", ""}, 0, "500\n", ""},
        {{"set", "HKCU\\M", "List", "REG_MULTI_SZ", "a\\0b c"}, 0, "", ""},
        {{"get", "HKCU\\M", "List"}, 0, "a\nb c\n", ""},
        {{"get", "HKLM\\Software\\Jov", "Missing"}, 1, "",
         "jovreg: HKEY_LOCAL_MACHINE\\Software\\Jov value \"Missing\": not found (2)\n"},
        {{"get", "HKLM\\Software\\Nothing", "x"}, 1, "", "jovreg: HKEY_LOCAL_MACHINE\\Software\\Nothing: not found (2)\n"},
        {{"set", "HKLM\\Software\\Jov", "x", "REG_QWORD", "1"}, 2, "",
         "jovreg: unknown type REG_QWORD (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_BINARY)\n"},
        {{"set", "HKLM\\Software\\Jov", "x", "REG_DWORD", "big"}, 2, "",
         "jovreg: a REG_DWORD is a number from 0 to 4294967295 (decimal or 0x hex)\n"},
        {{"set", "HKXX\\Software", "x", "REG_SZ", "v"}, 2, "",
         "jovreg: HKXX\\Software: a key starts with HKEY_LOCAL_MACHINE, HKLM, HKEY_CURRENT_USER or HKCU\n"},
        {{"set", "HKLM\\a\\\\b", "x", "REG_SZ", "v"}, 3, "",
         "jovreg: HKEY_LOCAL_MACHINE\\a\\\\b: invalid name or path (87)\n"},
        {{"delete", "HKLM"}, 2, "", "jovreg: a root key cannot be deleted\n"},
        {{"delete", "HKLM\\Software\\Jov", "NAME"}, 0, "", ""},
        {{"delete", "HKLM\\Software\\Jov", "Name"}, 1, "",
         "jovreg: HKEY_LOCAL_MACHINE\\Software\\Jov value \"Name\": not found (2)\n"},
        {{"dump", "hklm\\software"}, 0, "[HKEY_LOCAL_MACHINE\\Software]\n\n[HKEY_LOCAL_MACHINE\\Software\\Jov]\n@=dword:000001f4\n", ""},
        {{"delete", "HKLM\\Software"}, 0, "", ""},
        {{"delete", "HKLM\\Software"}, 1, "", "jovreg: HKEY_LOCAL_MACHINE\\Software: not found (2)\n"},
        {{"dump"}, 0, "[HKEY_CURRENT_USER\\M]\n\"List\"=multi:\"a\",\"b c\"\n", ""},
        {{"frobnicate"}, 2, "", "jovreg: unknown command: frobnicate (see --help)\n"},
        {{}, 2, "", "jovreg: no command (see --help)\n"},
        {{"get", "HKLM"}, 2, "", "jovreg: get needs KEY NAME\n"},
    };
    for (const auto& c : cases) {
        const Outcome run = Jovreg(c.args);
        // &c - cases is the index of the case, so a failure names the entry that broke.
        EXPECT_EQ(run.exit, c.exit) << "case " << (&c - cases) << ": " << run.err;
        EXPECT_EQ(run.out, c.out) << "case " << (&c - cases);
        EXPECT_EQ(run.err, c.err) << "case " << (&c - cases);
    }
    const Outcome help = Jovreg({"--help"});
    EXPECT_EQ(help.exit, 0);
    // rfind with start 0 finds the text only at the beginning, so this checks that the help output
    // starts with the usage line.
    EXPECT_EQ(help.out.rfind("Usage: jovreg COMMAND ...\n", 0), 0u);
}

// The sample holds every form of the text in the order a dump writes it: importing it and dumping gives
// it back byte for byte, and a dump imported into another registry dumps the same again.
TEST(JovregCli, ImportThenDumpGivesBackTheSameText)
{
    const std::string sample = ReadText(JOVREG_SAMPLE);
    ASSERT_FALSE(sample.empty());
    const Outcome import = Jovreg({"import", JOVREG_SAMPLE});
    ASSERT_EQ(import.exit, 0) << import.err;
    const Outcome dump = Jovreg({"dump"});
    ASSERT_EQ(dump.exit, 0) << dump.err;
    EXPECT_EQ(dump.out, sample);

    // A different JOV_ROOT means a different registry.db, so this import starts from an empty
    // registry.
    const auto other = Jov::Platform::StateRoot() / "other";
    std::filesystem::create_directories(other);
    const auto copy = other / "copy.reg";
    std::ofstream(copy, std::ios::binary) << dump.out;
    ASSERT_EQ(Jovreg({"import", copy.string()}, other).exit, 0);
    EXPECT_EQ(Jovreg({"dump"}, other).out, sample);

    // Deletions in an import, and values that become texts through get.
    const auto change = other / "change.reg";
    // Deletes the JavaSoft tree and a key that does not exist, then the default value and "Gone"
    // of HKCU\Software\Jov; the expected dump keeps only "Path", and Software still shows because
    // it is not a root.
    std::ofstream(change, std::ios::binary)
        << "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\JavaSoft]\n[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Missing]\n"
           "[HKEY_CURRENT_USER\\Software\\Jov]\n@=-\n\"Gone\"=-\n";
    ASSERT_EQ(Jovreg({"import", change.string()}, other).exit, 0);
    EXPECT_EQ(Jovreg({"dump", "HKCU"}, other).out,
              "[HKEY_CURRENT_USER\\Software]\n\n[HKEY_CURRENT_USER\\Software\\Jov]\n\"Path\"=expand:\"%TEMP%\\\\jov\"\n");
    // Exit 1 shows the JavaSoft tree is really gone, looked up in a different case than the one
    // stored.
    EXPECT_EQ(Jovreg({"dump", "HKLM\\software\\javasoft"}, other).exit, 1);
    // A UTF-8 value name and UTF-8 text make it through import, storage and get unchanged.
    EXPECT_EQ(Jovreg({"get", "HKLM\\SOFTWARE\\PassThruSupport.04.04\\Jov-DAX host", "Ümlaut"}, other).out, "Köln\n");
}

// A wrong line anywhere in the file: the error names it and nothing of the file is written.
TEST(JovregCli, WrongImportWritesNothing)
{
    const auto file = Jov::Platform::StateRoot() / "wrong.reg";
    std::ofstream(file, std::ios::binary) << "[HKLM\\Software\\A]\n\"v\"=dword:1\n[HKLM\\Software\\B]\n\"w\"=dword:xyz\n";
    const Outcome run = Jovreg({"import", file.string()});
    EXPECT_EQ(run.exit, 2);
    EXPECT_EQ(run.err, "jovreg: " + file.string() + ": line 4: not a value line: \"w\"=dword:xyz\n");
    EXPECT_EQ(Jovreg({"dump"}).out, "");

    // The file is overwritten with a value line that has no key line before it.
    std::ofstream(file, std::ios::binary) << "\"v\"=dword:1\n";
    EXPECT_EQ(Jovreg({"import", file.string()}).err,
              "jovreg: " + file.string() + ": line 1: a value needs a key line before it\n");
    // A file that cannot be read is a usage error, not a registry failure.
    EXPECT_EQ(Jovreg({"import", (file.string() + ".none")}).exit, 2);
}

// A damaged database: every command ends with status 3 and one line, nothing else.
TEST(JovregCli, DamagedDatabaseIsReportedNotTouched)
{
    const auto other = Jov::Platform::StateRoot() / "damaged";
    std::filesystem::create_directories(other);
    // 4096 bytes of 'x' in place of a database, in their own JOV_ROOT.
    std::ofstream(other / "registry.db", std::ios::binary) << std::string(4096, 'x');
    // One reading and one writing command besides dump; even set must fail without writing
    // anything.
    const std::vector<std::string> commands[] = {{"dump"}, {"set", "HKLM\\a", "v", "REG_SZ", "x"}, {"get", "HKLM\\a", "v"}};
    for (const auto& args : commands) {
        const Outcome run = Jovreg(args, other);
        EXPECT_EQ(run.exit, 3) << args[0];
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("registry database damaged or unreadable (1009)\n"), std::string::npos) << run.err;
    }
    // The damaged file is left byte for byte as it was, so no command rewrote or repaired it.
    EXPECT_EQ(ReadText(other / "registry.db"), std::string(4096, 'x'));
}
