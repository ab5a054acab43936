#include "activity/frame/SelfTest.h"

#include "activity/dataset/NetworkCheckParameters.h"
#include "activity/frame/ActivityInterface.h"
#include "activity/frame/Helpers.h"
#include "activity/frame/Settings.h"
#include "activity/frame/SowlineExports.h"
#include "platform/System.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

constexpr std::int32_t kNetworkCheckType = 0;
constexpr std::int32_t kActionStart = 0;
constexpr std::int32_t kActionStop = 1;
constexpr char16_t kPath[] = u"C:\\"; // passed on as a host passes it; no connection reads it
constexpr std::int32_t kBitRate = 250000;
// An empty name is a name of its own: the device opened is "", not the default device of the net.
constexpr char kDeviceName[] = "";
constexpr std::int32_t kReserved1 = 21;
constexpr std::int32_t kReserved2 = 2000;
constexpr char kArchiveFileName[] = "output.zip";

// Leading blanks, an optional sign and the leading digits, saturated; a negative duration waits not at all.
std::int64_t DurationSeconds()
{
    const std::u16string text = ReadSettingString(u"Test", u"Duration", SettingsDefaults::kTestDuration);
    std::size_t i = 0;
    while (i < text.size() && (text[i] == u' ' || text[i] == u'\t'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-'))
        negative = text[i++] == u'-';
    std::int64_t seconds = 0;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i)
        seconds = std::min<std::int64_t>(seconds * 10 + (text[i] - u'0'), std::numeric_limits<std::int32_t>::max());
    return negative ? 0 : seconds;
}

// The check writes its archive into a folder of this run's own and the finished archive is then renamed
// over "output.zip" in the user's temp folder: another self test running at the same time never writes
// into the same file, a half-written archive is never seen under that name, and a link planted there
// is replaced, never followed.
class ArchiveStaging {
public:
    ArchiveStaging()
    {
        const std::string temp = WideToNarrow(GetTempFolder());
        if (temp.empty())
            return;
        std::string folder = temp + (temp.back() == '/' ? "" : "/") + "selftest.XXXXXX";
        if (::mkdtemp(folder.data()) != nullptr)
            m_folder = folder;
    }
    ~ArchiveStaging()
    {
        std::error_code ec;
        if (!m_folder.empty())
            std::filesystem::remove_all(m_folder, ec);
    }
    ArchiveStaging(const ArchiveStaging&) = delete;
    ArchiveStaging& operator=(const ArchiveStaging&) = delete;

    bool Exists() const { return !m_folder.empty(); }
    std::u16string Folder() const { return NarrowToWide(m_folder.string()); }

    // Only a whole archive replaces the last one; a check that made none leaves it as it was.
    void Publish() const
    {
        const std::filesystem::path archive = m_folder / kArchiveFileName;
        struct stat st {};
        if (::lstat(archive.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return;
        const std::filesystem::path target = Jov::Platform::UserTempFolder() / kArchiveFileName;
        std::rename(archive.c_str(), target.c_str());
    }

private:
    std::filesystem::path m_folder;
};

NetworkCheckParameters SelfTestParameters(const ArchiveStaging& staging)
{
    NetworkCheckParameters p;
    p.resultFolder = staging.Folder();
    p.archiveFileName = NarrowToWide(kArchiveFileName);
    p.useGeneratedArchiveName = false;
    p.toolName = u"Visual Studio Debugger";
    p.toolManufacturer = u"Tavernik";
    p.toolVersion = u"9.0";
    p.toolSerialNumber = u"12345678";
    return p;
}

// The slot this run took, disconnected on every way out. Kept per run, not process-wide, so that
// concurrent self tests each stop their own connection; and apart from the index, since slot 0 is a slot
// like any other.
class OwnConnection {
public:
    OwnConnection() = default;
    ~OwnConnection() { Disconnect(); }
    OwnConnection(const OwnConnection&) = delete;
    OwnConnection& operator=(const OwnConnection&) = delete;

    // Takes the lowest free slot for a network check; false when none is free.
    bool Connect() { return m_holdsSlot = DLL_Connect(kNetworkCheckType, &m_slot) == 0; }
    std::uint32_t Slot() const { return m_slot; }
    void Disconnect()
    {
        if (m_holdsSlot)
            DLL_Disconnect(m_slot);
        m_holdsSlot = false;
    }

private:
    bool m_holdsSlot = false;
    std::uint32_t m_slot = 0;
};

} // namespace

std::int32_t RunSelfTest()
{
    // Its own start-up, so that the clean-up at the end never ends a host's table.
    DLL_Startup();
    try {
        const std::int64_t seconds = DurationSeconds();
        const ArchiveStaging staging;
        const std::vector<std::uint8_t> block = SelfTestParameters(staging).Serialize();
        // Declared after the staging folder: on any way out the connection is gone before the folder.
        OwnConnection connection;
        // Without a free slot (or a folder for the archive) nothing runs: another caller's slot is never used.
        if (staging.Exists() && connection.Connect()) {
            ForwardStartAction(connection.Slot(), kActionStart, kPath, kBitRate, kDeviceName, kReserved1, kReserved2,
                               static_cast<std::int32_t>(block.size()), block.data(), 0, nullptr, nullptr);
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
            ForwardStartAction(connection.Slot(), kActionStop, kPath, kBitRate, kDeviceName, kReserved1, kReserved2, 0,
                               nullptr, 0, nullptr, nullptr);
            // The connection saves and closes its archive at the latest when it is deleted here.
            connection.Disconnect();
            staging.Publish();
        }
    } catch (...) {
    }
    DLL_Cleanup();
    return 0;
}
