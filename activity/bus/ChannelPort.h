// What the checking engine needs of one bus connection: connect, configure and claim, write, read the
// received messages one at a time, disconnect, and tell whether it is up. J2534ChannelPair is the real
// one (a reader thread fills its ring); a test bench puts ports of its own in its place that read the
// simulated library synchronously, so nothing runs outside the engine's own turn.
#pragma once

#include "common/J2534.h"

#include <cstdint>
#include <string_view>

class IChannelPort {
public:
    virtual ~IChannelPort() = default;

    // J2534 results; 0x7FFFFFFF when a step the operation depends on has not succeeded.
    virtual std::int32_t Connect(std::string_view deviceName, std::uint32_t protocolId, std::uint32_t bitRate,
                                 std::uint8_t mode) = 0;
    virtual std::int32_t Configure() = 0;
    virtual std::int32_t ClaimAddress(std::uint8_t startAddress) = 0;
    virtual std::int32_t Write(const PASSTHRU_MSG& message) = 0;
    // 0 with the oldest received message, ERR_BUFFER_EMPTY, or 0x7FFFFFFF when it cannot receive. The
    // record's bytes past DataSize are not defined.
    virtual std::int32_t ReadMessage(PASSTHRU_MSG& message) = 0;
    // The larger of the results of its channels' disconnects.
    virtual std::int32_t Disconnect() = 0;

    // Receiver connected and filtered.
    virtual bool IsReceiving() const = 0;
    // Receiving, and whatever moves the messages to ReadMessage still works.
    virtual bool IsUp() const = 0;
    // Anything of it still connected or running (a receiver, a transmitter, a reader), also when it no
    // longer counts as up: it must be disconnected before it is connected again.
    virtual bool HasConnectedParts() const = 0;
};
