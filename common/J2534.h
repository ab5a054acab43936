// The binary interface of the J2534 pass-thru library "JOV44J32_2" (SAE J2534-1 04.04 with the maker's
// extensions): result codes, protocol ids, flags, ioctl ids, the records passed by pointer, the entry
// points, and the answer to the library's caller challenge. Windows "unsigned long" is 32 bits, so
// every such field and argument is uint32_t here; results are int32_t. The records are the C layouts
// both sides of the in-process call use (PASSTHRU_MSG also through the device service's shared
// memory); their sizes are checked below.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Results (J2534-1 04.04, then the maker's J1939 address-claim results) ----
inline constexpr std::int32_t STATUS_NOERROR = 0x00;
inline constexpr std::int32_t ERR_NOT_SUPPORTED = 0x01;
inline constexpr std::int32_t ERR_INVALID_CHANNEL_ID = 0x02;
inline constexpr std::int32_t ERR_INVALID_PROTOCOL_ID = 0x03;
inline constexpr std::int32_t ERR_NULL_PARAMETER = 0x04;
inline constexpr std::int32_t ERR_INVALID_IOCTL_VALUE = 0x05;
inline constexpr std::int32_t ERR_INVALID_FLAGS = 0x06;
inline constexpr std::int32_t ERR_FAILED = 0x07;
inline constexpr std::int32_t ERR_DEVICE_NOT_CONNECTED = 0x08;
inline constexpr std::int32_t ERR_TIMEOUT = 0x09;
inline constexpr std::int32_t ERR_INVALID_MSG = 0x0A;
inline constexpr std::int32_t ERR_INVALID_TIME_INTERVAL = 0x0B;
inline constexpr std::int32_t ERR_EXCEEDED_LIMIT = 0x0C;
inline constexpr std::int32_t ERR_INVALID_MSG_ID = 0x0D;
inline constexpr std::int32_t ERR_DEVICE_IN_USE = 0x0E;
inline constexpr std::int32_t ERR_INVALID_IOCTL_ID = 0x0F;
inline constexpr std::int32_t ERR_BUFFER_EMPTY = 0x10;
inline constexpr std::int32_t ERR_BUFFER_FULL = 0x11;
inline constexpr std::int32_t ERR_BUFFER_OVERFLOW = 0x12;
inline constexpr std::int32_t ERR_PIN_INVALID = 0x13;
inline constexpr std::int32_t ERR_CHANNEL_IN_USE = 0x14;
inline constexpr std::int32_t ERR_MSG_PROTOCOL_ID = 0x15;
inline constexpr std::int32_t ERR_INVALID_FILTER_ID = 0x16;
inline constexpr std::int32_t ERR_NO_FLOW_CONTROL = 0x17;
inline constexpr std::int32_t ERR_NOT_UNIQUE = 0x18;
inline constexpr std::int32_t ERR_INVALID_BAUDRATE = 0x19;
inline constexpr std::int32_t ERR_INVALID_DEVICE_ID = 0x1A;
// IOCTL_ID_J1939_ADDRESS_CLAIM and writes on a J1939 channel:
inline constexpr std::int32_t ERR_J1939_ADDRESS_NOT_AVAILABLE = 0x40012; // held by a control function with a lower NAME, or not claimed
inline constexpr std::int32_t ERR_J1939_ADDRESS_LOST = 0x40014;          // lost to a lower NAME during or after the claim
inline constexpr std::int32_t ERR_J1939_NAME_NOT_AVAILABLE = 0x40015;    // another control function uses this NAME

// The answer of a PassThruReadMsgs that took `count` of the `wanted` messages: a lost message is told
// first (then the flag is clear), a read that found nothing is empty, a waiting read that found less
// than it wanted has timed out.
constexpr std::int32_t ReadMsgsResult(bool overflowed, std::uint32_t count, std::uint32_t wanted, std::uint32_t timeoutMs)
{
    if (overflowed)
        return ERR_BUFFER_OVERFLOW;
    if (count == 0)
        return wanted == 0 ? STATUS_NOERROR : ERR_BUFFER_EMPTY;
    if (count < wanted && timeoutMs > 0)
        return ERR_TIMEOUT;
    return STATUS_NOERROR;
}

// ---- Protocol ids ----
// J1939 is the pass-thru library's own protocol: frames in the form
// [PS][PF][data page][priority][source][destination][data]. Raw CAN channels 1 to 128 carry the
// identifier, most significant byte first, ahead of the data.
inline constexpr std::uint32_t J1939_PS = 0x00080000;          // J1939 form on net 0; nets up to 0x8007F
inline constexpr std::uint32_t J1939_PS_LAST = 0x0008007F;
inline constexpr std::uint32_t J1939_PS_INTERNAL = 0x00080080; // the device service's nested J1939 connection
inline constexpr std::uint32_t CAN_CH1 = 0x00009000;
inline constexpr std::uint32_t CAN_CH128 = 0x0000907F;

// ---- Connect flags, TxFlags and RxStatus bits ----
inline constexpr std::uint32_t CAN_29BIT_ID = 0x00000100;
inline constexpr std::uint32_t CAN_ID_BOTH = 0x00000800;
inline constexpr std::uint32_t TX_MSG_TYPE = 0x00000001;
// RxStatus: a frame this interface transmitted itself, seen by another channel (the trace's "Tx").
inline constexpr std::uint32_t CAN_TX_ECHO = 0x04000000;

// ---- Filter types ----
inline constexpr std::uint32_t PASS_FILTER = 0x00000001;
inline constexpr std::uint32_t BLOCK_FILTER = 0x00000002;
inline constexpr std::uint32_t FLOW_CONTROL_FILTER = 0x00000003;

// ---- Ioctl ids ----
inline constexpr std::uint32_t GET_CONFIG = 0x01;
inline constexpr std::uint32_t SET_CONFIG = 0x02;
inline constexpr std::uint32_t CLEAR_TX_BUFFER = 0x07;
inline constexpr std::uint32_t CLEAR_RX_BUFFER = 0x08;
inline constexpr std::uint32_t CLEAR_PERIODIC_MSGS = 0x09;
inline constexpr std::uint32_t CLEAR_MSG_FILTERS = 0x0A;
inline constexpr std::uint32_t SET_CONFIG_EXT = 0x10001;        // input: EXT_PARAM_LIST
inline constexpr std::uint32_t GET_CONFIG_EXT = 0x10002;        // input: EXT_PARAM_LIST, values written back
inline constexpr std::uint32_t IOCTL_ID_J1939_ADDRESS_CLAIM = 0x30003; // input: J1939_ADDRESS_CLAIM
inline constexpr std::uint32_t IOCTL_CALLER_CHALLENGE = 0xFFFFFFFE;   // input and output: CALLER_CHALLENGE
inline constexpr std::uint32_t IOCTL_CALLER_RESPONSE = 0xFFFFFFFF;    // input: CALLER_CHALLENGE

// ---- Parameters of SET_CONFIG_EXT and GET_CONFIG_EXT ----
inline constexpr std::uint32_t EXT_PARAM_SERIAL_NUMBER = 0x20005;      // 8 bytes, device
inline constexpr std::uint32_t EXT_PARAM_J1939_ADDRESS_CLAIMING = 0x30002; // 4 bytes, 1: the channel takes part in address claiming
inline constexpr std::uint32_t EXT_PARAM_J1939_NAME = 0x30003;         // 8 bytes, the channel's own NAME

inline constexpr std::size_t PASSTHRU_MSG_DATA_SIZE = 4128;
inline constexpr std::size_t J2534_TEXT_SIZE = 80; // version and error texts, terminator included

struct PASSTHRU_MSG {
    std::uint32_t ProtocolID;
    std::uint32_t RxStatus;
    std::uint32_t TxFlags;
    std::uint32_t Timestamp;      // microseconds, wrapping at 2^32
    std::uint32_t DataSize;       // bytes of Data in use
    std::uint32_t ExtraDataIndex;
    unsigned char Data[PASSTHRU_MSG_DATA_SIZE];
};

struct SCONFIG {
    std::uint32_t Parameter;
    std::uint32_t Value;
};

struct SCONFIG_LIST {
    std::uint32_t NumOfParams;
    SCONFIG* ConfigPtr;
};

// One parameter of SET_CONFIG_EXT / GET_CONFIG_EXT.
struct EXT_PARAM {
    std::uint32_t ParameterId;
    std::uint32_t ValueSize;
    void* Value;
};

struct EXT_PARAM_LIST {
    std::uint32_t Count;
    EXT_PARAM* Params;
};

// Input of IOCTL_ID_J1939_ADDRESS_CLAIM.
struct J1939_ADDRESS_CLAIM {
    std::uint8_t Address;
    std::uint8_t Name[8]; // least significant byte first
    std::uint8_t Reserved[3];
    std::uint32_t Timeout; // milliseconds
};

// Input and output of IOCTL_CALLER_CHALLENGE, input of IOCTL_CALLER_RESPONSE.
inline constexpr std::size_t CALLER_CHALLENGE_SIZE = 128;
inline constexpr std::uint32_t CALLER_KIND_ACTIVITY = 17;
struct CALLER_CHALLENGE {
    std::uint8_t Data[CALLER_CHALLENGE_SIZE];
    std::uint32_t CallerKind;
};

static_assert(sizeof(PASSTHRU_MSG) == 4152, "PASSTHRU_MSG is 4152 bytes");
static_assert(offsetof(PASSTHRU_MSG, DataSize) == 16);
static_assert(offsetof(PASSTHRU_MSG, Data) == 24);
static_assert(sizeof(J1939_ADDRESS_CLAIM) == 16, "the address-claim record is 16 bytes");
static_assert(offsetof(J1939_ADDRESS_CLAIM, Name) == 1 && offsetof(J1939_ADDRESS_CLAIM, Timeout) == 12);
static_assert(sizeof(CALLER_CHALLENGE) == 132, "the caller-challenge record is 132 bytes");
static_assert(offsetof(CALLER_CHALLENGE, CallerKind) == 128);

// ---- Entry points ----
extern "C" {
using PTOPEN = std::int32_t (*)(const void* pName, std::uint32_t* pDeviceID);
using PTCLOSE = std::int32_t (*)(std::uint32_t DeviceID);
using PTCONNECT = std::int32_t (*)(std::uint32_t DeviceID, std::uint32_t ProtocolID, std::uint32_t Flags,
                                   std::uint32_t BaudRate, std::uint32_t* pChannelID);
using PTDISCONNECT = std::int32_t (*)(std::uint32_t ChannelID);
using PTREADMSGS = std::int32_t (*)(std::uint32_t ChannelID, PASSTHRU_MSG* pMsg, std::uint32_t* pNumMsgs, std::uint32_t Timeout);
using PTWRITEMSGS = std::int32_t (*)(std::uint32_t ChannelID, const PASSTHRU_MSG* pMsg, std::uint32_t* pNumMsgs,
                                     std::uint32_t Timeout);
using PTSTARTPERIODICMSG = std::int32_t (*)(std::uint32_t ChannelID, const PASSTHRU_MSG* pMsg, std::uint32_t* pMsgID,
                                            std::uint32_t TimeInterval);
using PTSTOPPERIODICMSG = std::int32_t (*)(std::uint32_t ChannelID, std::uint32_t MsgID);
using PTSTARTMSGFILTER = std::int32_t (*)(std::uint32_t ChannelID, std::uint32_t FilterType, const PASSTHRU_MSG* pMaskMsg,
                                          const PASSTHRU_MSG* pPatternMsg, const PASSTHRU_MSG* pFlowControlMsg,
                                          std::uint32_t* pFilterID);
using PTSTOPMSGFILTER = std::int32_t (*)(std::uint32_t ChannelID, std::uint32_t FilterID);
using PTSETPROGRAMMINGVOLTAGE = std::int32_t (*)(std::uint32_t DeviceID, std::uint32_t PinNumber, std::uint32_t Voltage);
using PTREADVERSION = std::int32_t (*)(std::uint32_t DeviceID, char* pFirmwareVersion, char* pDllVersion, char* pApiVersion);
using PTGETLASTERROR = std::int32_t (*)(char* pErrorDescription);
using PTIOCTL = std::int32_t (*)(std::uint32_t ChannelID, std::uint32_t IoctlID, void* pInput, void* pOutput);
// The maker's extension: ReadMsgs on a CAN channel (same arguments).
using PTREADMSGSCANEX4 = std::int32_t (*)(std::uint32_t ChannelID, PASSTHRU_MSG* pMsg, std::uint32_t* pNumMsgs,
                                          std::uint32_t Timeout);
}

// ---- Caller challenge ----
// The library hands out 128 random bytes; a caller proves itself by answering with this transform.
// It is a handshake between this system's components, not a protection.
inline constexpr std::uint32_t kJ2534CallerVerificationConstant = 0x4A4F5634u;

inline void AnswerJ2534CallerChallenge(const std::uint8_t (&challenge)[CALLER_CHALLENGE_SIZE],
                                       std::uint8_t (&response)[CALLER_CHALLENGE_SIZE])
{
    std::uint32_t key = kJ2534CallerVerificationConstant;
    for (std::size_t word = 0; word < CALLER_CHALLENGE_SIZE / 4; ++word) {
        std::uint32_t v = 0;
        for (std::size_t b = 0; b < 4; ++b)
            v |= static_cast<std::uint32_t>(challenge[word * 4 + b]) << (8 * b);
        v ^= key;
        unsigned shift = static_cast<unsigned>(word % 31) + 1;
        v = (v << shift) | (v >> (32 - shift));
        for (std::size_t b = 0; b < 4; ++b)
            response[word * 4 + b] = static_cast<std::uint8_t>(v >> (8 * b));
        key = key * 1664525u + 1013904223u;
    }
}
