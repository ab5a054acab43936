// The flash side of an interface device: brings the device's boot loader, flash loader and application
// up to date, or runs the EEPROM jobs of the flash configuration, in big-endian flash records over the
// device's own LAN transport connection. Answers arrive on the transport's receive thread and are handed
// over through one stored answer (lock, buffer, manual-reset event); the procedure runs on the thread
// that opens the device and waits for each answer with the record's time-out.
//
// An update normally takes two connections: the first sets the boot-loader flag and resets the device
// into its flash loader (and reports failure by design), the second writes the images and clears the
// flag. A device found in its flash loader (version with all bits of 0xBF000000) is flashed at once.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "maker/nettp/TransportProtocol.h"
#include "service/firmware/FlashConfig.h"

namespace Jov::Dax::ServiceExecutable {

inline constexpr std::size_t kFlashAnswerBufferSize = 1500;
inline constexpr std::uint32_t kFlashLoaderRunningMask = 0xBF000000;
// EEPROM dumps beyond this are refused: rounding a size near 2^32 up to whole words would wrap.
inline constexpr std::uint32_t kMaxEepromDumpSize = 16u * 1024u * 1024u;
// A Commit or CheckImage that the device still answers "busy" this long after it was sent has hung:
// the exchange fails, so a stuck device cannot hold its opening for ever.
inline constexpr std::uint32_t kBusyLimitMs = 30000;
// The connection is opened again after a reset in this many attempts, each waiting at most its
// interval (for the connection and the device's greeting together): about 50 s in all.
inline constexpr int kReopenAttempts = 500;
inline constexpr int kReopenIntervalMs = 100;

// Image slots and the component numbers sent in SelectComponent.
inline constexpr int kBootLoaderSlot = 0;
inline constexpr int kFlashLoaderSlot = 1;
inline constexpr int kApplicationSlot = 2;
inline constexpr std::uint32_t kApplicationComponent = 0;
inline constexpr std::uint32_t kFlashLoaderComponent = 1;
inline constexpr std::uint32_t kBootLoaderComponent = 2;

// Where the device listens: IPv4 address and local address in network order, port in network order.
struct LanEndpoint {
    std::uint32_t address = 0;
    std::uint32_t localAddress = 0;
    std::uint16_t port = 0;
};

// What a device opening does after connecting, from the flash configuration and the device's version.
enum class OpeningWork { None, UpdateFirmware, EepromJobs };
// How that work ended: done (or none was asked for), failed (the device refused it or let an answer's
// time pass), or broken off before its end (the opening was abandoned, or the device was lost).
enum class WorkEnd { Done, Failed, BrokenOff };
OpeningWork DecideOpeningWork(const FlashConfig& config, std::uint32_t deviceVersion, std::uint32_t expectedVersion,
                              bool updateAllowed);

class CFlashDevice : public Jov::NetworkTP::CTransportClient {
public:
    CFlashDevice();
    ~CFlashDevice() override;

    // Fills the three image slots (LoadImage / LoadImageSet); the device classes choose the ids.
    virtual bool LoadImages(FlashConfig& config) = 0;

    // Connects the transport and runs the firmware update or the EEPROM jobs the opening asks for. An
    // update that fails is tried once more on a new connection (Disconnect(1000), Connect). `version`:
    // the version the device runs at the end. False: the opening fails (the caller disconnects).
    bool ConnectDevice(const LanEndpoint& endpoint, FlashConfig& config, std::uint32_t expectedVersion, bool updateAllowed,
                       std::uint32_t& version);
    // Ends the opening under way at its next wait, from any thread (the service stops): a waited answer
    // counts as missing at once, and no further re-open attempt or retry follows, so the opening fails.
    void AbandonOpening();
    bool OpeningAbandoned() const { return m_abandoned.load(std::memory_order_acquire); }
    // The transport has lost the device (from any thread): a waited answer counts as missing at once,
    // and work that fails from now on until the next connection has been broken off.
    void DeviceLost();
    // How the work of the last ConnectDevice ended, and one line for each of its jobs that failed, was
    // broken off or did not run (for the service's log).
    WorkEnd LastWorkEnd() const { return m_workEnd; }
    const std::vector<std::string>& JobReport() const { return m_jobReport; }

    // The receive path's first test of every received buffer: flash answers are big-endian on every
    // device, so 0x8100/0x8200/0x8300 are recognised before the device-order dispatch (they cannot be
    // taken for a LAN answer 0x8003-0x800E in either order). True: the buffer was a flash answer and is
    // consumed.
    bool TryStoreFlashAnswer(const void* data, int length);
    static bool IsFlashAnswer(const void* data, int length);
    // Stores at most 1500 bytes of the answer and sets the answer event.
    void StoreFlashAnswer(const void* data, int length);

    // One image slot from file bytes (taking the place of the resource) or the built-in image `resourceId`.
    // A slot that already holds an image succeeds at once.
    bool LoadImage(const std::uint8_t* fileBytes, std::uint32_t resourceId, int slotIndex, std::uint32_t component,
                   std::uint32_t fileSize);
    // Application, flash loader and boot loader, each from the configuration's file or the resource id.
    bool LoadImageSet(const FlashConfig& config, std::uint32_t applicationId, std::uint32_t flashLoaderId,
                      std::uint32_t bootLoaderId);

    bool UpdateFirmware(FlashConfig& config, std::uint32_t deviceVersion, bool flashImages);

    // The exchanges, one per flash record; false on a time-out or an answer that does not fit.
    bool GetSeed(std::uint32_t& seed);
    bool SendKey(std::uint32_t key);
    bool UnlockDevice();
    bool ReadMemory(std::uint32_t address, std::array<std::uint8_t, 4>& bytes);
    bool ReadMemoryWord(std::uint32_t address, std::uint32_t& value); // the 4 bytes as a big-endian word
    bool WriteMemory(std::uint32_t address, std::span<const std::uint8_t> data);
    bool SelectComponent(std::uint32_t component, std::uint32_t imageLength);
    bool Download(const std::uint8_t* image, std::uint32_t imageLength);
    bool Commit(std::uint32_t step);
    bool CheckImage();
    bool ResetDevice(); // always true: a device that does not answer in 500 ms is reset all the same

    bool PrepareFlash(const FlashConfig& config);
    bool FlashImages();
    bool FinishFlash();
    // The jobs of the EEPROM path in order (default set, dumps); one that fails stops them.
    bool RunEepromJobs(const FlashConfig& config);
    bool DumpEeprom(std::uint32_t size, std::uint32_t baseAddress, const std::filesystem::path& path);

    struct ImageSlot {
        const std::uint8_t* image = nullptr; // header and payload; none while empty
        std::uint32_t length = 0;            // without the signature
        bool fromResource = false;
        int needsFlash = 0;
        int resetAfter = 0;
        std::uint32_t component = 0;
        std::uint32_t deviceVersion = 0;
        std::vector<std::uint8_t> fileCopy; // an image from a file, kept as long as the slot
        std::string source;                 // "image file <path>" or "built-in image <id>", for the log
    };
    const ImageSlot& Slot(int index) const { return m_slots.at(static_cast<std::size_t>(index)); }
    // The version of the last connection (Connect, or the re-open after a reset).
    std::uint32_t ConnectedVersion() const { return m_connectedVersion; }

private:
    struct Expect {
        std::size_t answerLength;
        int sendMs;
        int answerMs;
        bool busyAllowed = false;
        bool multi = false; // Download goes through the multi-part send
    };
    bool Exchange(std::span<const std::uint8_t> request, const Expect& expect, std::vector<std::uint8_t>& answer);
    bool WaitAnswer(int ms, std::vector<std::uint8_t>& answer);
    bool ConnectOnce(const LanEndpoint& endpoint, std::uint32_t& version);
    bool RunUpdate(FlashConfig& config, std::uint32_t version);
    // Device access, the EEPROM jobs, and the boot-loader flag cleared with a reset.
    bool RunEepromPath(const FlashConfig& config);
    bool WorkBrokenOff() const { return OpeningAbandoned() || m_deviceLost.load(std::memory_order_acquire); }
    // A job that failed or was broken off; detail tells how far it came.
    void ReportJob(const std::string& job, const std::string& detail = {});
    void ReportNotRun(const std::string& job);
    // Every job of the EEPROM path, when it never began.
    void ReportEepromPathNotRun(const FlashConfig& config);

    // Why the last dump's file was not written, when it was refused or could not be opened.
    std::string m_dumpRefusal;
    // Why the last LoadImage failed, the last exchange failed, and the update of the last attempt failed:
    // a failed update names the image and the reason in the log.
    std::string m_imageRefusal;
    std::string m_exchangeFailure;
    std::string m_updateFailure;
    std::atomic<bool> m_abandoned{false};
    std::atomic<bool> m_deviceLost{false}; // set under m_answerLock, like m_abandoned
    // The opening's own thread alone.
    WorkEnd m_workEnd = WorkEnd::Done;
    std::vector<std::string> m_jobReport;
    std::mutex m_answerLock; // guards the three below (and orders AbandonOpening with the waits)
    std::condition_variable m_answerEvent;
    bool m_answerSet = false; // the manual-reset event's state
    std::uint32_t m_answerLength = 0;
    std::array<std::uint8_t, kFlashAnswerBufferSize> m_answer{};

    std::array<ImageSlot, 3> m_slots;
    std::uint32_t m_connectedVersion = 0;
};

} // namespace Jov::Dax::ServiceExecutable
