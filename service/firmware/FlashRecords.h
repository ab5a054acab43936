// Flash records between the service and a device: big-endian on every device, whatever the byte order
// of its other LAN messages. Each starts with FlashRecordHeader; an answer carries Command | 0x8000, the
// request's SubCommand and then Result (0: done).
#pragma once

#include <cstddef>
#include <cstdint>

namespace Jov::Dax::ServiceExecutable::FlashRecord {

struct FlashRecordHeader {
    static constexpr std::size_t CommandOffset = 0;
    static constexpr std::size_t SubCommandOffset = 2;
    static constexpr std::size_t Size = 4;
};
static_assert(FlashRecordHeader::Size == 4);

inline constexpr std::size_t ResultOffset = 4;
inline constexpr std::uint16_t AnswerBit = 0x8000;

inline constexpr std::uint16_t Access = 0x0100;
inline constexpr std::uint16_t Memory = 0x0200;
inline constexpr std::uint16_t Reset = 0x0300;

// Sub-commands of Access
inline constexpr std::uint16_t GetSeed = 1;
inline constexpr std::uint16_t SendKey = 2;
// Sub-commands of Memory
inline constexpr std::uint16_t ReadMemory = 1;
inline constexpr std::uint16_t WriteMemory = 2;
inline constexpr std::uint16_t SelectComponent = 3;
inline constexpr std::uint16_t Download = 4;
inline constexpr std::uint16_t Commit = 5;
inline constexpr std::uint16_t CheckImage = 6;
// Sub-command of Reset
inline constexpr std::uint16_t ResetDevice = 1;

// Request and answer lengths, and the fields after the header or after Result.
inline constexpr std::size_t GetSeedRequestSize = 8;     // +4 u32 1
inline constexpr std::size_t GetSeedAnswerSize = 12;     // +8 u32 Seed
inline constexpr std::size_t SendKeyRequestSize = 8;     // +4 u32 Key
inline constexpr std::size_t PlainAnswerSize = 8;
inline constexpr std::size_t MemoryRequestSize = 12;     // +4 Address, +8 Length (+12 data on a write)
inline constexpr std::size_t ReadMemoryAnswerSize = 16;  // +8 Length, +12 the bytes read
inline constexpr std::size_t SelectRequestSize = 12;     // +4 Component, +8 image length
inline constexpr std::size_t DownloadImageOffset = 4;
inline constexpr std::size_t CommitRequestSize = 8;      // +4 Step
inline constexpr std::size_t StatusAnswerSize = 12;      // Commit and CheckImage: +8 not read
inline constexpr std::size_t CheckImageRequestSize = 4;
inline constexpr std::size_t ResetRequestSize = 4;
inline constexpr std::size_t AddressOffset = 4;
inline constexpr std::size_t LengthOffset = 8;
inline constexpr std::size_t WriteDataOffset = 12;
inline constexpr std::size_t SeedOffset = 8;
inline constexpr std::size_t ReadLengthOffset = 8;
inline constexpr std::size_t ReadDataOffset = 12;
inline constexpr std::uint32_t MemoryWordLength = 4;

static_assert(GetSeedAnswerSize == SeedOffset + 4);
static_assert(ReadMemoryAnswerSize == ReadDataOffset + MemoryWordLength);
static_assert(MemoryRequestSize == WriteDataOffset && SelectRequestSize == 12);
static_assert(StatusAnswerSize == PlainAnswerSize + 4 && PlainAnswerSize == ResultOffset + 4);
static_assert(CommitRequestSize == 8 && CheckImageRequestSize == FlashRecordHeader::Size && ResetRequestSize == FlashRecordHeader::Size);

inline constexpr std::uint32_t ResultDone = 0;
// Commit and CheckImage: the device is still working; another answer follows.
inline constexpr std::uint32_t ResultBusy = 0x00010000;

// Device memory
inline constexpr std::uint32_t BootFlagAddress = 0;           // nonzero: start the flash loader after a reset
inline constexpr std::uint32_t BootLoaderVersionAddress = 74;
inline constexpr std::uint32_t FlashLoaderVersionAddress = 78;
inline constexpr std::uint32_t InternalEepromBase = 0x80000000;

} // namespace Jov::Dax::ServiceExecutable::FlashRecord
