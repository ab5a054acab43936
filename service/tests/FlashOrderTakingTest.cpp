// How device openings of JovDaxSE take the flash order beside the program, against what a technician
// and a crash leave there: an order still being written (a writer process that pauses), one of no size
// or of a great size, names in the way of a taking, an older order left aside by a service killed while
// another service of the user took a newer one, and a filesystem that lacks what a taking needs. Faults
// in the service come from the preloaded library; what each device was given is read back.
#include "service/tests/FirmwareServiceFixture.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "service/firmware/FirmwareFiles.h"

namespace Jov::Dax::ServiceExecutable {
namespace {

using namespace Testing;

const std::string kWholeDump = "0000=0\r\n0001=0\r\n0002=0\r\n0003=0\r\n0004=0\r\n";
const std::string kDumpOrder = "[JOVJ2535:EEPROM]\nEEPROM_Size_EXT=5\nEEPROMDumpfile_EXT=ext.txt\n";

// A process of its own that writes a file in two parts and holds it open for writing in between, as a
// technician typing into `cat >`, an editor that writes in place or a slow copy would: it makes the file
// (mode 0600) and writes the first part, says so, and writes the rest and closes it only when told.
class PausingWriter {
public:
    PausingWriter(const fs::path& file, const std::string& first, const std::string& rest, const fs::path& marks)
        : m_marks(marks.string()),
          m_shell({"/bin/bash", "-c",
                   "umask 077; exec 3>\"$1\" || exit 1; printf '%s' \"$2\" >&3; : >\"$4.paused\"; "
                   "while [ ! -e \"$4.go\" ]; do sleep 0.02; done; printf '%s' \"$3\" >&3; exec 3>&-; : >\"$4.closed\"",
                   "writer", file.string(), first, rest, marks.string()},
                  marks.string() + ".out")
    {
    }
    // It has written the first part and holds the file open.
    bool Paused() const { return Says(".paused"); }
    // It writes the rest and closes the file.
    bool Finish()
    {
        std::ofstream(m_marks + ".go").put('x');
        return Says(".closed");
    }

private:
    bool Says(const std::string& mark) const
    {
        return Jov::Test::Eventually([&] { return fs::exists(m_marks + mark); }, std::chrono::milliseconds(kGuardMs));
    }

    std::string m_marks;
    ChildProcess m_shell;
};

// A folder made for what a device stores.
std::string Made(const fs::path& folder)
{
    fs::create_directories(folder);
    return folder.string();
}

// A device of its own for each opening, its installed images stored in a folder of its own.
class OrderDevice {
public:
    OrderDevice(int host, const fs::path& stores)
        : m_store(stores / std::to_string(host)), m_device("127.0.0." + std::to_string(host), {"--store", Made(m_store)})
    {
    }
    const SimLanDevProcess& Device() const { return m_device; }
    const fs::path& Store() const { return m_store; }

private:
    fs::path m_store;
    SimLanDevProcess m_device;
};

class FlashOrderTaking : public FirmwareService {
protected:
    // Opens a device of its own through the service and closes it again; what it was given stays
    // readable through the returned device.
    std::unique_ptr<OrderDevice> OpenNext()
    {
        auto device = std::make_unique<OrderDevice>(m_host++, Platform::StateRoot() / "stores");
        EXPECT_TRUE(device->Device().Started()) << device->Device().Output();
        const DaxOpenAnswer answer = Open(kDaxType, &device->Device());
        EXPECT_EQ(answer.status, 0u) << device->Device().Log();
        if (answer.status == 0)
            Close(answer);
        return device;
    }
    std::string Dump() const { return fs::exists(m_folder / "ext.txt") ? ChildProcess::ReadText(m_folder / "ext.txt") : "(none)"; }
    bool LogHas(const std::string& text) const { return ServiceLog().find(text) != std::string::npos; }
    std::string NotTaken(const std::string& why) const { return "flash order " + Ini().string() + " not taken: " + why; }

    // The service, started again with `fault`, takes `order` for `device` and is held at `gate`; the
    // client has given up on the opening.
    void HoldATaking(FaultGate& gate, const std::string& fault, const SimLanDevProcess& device, const std::string& order = kDumpOrder)
    {
        ASSERT_NO_FATAL_FAILURE(RestartWithFault(fault, gate.Path()));
        ASSERT_TRUE(device.Started()) << device.Output();
        WriteOrder(order);
        DaxOpenAnswer answer;
        EXPECT_EQ(client.OpenDevice(RequestFor(kDaxType, &device), answer, kGiveUpMs), DaxResult::NoAnswer);
        ASSERT_TRUE(gate.Reached()) << ServiceLog();
    }

    // Two services of one user share the program's folder. This one takes an older order for `first` and
    // is held at `gate` as its taking removes it, moved aside; the folder's lock file is removed, and the
    // other service (`other`, its environment) takes a newer order and carries it out on `second`.
    void TakeANewerOrderWhileAnOlderIsHeld(FaultGate& gate, const SimLanDevProcess& first, const SimLanDevProcess& second,
                                           std::vector<std::string>& other)
    {
        other = InstallOtherService();
        ASSERT_FALSE(HasFailure());
        ASSERT_TRUE(second.Started()) << second.Output();
        ASSERT_NO_FATAL_FAILURE(HoldATaking(gate, "pause:from:" + std::string(kTakingFlashOrderPrefix), first,
                                            "[JOVJ2535:EEPROM]\nEEPROM_Size_EXT=5\nEEPROMDumpfile_EXT=older.txt\n"));

        ASSERT_TRUE(fs::remove(m_folder / kFlashOrderLockName));
        WriteOrder("[JOVJ2535:EEPROM]\nEEPROM_Size_EXT=5\nEEPROMDumpfile_EXT=newer.txt\n");
        EXPECT_EQ(OpenThrough(other, second), 0) << second.Log();
        EXPECT_TRUE(fs::exists(m_folder / "newer.txt"));
    }

    int m_host = 2;
};

std::size_t Count(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

std::string Lines(const std::vector<std::string>& lines)
{
    std::string all;
    for (const std::string& line : lines)
        all += "  " + line + "\n";
    return all.empty() ? "  (nothing)\n" : all;
}

// An order written in parts, the writer holding it open between them, is left where it is by an opening
// meanwhile, with a line in the log; the device opened then is given nothing. The first opening after
// the writer has closed it carries it out whole.
TEST_F(FlashOrderTaking, AnOrderIsTakenOnlyOnceItsWriterHasClosedIt)
{
    {
        const auto image = *FindFirmwareFile(108);
        std::ofstream(m_folder / "app.bin", std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                                                     static_cast<std::streamsize>(image.size()));
        fs::permissions(m_folder / "app.bin", fs::perms(0644));
    }
    struct Case {
        const char* name;
        std::string first;
        std::string rest;
        bool dump; // else the application named is flashed
    };
    const Case cases[] = {
        {"an EEPROM order cut after its size", "[JOVJ2535:EEPROM]\nEEPROM_Size_EXT=5\n", "EEPROMDumpfile_EXT=ext.txt\n", true},
        {"a firmware order cut before its file", "[JOVJ2535:APPL]\nFlashForce=1\nFlashApplication=1\n",
         "FileApplication=app.bin\n", false},
        {"a file only just made", "", kDumpOrder, true},
    };
    const std::string line = NotTaken("it is open for writing: the first opening after its writer has closed it takes it");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = Count(ServiceLog(), line);
        PausingWriter writer(Ini(), c.first, c.rest, Platform::StateRoot() / ("writer" + std::to_string(m_host)));
        ASSERT_TRUE(writer.Paused());

        const auto meanwhile = OpenNext();
        EXPECT_EQ(FlashLog(meanwhile->Device()), std::vector<std::string>{}) << "the device opened meanwhile was given the order";
        EXPECT_TRUE(fs::exists(Ini()));
        EXPECT_EQ(OrdersAside(m_folder), std::vector<std::string>{});
        EXPECT_EQ(Count(ServiceLog(), line), before + 1) << ServiceLog();
        EXPECT_EQ(Dump(), "(none)");

        ASSERT_TRUE(writer.Finish());
        const auto after = OpenNext();
        EXPECT_FALSE(fs::exists(Ini()));
        EXPECT_EQ(OrdersAside(m_folder), std::vector<std::string>{});
        if (c.dump)
            EXPECT_EQ(Dump(), kWholeDump);
        else
            EXPECT_EQ(ReadAll(after->Store() / "component-0.bin"), Unsigned(108));
        std::printf("%s:\nthe device opened while it was written was given:\n%sthe one opened after, with the "
                    "EEPROM dump %s:\n%s",
                    c.name, Lines(FlashLog(meanwhile->Device())).c_str(), Dump().c_str(), Lines(FlashLog(after->Device())).c_str());
        fs::remove(m_folder / "ext.txt");
    }
    std::printf("the service's log:\n%s", ServiceLog().c_str());
}

// The highest memory the running service's process has had, in KiB.
std::uint64_t ServicePeakKiB()
{
    namespace Scm = Platform::ServiceControl;
    Scm::SERVICE_STATUS_PROCESS status;
    if (Scm::QueryServiceStatusEx(kServiceName, status) != 0)
        return 0;
    std::ifstream in("/proc/" + std::to_string(status.processId) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmHWM:"))
            return std::stoull(line.substr(6));
    return 0;
}

// An order of no bytes orders nothing, and one beyond the size limit is not read at all, so that its size
// costs the service no memory: each lies where it is, the log says why, and the device is given nothing.
TEST_F(FlashOrderTaking, AnOrderOfNoBytesOrBeyondTheLimitIsLeftUnread)
{
    constexpr std::uintmax_t kGreat = 64 << 20;
    struct Case {
        const char* name;
        std::string text;
        std::uintmax_t size; // made up with a hole of zeros
        std::string why;
    };
    const Case cases[] = {
        {"no bytes", "", 0, "it is empty, and orders nothing"},
        {"64 MiB", kDumpOrder, kGreat,
         "it holds " + std::to_string(kGreat) + " bytes, beyond the limit of " + std::to_string(kMaxFlashOrderSize) + " for an order"},
    };
    // An opening that takes an order first, so that what an opening costs anyway is in the peak before.
    WriteOrder(kDumpOrder);
    OpenNext();
    ASSERT_EQ(Dump(), kWholeDump);
    fs::remove(m_folder / "ext.txt");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteOrder(c.text);
        fs::resize_file(Ini(), c.size);
        const std::uint64_t before = ServicePeakKiB();
        ASSERT_GT(before, 0u);

        const auto device = OpenNext();
        const std::uint64_t after = ServicePeakKiB();
        EXPECT_EQ(FlashLog(device->Device()), std::vector<std::string>{});
        EXPECT_EQ(Dump(), "(none)");
        std::error_code lies;
        EXPECT_EQ(fs::file_size(Ini(), lies), c.size) << lies.message();
        EXPECT_EQ(OrdersAside(m_folder), std::vector<std::string>{});
        EXPECT_TRUE(LogHas(NotTaken(c.why))) << ServiceLog();
        // Far below what reading it once would cost.
        EXPECT_LT((after - before) << 10, kGreat / 4) << "peak " << before << " KiB before the opening, " << after << " after";
        std::printf("%s: the service's peak memory %llu KiB before the opening, %llu KiB after; the device was given:\n%s",
                    c.name, static_cast<unsigned long long>(before), static_cast<unsigned long long>(after),
                    Lines(FlashLog(device->Device())).c_str());
        fs::remove(Ini());
    }
    std::printf("the service's log:\n%s", ServiceLog().c_str());
}

// Whatever lies at the taking name of the next order's number (the service user's file, folder, FIFO or
// link, left or made by hand) stops no order: the order is taken under a number past it, the thing lies
// as it is, and the log says what it is.
TEST_F(FlashOrderTaking, ANameInTheWayOfATakingStopsNoOrder)
{
    const std::string name = std::string(kTakingFlashOrderPrefix) + "00000000000000000001";
    const fs::path inTheWay = m_folder / name;
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* what;
    };
    const Case cases[] = {
        {"a file", [&] { std::ofstream(inTheWay) << "[JOVJ2535:EEPROM]\nWriteDefaultSet=1\n"; fs::permissions(inTheWay, fs::perms(0600)); },
         "a regular file"},
        {"a folder", [&] { fs::create_directory(inTheWay); }, "a folder"},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(inTheWay.c_str(), 0600), 0); }, "a FIFO"},
        {"a link", [&] { fs::create_symlink("/nonexistent", inTheWay); }, "a symbolic link"},
    };
    const std::string line = "flash orders in " + m_folder.string() + ": " + name + " (%s, uid " + std::to_string(::geteuid()) +
                              "'s) is no order the service has aside: it is left as it is, and orders are numbered above it";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Counting starts afresh, at the number of the name in the way.
        fs::remove(m_folder / kFlashOrderMarkerName);
        c.make();
        WriteOrder(kDumpOrder);

        const auto device = OpenNext();
        EXPECT_EQ(Dump(), kWholeDump);
        EXPECT_FALSE(fs::exists(Ini()));
        EXPECT_TRUE(fs::exists(fs::symlink_status(inTheWay)));
        EXPECT_EQ(OrdersAside(m_folder), std::vector<std::string>{name});
        std::string expected = line;
        expected.replace(expected.find("%s"), 2, c.what);
        EXPECT_TRUE(LogHas(expected)) << ServiceLog();
        std::printf("%s in the way: the EEPROM dump %s; the device was given:\n%s", c.name, Dump().c_str(),
                    Lines(FlashLog(device->Device())).c_str());
        fs::remove(inTheWay);
        fs::remove(m_folder / "ext.txt");
    }
    std::printf("the service's log:\n%s", ServiceLog().c_str());
}

// Two services of one user share the program's folder. The first moves an older order aside and is
// held there (its held copy locked); the folder's lock file is removed meanwhile, and the second service
// takes and carries out a newer order. The first is then killed. The second service's next opening
// drops the older order with the order placed its taking had moved aside, and says so: the older order
// never runs after the newer one.
TEST_F(FlashOrderTaking, AnOlderOrderLeftAsideNeverRunsAfterANewerOne)
{
    FaultGate gate(Platform::StateRoot() / "gate");
    SimLanDevProcess first("127.0.0.2", {});
    SimLanDevProcess second("127.0.0.3", {});
    SimLanDevProcess third("127.0.0.4", {});
    ASSERT_TRUE(third.Started());
    std::vector<std::string> other;
    ASSERT_NO_FATAL_FAILURE(TakeANewerOrderWhileAnOlderIsHeld(gate, first, second, other));
    ASSERT_NO_FATAL_FAILURE(KillTheService());
    gate.HolderKilled();

    EXPECT_EQ(OpenThrough(other, third), 0) << third.Log();
    EXPECT_FALSE(fs::exists(m_folder / "older.txt")) << "the older order ran after the newer one";
    EXPECT_EQ(FlashLog(third), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(Ini()));
    EXPECT_EQ(OrdersAside(m_folder), std::vector<std::string>{});
    const std::string log = ChildProcess::ReadText(OtherServiceLog());
    EXPECT_NE(log.find(std::string("left by a service that ended before its jobs were done, dropped: a newer order has been taken "
                                   "since; the order placed, which its taking had moved aside to ") +
                       kTakingFlashOrderPrefix + "00000000000000000001, is removed with it"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("put back"), std::string::npos) << log;
    std::printf("the device of the newer order was given:\n%sthe device of the next opening:\n%sthe second service's log:\n%s",
                Lines(FlashLog(second)).c_str(), Lines(FlashLog(third)).c_str(), log.c_str());

    // The killed service runs again, which clears what its process left; its client lets go first.
    client = CDaxServiceClient();
    ASSERT_EQ(RunTool(JOVSC_PROGRAM, {"start", kServiceName}, {ServiceStartOptions()}).code, 0) << ServiceLog();
    ASSERT_TRUE(WaitForService(client));
}

// Two services of one user share the program's folder, and the folder's lock file is removed while the
// first takes an older order: held as it removes that order, moved aside, the first waits while the
// second takes and carries out a newer order, and the count comes to 2. Let go, the first reads the count
// before it stores its own number: the older order is dropped, with a line, nothing of it runs, and the
// count stays at 2.
TEST_F(FlashOrderTaking, TheCountOnlyRisesWhenTheLockFileIsRemovedWhileAnOrderIsTaken)
{
    FaultGate gate(Platform::StateRoot() / "gate");
    SimLanDevProcess first("127.0.0.2", {});
    SimLanDevProcess second("127.0.0.3", {});
    std::vector<std::string> other;
    ASSERT_NO_FATAL_FAILURE(TakeANewerOrderWhileAnOlderIsHeld(gate, first, second, other));
    const fs::path count = m_folder / kFlashOrderMarkerName;
    EXPECT_EQ(ChildProcess::ReadText(count), "00000000000000000002\n");

    gate.Release();
    const std::string line = NotTaken("a newer order has been taken since (number 2 of the count, this one 1): it is dropped, "
                                      "and nothing of it is carried out");
    EXPECT_TRUE(Jov::Test::Eventually([&] { return LogHas(line); }, std::chrono::milliseconds(kGuardMs))) << ServiceLog();
    // Asked for again: answered once the held opening has ended, or by an opening of its own after it.
    DaxOpenAnswer answer;
    ASSERT_EQ(client.OpenDevice(RequestFor(kDaxType, &first), answer, kGuardMs), DaxResult::Answered) << ServiceLog();
    EXPECT_EQ(answer.status, 0u);
    Close(answer);
    EXPECT_FALSE(fs::exists(m_folder / "older.txt")) << "the older order ran after the newer one";
    EXPECT_EQ(FlashLog(first), std::vector<std::string>{});
    EXPECT_EQ(ChildProcess::ReadText(count), "00000000000000000002\n") << "the count went back";
    EXPECT_FALSE(fs::exists(Ini()));
    EXPECT_EQ(OrdersAside(m_folder), std::vector<std::string>{});
    std::printf("the device of the older order was given:\n%sthe device of the newer order:\n%sthe count: %sthe first "
                "service's log:\n%s",
                Lines(FlashLog(first)).c_str(), Lines(FlashLog(second)).c_str(), ChildProcess::ReadText(count).c_str(),
                ServiceLog().c_str());
}

// An order opened for writing while it is taken goes back to its name; when the system will not give it
// its name back for any reason but a newer order there (a disk that fails, as the preloaded library makes
// it), it is kept where it lies, aside, and the line says why, never that a newer order lies at its name.
TEST_F(FlashOrderTaking, AnOrderThatCannotGoBackToItsNameIsKeptWithTheError)
{
    FaultGate gate(Platform::StateRoot() / "gate");
    const std::string taking = kTakingFlashOrderPrefix;
    SimLanDevProcess device("127.0.0.2", {});
    ASSERT_NO_FATAL_FAILURE(HoldATaking(gate, "pause:to:" + taking + ";fail:from:" + taking, device));
    // A writer opens it as it is moved aside: its lease is broken.
    const int fd = ::open(Ini().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_EQ(fd, -1);
    if (fd >= 0)
        ::close(fd);
    gate.Release();

    const std::string aside = taking + "00000000000000000001";
    const std::string line = NotTaken("it was opened for writing while it was taken, and cannot be given its name back "
                                      "(Input/output error): it lies as " + aside + ", and no opening takes it");
    EXPECT_TRUE(Jov::Test::Eventually([&] { return LogHas(line); }, std::chrono::milliseconds(kGuardMs))) << ServiceLog();
    DaxOpenAnswer answer;
    ASSERT_EQ(client.OpenDevice(RequestFor(kDaxType, &device), answer, kGuardMs), DaxResult::Answered) << ServiceLog();
    Close(answer);
    EXPECT_FALSE(LogHas("a newer order lies at its name")) << ServiceLog();
    EXPECT_EQ(OrdersAside(m_folder), std::vector<std::string>{aside});
    std::error_code gone;
    EXPECT_EQ(fs::file_size(m_folder / aside, gone), kDumpOrder.size()) << gone.message();
    EXPECT_EQ(Dump(), "(none)");
    std::printf("the service's log:\n%s", ServiceLog().c_str());
}

// Text from an order goes into the service's log with its control bytes as \xNN: a path that holds a
// terminal's escape sequence and a bell writes them as text, and every line stays one line.
TEST_F(FlashOrderTaking, TextFromAnOrderGoesIntoTheLogEscaped)
{
    WriteOrder("[JOVJ2535:APPL]\nFlashApplication=0\nFileApplication=app\x1b[2K\x07\x7f.bin\n");
    const auto device = OpenNext();
    EXPECT_TRUE(LogHas("flash order: image file " + (m_folder / "app\\x1B[2K\\x07\\x7F.bin").string() +
                       " not used (the built-in image is used instead): FlashApplication is 0"))
        << ServiceLog();
    EXPECT_EQ(ServiceLog().find_first_of("\x1b\x07\x7f"), std::string::npos) << ServiceLog();
    std::printf("the service's log:\n%s", ServiceLog().c_str());
}

// A folder whose filesystem lacks what taking an order needs (a file without a name until it is whole,
// or a lease that tells whether anybody writes the order), as the preloaded library makes it seem: no
// order is taken from it, the order lies as it is, nothing is left aside, and each opening says why.
TEST_F(FlashOrderTaking, WhereTheFilesystemLacksWhatATakingNeedsTheOrderLiesAndTheLogSaysWhy)
{
    struct Case {
        const char* lacks;
        std::string why;
    };
    const Case cases[] = {
        {"tmpfile", "its folder's filesystem cannot make the service's copy of it, a file without a name until it is whole "
                    "(O_TMPFILE: Operation not supported)"},
        {"lease", "whether a process has it open for writing cannot be told on its filesystem, which gives no lease on it "
                  "(Invalid argument)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lacks);
        ASSERT_NO_FATAL_FAILURE(RestartWithFault("", {}, c.lacks));
        WriteOrder(kDumpOrder);
        const auto device = OpenNext();
        EXPECT_EQ(FlashLog(device->Device()), std::vector<std::string>{});
        EXPECT_EQ(Dump(), "(none)");
        EXPECT_EQ(ChildProcess::ReadText(Ini()), kDumpOrder);
        EXPECT_EQ(OrdersAside(m_folder), std::vector<std::string>{});
        EXPECT_TRUE(LogHas(NotTaken(c.why))) << ServiceLog();
        fs::remove(Ini());
    }
    std::printf("the service's log:\n%s", ServiceLog().c_str());
}

// A writer that opens the order for writing at the last moment of its taking, once it was compared and
// before it is removed (here through the name it lies under then): the writer's opening waits until the
// taking has ended, and the order, whose new bytes would go into the file removed, is not carried out;
// the log says to place it again.
TEST_F(FlashOrderTaking, AnOrderOpenedForWritingAsItIsRemovedIsNotCarriedOut)
{
    FaultGate gate(Platform::StateRoot() / "gate");
    SimLanDevProcess device("127.0.0.2", {});
    ASSERT_NO_FATAL_FAILURE(HoldATaking(gate, "pause:from:" + std::string(kTakingFlashOrderPrefix), device));

    const fs::path aside = m_folder / (std::string(kTakingFlashOrderPrefix) + "00000000000000000001");
    const int fd = ::open(aside.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    const int error = errno;
    EXPECT_EQ(fd, -1) << "the writer's opening did not wait for the taking";
    EXPECT_EQ(error, EWOULDBLOCK);
    if (fd >= 0)
        ::close(fd);
    gate.Release();
    const std::string line = NotTaken("it was opened for writing as it was taken, and what is written into it now is written "
                                      "into the file removed: it is not carried out, and must be placed again");
    EXPECT_TRUE(Jov::Test::Eventually([&] { return LogHas(line); }, std::chrono::milliseconds(kGuardMs))) << ServiceLog();
    // Asked for again: answered once the held opening has ended, or by an opening of its own after it.
    DaxOpenAnswer answer;
    ASSERT_EQ(client.OpenDevice(RequestFor(kDaxType, &device), answer, kGuardMs), DaxResult::Answered) << ServiceLog();
    EXPECT_EQ(answer.status, 0u);
    Close(answer);
    EXPECT_EQ(FlashLog(device), std::vector<std::string>{});
    EXPECT_EQ(Dump(), "(none)");
    EXPECT_FALSE(fs::exists(Ini()));
    EXPECT_EQ(OrdersAside(m_folder), std::vector<std::string>{});
    std::printf("the device was given:\n%sthe service's log:\n%s", Lines(FlashLog(device)).c_str(), ServiceLog().c_str());
}

} // namespace
} // namespace Jov::Dax::ServiceExecutable
