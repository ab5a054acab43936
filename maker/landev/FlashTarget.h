// The flash side of a simulated device: device access by seed and key, its memory words (boot-loader
// flag at 0, the installed boot loader's and flash loader's versions at 74 and 78, external EEPROM from
// 0 and internal EEPROM from 0x80000000), and the image transfer SelectComponent, Download, Commit 1,
// CheckImage, Commit 2 that installs an image and takes its version from offset 28. Flash records are
// big-endian on every device; this side has its own codec, written from the record tables, so that an
// encoding fault of the service is not mirrored here.
//
// Fault switches make it answer a chosen record wrongly (or not at all, or late, or "busy" for as long as
// the connection lasts), and Commit and CheckImage answer "busy" a chosen number of times before they
// answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "maker/landev/DeviceLog.h"

namespace Jov::Sim::LanDev {

enum class FlashFault { None, Silence, WrongLength, WrongSubCommand, Result2, Oversize, BusyForever, Slow, ReadLength };

// A slow record is carried out at once and answered this much later, well within the host's answer time.
inline constexpr std::chrono::milliseconds kSlowAnswerDelay{300};

struct FlashSettings {
    std::uint32_t applicationVersion = 0;
    std::uint32_t bootLoaderVersion = 0;  // at 74
    std::uint32_t flashLoaderVersion = 0; // at 78
    std::uint32_t bootFlag = 0;           // at 0
    unsigned busyAnswers = 0;             // before each Commit and CheckImage answer
    std::map<std::string, FlashFault> faults; // by record name ("SendKey", "Commit", ...)
    std::filesystem::path storeFolder;    // installed images land here as component-<n>.bin
};

// Parses "RECORD:KIND" (kinds: silence, length, subcommand, result2, oversize, busy, slow).
bool ParseFlashFault(const std::string& text, std::string& record, FlashFault& fault);

class FlashTarget {
public:
    FlashTarget(FlashSettings settings, DeviceLog& log);

    // The answers to one record, in order (busy answers first); none for a silent fault. `reset`: the
    // device restarts once they are out. `busyForever`: the one answer is "busy", and the device sends
    // it again and again while the connection lasts.
    std::vector<std::vector<std::uint8_t>> Handle(std::uint32_t session, std::span<const std::uint8_t> record, bool& reset,
                                                  bool* busyForever = nullptr);
    void EndSession(std::uint32_t session);
    // The device has restarted (flash loader when the boot-loader flag is set, else application).
    void Restarted();

    std::uint32_t BootFlag() const;
    std::uint32_t ApplicationVersion() const;

private:
    // One connection's image transfer.
    struct Session {
        std::optional<std::uint32_t> component;
        std::uint32_t expectedLength = 0;
        std::vector<std::uint8_t> image;
        bool downloaded = false;
        bool committed = false;
        bool checked = false;
    };

    std::uint32_t Serve(Session& s, std::uint16_t command, std::uint16_t sub, std::span<const std::uint8_t> record,
                        std::vector<std::uint8_t>& extra, std::string& name, bool& reset, bool& understood);
    bool Install(const Session& s);

    const FlashSettings m_settings;
    DeviceLog& m_log;
    mutable std::mutex m_lock; // guards everything below
    std::map<std::uint32_t, std::uint32_t> m_memory; // words by address
    std::map<std::uint32_t, Session> m_sessions;
    std::uint32_t m_applicationVersion;
    std::uint32_t m_nextSeed = 0x1234ABCD;
    std::uint32_t m_seed = 0;
    bool m_seedGiven = false;
    bool m_unlocked = false; // device access, by seed and key
};

} // namespace Jov::Sim::LanDev
