// Test side of the simulated pass-thru library libJOV44J32_2.so (maker/j2534): the scenario it starts
// its network from, its fault switch, direct calls that show what the library holds, and a peer on
// the same simulated bus (a raw CAN connection on a device of its own) that writes frames and sees
// everything that goes over the bus.
#pragma once

#include "common/J2534.h"
#include "common/JOV44J32Wrapper.h"
#include "platform/DynamicLibrary.h"
#include "platform/Environment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace SimJ2534 {

enum class Fault : std::uint32_t { None = 0, WriteError = 1, ReadError = 2, Lost = 3 };

inline constexpr std::uint32_t kBitRate = 250000;
// A bus without control functions: only what the test puts on it.
inline constexpr const char* kQuietScenario = R"({ "bitRate": 250000, "controlFunctions": [] })";

// The simulated library starts its network from this scenario at its first open in the process.
inline void UseScenario(const std::string& json)
{
    const auto path = Jov::Platform::StateRoot() / "scenario.json";
    std::ofstream(path) << json;
    ::setenv("JOV_J2534_SCENARIO", path.c_str(), 1);
}

class Control {
public:
    // The same file the wrappers load by name from the test program's folder, so the same instance.
    // It stays loaded until the process ends: the library keeps thread-local error texts, and a leak
    // check at exit stumbles over those of an unloaded library.
    Control()
    {
        static const Jov::Platform::DynamicLibrary* const library = [] {
            static const int anchor = 0;
            std::string error;
            auto loaded = Jov::Platform::DynamicLibrary::LoadPath(Jov::Platform::ModuleFolderOf(&anchor) / "libJOV44J32_2.so", &error);
            if (!loaded)
                throw std::runtime_error("cannot load the simulated pass-thru library: " + error);
            return loaded.release();
        }();
        m_library = library;
        CJOV44J32Wrapper::SetLibraryPathForTesting({});
    }

    std::int32_t SetDeviceFault(const char* name, Fault fault) const
    {
        return Fn<std::int32_t (*)(const char*, std::uint32_t)>("JovSimBus_SetDeviceFault")(name, static_cast<std::uint32_t>(fault));
    }
    // Straight to the library, past every wrapper: 0 while the device id is open.
    std::int32_t ReadVersion(std::uint32_t deviceId) const
    {
        char a[J2534_TEXT_SIZE], b[J2534_TEXT_SIZE], c[J2534_TEXT_SIZE];
        return Fn<PTREADVERSION>("PassThruReadVersion")(deviceId, a, b, c);
    }

private:
    template <typename F>
    F Fn(const char* name) const
    {
        auto f = m_library->Function<F>(name);
        if (f == nullptr)
            throw std::runtime_error(std::string("the simulated library lacks ") + name);
        return f;
    }

    const Jov::Platform::DynamicLibrary* m_library;
};

// One frame as the peer saw it: 29-bit identifier and data.
struct SeenFrame {
    std::uint32_t id = 0;
    std::vector<std::uint8_t> data;
    std::uint32_t Pgn() const
    {
        const std::uint32_t pf = (id >> 16) & 0xFF;
        const std::uint32_t ps = (id >> 8) & 0xFF;
        return ((id >> 8) & 0x3FF00) | (pf >= 0xF0 ? ps : 0);
    }
    std::uint8_t Source() const { return static_cast<std::uint8_t>(id); }
    // PDU1 only.
    std::uint8_t Destination() const { return static_cast<std::uint8_t>(id >> 8); }
};

class Peer {
public:
    explicit Peer(const char* deviceName = "peer")
    {
        EXPECT_EQ(m_channel.Connect(deviceName, CAN_CH1, CAN_29BIT_ID | CAN_ID_BOTH, kBitRate), 0);
        PASSTHRU_MSG mask{};
        mask.ProtocolID = CAN_CH1;
        mask.TxFlags = CAN_29BIT_ID;
        mask.DataSize = 4;
        std::uint32_t filter = 0;
        EXPECT_EQ(m_channel.StartMsgFilter(&mask, &mask, &filter), 0);
    }

    std::int32_t Send(std::uint32_t id, const std::vector<std::uint8_t>& data)
    {
        PASSTHRU_MSG m{};
        m.ProtocolID = CAN_CH1;
        m.TxFlags = CAN_29BIT_ID;
        for (int i = 0; i < 4; ++i)
            m.Data[i] = static_cast<std::uint8_t>(id >> (24 - 8 * i));
        std::copy(data.begin(), data.end(), m.Data + 4);
        m.DataSize = static_cast<std::uint32_t>(4 + data.size());
        std::uint32_t n = 1;
        return m_channel.WriteMsgs(&m, &n);
    }

    // Everything seen so far (kept across calls), read on until `done` says so or the limit passes.
    const std::vector<SeenFrame>& ReadUntil(const std::function<bool(const std::vector<SeenFrame>&)>& done,
                                            std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        std::vector<PASSTHRU_MSG> batch(10);
        for (;;) {
            std::uint32_t n = 10;
            const std::int32_t r = m_channel.ReadMsgs(batch.data(), &n);
            if (r == 0 || r == ERR_BUFFER_OVERFLOW)
                for (std::uint32_t i = 0; i < n; ++i) {
                    const PASSTHRU_MSG& m = batch[i];
                    SeenFrame f;
                    f.id = (std::uint32_t{m.Data[0]} << 24) | (std::uint32_t{m.Data[1]} << 16) | (std::uint32_t{m.Data[2]} << 8) | m.Data[3];
                    f.data.assign(m.Data + 4, m.Data + std::min<std::uint32_t>(m.DataSize, 12));
                    m_seen.push_back(f);
                }
            if (done(m_seen) || std::chrono::steady_clock::now() > end)
                return m_seen;
            if (r == ERR_BUFFER_EMPTY)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    const std::vector<SeenFrame>& ReadFor(std::chrono::milliseconds duration)
    {
        return ReadUntil([](const auto&) { return false; }, duration);
    }

private:
    CJOV44J32Wrapper m_channel;
    std::vector<SeenFrame> m_seen;
};

inline bool Contains(const std::vector<SeenFrame>& seen, const std::function<bool(const SeenFrame&)>& what)
{
    return std::any_of(seen.begin(), seen.end(), what);
}

} // namespace SimJ2534
