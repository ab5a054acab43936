/*
 * Simulates the flash side of a device. Handle decodes each big-endian record's command and
 * sub-command and runs Serve under the lock, which changes the shared memory words, the access
 * state and the calling connection's transfer. Handle then builds the answer frames and bends them
 * by any fault configured for the record's name. Serve recognises a record only by its command,
 * sub-command and exact size, so a record of another size is not understood. An image must go
 * through SelectComponent, Download, Commit step 1, CheckImage and Commit step 2 in that order,
 * each step checking the flag the previous one set.
 */
#include "maker/landev/FlashTarget.h"

#include <cstdio>
#include <fstream>
#include <thread>

#include "common/FlashSeedKey.h"

namespace Jov::Sim::LanDev {

namespace {

// Commands and sub-commands, as the record tables give them.
constexpr std::uint16_t kAccess = 0x0100;
constexpr std::uint16_t kMemory = 0x0200;
constexpr std::uint16_t kReset = 0x0300;
constexpr std::uint16_t kAnswerBit = 0x8000;

// Result codes go into bytes 4 to 7 of each answer. kBusy precedes the final answer of Commit and
// CheckImage, and the busy fault repeats it.
constexpr std::uint32_t kDone = 0;
constexpr std::uint32_t kNotServed = 1;
constexpr std::uint32_t kRefused = 2;
constexpr std::uint32_t kBusy = 0x00010000;

// Word addresses in m_memory seeded by the constructor; Install overwrites the two loader-version
// words.
constexpr std::uint32_t kBootFlagAddress = 0;
constexpr std::uint32_t kBootLoaderVersionAddress = 74;
constexpr std::uint32_t kFlashLoaderVersionAddress = 78;
constexpr std::uint32_t kWord = 4;
// Image layout checked by CheckImage: 256 header bytes, then the payload. The header holds
// big-endian words at 20 (payload length), 24 (CRC of the payload) and 28 (the version Install
// reads).
constexpr std::size_t kImageHeaderSize = 256;
constexpr std::size_t kImageVersionOffset = 28;
constexpr std::size_t kImagePayloadLengthOffset = 20;
constexpr std::size_t kImageCrcOffset = 24;
// The Oversize fault pads the final answer with zeros to this many bytes.
constexpr std::size_t kOversizeAnswer = 1600;

// The caller must have checked the size; for example, the bytes 12 34 56 78 give 0x12345678.
std::uint32_t Be32(std::span<const std::uint8_t> in, std::size_t at)
{
    return (std::uint32_t{in[at]} << 24) | (std::uint32_t{in[at + 1]} << 16) | (std::uint32_t{in[at + 2]} << 8) | in[at + 3];
}

// Appends v most significant byte first, the inverse of Be32.
void PutBe32(std::vector<std::uint8_t>& out, std::uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Bitwise reflected CRC with an all-ones start and a final inversion, one bit per inner step; an
// empty span gives 0.
std::uint32_t Crc32(std::span<const std::uint8_t> bytes)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::uint8_t b : bytes) {
        crc ^= b;
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

// Gives "0x" and upper-case hex without padding, so 255 gives "0xFF"; 16 chars hold the longest,
// "0xFFFFFFFF".
std::string Hex(std::uint32_t v)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", v);
    return text;
}

} // namespace

// Splits at the first colon: the part before it is the record name and must not be empty, and the
// part after must match a kind exactly. For example, "Commit:busy" gives record "Commit" and
// BusyForever. On an unknown kind, record has already been overwritten and fault is left as it
// was.
bool ParseFlashFault(const std::string& text, std::string& record, FlashFault& fault)
{
    auto colon = text.find(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    record = text.substr(0, colon);
    std::string kind = text.substr(colon + 1);
    if (kind == "silence")
        fault = FlashFault::Silence;
    else if (kind == "length")
        fault = FlashFault::WrongLength;
    else if (kind == "subcommand")
        fault = FlashFault::WrongSubCommand;
    else if (kind == "result2")
        fault = FlashFault::Result2;
    else if (kind == "oversize")
        fault = FlashFault::Oversize;
    else if (kind == "busy")
        fault = FlashFault::BusyForever;
    else if (kind == "slow")
        fault = FlashFault::Slow;
    else if (kind == "readlength")
        fault = FlashFault::ReadLength;
    else
        return false;
    return true;
}

// Memory starts with only the three words from settings; any other address reads as 0, because
// operator[] inserts a zero word.
FlashTarget::FlashTarget(FlashSettings settings, DeviceLog& log)
    : m_settings(std::move(settings)), m_log(log), m_applicationVersion(m_settings.applicationVersion)
{
    m_memory[kBootFlagAddress] = m_settings.bootFlag;
    m_memory[kBootLoaderVersionAddress] = m_settings.bootLoaderVersion;
    m_memory[kFlashLoaderVersionAddress] = m_settings.flashLoaderVersion;
}

// Uses find rather than operator[] because the method is const and must not insert.
std::uint32_t FlashTarget::BootFlag() const
{
    std::lock_guard lock(m_lock);
    auto it = m_memory.find(kBootFlagAddress);
    return it == m_memory.end() ? 0 : it->second;
}

std::uint32_t FlashTarget::ApplicationVersion() const
{
    std::lock_guard lock(m_lock);
    return m_applicationVersion;
}

// Drops only this connection's unfinished transfer; access and memory stay, so another connection
// can carry on unlocked.
void FlashTarget::EndSession(std::uint32_t session)
{
    std::lock_guard lock(m_lock);
    m_sessions.erase(session);
}

std::vector<std::vector<std::uint8_t>> FlashTarget::Handle(std::uint32_t session, std::span<const std::uint8_t> record, bool& reset,
                                                           bool* busyForever)
{
    reset = false;
    if (busyForever)
        *busyForever = false;
    // A record too short for command and sub-command gets no answer at all.
    if (record.size() < 4) {
        m_log.Error("session " + std::to_string(session) + ": flash record of " + std::to_string(record.size()) + " bytes");
        return {};
    }
    const std::uint16_t command = static_cast<std::uint16_t>((record[0] << 8) | record[1]);
    const std::uint16_t sub = static_cast<std::uint16_t>((record[2] << 8) | record[3]);
    std::vector<std::uint8_t> extra; // answer fields after Result
    std::string name;
    bool understood = true;
    std::uint32_t result;
    {
        std::lock_guard lock(m_lock);
        // m_sessions[session] creates an empty transfer on a connection's first record. Only Serve
        // holds the lock; answer building and the Slow delay below run outside it, so other
        // connections are not held up.
        result = Serve(m_sessions[session], command, sub, record, extra, name, reset, understood);
    }
    if (!understood)
        m_log.Error("session " + std::to_string(session) + ": flash record " + Hex(command) + "/" + std::to_string(sub) + " of " +
                    std::to_string(record.size()) + " bytes not understood");

    FlashFault fault = FlashFault::None;
    // Faults are chosen by the name Serve gave the record.
    if (auto it = m_settings.faults.find(name); it != m_settings.faults.end())
        fault = it->second;
    if (fault == FlashFault::Silence) {
        m_log.Line("fault " + name + " silence");
        return {};
    }
    // Answer layout: the command with the answer bit, the request's sub-command, the 4-byte
    // result, then the fields. For example, a GetSeed answer is 81 00 00 01, then the result, then
    // the seed: 12 bytes.
    auto answer = [&](std::uint32_t r, const std::vector<std::uint8_t>& fields) {
        std::vector<std::uint8_t> a{static_cast<std::uint8_t>((command | kAnswerBit) >> 8), static_cast<std::uint8_t>(command | kAnswerBit),
                                    static_cast<std::uint8_t>(sub >> 8), static_cast<std::uint8_t>(sub)};
        PutBe32(a, r);
        a.insert(a.end(), fields.begin(), fields.end());
        return a;
    };
    // The record has already been served. Only its answers are delayed, and clearing the fault
    // lets them go out unchanged.
    if (fault == FlashFault::Slow) {
        // Late, as a device that takes its time; the connection's later records wait behind it.
        m_log.Line("fault " + name + " slow");
        std::this_thread::sleep_for(kSlowAnswerDelay);
        fault = FlashFault::None;
    }
    // The state change Serve made stays, although the host only ever sees busy.
    if (fault == FlashFault::BusyForever) {
        m_log.Line("fault " + name + " busy");
        if (busyForever)
            *busyForever = true;
        reset = false; // the record never completes
        return {answer(kBusy, extra)};
    }
    std::vector<std::vector<std::uint8_t>> answers;
    // Only these two records get the configured number of busy answers, each carrying the same
    // fields, ahead of the real one.
    if (name == "Commit" || name == "CheckImage")
        for (unsigned i = 0; i < m_settings.busyAnswers; ++i)
            answers.push_back(answer(kBusy, extra));
    std::vector<std::uint8_t> last = answer(result, extra);
    switch (fault) {
    case FlashFault::WrongLength:
        last.push_back(0);
        break;
    case FlashFault::WrongSubCommand:
        last[2] = 0;
        last[3] = 1;
        break;
    // The result becomes 2, the refused code, even when Serve succeeded.
    case FlashFault::Result2:
        last[4] = last[5] = last[6] = 0;
        last[7] = 2;
        break;
    case FlashFault::Oversize:
        last.resize(kOversizeAnswer, 0);
        break;
    case FlashFault::ReadLength:
        // A ReadMemory answer of its right size that says it read 2 bytes.
        if (last.size() >= 12)
            last[8] = last[9] = last[10] = 0, last[11] = 2;
        break;
    default:
        break;
    }
    // Logged after the answer has been changed; Slow was logged and cleared above.
    if (fault != FlashFault::None)
        m_log.Line("fault " + name);
    answers.push_back(std::move(last));
    return answers;
}

std::uint32_t FlashTarget::Serve(Session& s, std::uint16_t command, std::uint16_t sub, std::span<const std::uint8_t> record,
                                 std::vector<std::uint8_t>& extra, std::string& name, bool& reset, bool& understood)
{
    auto line = [&](const std::string& text) { m_log.Line("flash " + text); };
    const std::size_t size = record.size();
    // Each GetSeed takes the next value of a linear congruential sequence modulo 2^32. It also
    // locks access again until the matching key arrives.
    if (command == kAccess && sub == 1 && size == 8) {
        name = "GetSeed";
        m_seed = m_nextSeed;
        m_nextSeed = m_nextSeed * 1103515245u + 12345u;
        m_seedGiven = true;
        m_unlocked = false;
        PutBe32(extra, m_seed);
        line("GetSeed");
        return kDone;
    }
    if (command == kAccess && sub == 2 && size == 8) {
        name = "SendKey";
        // A key counts only for the last seed and only once; a key with no GetSeed before it, or a
        // second key, is refused and leaves access locked.
        m_unlocked = m_seedGiven && Be32(record, 4) == Flash::KeyFromSeed(m_seed);
        m_seedGiven = false; // one key per seed
        line(std::string("SendKey ") + (m_unlocked ? "accepted" : "refused"));
        return m_unlocked ? kDone : kRefused;
    }
    if (command == kMemory && sub == 1 && size == 12) {
        name = "ReadMemory";
        // Needs no unlock. An unwritten address reads as 0 and is inserted into the map.
        std::uint32_t address = Be32(record, 4), length = Be32(record, 8);
        line("ReadMemory " + std::to_string(address));
        if (length != kWord)
            return kRefused;
        PutBe32(extra, kWord);
        PutBe32(extra, m_memory[address]);
        return kDone;
    }
    if (command == kMemory && sub == 2 && size >= 12) {
        name = "WriteMemory";
        std::uint32_t address = Be32(record, 4), length = Be32(record, 8);
        // Exactly one word: length 4 and a 16-byte record. Writing needs no unlock, so the boot
        // flag at 0 can be set at any time.
        if (length != kWord || size != 12 + length) {
            line("WriteMemory " + std::to_string(address) + " refused");
            return kRefused;
        }
        m_memory[address] = Be32(record, 12);
        line("WriteMemory " + std::to_string(address) + " " + std::to_string(m_memory[address]));
        return kDone;
    }
    if (command == kMemory && sub == 3 && size == 12) {
        name = "SelectComponent";
        std::uint32_t component = Be32(record, 4), length = Be32(record, 8);
        line("SelectComponent " + std::to_string(component) + " " + std::to_string(length));
        // Any SelectComponent, even a refused one, discards the connection's earlier transfer.
        // Component must be 0 to 2, and length must be at least 256.
        s = Session{};
        if (!m_unlocked || component > 2 || length < kImageHeaderSize)
            return kRefused;
        s.component = component;
        s.expectedLength = length;
        return kDone;
    }
    if (command == kMemory && sub == 4) {
        name = "Download";
        line("Download " + std::to_string(size - 4));
        // The payload is everything after the 4 header bytes and must equal the announced length;
        // a second Download replaces the image.
        if (!m_unlocked || !s.component || size - 4 != s.expectedLength)
            return kRefused;
        s.image.assign(record.begin() + 4, record.end());
        s.downloaded = true;
        return kDone;
    }
    if (command == kMemory && sub == 5 && size == 8) {
        name = "Commit";
        std::uint32_t step = Be32(record, 4);
        line("Commit " + std::to_string(step));
        // Commit and CheckImage answers carry four zero bytes after the result, in busy answers
        // and refusals too.
        extra.assign(4, 0);
        // Step 1 needs only a download. Step 2 needs a passed CheckImage and a successful Install,
        // and it then resets the session, so installing again takes a new transfer.
        if (step == 1 && s.downloaded) {
            s.committed = true;
            return kDone;
        }
        if (step == 2 && s.checked && Install(s)) {
            s = Session{};
            return kDone;
        }
        return kRefused;
    }
    if (command == kMemory && sub == 6 && size == 4) {
        name = "CheckImage";
        line("CheckImage");
        extra.assign(4, 0);
        const auto& img = s.image;
        // The size test comes first so that the header reads at 20 and 24 stay inside the image.
        bool good = s.committed && img.size() >= kImageHeaderSize && img[0] == 'J' && img[1] == 'O' && img[2] == 'V' && img[3] == ':' &&
                    Be32(img, kImagePayloadLengthOffset) == img.size() - kImageHeaderSize &&
                    Be32(img, kImageCrcOffset) == Crc32(std::span(img).subspan(kImageHeaderSize));
        s.checked = good;
        return good ? kDone : kRefused;
    }
    // The reset only sets the flag; the caller restarts the device once the answer is out.
    if (command == kReset && sub == 1) {
        name = "ResetDevice";
        line("ResetDevice");
        reset = true;
        return kDone;
    }
    understood = false;
    return kNotServed;
}

void FlashTarget::Restarted()
{
    std::lock_guard lock(m_lock);
    // Access granted before a reset holds in the flash loader, which goes on with the transfer; the
    // application starts locked.
    if (m_memory[kBootFlagAddress] == 0)
        m_unlocked = false;
    // Every connection's unfinished transfer is lost on restart.
    m_sessions.clear();
}

// Component 0 sets the application version, 1 the flash-loader word at 78, and 2 (the default
// branch) the boot-loader word at 74. With no store folder Install reports success; otherwise it
// reports whether the file was written, replacing any earlier image of that component.
bool FlashTarget::Install(const Session& s)
{
    const std::uint32_t version = Be32(s.image, kImageVersionOffset);
    switch (*s.component) {
    case 0:
        m_applicationVersion = version;
        break;
    case 1:
        m_memory[kFlashLoaderVersionAddress] = version;
        break;
    default:
        m_memory[kBootLoaderVersionAddress] = version;
        break;
    }
    m_log.Line("installed component " + std::to_string(*s.component) + " version " + Hex(version));
    if (m_settings.storeFolder.empty())
        return true;
    std::ofstream out(m_settings.storeFolder / ("component-" + std::to_string(*s.component) + ".bin"), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(s.image.data()), static_cast<std::streamsize>(s.image.size()));
    return static_cast<bool>(out);
}

} // namespace Jov::Sim::LanDev
