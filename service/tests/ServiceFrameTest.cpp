// The device service's frame inside the test process: the exports the lifecycle manager calls, the
// heartbeat, and the extension of the machine-wide PATH, read back with jovreg.
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/Environment.h"
#include "service/LifecycleBinding.h"
#include "service/ServiceInstall.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <vector>

using namespace Jov::Service;
namespace Reg = Jov::Platform::Registry;
namespace fs = std::filesystem;

namespace {

// One heartbeat as the callback received it, with the fields in the callback's argument order.
struct Beat {
    int id, kind, counter, state;
};
// Global to the test process and filled only by Record; the heartbeat test reads it, so any beat
// recorded earlier in the process would already be here.
std::vector<Beat> g_beats;

void Record(int id, int kind, int counter, int state)
{
    g_beats.push_back({id, kind, counter, state});
}

constexpr const char* kEnvironmentKey = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";

// What jovreg prints for the environment key.
std::string DumpEnvironment()
{
    // Every call writes to the same file under the state root, so each dump replaces the one
    // before.
    const fs::path out = Jov::Platform::StateRoot() / "dump.txt";
    Jov::Platform::SpawnOptions options;
    // In the shell script, $0 is the jovreg program, $1 is the key and $2 is the output file; exec
    // makes the shell's exit code jovreg's own.
    options.arguments = {"-c", "exec \"$0\" dump \"$1\" > \"$2\"", JOVREG_PROGRAM, kEnvironmentKey, out.string()};
    const pid_t pid = Jov::Platform::SpawnProcess("/bin/sh", options);
    // The check below accepts only a normal exit with code 0 or 1 within 30000 ms.
    const auto exit = Jov::Platform::WaitProcess(pid, 30000);
    EXPECT_TRUE(exit && !exit->signaled && exit->code <= 1); // 1: no such key yet
    // If the file could not be opened, nothing is copied and the result is an empty string.
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Writes the bytes as given, under the given type, and creates the key if it is missing; a failed
// ASSERT returns from this helper early.
void SetPathBytes(const std::vector<std::uint8_t>& bytes, std::uint32_t type = Reg::REG_SZ)
{
    Reg::HKEY key{};
    ASSERT_EQ(Reg::RegCreateKeyEx(Reg::HKEY_LOCAL_MACHINE,
                                  u"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment",
                                  Reg::KEY_ALL_ACCESS, &key),
              Reg::ERROR_SUCCESS);
    // The stored size is exactly the vector's byte count, so an unterminated vector is stored with
    // no trailing zero.
    ASSERT_EQ(Reg::RegSetValueEx(key, u"PATH", type, bytes.data(), static_cast<std::uint32_t>(bytes.size())),
              Reg::ERROR_SUCCESS);
    Reg::RegCloseKey(key);
}

// Widens each char to a UTF-16 unit by adding a zero high byte; for example "ab" gives 'a',0,'b',0
// followed by the 0,0 terminator, six bytes in all.
std::vector<std::uint8_t> Utf16Bytes(const std::string& text, bool terminated = true)
{
    std::vector<std::uint8_t> bytes;
    for (char c : text) {
        bytes.push_back(static_cast<std::uint8_t>(c));
        bytes.push_back(0);
    }
    if (terminated)
        bytes.insert(bytes.end(), {0, 0});
    return bytes;
}

// The exact text jovreg dump is expected to print when PATH holds `value`.
std::string PathLine(const std::string& value)
{
    return "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment]\n\"PATH\"=\"" +
           value + "\"\n";
}

} // namespace

TEST(ServiceFrame, ExportsAnswerAsTheManagerExpects)
{
    BindLifecycleManager(); // made once: the registration starts at state 2
    EXPECT_EQ(CurrentLcmState(), kLcmStateBound);
    struct Case {
        std::uint32_t message, result;
        std::int32_t state;
    };
    // Each row gives the message, the expected return value and the state after it; messages 5 and
    // 0xFFFFFFFF return 1 and keep state 3, which message 4 left.
    const Case cases[] = {{0, 1, 2}, {1, 0, 3}, {2, 0, 5}, {3, 0, 6}, {4, 0, 3}, {5, 1, 3}, {0xFFFFFFFF, 1, 3}};
    for (const auto& c : cases) {
        EXPECT_EQ(ReceiveLCMMessage(c.message), c.result) << c.message;
        EXPECT_EQ(CurrentLcmState(), c.state) << c.message;
    }
    // Both data exports answer 49 whatever arguments are passed.
    EXPECT_EQ(fnDEPReadData(1, 2, 3, 4), 49u);
    EXPECT_EQ(fnDEPWriteData(0, 0, 0, 0), 49u);
    fnDEPStartUp();
    fnDEPShutDown();
}

TEST(ServiceFrame, HeartbeatsNeedAManagerInUseACallbackAndAnId)
{
    SendHeartbeat(); // no manager in use yet
    StartBindings();
    SetLCMCallback(0x100, &Record); // low byte 0: no id
    // Bindings have started, but the id is 0, so no beat is recorded.
    SendHeartbeat();
    EXPECT_TRUE(g_beats.empty());
    // The low byte 5 becomes the id carried in every beat.
    SetLCMCallback(0x105, &Record);
    // Message 2 moves the state to 5, as the first test shows, and every beat below carries that
    // state.
    ReceiveLCMMessage(2);
    // 257 beats are one full cycle of 256 counter values plus one more, so the wrap shows.
    for (int i = 0; i < 257; ++i)
        SendHeartbeat();
    ASSERT_EQ(g_beats.size(), 257u);
    for (std::size_t i = 0; i < g_beats.size(); ++i) {
        EXPECT_EQ(g_beats[i].id, 5);
        EXPECT_EQ(g_beats[i].kind, 16);
        EXPECT_EQ(g_beats[i].state, 5);
        // The counter starts wherever earlier heartbeats left it, so each value is checked against
        // the first beat: a first counter of 250 gives 0 at i = 6.
        EXPECT_EQ(g_beats[i].counter, (g_beats[0].counter + static_cast<int>(i)) % 256);
    }
    EXPECT_EQ(g_beats[256].counter, g_beats[0].counter); // the 257th wraps round
    StopBindings();
    SendHeartbeat(); // none after shutdown
    EXPECT_EQ(g_beats.size(), 257u);
}

TEST(ServiceFrame, MachinePathGainsTheFolderOnce)
{
    ExtendMachinePath("/opt/jov"); // no key: nothing made
    EXPECT_EQ(DumpEnvironment(), "");
    struct Case {
        std::string before, after;
    };
    const Case cases[] = {
        {"/usr/bin", "/usr/bin;/opt/jov;"},
        {"/usr/bin; ", "/usr/bin;/opt/jov;"},      // one ';' before and after, blank and ';' gone
        {"/usr/bin;;\\t \\n", "/usr/bin;/opt/jov;"},
        {"/opt/jov/bin;/usr/bin", "/opt/jov/bin;/usr/bin"}, // inside a longer listed folder: left alone
        {"/OPT/JOV", "/OPT/JOV;/opt/jov;"},         // compared with case
        {"", ";/opt/jov;"},
    };
    for (const auto& c : cases) {
        std::string raw = c.before;
        // Turns each two-character escape into its control character before storing, so the third
        // row stores "/usr/bin;;", a tab, a space and a newline.
        for (auto [escaped, plain] : {std::pair{"\\t", "\t"}, std::pair{"\\n", "\n"}})
            for (std::size_t at; (at = raw.find(escaped)) != std::string::npos;)
                raw.replace(at, 2, plain);
        SetPathBytes(Utf16Bytes(raw));
        ExtendMachinePath("/opt/jov");
        EXPECT_EQ(DumpEnvironment(), PathLine(c.after)) << c.before;
    }
    // Stored without a terminator: read no further than its size.
    SetPathBytes(Utf16Bytes("/usr/bin", false));
    ExtendMachinePath("/opt/jov");
    EXPECT_EQ(DumpEnvironment(), PathLine("/usr/bin;/opt/jov;"));
    // 20000 bytes and more: left alone.
    for (std::size_t chars : {std::size_t{9999}, std::size_t{10000}, std::size_t{12000}}) {
        SetPathBytes(Utf16Bytes(std::string(chars - 1, 'a')));
        const std::string before = DumpEnvironment();
        ExtendMachinePath("/opt/jov");
        // The dump must stay unchanged exactly when the stored size reaches 20000 bytes.
        EXPECT_EQ(DumpEnvironment() == before, chars * 2 >= 20000) << chars;
    }
}
