// Test side of the scripted pass-thru library (FakeJ2534.cpp): points the wrappers at it and reaches
// its control functions through the same loaded instance.
#pragma once

#include "common/J2534.h"
#include "common/JOV44J32Wrapper.h"
#include "platform/DynamicLibrary.h"

#include <array>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace FakeJ2534 {

// The fakes lie next to the test programs.
inline std::filesystem::path LibraryPath(const char* file = "libFakeJ2534.so")
{
    // The address of this static lies in the running test module, so ModuleFolderOf names the
    // folder the test program was loaded from.
    static const int anchor = 0;
    return Jov::Platform::ModuleFolderOf(&anchor) / file;
}

// Owns the fake for the lifetime of one test: construction loads it, gives CJOV44J32Wrapper the
// same path and resets the fake's records; destruction clears the test path again.
class Control {
public:
    // Loads the fake and makes wrappers load it too.
    explicit Control(const std::filesystem::path& path = LibraryPath())
    {
        std::string error;
        m_library = Jov::Platform::DynamicLibrary::LoadPath(path, &error);
        if (!m_library)
            throw std::runtime_error("cannot load the fake pass-thru library: " + error);
        // The control functions can only see the wrapper's calls because the wrapper is given this
        // very path.
        CJOV44J32Wrapper::SetLibraryPathForTesting(path);
        // Resetting on each Control makes counts and records start at zero per test, while devices
        // still open from an earlier test stay visible.
        Fn<void (*)()>("FakeJ2534_Reset")();
    }
    // The destructor body runs before m_library is released, so the path is cleared while the fake
    // is still loaded.
    ~Control() { CJOV44J32Wrapper::SetLibraryPathForTesting({}); }

    // The next calls of `call` answer `results`, every later one `fallback`.
    void Script(const char* call, const std::vector<std::int32_t>& r, std::int32_t fallback = STATUS_NOERROR)
    {
        // FakeJ2534_Script copies the results into its queue, so `r` need not outlive the call.
        Fn<void (*)(const char*, const std::int32_t*, std::uint32_t, std::int32_t)>("FakeJ2534_Script")(
            call, r.data(), static_cast<std::uint32_t>(r.size()), fallback);
    }
    // Script, with the message waiting in the inbox from the same moment on.
    void ScriptWithReceived(const char* call, const std::vector<std::int32_t>& r, const PASSTHRU_MSG& m,
                            std::int32_t fallback = STATUS_NOERROR)
    {
        Fn<void (*)(const char*, const std::int32_t*, std::uint32_t, std::int32_t, const PASSTHRU_MSG*)>(
            "FakeJ2534_ScriptWithReceived")(call, r.data(), static_cast<std::uint32_t>(r.size()), fallback, &m);
    }
    std::uint32_t Calls(const char* call) const { return Fn<std::uint32_t (*)(const char*)>("FakeJ2534_Calls")(call); }
    std::uint32_t OpenDevices() const { return Fn<std::uint32_t (*)()>("FakeJ2534_OpenDevices")(); }
    std::uint32_t MostOpenDevices() const { return Fn<std::uint32_t (*)()>("FakeJ2534_MostOpenDevices")(); }
    std::uint32_t OpenChannels() const { return Fn<std::uint32_t (*)()>("FakeJ2534_OpenChannels")(); }
    std::string OpenedName(std::uint32_t index) const
    {
        std::array<char, 1024> name{};
        if (!Fn<bool (*)(std::uint32_t, char*, std::uint32_t)>("FakeJ2534_OpenedName")(index, name.data(), name.size()))
            return "<none>";
        return name.data();
    }
    void PushReceived(const PASSTHRU_MSG& m) const { Fn<void (*)(const PASSTHRU_MSG*)>("FakeJ2534_PushReceived")(&m); }
    std::uint32_t Pending() const { return Fn<std::uint32_t (*)()>("FakeJ2534_Pending")(); }
    void SetReadCount(std::uint32_t n) const { Fn<void (*)(std::uint32_t)>("FakeJ2534_SetReadCount")(n); }
    std::uint32_t WrittenCount() const { return Fn<std::uint32_t (*)()>("FakeJ2534_WrittenCount")(); }
    PASSTHRU_MSG Written(std::uint32_t index) const
    {
        PASSTHRU_MSG m{};
        if (!Fn<bool (*)(std::uint32_t, PASSTHRU_MSG*)>("FakeJ2534_Written")(index, &m))
            throw std::out_of_range("no such written message");
        return m;
    }
    std::vector<std::array<std::uint8_t, 16>> Claims() const
    {
        std::vector<std::array<std::uint8_t, 16>> claims;
        std::array<std::uint8_t, 16> record{};
        // Asks for index 0, 1, 2 and so on until the fake answers false, so this returns every
        // claim since the last reset.
        while (Fn<bool (*)(std::uint32_t, std::uint8_t*)>("FakeJ2534_Claim")(static_cast<std::uint32_t>(claims.size()), record.data()))
            claims.push_back(record);
        return claims;
    }
    std::vector<std::uint8_t> Configured(std::uint32_t index) const
    {
        // At most 256 bytes are fetched; a longer input comes back cut, and the vector shrinks to
        // the count the fake reports.
        std::vector<std::uint8_t> bytes(256);
        const auto n = Fn<std::uint32_t (*)(std::uint32_t, std::uint8_t*, std::uint32_t)>("FakeJ2534_Configured")(
            index, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
        bytes.resize(n);
        return bytes;
    }
    struct Challenge {
        std::uint32_t challengeKind = 0;
        std::uint32_t responseKind = 0;
        bool responseRight = false;
    };
    Challenge LastChallenge() const
    {
        Challenge c;
        Fn<void (*)(std::uint32_t*, std::uint32_t*, bool*)>("FakeJ2534_LastChallenge")(&c.challengeKind, &c.responseKind, &c.responseRight);
        return c;
    }

private:
    template <typename F>
    F Fn(const char* name) const
    {
        // Each call looks its function up again and throws if it is missing, so a fake lacking a
        // control function fails the test instead of calling through null.
        auto f = m_library->Function<F>(name);
        if (f == nullptr)
            throw std::runtime_error(std::string("the fake lacks ") + name);
        return f;
    }

    std::unique_ptr<Jov::Platform::DynamicLibrary> m_library;
};

} // namespace FakeJ2534
