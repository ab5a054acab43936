// The pass-thru library as its users meet it: loaded with dlopen from the folder of the test program
// and called through the entry points of common/J2534.h, plus helpers that build messages in the raw
// CAN and J1939 forms and read a channel for a while.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/J2534.h"

namespace Jov::Maker::PassThru::Support {

// Table of the library's entry points, filled only by PassThru() through dlsym; the last two
// fields bind symbols prefixed JovSimBus_ rather than PassThru.
struct Api {
    PTOPEN Open;
    PTCLOSE Close;
    PTCONNECT Connect;
    PTDISCONNECT Disconnect;
    PTREADMSGS ReadMsgs;
    PTWRITEMSGS WriteMsgs;
    PTSTARTPERIODICMSG StartPeriodicMsg;
    PTSTOPPERIODICMSG StopPeriodicMsg;
    PTSTARTMSGFILTER StartMsgFilter;
    PTSTOPMSGFILTER StopMsgFilter;
    PTSETPROGRAMMINGVOLTAGE SetProgrammingVoltage;
    PTREADVERSION ReadVersion;
    PTGETLASTERROR GetLastError;
    PTIOCTL Ioctl;
    PTREADMSGSCANEX4 ReadMsgsCanEx4;
    std::int32_t (*SetDeviceFault)(const char*, std::uint32_t);
    std::int32_t (*SetTimestampStart)(std::uint32_t);
};

inline const Api& PassThru()
{
    // A function-local static is built once on first use, with thread-safe initialization; if the
    // lambda throws, the static stays unset and the next call tries again.
    static const Api api = [] {
        char self[PATH_MAX] = {};
        // readlink does not null-terminate and returns -1 on failure, so only the returned count
        // is used; on failure the path is empty and the library name is left without a folder.
        ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        std::filesystem::path library = std::filesystem::path(std::string(self, n > 0 ? n : 0)).parent_path() / "libJOV44J32_2.so";
        // RTLD_NOW resolves every undefined symbol at load, so a broken library fails here rather
        // than on its first call. The handle is never closed, so the library stays loaded for the
        // life of the process.
        void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            throw std::runtime_error(::dlerror());
        // Throws naming the symbol, so a library missing any one entry point fails the whole table
        // instead of leaving a null pointer.
        auto bind = [&](const char* name) {
            void* f = ::dlsym(handle, name);
            if (!f)
                throw std::runtime_error(std::string("missing entry point ") + name);
            return f;
        };
        Api a{};
        a.Open = reinterpret_cast<PTOPEN>(bind("PassThruOpen"));
        a.Close = reinterpret_cast<PTCLOSE>(bind("PassThruClose"));
        a.Connect = reinterpret_cast<PTCONNECT>(bind("PassThruConnect"));
        a.Disconnect = reinterpret_cast<PTDISCONNECT>(bind("PassThruDisconnect"));
        a.ReadMsgs = reinterpret_cast<PTREADMSGS>(bind("PassThruReadMsgs"));
        a.WriteMsgs = reinterpret_cast<PTWRITEMSGS>(bind("PassThruWriteMsgs"));
        a.StartPeriodicMsg = reinterpret_cast<PTSTARTPERIODICMSG>(bind("PassThruStartPeriodicMsg"));
        a.StopPeriodicMsg = reinterpret_cast<PTSTOPPERIODICMSG>(bind("PassThruStopPeriodicMsg"));
        a.StartMsgFilter = reinterpret_cast<PTSTARTMSGFILTER>(bind("PassThruStartMsgFilter"));
        a.StopMsgFilter = reinterpret_cast<PTSTOPMSGFILTER>(bind("PassThruStopMsgFilter"));
        a.SetProgrammingVoltage = reinterpret_cast<PTSETPROGRAMMINGVOLTAGE>(bind("PassThruSetProgrammingVoltage"));
        a.ReadVersion = reinterpret_cast<PTREADVERSION>(bind("PassThruReadVersion"));
        a.GetLastError = reinterpret_cast<PTGETLASTERROR>(bind("PassThruGetLastError"));
        a.Ioctl = reinterpret_cast<PTIOCTL>(bind("PassThruIoctl"));
        a.ReadMsgsCanEx4 = reinterpret_cast<PTREADMSGSCANEX4>(bind("PassThruReadMsgsCanEx4"));
        a.SetDeviceFault = reinterpret_cast<std::int32_t (*)(const char*, std::uint32_t)>(bind("JovSimBus_SetDeviceFault"));
        a.SetTimestampStart = reinterpret_cast<std::int32_t (*)(std::uint32_t)>(bind("JovSimBus_SetTimestampStart"));
        return a;
    }();
    return api;
}

inline constexpr std::uint32_t kBitRate = 250000;
inline constexpr std::uint64_t kToolName = 0x8000810000000100u; // self-configurable, function 129, identity 256

// Clears padding and every unused Data byte, so built messages carry no leftover bytes into
// comparisons or writes.
inline PASSTHRU_MSG Zeroed()
{
    PASSTHRU_MSG m;
    std::memset(&m, 0, sizeof m);
    return m;
}

// Raw CAN: the identifier most significant byte first, then the data.
inline PASSTHRU_MSG RawMsg(std::uint32_t protocol, std::uint32_t id, std::vector<std::uint8_t> data, bool extended = true)
{
    PASSTHRU_MSG m = Zeroed();
    m.ProtocolID = protocol;
    // Without extended, TxFlags is 0, the 11-bit form, but the identifier still fills all four
    // bytes.
    m.TxFlags = extended ? CAN_29BIT_ID : 0;
    // Identifier split most significant byte first, e.g. 0x18FEF100 becomes 18 FE F1 00.
    m.Data[0] = static_cast<std::uint8_t>(id >> 24);
    m.Data[1] = static_cast<std::uint8_t>(id >> 16);
    m.Data[2] = static_cast<std::uint8_t>(id >> 8);
    m.Data[3] = static_cast<std::uint8_t>(id);
    std::copy(data.begin(), data.end(), m.Data + 4);
    m.DataSize = static_cast<std::uint32_t>(4 + data.size());
    return m;
}

// J1939 form: [PS][PF][DP][priority][SA][DA][data].
inline PASSTHRU_MSG J1939Msg(std::uint32_t pgn, std::uint8_t source, std::uint8_t destination, std::vector<std::uint8_t> data,
                             std::uint8_t priority = 6)
{
    PASSTHRU_MSG m = Zeroed();
    m.ProtocolID = J1939_PS;
    std::uint8_t pf = static_cast<std::uint8_t>(pgn >> 8);
    // PS is kept only for PDU2 groups (PF at least 0xF0); for PDU1 the low byte of the PGN is
    // dropped. E.g. 0xFEF1 gives PS 0xF1, PF 0xFE, while 0xEA12 gives PS 0, PF 0xEA.
    m.Data[0] = pf >= 0xF0 ? static_cast<std::uint8_t>(pgn) : 0;
    m.Data[1] = pf;
    // Only bits 16 and 17 of the PGN are kept, in the low two bits.
    m.Data[2] = static_cast<std::uint8_t>((pgn >> 16) & 3);
    m.Data[3] = priority;
    m.Data[4] = source;
    m.Data[5] = destination;
    std::copy(data.begin(), data.end(), m.Data + 6);
    m.DataSize = static_cast<std::uint32_t>(6 + data.size());
    return m;
}

inline std::uint32_t RawId(const PASSTHRU_MSG& m)
{
    // Inverse of the byte order written by RawMsg.
    return (static_cast<std::uint32_t>(m.Data[0]) << 24) | (m.Data[1] << 16) | (m.Data[2] << 8) | m.Data[3];
}

// PGN of a J1939-form message (PS counted only for PDU2 groups).
inline std::uint32_t FormPgn(const PASSTHRU_MSG& m)
{
    // Inverse of J1939Msg. E.g. Data[1] 0xEA with Data[0] 0x33 yields 0xEA00, since a PDU1 PS is
    // ignored.
    return (static_cast<std::uint32_t>(m.Data[2] & 3) << 16) | (m.Data[1] << 8) | (m.Data[1] >= 0xF0 ? m.Data[0] : 0);
}

inline std::uint32_t OpenDevice(const char* name = "JOV-SIM")
{
    std::uint32_t id = 0;
    // EXPECT_EQ does not abort, so on failure the test goes on with id 0.
    EXPECT_EQ(PassThru().Open(name, &id), STATUS_NOERROR);
    return id;
}

// A connected channel with a filter that passes everything.
inline std::uint32_t ConnectPassAll(std::uint32_t device, std::uint32_t protocol, std::uint32_t flags = CAN_29BIT_ID | CAN_ID_BOTH)
{
    std::uint32_t channel = 0;
    EXPECT_EQ(PassThru().Connect(device, protocol, flags, kBitRate, &channel), STATUS_NOERROR);
    PASSTHRU_MSG mask = Zeroed(), pattern = Zeroed();
    mask.ProtocolID = pattern.ProtocolID = protocol;
    // Mask and pattern are all zero over the raw identifier (4 bytes) or the J1939 header (6
    // bytes), so no bit is compared and every message passes.
    mask.DataSize = pattern.DataSize = protocol == J1939_PS ? 6 : 4;
    // The filter id is dropped; the filter lives until the channel ends.
    std::uint32_t filter = 0;
    EXPECT_EQ(PassThru().StartMsgFilter(channel, PASS_FILTER, &mask, &pattern, nullptr, &filter), STATUS_NOERROR);
    return channel;
}

inline std::int32_t SetName(std::uint32_t channel, std::uint64_t name)
{
    // NAME bytes go least significant first, e.g. kToolName becomes 00 01 00 00 00 81 00 80.
    std::uint8_t nameBytes[8];
    for (int i = 0; i < 8; ++i)
        nameBytes[i] = static_cast<std::uint8_t>(name >> (8 * i));
    std::uint32_t one = 1;
    // Sets the NAME and turns address claiming on in a single SET_CONFIG_EXT call.
    EXT_PARAM params[2] = {{EXT_PARAM_J1939_NAME, 8, nameBytes}, {EXT_PARAM_J1939_ADDRESS_CLAIMING, 4, &one}};
    EXT_PARAM_LIST list{2, params};
    return PassThru().Ioctl(channel, SET_CONFIG_EXT, &list, nullptr);
}

inline std::int32_t Claim(std::uint32_t channel, std::uint8_t address, std::uint64_t name = kToolName)
{
    J1939_ADDRESS_CLAIM record{};
    record.Address = address;
    for (int i = 0; i < 8; ++i)
        record.Name[i] = static_cast<std::uint8_t>(name >> (8 * i));
    record.Timeout = 300;
    // The status is returned unchecked, so callers can test failure codes.
    return PassThru().Ioctl(channel, IOCTL_ID_J1939_ADDRESS_CLAIM, &record, nullptr);
}

// Reads for up to `ms` (ends early once `done` says so).
inline std::vector<PASSTHRU_MSG> ReadFor(std::uint32_t channel, int ms,
                                          const std::function<bool(const std::vector<PASSTHRU_MSG>&)>& done = {})
{
    std::vector<PASSTHRU_MSG> all;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::vector<PASSTHRU_MSG> batch(10);
    // The deadline is checked before each read, so ms of zero or less returns an empty vector.
    while (std::chrono::steady_clock::now() < deadline) {
        // Reset every pass because ReadMsgs overwrites it with the count actually read.
        std::uint32_t n = 10;
        std::int32_t r = PassThru().ReadMsgs(channel, batch.data(), &n, 0);
        // An empty buffer is not an error; the loop polls again after 2 ms until the deadline.
        if (r == ERR_BUFFER_EMPTY) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        EXPECT_TRUE(r == STATUS_NOERROR || r == ERR_BUFFER_OVERFLOW) << r;
        // Any other status stops reading and returns what was gathered; an overflow still keeps
        // its n messages.
        if (r != STATUS_NOERROR && r != ERR_BUFFER_OVERFLOW)
            break;
        all.insert(all.end(), batch.begin(), batch.begin() + n);
        // done sees the whole list so far after each batch; without it, reading lasts the full
        // time.
        if (done && done(all))
            break;
    }
    return all;
}

inline std::string WriteScenario(const std::string& json)
{
    auto path = std::filesystem::path(std::getenv("JOV_ROOT")) / "scenario.json";
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the variable points to it; setenv overwrites any earlier value.
    std::ofstream(path) << json;
    ::setenv("JOV_J2534_SCENARIO", path.c_str(), 1);
    return path.string();
}

} // namespace Jov::Maker::PassThru::Support
