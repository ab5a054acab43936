// A CAN trace of the default simulated network, recorded through libSowline.so (connection type 1) and
// judged by independent readers: python-can's ASCReader must find exactly the frames the bus carried
// while the trace ran (identifier, data and direction), and can-utils' asc2log must convert the file.
//
// A reference channel on the same interface sees every frame with its bus time stamp, including the
// frames this test writes (as transmit echoes); the trace's times are the bus times plus one offset.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "activity/frame/SowlineExports.h"
#include "activity/frame/TraceParameters.h"
#include "common/J2534.h"
#include "platform/System.h"
#include "platform/Text.h"

namespace {

constexpr std::uint32_t kBitRate = 250000;

struct Frame {
    std::uint32_t id = 0;
    bool extended = false;
    bool rx = true;
    std::string data; // lower-case hex
    double time = 0;  // seconds: bus time for the reference, trace time for the trace
    auto Key() const { return std::tie(id, extended, rx, data); }
};

std::string Hex(const unsigned char* p, std::size_t n)
{
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s.push_back(digits[p[i] >> 4]);
        s.push_back(digits[p[i] & 15]);
    }
    return s;
}

std::string RunCommand(const std::string& command, int* status = nullptr)
{
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    char chunk[4096];
    for (std::size_t n; pipe && (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        out.append(chunk, n);
    const int rc = pipe ? ::pclose(pipe) : -1;
    if (status)
        *status = rc;
    return out;
}

template <typename Fn>
Fn Bind(void* handle, const char* name)
{
    return reinterpret_cast<Fn>(::dlsym(handle, name));
}

class TraceRecording : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto bin = std::filesystem::path(SOWLINE_LIBRARY_PATH).parent_path();
        m_passThru = ::dlopen((bin / "libJOV44J32_2.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        m_sowline = ::dlopen(SOWLINE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(m_passThru, nullptr) << ::dlerror();
        ASSERT_NE(m_sowline, nullptr) << ::dlerror();
    }
    void TearDown() override
    {
        if (m_sowline)
            ::dlclose(m_sowline);
        if (m_passThru)
            ::dlclose(m_passThru);
    }

    void* m_passThru = nullptr;
    void* m_sowline = nullptr;
};

} // namespace

TEST_F(TraceRecording, PythonCanReadsExactlyWhatTheBusCarried)
{
    auto open = Bind<PTOPEN>(m_passThru, "PassThruOpen");
    auto close = Bind<PTCLOSE>(m_passThru, "PassThruClose");
    auto connect = Bind<PTCONNECT>(m_passThru, "PassThruConnect");
    auto filter = Bind<PTSTARTMSGFILTER>(m_passThru, "PassThruStartMsgFilter");
    auto read = Bind<PTREADMSGS>(m_passThru, "PassThruReadMsgs");
    auto write = Bind<PTWRITEMSGS>(m_passThru, "PassThruWriteMsgs");
    auto setTimestampStart = Bind<std::int32_t (*)(std::uint32_t)>(m_passThru, "JovSimBus_SetTimestampStart");
    ASSERT_TRUE(open && close && connect && filter && read && write && setTimestampStart);

    // The trace connection opens "PRELTONA1" (no device name, net 1); so do the test's two channels: one
    // writes, one records everything as the reference.
    std::uint32_t device = 0, writer = 0, reference = 0;
    ASSERT_EQ(open("PRELTONA1", &device), 0);
    ASSERT_EQ(connect(device, CAN_CH1, CAN_ID_BOTH, kBitRate, &writer), 0);
    ASSERT_EQ(connect(device, CAN_CH1, CAN_ID_BOTH, kBitRate, &reference), 0);
    PASSTHRU_MSG all{};
    all.ProtocolID = CAN_CH1;
    all.DataSize = 4;
    std::uint32_t filterId = 0;
    ASSERT_EQ(filter(reference, PASS_FILTER, &all, &all, nullptr, &filterId), 0);
    // Bus time 0.8 s before the 32-bit microsecond wrap: the trace must run on smoothly across it.
    ASSERT_EQ(setTimestampStart(0xFFFFFFFFu - 800000u), 0);

    std::vector<Frame> seen;
    std::uint32_t lastStamp = 0;
    std::uint64_t wraps = 0;
    auto drain = [&] {
        PASSTHRU_MSG msgs[10];
        for (;;) {
            std::uint32_t n = 10;
            const auto r = read(reference, msgs, &n, 0);
            for (std::uint32_t i = 0; i < n && (r == 0 || r == ERR_BUFFER_OVERFLOW || r == ERR_TIMEOUT); ++i) {
                const auto& m = msgs[i];
                if (m.DataSize < 4 || m.DataSize > 12)
                    continue;
                if (!seen.empty() && m.Timestamp < lastStamp)
                    ++wraps;
                lastStamp = m.Timestamp;
                Frame f;
                f.id = (std::uint32_t(m.Data[0]) << 24) | (m.Data[1] << 16) | (m.Data[2] << 8) | m.Data[3];
                f.extended = (m.RxStatus & CAN_29BIT_ID) != 0;
                f.rx = (m.RxStatus & CAN_TX_ECHO) == 0;
                f.data = Hex(m.Data + 4, m.DataSize - 4);
                f.time = static_cast<double>((wraps << 32) | m.Timestamp) / 1e6;
                seen.push_back(f);
            }
            if (r != 0 || n == 0)
                return;
        }
    };

    auto dllStartup = Bind<DLL_Startup_t>(m_sowline, "DLL_Startup");
    auto dllConnect = Bind<DLL_Connect_t>(m_sowline, "DLL_Connect");
    auto dllStart = Bind<DLL_StartAction_t>(m_sowline, "DLL_StartAction");
    auto dllDisconnect = Bind<DLL_Disconnect_t>(m_sowline, "DLL_Disconnect");
    auto dllCleanup = Bind<DLL_Cleanup_t>(m_sowline, "DLL_Cleanup");
    ASSERT_EQ(dllStartup(), 0);
    std::uint32_t slot = 99;
    ASSERT_EQ(dllConnect(1, &slot), 0);
    const auto base = Jov::Platform::PrivateTempFolder() / "bus-trace";
    TraceParameters parameters;
    parameters.tracePath = Jov::Platform::Utf8ToUtf16(base.string());
    parameters.netNumber = 1;
    const auto block = parameters.Serialize();
    ASSERT_EQ(dllStart(slot, 0, u"", kBitRate, 0, 0, static_cast<std::int32_t>(block.size()), block.data(), 0, nullptr), 0);

    // The recorder opens its channel on its own thread; give it a moment before writing.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Frames of every shape from this side: 11- and 29-bit identifiers, 0 to 8 data bytes; also a
    // request for the address claims, which every control function answers.
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; std::chrono::steady_clock::now() - started < std::chrono::milliseconds(1600); ++i) {
        if (i < 9) {
            PASSTHRU_MSG m{};
            m.ProtocolID = CAN_CH1;
            const bool extended = i % 2 == 1;
            const std::uint32_t id = extended ? 0x18FF0000u + 0x100u * i + 0xF0u : 0x100u + i;
            m.TxFlags = extended ? CAN_29BIT_ID : 0;
            m.Data[0] = id >> 24; m.Data[1] = id >> 16; m.Data[2] = id >> 8; m.Data[3] = id;
            for (int b = 0; b < i; ++b)
                m.Data[4 + b] = static_cast<unsigned char>(0x11 * (b + 1) + i);
            m.DataSize = 4 + i;
            std::uint32_t one = 1;
            EXPECT_EQ(write(writer, &m, &one, 0), 0);
        } else if (i == 9) {
            PASSTHRU_MSG request{};
            request.ProtocolID = CAN_CH1;
            request.TxFlags = CAN_29BIT_ID;
            const unsigned char frame[] = {0x18, 0xEA, 0xFF, 0xF0, 0x00, 0xEE, 0x00};
            std::memcpy(request.Data, frame, sizeof frame);
            request.DataSize = sizeof frame;
            std::uint32_t one = 1;
            EXPECT_EQ(write(writer, &request, &one, 0), 0);
        }
        drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(dllStart(slot, 1, u"", kBitRate, 0, 0, 0, nullptr, 0, nullptr), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    drain();
    EXPECT_EQ(dllDisconnect(slot), 0);
    EXPECT_EQ(dllCleanup(), 0);
    close(device);
    ASSERT_GE(wraps, 1u) << "the bus time did not wrap during the recording";

    // The trace as python-can reads it.
    int status = 0;
    const std::string asc = base.string() + ".asc";
    std::istringstream lines(RunCommand(std::string("/usr/bin/python3 ") + READ_ASC_SCRIPT + " '" + asc + "'", &status));
    ASSERT_EQ(status, 0);
    std::vector<Frame> traced;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream in(line);
        Frame f;
        int ext = 0, rx = 0;
        in >> f.time >> std::hex >> f.id >> std::dec >> ext >> rx >> f.data;
        f.extended = ext != 0;
        f.rx = rx != 0;
        if (f.data == "-")
            f.data.clear();
        traced.push_back(f);
    }
    ASSERT_GE(traced.size(), 15u);
    for (std::size_t i = 1; i < traced.size(); ++i)
        ASSERT_GE(traced[i].time, traced[i - 1].time) << "trace time runs backwards at frame " << i;
    EXPECT_GT(traced.back().time - traced.front().time, 1.0);

    // Place the trace on the bus's time line by its first frame, then every traced frame must be the
    // bus's frame at that time, and every bus frame inside the traced span must be in the trace.
    std::multimap<long long, Frame> byMicrosecond;
    for (const auto& f : seen)
        byMicrosecond.emplace(static_cast<long long>(f.time * 1e6 + 0.5), f);
    double offset = 0;
    bool placed = false;
    for (const auto& f : seen) {
        if (f.Key() == traced.front().Key()) {
            offset = traced.front().time - f.time;
            placed = true;
            break;
        }
    }
    ASSERT_TRUE(placed) << "first traced frame never seen on the bus";
    std::size_t matched = 0;
    for (const auto& t : traced) {
        const long long us = static_cast<long long>((t.time - offset) * 1e6 + 0.5);
        bool found = false;
        for (auto it = byMicrosecond.lower_bound(us - 2); it != byMicrosecond.end() && it->first <= us + 2; ++it)
            found = found || it->second.Key() == t.Key();
        EXPECT_TRUE(found) << "traced frame " << std::hex << t.id << " " << t.data << " not on the bus at that time";
        matched += found;
    }
    const double first = traced.front().time - offset - 2e-6, last = traced.back().time - offset + 2e-6;
    std::size_t inSpan = 0;
    for (const auto& f : seen)
        inSpan += f.time >= first && f.time <= last;
    EXPECT_EQ(inSpan, traced.size()) << "the bus carried frames the trace lacks";
    EXPECT_EQ(matched, traced.size());

    std::size_t tx = 0;
    for (const auto& t : traced)
        tx += !t.rx;
    EXPECT_GE(tx, 10u) << "the frames this side wrote must be traced as Tx";

    // can-utils converts the file without complaint.
    const std::string log = base.string() + ".log";
    RunCommand("asc2log -I '" + asc + "' -O '" + log + "' 2>&1", &status);
    EXPECT_EQ(status, 0);
    int lineCount = 0;
    std::istringstream logLines(RunCommand("cat '" + log + "'"));
    for (std::string line; std::getline(logLines, line);)
        lineCount += !line.empty();
    EXPECT_EQ(lineCount, static_cast<int>(traced.size()));
}
