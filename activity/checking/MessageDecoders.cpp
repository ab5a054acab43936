/*
 * Turns raw payloads into plain structs and keeps no state. The VT status and language decoders
 * read each field through ByteAt. DecodeTroubleCodes reads only the groups that fit wholly inside
 * the span.
 */
#include "activity/checking/MessageDecoders.h"

namespace CheckingSequences {

namespace {

std::uint8_t ByteAt(std::span<const std::uint8_t> data, std::size_t index)
{
    // Indexes past the end read as 0, so a short message yields zero fields instead of reading
    // outside the span.
    return index < data.size() ? data[index] : 0;
}

bool Bit(std::uint8_t value, int bit) { return ((value >> bit) & 1u) != 0; }

constexpr std::size_t kLampBytes = 2;
constexpr std::size_t kTroubleCodeBytes = 4;

} // namespace

VtStatus DecodeVtStatus(std::span<const std::uint8_t> data)
{
    VtStatus s;
    s.workingSetMasterAddress = ByteAt(data, 1);
    // The mask ID is little-endian: bytes 2 and 3 of 0x34 and 0x12 give mask 0x1234.
    s.visibleDataMaskId = static_cast<std::uint16_t>(ByteAt(data, 2) | (ByteAt(data, 3) << 8));
    s.visibleSoftKeyMaskId = static_cast<std::uint16_t>(ByteAt(data, 4) | (ByteAt(data, 5) << 8));
    s.busyCodes = ByteAt(data, 6);
    s.updatingVisibleMask = Bit(s.busyCodes, 0);
    s.savingToNonVolatileMemory = Bit(s.busyCodes, 1);
    s.executingCommand = Bit(s.busyCodes, 2);
    s.executingMacro = Bit(s.busyCodes, 3);
    s.parsingObjectPool = Bit(s.busyCodes, 4);
    // Bit 5 has no field of its own and is kept only in busyCodes.
    s.auxiliaryControlLearnMode = Bit(s.busyCodes, 6);
    s.outOfMemory = Bit(s.busyCodes, 7);
    s.executingFunction = ByteAt(data, 7);
    return s;
}

std::vector<DiagnosticTroubleCode> DecodeTroubleCodes(std::span<const std::uint8_t> data)
{
    std::vector<DiagnosticTroubleCode> codes;
    // Groups start after the two lamp bytes and must fit whole. An 8-byte DM1 yields one group
    // (bytes 2 to 5) and ignores bytes 6 and 7; a 10-byte one yields groups at 2 and 6.
    for (std::size_t at = kLampBytes; at + kTroubleCodeBytes <= data.size(); at += kTroubleCodeBytes) {
        DiagnosticTroubleCode code;
        // The 19-bit SPN takes bytes 0 and 1 low to high, plus the top three bits of byte 2. Bytes
        // 0x6E, 0x00, 0xE3 give SPN 0x7006E and FMI 3.
        code.spn = data[at] | (std::uint32_t{data[at + 1]} << 8) | (static_cast<std::uint32_t>(data[at + 2] >> 5) << 16);
        code.fmi = data[at + 2] & 0x1F;
        // Bit 7 of the fourth byte is the conversion method, and its low seven bits are the
        // occurrence count.
        code.conversionMethod = data[at + 3] >> 7;
        code.occurrenceCount = data[at + 3] & 0x7F;
        // J1939-73 fills a message without an active code with SPN 0 and FMI 0; it names no fault.
        if (code.spn == 0 && code.fmi == 0)
            continue;
        codes.push_back(code);
    }
    return codes;
}

LanguageCommand DecodeLanguageCommand(std::span<const std::uint8_t> data)
{
    LanguageCommand c;
    // The language is two characters with no terminating zero.
    c.language[0] = static_cast<char>(ByteAt(data, 0));
    c.language[1] = static_cast<char>(ByteAt(data, 1));
    const std::uint8_t b2 = ByteAt(data, 2), b4 = ByteAt(data, 4), b5 = ByteAt(data, 5);
    c.decimalSymbol = (b2 >> 6) & 3;
    c.timeFormat = (b2 >> 4) & 3;
    c.dateFormat = ByteAt(data, 3);
    // Each unit is a two-bit field read from the top: b4 = 0xE4 gives distance 3, area 2, volume 1
    // and mass 0.
    c.distanceUnit = (b4 >> 6) & 3;
    c.areaUnit = (b4 >> 4) & 3;
    c.volumeUnit = (b4 >> 2) & 3;
    c.massUnit = b4 & 3;
    c.temperatureUnit = (b5 >> 6) & 3;
    c.pressureUnit = (b5 >> 4) & 3;
    c.forceUnit = (b5 >> 2) & 3;
    c.genericUnitSystem = b5 & 3;
    return c;
}

} // namespace CheckingSequences
