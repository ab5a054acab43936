// The SAE J2534 message record as the pass-thru library passes it: six 32-bit words, then the data
// bytes. The Windows ABI's `unsigned long` is 32 bits, so the words are uint32_t here and the record
// keeps its 4152 bytes on 64-bit Linux, where the device service and its clients share it through
// memory.
#pragma once

#include <cstddef>
#include <cstdint>

struct PASSTHRU_MSG {
    std::uint32_t ProtocolID;
    std::uint32_t RxStatus;
    std::uint32_t TxFlags;
    std::uint32_t Timestamp;      // microseconds, wrapping at 2^32
    std::uint32_t DataSize;       // bytes of Data in use
    std::uint32_t ExtraDataIndex;
    unsigned char Data[4128];
};

static_assert(sizeof(PASSTHRU_MSG) == 4152);
static_assert(offsetof(PASSTHRU_MSG, DataSize) == 16);
static_assert(offsetof(PASSTHRU_MSG, Data) == 24);

inline constexpr std::size_t PASSTHRU_MSG_DATA_SIZE = sizeof(PASSTHRU_MSG::Data);

// Protocol ids. J1939 is the pass-thru library's own protocol: frames in the form
// [PS][PF][data page][priority][source][destination][data]. Raw CAN channels 1 to 128 carry the 29-bit
// identifier, most significant byte first, ahead of the data.
inline constexpr std::uint32_t J1939_PS = 0x00080000;
inline constexpr std::uint32_t CAN_CH1 = 0x00009000;
inline constexpr std::uint32_t CAN_CH128 = 0x0000907F;
