// Flash orders beside the program against another local user (a program run under uid 12345 through
// setpriv, as root only) who can read them: whatever that user opens and locks, the service's next
// opening takes the order and carries it out.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>

#include "platform/Environment.h"
#include "service/firmware/FlashConfig.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Eventually.h"
#include "tests/support/FolderOthersReach.h"

namespace Jov::Dax::ServiceExecutable {
namespace {

namespace fs = std::filesystem;
using Jov::Test::ChildProcess;

constexpr uid_t kOtherUser = 12345;
const std::string kOrder = "[JOVJ2535:EEPROM]\nWriteDefaultSet=1\n";
// Only a failing test waits this long.
constexpr auto kGuard = std::chrono::seconds(30);

// Another user's shell that opens `path` for reading, says "opened", waits until `go` exists, then
// takes flock(LOCK_EX) on what it opened, says "locked" and keeps it.
class OtherUsersLock {
public:
    OtherUsersLock(const fs::path& path, const fs::path& go, const fs::path& output)
        : m_output(output),
          m_shell({"/usr/bin/setpriv", "--reuid=" + std::to_string(kOtherUser), "--regid=" + std::to_string(kOtherUser),
                   "--clear-groups", "/bin/bash", "-c",
                   "exec 3<\"$1\" || exit 1; echo opened; while [ ! -e \"$2\" ]; do sleep 0.02; done; "
                   "flock -x 3 && echo locked; exec sleep 600",
                   "other", path.string(), go.string()},
                  output)
    {
    }
    bool Says(const std::string& word, std::chrono::seconds within = kGuard)
    {
        return Jov::Test::Eventually([&] { return ChildProcess::ReadText(m_output).find(word) != std::string::npos; },
                                     std::chrono::duration_cast<std::chrono::milliseconds>(within));
    }
    std::string Output() const { return ChildProcess::ReadText(m_output); }
    void Stop() { m_shell.Stop(SIGKILL); }

private:
    fs::path m_output;
    ChildProcess m_shell;
};

class FlashOrderOfOthers : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "another user's program needs root";
        // The other user may read what the program folder lists.
        fs::create_directories(m_folder);
        fs::permissions(m_folder, fs::perms(0755));
    }
    void Place(const fs::path& path, const std::string& text) const
    {
        std::ofstream(path) << text;
        fs::permissions(path, fs::perms(0644));
    }
    // ReadOrder, which must not wait on the other user: after the guard the other user lets go, so that
    // a failing test ends.
    FlashConfig ReadOrderWithin(OtherUsersLock& other) const
    {
        auto reading = std::async(std::launch::async, [&] {
            FlashConfig c;
            c.ReadOrder(m_folder);
            return c;
        });
        if (reading.wait_for(kGuard) != std::future_status::ready) {
            ADD_FAILURE() << "the opening waits for the other user's lock";
            other.Stop();
        }
        return reading.get();
    }

    const Jov::Test::FolderOthersReach m_others;
    const fs::path m_folder = m_others.Path() / "program";
    const fs::path m_order = m_folder / kFlashConfigFileName;
    const fs::path m_go = m_others.Path() / "go";
};

// The order placed readable by all (umask 022), and the count of orders too: the other user locks either
// before the opening, and the opening takes the order at once, as if nobody had.
TEST_F(FlashOrderOfOthers, AnotherUsersLockOnTheOrderOrItsCountChangesNothing)
{
    const fs::path marker = m_folder / kFlashOrderMarkerName;
    struct Case {
        const char* name;
        fs::path locked;
    };
    const Case cases[] = {{"the order", m_order}, {"the count", marker}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Place(marker, "00000000000000000007\n");
        Place(m_order, kOrder);
        std::ofstream(m_go).put('x');
        OtherUsersLock other(c.locked, m_go, Platform::StateRoot() / "other.out");
        ASSERT_TRUE(other.Says("locked")) << other.Output();

        FlashConfig taken = ReadOrderWithin(other);
        EXPECT_TRUE(taken.HasOrder()) << taken.orderRefusal;
        EXPECT_EQ(taken.orderText, kOrder);
        EXPECT_EQ(taken.writeDefaultSet, 1);
        EXPECT_FALSE(fs::exists(m_order));
        taken.FinishOrder();
        FlashConfig next = ReadOrderWithin(other);
        EXPECT_FALSE(next.HasOrder());
        other.Stop();
        fs::remove(m_go);
    }
}

// The other user opens the order before it is taken and locks what it opened once the order has been
// taken aside; the service that took it is killed before its jobs are done. The next opening takes the
// order up and carries it out.
TEST_F(FlashOrderOfOthers, AnotherUsersLockOnAnOrderTakenAsideBeforeAKillChangesNothing)
{
    Place(m_order, kOrder);
    OtherUsersLock other(m_order, m_go, Platform::StateRoot() / "other.out");
    ASSERT_TRUE(other.Says("opened")) << other.Output();

    int taken[2];
    ASSERT_EQ(::pipe(taken), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        FlashConfig c;
        c.ReadOrder(m_folder);
        const char held = c.HasOrder() ? 'y' : 'n';
        (void)!::write(taken[1], &held, 1);
        ::pause(); // killed in the middle of its jobs
        ::_exit(0);
    }
    ASSERT_GT(holder, 0);
    ::close(taken[1]);
    char held = 0;
    ASSERT_EQ(::read(taken[0], &held, 1), 1);
    ::close(taken[0]);
    EXPECT_EQ(held, 'y');
    EXPECT_FALSE(fs::exists(m_order));
    std::ofstream(m_go).put('x');
    ::kill(holder, SIGKILL);
    ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);
    ASSERT_TRUE(other.Says("locked")) << other.Output();

    FlashConfig next = ReadOrderWithin(other);
    EXPECT_TRUE(next.HasOrder()) << next.orderRefusal;
    EXPECT_EQ(next.orderText, kOrder);
    ASSERT_EQ(next.orderLog.size(), 1u);
    EXPECT_TRUE(next.orderLog[0].ends_with("put back: this opening carries it out")) << next.orderLog[0];
}

} // namespace
} // namespace Jov::Dax::ServiceExecutable
