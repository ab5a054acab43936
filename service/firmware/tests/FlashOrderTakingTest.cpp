// Taking the flash order beside the program: only an order that nobody writes, that orders something and
// is within the size limit is taken; an order placed that a broken-off taking moved aside goes back to
// its name only with its order, and goes with its copy otherwise.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "platform/Environment.h"
#include "service/firmware/FlashConfig.h"
#include "service/firmware/tests/TestFiles.h"

namespace Jov::Dax::ServiceExecutable {
namespace {

namespace fs = std::filesystem;

const std::string kEepromOrder = "[JOVJ2535:EEPROM]\nWriteDefaultSet=1\n";

class FlashOrderFile : public ::testing::Test {
protected:
    void SetUp() override { Testing::MakeFolder(m_folder); }

    // A file of the service user's own beside the program, mode 0600.
    void Place(const std::string& name, const std::string& text) const
    {
        Testing::WriteWithMode(m_folder / name, text);
    }
    std::string Read(const std::string& name) const
    {
        std::ifstream in(m_folder / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    std::set<std::string> Beside() const
    {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_folder))
            names.insert(entry.path().filename().string());
        return names;
    }
    std::string NotTaken(const std::string& why) const
    {
        return "flash order " + (m_folder / kFlashConfigFileName).string() + " not taken: " + why;
    }

    const fs::path m_folder = Platform::StateRoot() / "program";
};

std::string Number(const char* prefix, int number)
{
    const std::string digits = std::to_string(number);
    return prefix + std::string(20 - digits.size(), '0') + digits;
}

// An order of no bytes, and one beyond the limit (not read: its size alone refuses it), lie as they are,
// and the refusal says why.
TEST_F(FlashOrderFile, AnOrderOfNoBytesOrBeyondTheLimitIsNotTaken)
{
    struct Case {
        const char* name;
        std::uintmax_t size; // the order, made up with zeros
        std::string why;
    };
    const Case cases[] = {
        {"no bytes", 0, "it is empty, and orders nothing"},
        {"one beyond the limit", kMaxFlashOrderSize + 1,
         "it holds " + std::to_string(kMaxFlashOrderSize + 1) + " bytes, beyond the limit of " + std::to_string(kMaxFlashOrderSize) +
             " for an order"},
        {"1 GiB", std::uintmax_t{1} << 30,
         "it holds 1073741824 bytes, beyond the limit of " + std::to_string(kMaxFlashOrderSize) + " for an order"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Place(kFlashConfigFileName, c.size == 0 ? "" : kEepromOrder);
        fs::resize_file(m_folder / kFlashConfigFileName, c.size);
        FlashConfig taken;
        taken.ReadOrder(m_folder);
        EXPECT_FALSE(taken.HasOrder());
        EXPECT_EQ(taken.writeDefaultSet, 0);
        EXPECT_TRUE(taken.orderText.empty());
        EXPECT_EQ(taken.orderRefusal, NotTaken(c.why));
        std::error_code lies;
        EXPECT_EQ(fs::file_size(m_folder / kFlashConfigFileName, lies), c.size) << lies.message();
        EXPECT_EQ(Beside(), (std::set<std::string>{kFlashConfigFileName, kFlashOrderMarkerName, kFlashOrderLockName}));
        fs::remove(m_folder / kFlashConfigFileName);
    }
    // The limit itself is an order.
    Place(kFlashConfigFileName, kEepromOrder + std::string(kMaxFlashOrderSize - kEepromOrder.size(), ';'));
    FlashConfig taken;
    taken.ReadOrder(m_folder);
    EXPECT_TRUE(taken.HasOrder()) << taken.orderRefusal;
    EXPECT_EQ(taken.writeDefaultSet, 1);
}

// While a process holds the order open for writing, it lies as it is; once it is closed, the next
// opening takes it as it was written whole.
TEST_F(FlashOrderFile, AnOrderOpenForWritingIsTakenOnceItIsClosed)
{
    Place(kFlashConfigFileName, "");
    const int writer = ::open((m_folder / kFlashConfigFileName).c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, kEepromOrder.data(), 18), 18); // the section, not yet its key
    FlashConfig meanwhile;
    meanwhile.ReadOrder(m_folder);
    EXPECT_FALSE(meanwhile.HasOrder());
    EXPECT_EQ(meanwhile.orderRefusal, NotTaken("it is open for writing: the first opening after its writer has closed it takes it"));
    EXPECT_EQ(Beside(), (std::set<std::string>{kFlashConfigFileName, kFlashOrderMarkerName, kFlashOrderLockName}));

    ASSERT_EQ(::write(writer, kEepromOrder.data() + 18, kEepromOrder.size() - 18), static_cast<ssize_t>(kEepromOrder.size() - 18));
    ASSERT_EQ(::close(writer), 0);
    FlashConfig after;
    after.ReadOrder(m_folder);
    EXPECT_TRUE(after.HasOrder()) << after.orderRefusal;
    EXPECT_EQ(after.orderText, kEepromOrder);
    EXPECT_EQ(after.writeDefaultSet, 1);
}

// A taking that broke off once it had moved the order placed aside leaves its copy and that order under
// its number. The next opening puts the order placed back, as it lies, only when that order is put back;
// when a newer order has been taken or placed since, it goes with the copy, and the line says so.
TEST_F(FlashOrderFile, AnOrderMovedAsideGoesBackOnlyWithItsOrder)
{
    const std::string copy = Number(kHeldFlashOrderPrefix, 3);
    const std::string aside = Number(kTakingFlashOrderPrefix, 3);
    const std::string asRead = "[JOVJ2535:APPL]\nFlashForce=1\n";
    const std::string left = "flash order " + (m_folder / copy).string() + ", left by a service that ended before its jobs were done, ";
    const std::string goesToo = "; the order placed, which its taking had moved aside to " + aside + ", is removed with it";
    struct Case {
        const char* name;
        const char* count;   // in the marker
        const char* placed;  // at the order's name; none: nothing
        const char* takes;   // what the opening takes; none: nothing
        std::string line;
    };
    const Case cases[] = {
        {"nothing since", "00000000000000000002\n", nullptr, "as it lies",
         left + "put back as the order placed, which its taking had moved aside to " + aside + ": this opening carries it out"},
        {"a newer order taken", "00000000000000000004\n", nullptr, nullptr, left + "dropped: a newer order has been taken since" + goesToo},
        {"a newer order placed", "00000000000000000002\n", "[JOVJ2535:EEPROM]\nResetFBLFlag=1\n", "newer",
         left + "dropped: a newer order has been placed" + goesToo},
    };
    // What lies moved aside is what its placer left there: more than was read, say.
    const std::string asItLies = asRead + "FlashIgnore=1\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Place(kFlashOrderMarkerName, c.count);
        Place(copy, asRead);
        Place(aside, asItLies);
        if (c.placed)
            Place(kFlashConfigFileName, c.placed);

        FlashConfig next;
        next.ReadOrder(m_folder);
        ASSERT_EQ(next.orderLog.size(), 1u);
        EXPECT_EQ(next.orderLog[0], c.line);
        EXPECT_EQ(next.HasOrder(), c.takes != nullptr) << next.orderRefusal;
        if (c.takes) {
            EXPECT_EQ(next.orderText, c.placed ? c.placed : asItLies);
        }
        next.FinishOrder();
        EXPECT_EQ(Beside(), (std::set<std::string>{kFlashOrderMarkerName, kFlashOrderLockName}));
    }
}

// A name aside at the last number of the count, or beyond it, leaves no number above it: it stops no
// order, which is numbered below it, and the line names the file in the way, never the count.
TEST_F(FlashOrderFile, ANameAtOrBeyondTheLastNumberStopsNoOrder)
{
    struct Case {
        const char* name;
        std::string inTheWay;
        std::string line; // empty: none
    };
    const std::string last = std::string(kTakingFlashOrderPrefix) + "18446744073709551614";
    const Case cases[] = {
        {"at the last number", last,
         "flash orders in " + m_folder.string() + ": " + last + " (a regular file, uid " + std::to_string(::geteuid()) +
             "'s) is no order the service has aside: it is left as it is, and orders are numbered below it, since it lies at "
             "the last number"},
        {"beyond it", std::string(kTakingFlashOrderPrefix) + "18446744073709551615", ""},
        {"beyond any number", std::string(kTakingFlashOrderPrefix) + "99999999999999999999", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Place(kFlashOrderMarkerName, "00000000000000000007\n");
        Place(c.inTheWay, kEepromOrder);
        Place(kFlashConfigFileName, kEepromOrder);
        FlashConfig taken;
        taken.ReadOrder(m_folder);
        EXPECT_TRUE(taken.HasOrder()) << taken.orderRefusal;
        EXPECT_EQ(taken.order.Number(), 8u);
        EXPECT_EQ(taken.orderLog, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
        taken.FinishOrder();
        EXPECT_EQ(Read(kFlashOrderMarkerName), "00000000000000000008\n");
        EXPECT_EQ(Read(c.inTheWay), kEepromOrder);
        fs::remove(m_folder / c.inTheWay);
    }
}

// An order that names no key the service knows is used up as any other, with a line that says it ordered
// nothing; one that names a key, even one of no effect, has no such line.
TEST_F(FlashOrderFile, AnOrderThatNamesNoKnownKeyHasALine)
{
    struct Case {
        const char* name;
        std::string text;
        bool line;
    };
    std::string garbage;
    for (int i = 0; i < 100; ++i)
        garbage += static_cast<char>((i * 37 + 11) % 251 + 1);
    const Case cases[] = {
        {"100 bytes of garbage", garbage, true},
        {"a misspelt section", "[JOVJ2535:EPROM]\nWriteDefaultSet=1\n", true},
        {"a misspelt key", "[JOVJ2535:APPL]\nFlashForse=1\n", true},
        {"a known key of no effect", "[JOVJ2535:APPL]\nFlashForce=0\n", false},
    };
    const std::string line = "flash order " + (m_folder / kFlashConfigFileName).string() +
                             " orders nothing: it names no key the service knows in [JOVJ2535:APPL] or [JOVJ2535:EEPROM]";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Place(kFlashConfigFileName, c.text);
        FlashConfig taken;
        taken.ReadOrder(m_folder);
        EXPECT_TRUE(taken.HasOrder()) << taken.orderRefusal;
        EXPECT_EQ(taken.orderLog, c.line ? std::vector<std::string>{line} : std::vector<std::string>{});
        taken.FinishOrder();
        EXPECT_FALSE(fs::exists(m_folder / kFlashConfigFileName));
    }
}

} // namespace
} // namespace Jov::Dax::ServiceExecutable
