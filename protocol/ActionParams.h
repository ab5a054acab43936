// What one action needs from its request and from the slot's configuration. The blocks point into the
// caller's record; StartActionAsync copies everything before it returns.
#pragma once

#include <cstdint>
#include <span>
#include <string>

struct ActionParams {
    std::uint32_t connectionType = 0;
    std::uint32_t action = 0;
    std::u16string path;      // handed to the action zero-terminated
    std::uint32_t value4 = 0; // second action value of the slot: the bit rate
    std::uint32_t value5 = 0; // first action value of the slot
    std::uint32_t value6 = 0; // from the request record
    bool hasData = false;
    std::span<const std::uint8_t> data;
    bool hasSecond = false;
    std::span<const std::uint8_t> second;
    std::uint32_t keepConnection = 0;
};
