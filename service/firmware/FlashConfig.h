// The one-shot flash configuration file "JovJ2534_Config.ini" beside the service's program. Each device
// opening reads it into a FlashConfig and deletes it, so an order applies to the first device opened
// after the file was placed: force or suppress the firmware update, image files in place of the built-in
// images, and the EEPROM jobs (default set, dumps, clearing the boot-loader flag).
//
// An order is done or still waiting: the opening keeps the order's bytes, and one that breaks off before
// the order's work has ended (the service stops, the device is lost) puts the order back as it was
// placed, so that the next opening carries it out whole, unless a newer order has come meanwhile.
//
// The order acts with the service's rights, so it is taken only as the service user's own regular file
// (one link, nobody else may write it) in a program folder of that user or root that group and others
// cannot write. Anything else at its name lies where it is, unread, and the service's log says what it is.
// Orders are counted in a hidden marker file beside them, so that services of one user that run the same
// program (each with its own state root) tell an older order from a newer one.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace Jov::Dax::ServiceExecutable {

inline constexpr char kFlashConfigFileName[] = "JovJ2534_Config.ini";
inline constexpr char kFlashOrderMarkerName[] = ".JovJ2534_Config.ini.taken";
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
    // The order as it was placed, while its opening runs: the file's bytes and permission bits.
    std::string orderText;
    std::uint32_t orderMode = 0;
    // 0: no order was taken. Else the order's place in the count of the program folder's marker, or,
    // where the folder keeps no marker, in this process's count.
    std::uint64_t orderNumber = 0;
    bool orderCountedInFolder = false;
    // Something lies at the order's name and was not taken: one line for the service's log that says
    // what it is, whose, and why. Empty otherwise.
    std::string orderRefusal;

    // Fills the record from the file in `programFolder` (relative paths in it are taken against that
    // folder) and deletes the file. A missing file is no order: everything zero and empty.
    // Read is ReadOrder, a refusal written to the service's log, and then ReadImageFiles.
    void Read(const std::filesystem::path& programFolder);
    // The same for the folder of the running program.
    void Read();
    // Every field but the image bytes, and the file deleted. The file is taken aside at once, under a
    // name of its own, so an order placed meanwhile is left for the next opening and the bytes kept are
    // the bytes read. Openings run side by side: one of them takes an order, and only one.
    void ReadOrder(const std::filesystem::path& programFolder);
    // The bytes of each named image file whose Flash... flag is set; nothing for a file that is missing,
    // empty, beyond kMaxFirmwareImageSize or reads short.
    void ReadImageFiles();
    void Release();

    bool HasOrder() const { return orderNumber != 0; }
    enum class OrderReturn { PutBack, NewerOrder, Failed };
    // Puts the order this record took back beside the program, byte for byte with the owner's permission
    // bits alone, for the next opening. Not when a newer order has been placed meanwhile: one lies there, or an
    // opening of any service has taken one from the folder since.
    OrderReturn PutOrderBack(const std::filesystem::path& programFolder) const;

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
