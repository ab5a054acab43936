// Which image an order puts on a device, against simlandev over the LAN transport: an image file is used
// only when nobody but its owner may write it and only in the slot of its own component, every image the
// order speaks of and does not use has a line, a failed update names the image and why, and a flashed one
// its version.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <span>

#include "platform/Environment.h"
#include "service/firmware/FirmwareFiles.h"
#include "service/firmware/FirmwareImage.h"
#include "service/firmware/tests/FlashTestSupport.h"
#include "service/firmware/tests/TestFlashDevice.h"
#include "maker/landev/tests/SimLanDevProcess.h"

namespace Jov::Dax::ServiceExecutable {
namespace {

namespace fs = std::filesystem;
using namespace Testing;
using Sim::LanDev::Support::SimLanDevProcess;

constexpr std::uint32_t kDaxApplication = 0x00010706;
// A device in its flash loader: flashed in the first connection, the boot loader first.
const std::vector<std::string> kInItsFlashLoader{"--version", "00010705", "--boot-flag", "1", "--flash-loader-version",
                                                 "BF010001", "--boot-loader-version", "BB010002"};

std::vector<std::uint8_t> BuiltIn(std::uint32_t id)
{
    const auto image = *FindFirmwareFile(id);
    return {image.begin(), image.end()};
}

void WriteFile(const fs::path& path, std::span<const std::uint8_t> bytes, fs::perms mode = fs::perms(0600))
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    fs::permissions(path, mode);
}

// The lengths of what the device was given with SelectComponent, in order: "component length".
std::vector<std::string> Selected(const SimLanDevProcess& device)
{
    std::vector<std::string> selected;
    for (const std::string& line : FlashLog(device))
        if (line.rfind("SelectComponent ", 0) == 0)
            selected.push_back(line.substr(16));
    return selected;
}

std::string SelectedOf(std::uint32_t component, std::uint32_t id)
{
    return std::to_string(component) + " " + std::to_string(Unsigned(id).size());
}

class FlashImageChoice : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms(0700));
    }
    // The order, taken as an opening takes it.
    FlashConfig Take(const std::string& order) const
    {
        WriteWithMode(folder / kFlashConfigFileName, order);
        FlashConfig config;
        config.Read(folder);
        EXPECT_TRUE(config.HasOrder());
        return config;
    }
    std::string NotUsed(const std::string& file, const std::string& why) const
    {
        return "flash order: image file " + (folder / file).string() + " not used (the built-in image is used instead): " + why;
    }

    const fs::path folder = Platform::StateRoot() / "program";
};

// A signed image is checked for being signed, not for being the one the order meant: one that others may
// write (an older signed image put there by another user, say) is not used, as an order that others may
// write is not taken; the device gets the built-in image, and the log says why.
TEST_F(FlashImageChoice, AnImageFileIsUsedOnlyWhenNobodyButItsOwnerMayWriteIt)
{
    struct Case {
        const char* name;
        fs::perms mode;
        std::string why; // empty: used
    };
    const Case cases[] = {
        {"its owner's alone", fs::perms(0644), ""},
        {"others may write it", fs::perms(0666), "group or others may write it (mode 0666)"},
        {"its group may write it", fs::perms(0620), "group or others may write it (mode 0620)"},
    };
    int host = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The application of the image set that the device class does not carry: which one went is plain.
        WriteFile(folder / "app.bin", BuiltIn(108), c.mode);
        FlashConfig config = Take("[JOVJ2535:APPL]\nFlashForce=1\nFlashApplication=1\nFileApplication=app.bin\n");
        SimLanDevProcess device("127.0.0." + std::to_string(host++), kInItsFlashLoader);
        ASSERT_TRUE(device.Started()) << device.Output();
        TestFlashDevice flash;
        std::uint32_t version = 0;
        ASSERT_TRUE(flash.ConnectDevice(EndpointOf(device), config, kDaxApplication, true, version)) << device.Log();
        EXPECT_EQ(Selected(device), (std::vector<std::string>{SelectedOf(2, 104), SelectedOf(0, c.why.empty() ? 108 : 102)}));
        if (c.why.empty())
            EXPECT_TRUE(config.imageLog.empty()) << config.imageLog.front();
        else
            EXPECT_EQ(config.imageLog, std::vector<std::string>{NotUsed("app.bin", c.why)});
    }
}

// An image goes only into the slot of its own component, as its header names it: a boot loader named as
// the application (or the other way round) is not used, with a line that names the file, its component
// and the slot, and the device gets the built-in image of that slot.
TEST_F(FlashImageChoice, AnImageGoesOnlyIntoTheSlotOfItsOwnComponent)
{
    WriteFile(folder / "boot.bin", BuiltIn(104)); // "DAX_bootloader"
    WriteFile(folder / "app.bin", BuiltIn(102));  // "DAX_Application"
    WriteFile(folder / "loader.bin", BuiltIn(103)); // "DAX_Flashloader"
    FlashConfig config = Take("[JOVJ2535:APPL]\nFlashForce=1\nFlashApplication=1\nFileApplication=boot.bin\n"
                              "FlashBootloader=1\nFileBootloader=app.bin\nFlashFlashloader=1\nFileFlashloader=loader.bin\n");
    EXPECT_EQ(config.imageLog,
              (std::vector<std::string>{
                  NotUsed("boot.bin", "its component is DAX_bootloader, not one for the application slot (FileApplication)"),
                  NotUsed("app.bin", "its component is DAX_Application, not one for the boot loader slot (FileBootloader)")}));
    EXPECT_TRUE(config.applicationImage.empty());
    EXPECT_TRUE(config.bootloaderImage.empty());
    EXPECT_FALSE(config.flashloaderImage.empty());

    SimLanDevProcess device("127.0.0.5", kInItsFlashLoader);
    ASSERT_TRUE(device.Started()) << device.Output();
    TestFlashDevice flash;
    std::uint32_t version = 0;
    ASSERT_TRUE(flash.ConnectDevice(EndpointOf(device), config, kDaxApplication, true, version)) << device.Log();
    // Each slot gets an image of its own component: the built-in boot loader (newer than the device's),
    // the flash loader of the order, and the built-in application, never the boot loader.
    EXPECT_EQ(Selected(device), (std::vector<std::string>{SelectedOf(2, 104), SelectedOf(1, 103), SelectedOf(0, 102)}));
}

// What an image's header says is its own only once its signature holds: bytes without the header's magic
// (a signed boot loader whose magic was lost, say) are for no slot, and the component of an unsigned file
// made for another slot is not shown, so that no text of it reaches the log. Neither is used, and the
// device gets the built-in image.
TEST_F(FlashImageChoice, AnImageWithoutItsHeaderOrSignatureIsForNoSlotAndItsTextsAreNotShown)
{
    auto noMagic = BuiltIn(104); // "DAX_bootloader", signed
    noMagic[0] = 'X';
    FirmwareImageHeader forged;
    forged.texts[0] = "DAX_bootloader\n2026-01-01 00:00:00 JovJ2534Svr: flash order: flashed the application image into the "
                      "application slot: DAX_Application version 0x00090000";
    forged.version = 0x00090000;
    std::vector<std::uint8_t> unsignedImage(kMinFirmwareImageSize + 64, 0);
    ASSERT_TRUE(forged.Write(unsignedImage));
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::string why;
    };
    const Case cases[] = {
        {"a signed boot loader without the magic", noMagic, "it has no image header (FileApplication)"},
        {"bytes of no image", std::vector<std::uint8_t>(4096, 0x5A), "it has no image header (FileApplication)"},
        {"an unsigned file of another component with a line break in it", unsignedImage,
         "its component is another, not one for the application slot (its header is not shown: its signature does not match "
         "its content under the service's key) (FileApplication)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(folder / "app.bin", c.bytes);
        FlashConfig config = Take("[JOVJ2535:APPL]\nFlashForce=1\nFlashApplication=1\nFileApplication=app.bin\n");
        EXPECT_TRUE(config.applicationImage.empty());
        EXPECT_EQ(config.imageLog, std::vector<std::string>{NotUsed("app.bin", c.why)});
    }
}

// A failed update names its own reason, never an empty or an earlier one: a read whose answer says it
// read another length, and a device whose boot-loader flag cannot be set to restart it in its flash
// loader.
TEST_F(FlashImageChoice, AFailedUpdateNamesItsOwnReason)
{
    struct Case {
        const char* name;
        std::vector<std::string> device;
        std::string why;
    };
    const Case cases[] = {
        {"a read of the wrong length", {"--fault", "ReadMemory:readlength"},
         "on getting access to the device and its versions: ReadMemory: an answer that reads 2 bytes, not 4"},
        {"the flag refused", {"--version", "00010705", "--fault", "WriteMemory:result2"},
         "on restarting the device into its flash loader: WriteMemory: refused with result 0x00000002"},
    };
    int host = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FlashConfig config = Take("[JOVJ2535:APPL]\nFlashForce=1\n");
        SimLanDevProcess device("127.0.0." + std::to_string(host++), c.device);
        ASSERT_TRUE(device.Started()) << device.Output();
        TestFlashDevice flash;
        std::uint32_t version = 0;
        EXPECT_FALSE(flash.ConnectDevice(EndpointOf(device), config, kDaxApplication, true, version));
        EXPECT_EQ(flash.JobReport(), std::vector<std::string>{"update the firmware: failed " + c.why});
    }
}

// Every image that an order speaks of and does not use has a line: a file it names without asking for
// it, and an image it asks for without naming a file, as much as one that cannot be used.
TEST_F(FlashImageChoice, EveryImageTheOrderSpeaksOfAndDoesNotUseHasALine)
{
    WriteFile(folder / "app.bin", BuiltIn(102));
    const FlashConfig config = Take("[JOVJ2535:APPL]\nFlashApplication=0\nFileApplication=app.bin\nFlashBootloader=1\n");
    EXPECT_TRUE(config.applicationImage.empty());
    EXPECT_EQ(config.imageLog,
              (std::vector<std::string>{NotUsed("app.bin", "FlashApplication is 0"),
                                        "flash order: no image file is named for the boot loader slot (the built-in image "
                                        "is used instead): FlashBootloader is set and FileBootloader names no file"}));
    // An order that speaks of no image has no line.
    EXPECT_TRUE(Take("[JOVJ2535:APPL]\nFlashForce=1\n").imageLog.empty());
}

// A failed update names the image and why, and a flashed image its version: whoever placed the order
// learns what went onto the device and what did not.
TEST_F(FlashImageChoice, AFailedUpdateNamesTheImageAndWhyAndAFlashedOneItsVersion)
{
    auto tampered = BuiltIn(102);
    tampered[300] ^= 0x01;
    WriteFile(folder / "tampered.bin", tampered);
    // An application's header, and too few bytes for its signature.
    std::vector<std::uint8_t> shortImage(300, 0x4A);
    FirmwareImageHeader header;
    header.texts[0] = "DAX_Application";
    ASSERT_TRUE(header.Write(shortImage));
    WriteFile(folder / "short.bin", shortImage);
    WriteFile(folder / "app.bin", BuiltIn(108));
    struct Case {
        const char* name;
        const char* file;
        std::vector<std::string> report; // of the opening, in order
    };
    const auto failed = [&](const char* file, const std::string& why) {
        return "update the firmware: failed on the application image (image file " + (folder / file).string() + "): " + why;
    };
    const Case cases[] = {
        {"a bad signature", "tampered.bin", {failed("tampered.bin", "its signature does not match its content under the service's key")}},
        {"too short for its signature", "short.bin",
         {failed("short.bin", "it holds 300 bytes, too few for its header and signature (384)")}},
        {"flashed", "app.bin",
         {"flashed the boot loader image (built-in image 104) into the boot loader slot: DAX_bootloader version 0xBB010003",
          "flashed the application image (image file " + (folder / "app.bin").string() +
              ") into the application slot: DAX_Application version 0x01010704"}},
    };
    int host = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FlashConfig config = Take(std::string("[JOVJ2535:APPL]\nFlashForce=1\nFlashApplication=1\nFileApplication=") + c.file + "\n");
        SimLanDevProcess device("127.0.0." + std::to_string(host++), kInItsFlashLoader);
        ASSERT_TRUE(device.Started()) << device.Output();
        TestFlashDevice flash;
        std::uint32_t version = 0;
        EXPECT_EQ(flash.ConnectDevice(EndpointOf(device), config, kDaxApplication, true, version), c.report.size() == 2);
        EXPECT_EQ(flash.JobReport(), c.report);
    }
}

} // namespace
} // namespace Jov::Dax::ServiceExecutable
