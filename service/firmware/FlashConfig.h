// The one-shot flash configuration file "JovJ2534_Config.ini" beside the service's program. Each device
// opening takes it into a FlashConfig, and it is gone once the opening's jobs are done, so an order
// applies to the first device opened after the file was placed: force or suppress the firmware update,
// image files in place of the built-in images, and the EEPROM jobs (default set, dumps, clearing the
// boot-loader flag).
//
// An order is done or still waiting: the opening holds the order aside while it runs, and one that
// breaks off before the order's work has ended (the service stops, the device is lost) gives it its name
// back, so that the next opening carries it out whole, unless a newer order has come meanwhile; an order
// whose service ended without either is taken up by the next opening (FlashOrder.h).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "service/firmware/FlashOrder.h"

namespace Jov::Dax::ServiceExecutable {

inline constexpr char16_t kFlashConfigApplSection[] = u"JOVJ2535:APPL";
inline constexpr char16_t kFlashConfigEepromSection[] = u"JOVJ2535:EEPROM";
inline constexpr std::size_t kFlashConfigTextChars = 1024;
inline constexpr std::size_t kDefaultSetEntries = 128;
inline constexpr std::size_t kEepromDataSize = 128;

// One word to write into the device's EEPROM: Data[0..3] in the device's (big-endian) order.
struct JOV_EEPROM {
    std::uint32_t Address = 0;
    std::array<std::uint8_t, kEepromDataSize> Data{};
};
static_assert(sizeof(JOV_EEPROM::Data) == 128);

// The three components of a device's firmware as an order names them, and the slot each goes into.
struct ImageKind {
    const char* slot;      // "application", "flash loader", "boot loader"
    const char* component; // the end of the component name in an image's header ("DAX_Application")
    const char* flagKey;
    const char* fileKey;
};
inline constexpr ImageKind kApplicationImage{"application", "Application", "FlashApplication", "FileApplication"};
inline constexpr ImageKind kFlashloaderImage{"flash loader", "Flashloader", "FlashFlashloader", "FileFlashloader"};
inline constexpr ImageKind kBootloaderImage{"boot loader", "bootloader", "FlashBootloader", "FileBootloader"};

// Why an image (its header's component name, "DAX_bootloader") is not one for the slot of `kind`; empty
// when it is. Bytes that are no image (too short for a header, or without its magic) are for no slot, and
// the component of another slot is named only when the image's signature holds.
std::string ImageComponentMismatch(std::span<const std::uint8_t> image, ImageKind kind);

struct FlashConfig {
    std::uint32_t eepromSizeExt = 0;
    std::uint32_t eepromSizeInt = 0;
    int flashForce = 0;
    int flashIgnore = 0;
    int resetFblFlag = 0;
    int writeDefaultSet = 0;
    int flashApplication = 0;
    int flashFlashloader = 0;
    int flashBootloader = 0;
    // The image files the order names (resolved; empty when it names none) and, when their Flash...
    // flag is set, their bytes; no bytes: the built-in image.
    std::filesystem::path applicationFile;
    std::filesystem::path flashloaderFile;
    std::filesystem::path bootloaderFile;
    std::vector<std::uint8_t> applicationImage;
    std::vector<std::uint8_t> flashloaderImage;
    std::vector<std::uint8_t> bootloaderImage;
    std::filesystem::path dumpFileInt;
    std::filesystem::path dumpFileExt;
    std::vector<JOV_EEPROM> defaultSet;
    // The order as it was placed, while its opening runs: its bytes, and the file held aside.
    std::string orderText;
    HeldOrder order;
    // Something lies at the order's name and was not taken: one line for the service's log that says
    // what it is, whose, and why. Empty otherwise.
    std::string orderRefusal;
    // What became of orders whose services ended before their jobs were done, and of a count that had
    // to start again: further lines for the service's log.
    std::vector<std::string> orderLog;
    // Image files the order names whose bytes are not used: one line each for the service's log.
    std::vector<std::string> imageLog;

    // Fills the record from the file in `programFolder` (relative paths in it are taken against that
    // folder) and takes the file. A missing file is no order: everything zero and empty.
    // Read is ReadOrder, its lines written to the service's log, and then ReadImageFiles.
    void Read(const std::filesystem::path& programFolder);
    // The same for the folder of the running program.
    void Read();
    // Every field but the image bytes; the file is taken aside and held (HeldOrder::Take). One that
    // names no key the service knows is taken too, with a line in orderLog.
    void ReadOrder(const std::filesystem::path& programFolder);
    // The bytes of each named image file whose Flash... flag is set; nothing for a file that is missing,
    // empty, beyond kMaxFirmwareImageSize or reads short, nor for one that is refused: reached only the
    // one way of the platform, opened without waiting, and only a regular file of the service user's or
    // root's that nobody else may write (never a FIFO or a device); nor for an image whose header names
    // the component of another slot. Each file named and not used (its Flash... flag 0 too) is named in
    // imageLog, with why, and so is a Flash... flag set with no file named.
    void ReadImageFiles();
    void Release();

    bool HasOrder() const { return order.Held(); }
    using OrderReturn = HeldOrder::Return;
    // Puts the order this record holds back beside the program, byte for byte (mode 0600), for the next
    // opening; not when a newer order has been placed or taken meanwhile.
    OrderReturn PutOrderBack() { return order.PutBack(); }
    // The order's jobs are done, or have failed: it is never carried out again, even when the service
    // ends before FinishOrder.
    void MarkOrderDone() { order.MarkDone(); }
    // The order's jobs are done, or have failed: it is used up (as it is when the record goes).
    void FinishOrder() { order.Finish(); }

    // No update runs and one of these asks for the EEPROM path.
    bool WantsEepromJobs() const
    {
        return resetFblFlag == 1 || writeDefaultSet == 1 || eepromSizeExt != 0 || eepromSizeInt != 0;
    }

    // 128 entries: word i (address 4i) holds i, so word 0, the boot-loader flag, is cleared.
    static std::vector<JOV_EEPROM> MakeDefaultSet();
};

// The folder of the running program (where the service keeps its configuration file).
std::filesystem::path ProgramFolder();

} // namespace Jov::Dax::ServiceExecutable
