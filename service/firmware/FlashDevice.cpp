/*
 * Runs a device's firmware update and EEPROM jobs over a request-and-answer exchange of flash
 * records. ConnectDevice connects, lets DecideOpeningWork choose between nothing, an update and
 * the EEPROM jobs, and leaves the outcome in m_workEnd and its lines in m_jobReport. The update
 * path loads the images into three slots, unlocks the device (PrepareFlash), then either resets a
 * device running its application into its flash loader or flashes the slots and clears the
 * boot-loader flag. Every record goes through Exchange, whose wait in WaitAnswer is served by
 * StoreFlashAnswer under m_answerLock and m_answerEvent; AbandonOpening and DeviceLost wake that
 * wait. Each failing exchange leaves its reason in m_exchangeFailure, and the update's reason goes
 * to m_updateFailure.
 */
#include "service/firmware/FlashDevice.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <thread>

#include "common/FlashSeedKey.h"
#include "platform/ByteOrder.h"
#include "platform/OwnPath.h"
#include "service/firmware/FirmwareFiles.h"
#include "service/firmware/FirmwareImage.h"
#include "service/firmware/FlashRecords.h"

namespace Jov::Dax::ServiceExecutable {

namespace {

namespace R = FlashRecord;

// A dump goes where the order names it, which may be in a folder that others can write, as /tmp: it is
// reached the one way, so no link of another user's on the way, and no link, FIFO or second name of
// another file under the dump's own name, is ever written through, and nothing is cut before the file is
// known to be a file of our own. Empty with `refusal` saying why otherwise.
Platform::FileDescriptor OpenDumpFile(const std::filesystem::path& path, std::string& refusal)
{
    // Made for its owner to write whatever the umask: one that others may write is not ours alone.
    constexpr Platform::OwnRule kDumpRule{Platform::OwnRule::Create, O_WRONLY, 0644};
    Platform::PathRefusal why;
    Platform::FileDescriptor fd = Platform::OpenOwnPath(path, kDumpRule, why);
    // The file is emptied only once OpenOwnPath has accepted it as our own, so an existing dump is
    // overwritten, never appended to. Either failure returns an empty descriptor with `refusal`
    // set.
    if (!fd)
        refusal = Platform::DescribeRefusal(why, Platform::RefusalWording::Order);
    else if (::ftruncate(fd.get(), 0) != 0)
        refusal = std::string("it cannot be emptied: ") + std::strerror(errno);
    else
        return fd;
    return {};
}

// Transport and timeouts handed to Connect; the send and answer times below are the sendMs and
// answerMs of each record's Expect.
constexpr std::uint32_t kTransportTcp = 1;
constexpr std::uint32_t kConnectTimeoutMs = 250;
constexpr int kRecordSendMs = 1000;
constexpr int kRecordAnswerMs = 1000;
constexpr int kCommitSendMs = 5000;
constexpr int kCheckSendMs = 5000;
constexpr int kCheckAnswerMs = 5000;
constexpr int kResetSendMs = 5000;
constexpr int kResetAnswerMs = 500;
constexpr std::uint32_t kReceiveStartupBytes = 1500;
constexpr std::uint32_t kRetryDisconnectMs = 1000;
// Set while images load and flash; UpdateFirmware and the load failures set it back to 0.
constexpr int kFlashAliveInterval = 100000;
// Pause before FinishFlash writes the boot-loader flag a second time.
constexpr int kFinishRewriteDelayMs = 50;

// The jobs of an EEPROM order, as the service's log names them.
constexpr char kAccessJob[] = "get access to the device";
constexpr char kDefaultSetJob[] = "write the default set";
constexpr char kClearFlagJob[] = "clear the boot-loader flag and reset the device";

// For example DumpJob("external", "/tmp/e.txt") gives "dump the external EEPROM into /tmp/e.txt".
std::string DumpJob(const char* which, const std::filesystem::path& path)
{
    return std::string("dump the ") + which + " EEPROM into " + path.string();
}

// Same order as RunEepromJobs runs them (default set, external dump, internal dump), because its
// `job` counter indexes this list. Clearing the boot-loader flag is not in it; callers report it
// separately.
std::vector<std::string> EepromJobs(const FlashConfig& config)
{
    std::vector<std::string> jobs;
    if (config.writeDefaultSet != 0)
        jobs.push_back(kDefaultSetJob);
    if (config.eepromSizeExt != 0)
        jobs.push_back(DumpJob("external", config.dumpFileExt));
    if (config.eepromSizeInt != 0)
        jobs.push_back(DumpJob("internal", config.dumpFileInt));
    return jobs;
}

// A zero-filled record of `size` bytes with command and sub-command written big-endian into the
// header; callers fill the body.
std::vector<std::uint8_t> Record(std::size_t size, std::uint16_t command, std::uint16_t sub)
{
    std::vector<std::uint8_t> r(size, 0);
    Platform::BeWriter w(r);
    w.U16(R::FlashRecordHeader::CommandOffset, command);
    w.U16(R::FlashRecordHeader::SubCommandOffset, sub);
    return r;
}

std::string Hex8(std::uint32_t value)
{
    // "0x" plus eight hex digits plus the terminator: 0x1234 gives "0x00001234".
    char text[11];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// The flash records as the log names them.
std::string RecordName(std::uint16_t command, std::uint16_t sub)
{
    if (command == R::Access && sub == R::GetSeed)
        return "GetSeed";
    if (command == R::Access && sub == R::SendKey)
        return "SendKey";
    static constexpr const char* kMemory[] = {"ReadMemory", "WriteMemory", "SelectComponent", "Download", "Commit", "CheckImage"};
    // Memory sub-commands are named by their offset from ReadMemory: ReadMemory + 4 gives
    // "Commit".
    if (command == R::Memory && sub >= R::ReadMemory && sub < R::ReadMemory + std::size(kMemory))
        return kMemory[sub - R::ReadMemory];
    // Anything else is named by its numbers: command 0x0003 with sub 0x0001 gives "record
    // 0x00030001".
    return "record " + Hex8(static_cast<std::uint32_t>(command) << 16 | sub);
}

// Any slot other than application or flash loader is named as the boot loader.
const ImageKind& KindOfSlot(int slot)
{
    return slot == kApplicationSlot ? kApplicationImage : slot == kFlashLoaderSlot ? kFlashloaderImage : kBootloaderImage;
}

// 0 for an empty or header-short slot, so PrepareFlash's "image newer than device" test is then
// false and that slot is not flashed.
std::uint32_t ImageVersion(const CFlashDevice::ImageSlot& slot)
{
    if (slot.image == nullptr || slot.length < FirmwareImageHeader::Size)
        return 0;
    return Platform::BeReader(std::span(slot.image, slot.length)).U32(FirmwareImageHeader::VersionOffset);
}

} // namespace

// flashForce == 1 always updates. A version mismatch updates only when allowed and flashIgnore is
// 0. The EEPROM jobs run only when no update does. Example: device 0x0102, expected 0x0103,
// allowed and not ignored gives UpdateFirmware; with flashIgnore 1 and resetFblFlag 1 it gives
// EepromJobs.
OpeningWork DecideOpeningWork(const FlashConfig& config, std::uint32_t deviceVersion, std::uint32_t expectedVersion,
                              bool updateAllowed)
{
    if ((deviceVersion != expectedVersion && updateAllowed && config.flashIgnore == 0) || config.flashForce == 1)
        return OpeningWork::UpdateFirmware;
    if (config.WantsEepromJobs())
        return OpeningWork::EepromJobs;
    return OpeningWork::None;
}

CFlashDevice::CFlashDevice()
{
    // After the flash loader is written the device restarts and the connection is opened again.
    m_slots[kFlashLoaderSlot].resetAfter = 1;
}

CFlashDevice::~CFlashDevice() = default;

// Reads the command big-endian from the first two bytes and accepts only answers (AnswerBit set)
// to Access, Memory or Reset records. The sub-command is left for Exchange to check.
bool CFlashDevice::IsFlashAnswer(const void* data, int length)
{
    if (data == nullptr || length < static_cast<int>(R::FlashRecordHeader::Size))
        return false;
    auto bytes = static_cast<const std::uint8_t*>(data);
    std::uint16_t command = static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
    return command == (R::Access | R::AnswerBit) || command == (R::Memory | R::AnswerBit) || command == (R::Reset | R::AnswerBit);
}

bool CFlashDevice::TryStoreFlashAnswer(const void* data, int length)
{
    if (!IsFlashAnswer(data, length))
        return false;
    StoreFlashAnswer(data, length);
    return true;
}

// Only the latest answer is kept: a new one overwrites one not yet taken. Bytes past
// kFlashAnswerBufferSize are cut. A length of zero or less still marks an (empty) answer as set,
// which Exchange then rejects by its size.
void CFlashDevice::StoreFlashAnswer(const void* data, int length)
{
    std::size_t n = length > 0 ? std::min(static_cast<std::size_t>(length), kFlashAnswerBufferSize) : 0;
    {
        std::lock_guard lock(m_answerLock);
        if (n != 0)
            std::memcpy(m_answer.data(), data, n);
        m_answerLength = static_cast<std::uint32_t>(n);
        m_answerSet = true;
    }
    m_answerEvent.notify_all();
}

void CFlashDevice::AbandonOpening()
{
    {
        std::lock_guard lock(m_answerLock);
        // Set under the lock so that a waiter between checking its predicate and sleeping cannot
        // miss the wake-up.
        m_abandoned.store(true, std::memory_order_release);
    }
    m_answerEvent.notify_all();
}

void CFlashDevice::DeviceLost()
{
    {
        std::lock_guard lock(m_answerLock);
        m_deviceLost.store(true, std::memory_order_release);
    }
    m_answerEvent.notify_all();
}

// Takes the answer (m_answerSet back to false), so each answer is consumed once. It returns false
// on timeout, and also when the work was broken off, even if an answer is waiting.
bool CFlashDevice::WaitAnswer(int ms, std::vector<std::uint8_t>& answer)
{
    std::unique_lock lock(m_answerLock);
    m_answerEvent.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_answerSet || WorkBrokenOff(); });
    if (!m_answerSet || WorkBrokenOff())
        return false;
    m_answerSet = false;
    std::size_t n = std::min<std::size_t>(m_answerLength, kFlashAnswerBufferSize);
    answer.assign(m_answer.begin(), m_answer.begin() + static_cast<std::ptrdiff_t>(n));
    return true;
}

// Sends one record and waits for its answer. The answer must have the expected length and echo the
// command with AnswerBit and the same sub-command, and its result must be ResultDone. Any other
// outcome returns false with the record's name and why in m_exchangeFailure.
bool CFlashDevice::Exchange(std::span<const std::uint8_t> request, const Expect& expect, std::vector<std::uint8_t>& answer)
{
    Platform::BeReader req(request);
    std::uint16_t command = req.U16(R::FlashRecordHeader::CommandOffset);
    std::uint16_t sub = req.U16(R::FlashRecordHeader::SubCommandOffset);
    const auto failed = [&](const std::string& why) {
        m_exchangeFailure = RecordName(command, sub) + ": " + why;
        return false;
    };
    // A failure is told by the exchange that failed, never by an earlier one.
    m_exchangeFailure.clear();
    // Download sends its whole image in one record, so it uses the multi-part send.
    bool sent = expect.multi ? dataSendBufferMultiFlash(request.data(), static_cast<int>(request.size()), expect.sendMs)
                             : dataSendBufferFlash(request.data(), static_cast<int>(request.size()), expect.sendMs);
    if (!sent)
        return failed("not sent");
    const auto sentAt = std::chrono::steady_clock::now();
    // With busyAllowed, a ResultBusy answer waits for a further answer. Each wait lasts up to
    // answerMs, and the whole exchange gives up once kBusyLimitMs have passed since the send.
    for (;;) {
        if (!WaitAnswer(expect.answerMs, answer))
            return failed("no answer within " + std::to_string(expect.answerMs) + " ms");
        if (answer.size() != expect.answerLength)
            return failed("an answer of " + std::to_string(answer.size()) + " bytes, not " + std::to_string(expect.answerLength));
        Platform::BeReader a(answer);
        if (a.U16(R::FlashRecordHeader::CommandOffset) != (command | R::AnswerBit) || a.U16(R::FlashRecordHeader::SubCommandOffset) != sub)
            return failed("the answer is to another record");
        std::uint32_t result = a.U32(R::ResultOffset);
        if (result == R::ResultDone)
            return true;
        if (!(expect.busyAllowed && result == R::ResultBusy))
            return failed("refused with result " + Hex8(result));
        if (std::chrono::steady_clock::now() - sentAt >= std::chrono::milliseconds(kBusyLimitMs))
            return failed("still busy after " + std::to_string(kBusyLimitMs) + " ms");
    }
}

bool CFlashDevice::GetSeed(std::uint32_t& seed)
{
    auto r = Record(R::GetSeedRequestSize, R::Access, R::GetSeed);
    Platform::BeWriter(r).U32(4, 1);
    std::vector<std::uint8_t> a;
    if (!Exchange(r, {R::GetSeedAnswerSize, kRecordSendMs, kRecordAnswerMs}, a))
        return false;
    seed = Platform::BeReader(a).U32(R::SeedOffset);
    return true;
}

bool CFlashDevice::SendKey(std::uint32_t key)
{
    auto r = Record(R::SendKeyRequestSize, R::Access, R::SendKey);
    Platform::BeWriter(r).U32(4, key);
    std::vector<std::uint8_t> a;
    return Exchange(r, {R::PlainAnswerSize, kRecordSendMs, kRecordAnswerMs}, a);
}

// The key is sent only when the seed was read; the key comes from Flash::KeyFromSeed.
bool CFlashDevice::UnlockDevice()
{
    std::uint32_t seed = 0;
    return GetSeed(seed) && SendKey(Flash::KeyFromSeed(seed));
}

// Reads one word of MemoryWordLength bytes. An answer that reports any other length read fails,
// although its record size was right.
bool CFlashDevice::ReadMemory(std::uint32_t address, std::array<std::uint8_t, 4>& bytes)
{
    auto r = Record(R::MemoryRequestSize, R::Memory, R::ReadMemory);
    Platform::BeWriter w(r);
    w.U32(R::AddressOffset, address);
    w.U32(R::LengthOffset, R::MemoryWordLength);
    std::vector<std::uint8_t> a;
    if (!Exchange(r, {R::ReadMemoryAnswerSize, kRecordSendMs, kRecordAnswerMs}, a))
        return false;
    Platform::BeReader ar(a);
    if (const std::uint32_t read = ar.U32(R::ReadLengthOffset); read != R::MemoryWordLength) {
        m_exchangeFailure = "ReadMemory: an answer that reads " + std::to_string(read) + " bytes, not " +
                            std::to_string(R::MemoryWordLength);
        return false;
    }
    auto data = ar.Bytes(R::ReadDataOffset, R::MemoryWordLength);
    std::copy(data.begin(), data.end(), bytes.begin());
    return true;
}

// The word is big-endian: bytes 00 00 01 02 give 0x00000102.
bool CFlashDevice::ReadMemoryWord(std::uint32_t address, std::uint32_t& value)
{
    std::array<std::uint8_t, 4> bytes{};
    if (!ReadMemory(address, bytes))
        return false;
    value = Platform::BeReader(bytes).U32(0);
    return true;
}

// The request grows by the data's size; the address and length are written before the data.
bool CFlashDevice::WriteMemory(std::uint32_t address, std::span<const std::uint8_t> data)
{
    auto r = Record(R::MemoryRequestSize + data.size(), R::Memory, R::WriteMemory);
    Platform::BeWriter w(r);
    w.U32(R::AddressOffset, address);
    w.U32(R::LengthOffset, static_cast<std::uint32_t>(data.size()));
    w.Bytes(R::WriteDataOffset, data);
    std::vector<std::uint8_t> a;
    return Exchange(r, {R::PlainAnswerSize, kRecordSendMs, kRecordAnswerMs}, a);
}

bool CFlashDevice::SelectComponent(std::uint32_t component, std::uint32_t imageLength)
{
    auto r = Record(R::SelectRequestSize, R::Memory, R::SelectComponent);
    Platform::BeWriter w(r);
    w.U32(4, component);
    w.U32(8, imageLength);
    std::vector<std::uint8_t> a;
    return Exchange(r, {R::PlainAnswerSize, kRecordSendMs, kRecordAnswerMs}, a);
}

// The request is DownloadImageOffset plus imageLength bytes, and imageLength excludes the
// signature (see LoadImage).
bool CFlashDevice::Download(const std::uint8_t* image, std::uint32_t imageLength)
{
    auto r = Record(R::DownloadImageOffset + imageLength, R::Memory, R::Download);
    Platform::BeWriter(r).Bytes(R::DownloadImageOffset, std::span(image, imageLength));
    std::vector<std::uint8_t> a;
    return Exchange(r, {.answerLength = R::PlainAnswerSize, .sendMs = kRecordSendMs, .answerMs = kRecordAnswerMs, .multi = true}, a);
}

// FlashImages sends step 1 before CheckImage and step 2 after it; busy answers are allowed for
// both.
bool CFlashDevice::Commit(std::uint32_t step)
{
    auto r = Record(R::CommitRequestSize, R::Memory, R::Commit);
    Platform::BeWriter(r).U32(4, step);
    std::vector<std::uint8_t> a;
    return Exchange(r, {R::StatusAnswerSize, kCommitSendMs, kRecordAnswerMs, true}, a);
}

bool CFlashDevice::CheckImage()
{
    auto r = Record(R::CheckImageRequestSize, R::Memory, R::CheckImage);
    std::vector<std::uint8_t> a;
    return Exchange(r, {R::StatusAnswerSize, kCheckSendMs, kCheckAnswerMs, true}, a);
}

// The reset's answer is only awaited for kResetAnswerMs and never checked. The connection is then
// reopened, up to kReopenAttempts times. The return is always true: whether the device came back
// is told by m_deviceLost and m_connectedVersion.
bool CFlashDevice::ResetDevice()
{
    auto r = Record(R::ResetRequestSize, R::Reset, R::ResetDevice);
    dataSendBufferFlash(r.data(), static_cast<int>(r.size()), kResetSendMs);
    {
        std::unique_lock lock(m_answerLock);
        m_answerEvent.wait_for(lock, std::chrono::milliseconds(kResetAnswerMs),
                               [&] { return m_answerSet || OpeningAbandoned(); });
        if (m_answerSet) {
            m_answerSet = false;
            m_answerLength = 0; // not checked: the device goes down right after it
        }
    }
    receiveCleanup();
    // One attempt at a time, so that an abandoned opening stops between two.
    std::uint32_t version = 0;
    bool reopened = false;
    for (int attempt = 0; attempt < kReopenAttempts && !OpeningAbandoned() && !reopened; ++attempt)
        reopened = connectionOpen(1, kReopenIntervalMs, version) == 0;
    if (reopened)
        m_connectedVersion = version;
    // The connection is new, or there is none: a device that never came back is lost.
    m_deviceLost.store(!reopened, std::memory_order_release);
    // Runs whether or not the connection came back.
    receiveStartup(kReceiveStartupBytes);
    return true;
}

// A slot already loaded is kept as it is and reported as loaded. File bytes are checked and then
// copied, without their signature, into the slot's own buffer. A built-in image is pointed at in
// place.
bool CFlashDevice::LoadImage(const std::uint8_t* fileBytes, std::uint32_t resourceId, int slotIndex, std::uint32_t component,
                             std::uint32_t fileSize)
{
    if (slotIndex < 0 || slotIndex >= static_cast<int>(m_slots.size()))
        return false;
    ImageSlot& slot = m_slots[static_cast<std::size_t>(slotIndex)];
    if (slot.image != nullptr)
        return true;
    const auto refused = [&](const std::string& why) {
        m_imageRefusal = why;
        return false;
    };
    std::span<const std::uint8_t> image;
    if (fileBytes != nullptr && fileSize != 0) {
        image = std::span(fileBytes, fileSize);
    } else {
        auto resource = FindFirmwareFile(resourceId);
        if (!resource)
            return refused("the program holds no such image");
        image = *resource;
    }
    // Header and signature at least: a shorter image would make the signed length wrap and the version
    // be read past its end.
    if (image.size() < kMinFirmwareImageSize)
        return refused("it holds " + std::to_string(image.size()) + " bytes, too few for its header and signature (" +
                       std::to_string(kMinFirmwareImageSize) + ")");
    if (image.size() > kMaxFirmwareImageSize)
        return refused("it holds " + std::to_string(image.size()) + " bytes, beyond the limit of " +
                       std::to_string(kMaxFirmwareImageSize));
    // The signature is the last kFirmwareSignatureSize bytes. `length` counts what precedes it,
    // and only that part is verified against it and downloaded.
    std::uint32_t length = static_cast<std::uint32_t>(image.size() - kFirmwareSignatureSize);
    if (!VerifyImageSignature(image.data(), image.data() + length, length))
        return refused("its signature does not match its content under the service's key");
    // The copy lets the slot outlive the config's image vector.
    if (fileBytes != nullptr && fileSize != 0) {
        slot.fileCopy.assign(image.begin(), image.begin() + length);
        slot.image = slot.fileCopy.data();
        slot.fromResource = false;
    } else {
        slot.image = image.data();
        slot.fromResource = true;
    }
    slot.length = length;
    slot.component = component;
    return true;
}

// Loads application, flash loader and boot loader in that order. An empty byte vector selects the
// built-in image by its resource id. The first refusal stops the set with its slot, source and
// reason in m_updateFailure, leaving later slots unloaded.
bool CFlashDevice::LoadImageSet(const FlashConfig& config, std::uint32_t applicationId, std::uint32_t flashLoaderId,
                                std::uint32_t bootLoaderId)
{
    struct Part {
        int slot;
        std::uint32_t component;
        std::uint32_t resourceId;
        const std::vector<std::uint8_t>& bytes;
        const std::filesystem::path& file;
    };
    for (const Part& part : {Part{kApplicationSlot, kApplicationComponent, applicationId, config.applicationImage, config.applicationFile},
                             Part{kFlashLoaderSlot, kFlashLoaderComponent, flashLoaderId, config.flashloaderImage, config.flashloaderFile},
                             Part{kBootLoaderSlot, kBootLoaderComponent, bootLoaderId, config.bootloaderImage, config.bootloaderFile}}) {
        ImageSlot& slot = m_slots[static_cast<std::size_t>(part.slot)];
        if (slot.image != nullptr)
            continue;
        const std::string source =
            part.bytes.empty() ? "built-in image " + std::to_string(part.resourceId) : "image file " + part.file.string();
        if (!LoadImage(part.bytes.empty() ? nullptr : part.bytes.data(), part.resourceId, part.slot, part.component,
                       static_cast<std::uint32_t>(part.bytes.size()))) {
            m_updateFailure = std::string("on the ") + KindOfSlot(part.slot).slot + " image (" + source + "): " + m_imageRefusal;
            return false;
        }
        slot.source = source;
    }
    return true;
}

// The application is always flashed. The flash loader and boot loader are flashed whenever an
// image file supplies them; otherwise only when the loaded image's version is above the one read
// from the device. Example: image 0x00010005 against device 0x00010004 gives needsFlash 1, and
// equal versions give 0.
bool CFlashDevice::PrepareFlash(const FlashConfig& config)
{
    const auto failed = [&] {
        m_updateFailure = "on getting access to the device and its versions: " + m_exchangeFailure;
        return false;
    };
    m_slots[kApplicationSlot].needsFlash = 1;
    if (!UnlockDevice())
        return failed();
    ImageSlot& loader = m_slots[kFlashLoaderSlot];
    if (!config.flashloaderImage.empty()) {
        loader.needsFlash = 1;
    } else {
        if (!ReadMemoryWord(R::FlashLoaderVersionAddress, loader.deviceVersion))
            return failed();
        loader.needsFlash = ImageVersion(loader) > loader.deviceVersion ? 1 : 0;
    }
    ImageSlot& boot = m_slots[kBootLoaderSlot];
    if (!config.bootloaderImage.empty()) {
        boot.needsFlash = 1;
        // A boot loader from a file makes its device version unneeded, so it is not read.
        return true;
    }
    if (!ReadMemoryWord(R::BootLoaderVersionAddress, boot.deviceVersion))
        return failed();
    boot.needsFlash = ImageVersion(boot) > boot.deviceVersion ? 1 : 0;
    return true;
}

// Flashes boot loader, flash loader, then application, each by SelectComponent, Download,
// Commit(1), CheckImage, Commit(2). The first failure stops the rest. A slot with resetAfter, the
// flash loader, resets and reconnects before the next slot.
bool CFlashDevice::FlashImages()
{
    for (int i : {kBootLoaderSlot, kFlashLoaderSlot, kApplicationSlot}) {
        ImageSlot& slot = m_slots[static_cast<std::size_t>(i)];
        if (slot.needsFlash != 1)
            continue;
        const std::string what = std::string("the ") + KindOfSlot(i).slot + " image (" + slot.source + ")";
        if (slot.image == nullptr) {
            m_updateFailure = "on " + what + ": it is not loaded";
            return false;
        }
        if (!SelectComponent(slot.component, slot.length) || !Download(slot.image, slot.length) || !Commit(1) || !CheckImage() ||
            !Commit(2)) {
            m_updateFailure = "on " + what + ": the device did not take it: " + m_exchangeFailure;
            return false;
        }
        // Whoever ordered it learns which image went into which slot, and its version.
        const auto header = FirmwareImageHeader::Read(std::span(slot.image, slot.length));
        m_jobReport.push_back("flashed " + what + " into the " + KindOfSlot(i).slot + " slot: " +
                              (header ? header->texts[0] : std::string()) + " version " + Hex8(ImageVersion(slot)));
        if (slot.resetAfter == 1)
            ResetDevice();
    }
    return true;
}

// Clears the boot-loader flag, reads it back, and resets the device only once it reads 0. A first
// write that fails is tried once more after kFinishRewriteDelayMs.
bool CFlashDevice::FinishFlash()
{
    const std::array<std::uint8_t, 4> zero{};
    if (WriteMemory(R::BootFlagAddress, zero)) {
        std::uint32_t flag = 1;
        const bool read = ReadMemoryWord(R::BootFlagAddress, flag);
        if (!read || flag != 0) {
            // A read that failed read no flag: the record's failure is the reason then.
            m_updateFailure = "on clearing the boot-loader flag: " +
                              (read ? "it reads " + Hex8(flag) + " after it was cleared" : m_exchangeFailure);
            return false;
        }
        ResetDevice();
        return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kFinishRewriteDelayMs));
    if (WriteMemory(R::BootFlagAddress, zero))
        return true;
    m_updateFailure = "on clearing the boot-loader flag: " + m_exchangeFailure;
    return false;
}

// flashImages false runs the EEPROM path; true runs PrepareFlash and then either the restart into
// the flash loader or the flashing. The alive interval is reset to 0 on every path.
bool CFlashDevice::UpdateFirmware(FlashConfig& config, std::uint32_t deviceVersion, bool flashImages)
{
    bool ok = false;
    if (!flashImages) {
        ok = RunEepromPath(config);
    } else if (PrepareFlash(config)) {
        // A device whose version has all kFlashLoaderRunningMask bits set runs its flash loader,
        // and only then are images flashed.
        if ((deviceVersion & kFlashLoaderRunningMask) != kFlashLoaderRunningMask) {
            // The application runs: have the device restart into its flash loader. This pass never
            // succeeds; the device connect connects again and finds the flash loader.
            const std::array<std::uint8_t, 4> one{0, 0, 0, 1};
            // The flag value 1, big-endian, as the device holds it.
            std::uint32_t flag = 0;
            const bool set = WriteMemory(R::BootFlagAddress, one) && ReadMemoryWord(R::BootFlagAddress, flag);
            std::string why = set ? "the boot-loader flag reads " + Hex8(flag) + " after it was set" : m_exchangeFailure;
            // The reset happens only when the flag reads back as 1; either way `ok` stays false
            // and m_updateFailure says what happened.
            if (set && flag == 1) {
                ResetDevice();
                why = "it ran its application (version " + Hex8(deviceVersion) +
                      "), and was reset with the boot-loader flag set to restart in its flash loader";
            }
            m_updateFailure = "on restarting the device into its flash loader: " + why;
        } else {
            ok = FlashImages() && FinishFlash();
        }
    }
    SetAliveInterval(0);
    return ok;
}

// PrepareFlash serves here for unlocking the device (its needsFlash marks are not used on this
// path). FinishFlash runs after every successful job set, so each EEPROM order ends by clearing
// the boot-loader flag and resetting. A failure reports its own step and marks every later step
// "not run".
bool CFlashDevice::RunEepromPath(const FlashConfig& config)
{
    if (!PrepareFlash(config)) {
        ReportJob(kAccessJob);
        ReportEepromPathNotRun(config);
        return false;
    }
    if (!RunEepromJobs(config)) {
        ReportNotRun(kClearFlagJob);
        return false;
    }
    if (!FinishFlash()) {
        ReportJob(kClearFlagJob);
        return false;
    }
    return true;
}

// `job` advances as each job ends so that `stop` reports the current one as failed and every later
// one as not run. The internal dump is last, so nothing needs to advance after it.
bool CFlashDevice::RunEepromJobs(const FlashConfig& config)
{
    const std::vector<std::string> jobs = EepromJobs(config);
    std::size_t job = 0;
    auto stop = [&](const std::string& detail) {
        ReportJob(jobs[job], detail);
        while (++job < jobs.size())
            ReportNotRun(jobs[job]);
        return false;
    };
    if (config.writeDefaultSet != 0) {
        std::size_t written = 0;
        for (const JOV_EEPROM& entry : config.defaultSet) {
            if (!WriteMemory(entry.Address, std::span(entry.Data).first(R::MemoryWordLength)))
                return stop("after " + std::to_string(written) + " of " + std::to_string(config.defaultSet.size()) + " words");
            ++written;
        }
        ++job;
    }
    // A dump whose file is refused says what lies there, and whose it is.
    const auto dumpFailed = [&] { return stop(m_dumpRefusal.empty() ? std::string() : "on its file: " + m_dumpRefusal); };
    if (config.eepromSizeExt != 0) {
        if (!DumpEeprom(config.eepromSizeExt, 0, config.dumpFileExt))
            return dumpFailed();
        ++job;
    }
    if (config.eepromSizeInt != 0 && !DumpEeprom(config.eepromSizeInt, R::InternalEepromBase, config.dumpFileInt))
        return dumpFailed();
    return true;
}

// Builds one report line. Without a broken-off opening or lost device, a failed default set gives
// "write the default set: failed after 2 of 128 words".
void CFlashDevice::ReportJob(const std::string& job, const std::string& detail)
{
    std::string line = job + (WorkBrokenOff() ? ": abandoned" : ": failed");
    if (!detail.empty())
        line += " " + detail;
    if (OpeningAbandoned())
        line += ", the opening was given up";
    else if (m_deviceLost.load(std::memory_order_acquire))
        line += ", the device was lost";
    m_jobReport.push_back(std::move(line));
}

void CFlashDevice::ReportNotRun(const std::string& job)
{
    m_jobReport.push_back(job + ": not run");
}

void CFlashDevice::ReportEepromPathNotRun(const FlashConfig& config)
{
    for (const std::string& job : EepromJobs(config))
        ReportNotRun(job);
    ReportNotRun(kClearFlagJob);
}

// Words are read before the file is opened, so a read failure leaves any existing file untouched.
// A size over kMaxEepromDumpSize fails with no refusal text. The buffer rounds up to whole words:
// size 10 reads offsets 0, 4 and 8 into 12 bytes, and writes only 10 lines.
bool CFlashDevice::DumpEeprom(std::uint32_t size, std::uint32_t baseAddress, const std::filesystem::path& path)
{
    m_dumpRefusal.clear();
    if (size > kMaxEepromDumpSize)
        return false;
    std::vector<std::uint8_t> buffer((static_cast<std::size_t>(size) + 3) / 4 * 4);
    for (std::uint32_t offset = 0; offset < size; offset += 4) {
        std::array<std::uint8_t, 4> word{};
        if (!ReadMemory(baseAddress + offset, word))
            return false;
        std::copy(word.begin(), word.end(), buffer.begin() + offset);
    }
    m_dumpRefusal = path.empty() ? "no file is named" : std::string();
    // A refusal from OpenDumpFile replaces the empty text set above.
    Platform::FileDescriptor fd = path.empty() ? Platform::FileDescriptor() : OpenDumpFile(path, m_dumpRefusal);
    std::FILE* file = fd ? ::fdopen(fd.get(), "wb") : nullptr;
    if (file == nullptr)
        return false;
    // From here fclose closes the descriptor, so the wrapper must no longer own it.
    fd.Release(); // the stream owns it now
    bool ok = true;
    for (std::uint32_t i = 0; i < size && ok; ++i)
        ok = std::fprintf(file, "%04u=%u\r\n", i, static_cast<unsigned>(buffer[i])) > 0;
    // A write error or a failing close both fail the dump.
    return std::fclose(file) == 0 && ok;
}

// Each connection attempt also sets or clears m_deviceLost, so a reconnection after a loss clears
// it.
bool CFlashDevice::ConnectOnce(const LanEndpoint& endpoint, std::uint32_t& version)
{
    const bool connected =
        Connect(endpoint.address, endpoint.localAddress, endpoint.port, endpoint.port, kTransportTcp, kConnectTimeoutMs, version);
    if (connected)
        m_connectedVersion = version;
    // A device that cannot be reached is lost to the opening; a new connection finds it again.
    m_deviceLost.store(!connected, std::memory_order_release);
    return connected;
}

// The reason is preset before LoadImages so that a failure there carries at least this text.
bool CFlashDevice::RunUpdate(FlashConfig& config, std::uint32_t version)
{
    m_updateFailure = "on loading the images";
    SetAliveInterval(kFlashAliveInterval);
    if (!LoadImages(config)) {
        SetAliveInterval(0);
        return false;
    }
    return UpdateFirmware(config, version, true);
}

// m_workEnd starts as Done and m_jobReport is cleared for each opening; a failed first connection
// is BrokenOff.
bool CFlashDevice::ConnectDevice(const LanEndpoint& endpoint, FlashConfig& config, std::uint32_t expectedVersion, bool updateAllowed,
                                 std::uint32_t& version)
{
    m_workEnd = WorkEnd::Done;
    m_jobReport.clear();
    bool ok = ConnectOnce(endpoint, version);
    if (!ok) {
        ReportJob("connect to the device");
        m_workEnd = WorkEnd::BrokenOff;
        return false;
    }
    switch (DecideOpeningWork(config, version, expectedVersion, updateAllowed)) {
    case OpeningWork::None:
        break;
    case OpeningWork::UpdateFirmware:
        // One retry: a device that ran its application fails the first pass after being reset into
        // its flash loader, and the new connection finds that loader. No retry follows an
        // abandoned opening.
        if (!RunUpdate(config, version)) {
            Disconnect(kRetryDisconnectMs);
            ok = !OpeningAbandoned() && ConnectOnce(endpoint, version);
            if (!ok)
                m_updateFailure = "on connecting to the device again";
            ok = ok && RunUpdate(config, version);
        }
        // The image and the reason: whoever ordered it must learn which image did not go, and why.
        if (!ok)
            ReportJob("update the firmware", m_updateFailure);
        break;
    case OpeningWork::EepromJobs:
        SetAliveInterval(kFlashAliveInterval);
        if (!LoadImages(config)) {
            SetAliveInterval(0);
            ok = false;
            ReportJob("load the images");
            ReportEepromPathNotRun(config);
        } else {
            ok = UpdateFirmware(config, version, false);
        }
        break;
    }
    // Failed unless the work was broken off, in which case the order can be given back for the
    // next opening.
    if (!ok)
        m_workEnd = WorkBrokenOff() ? WorkEnd::BrokenOff : WorkEnd::Failed;
    // The caller gets the version of the latest connection, which after resets may differ from the
    // first one.
    version = m_connectedVersion;
    return ok;
}

} // namespace Jov::Dax::ServiceExecutable
