// The way the network observer (and later the data-set reader) reports numbered events into the status
// queue of the connection that owns it, without knowing the connection class.
#pragma once

#include <cstdint>
#include <string>

class IStatusLogger {
public:
    virtual ~IStatusLogger() = default;
    // Posts one status record; the connection decides the progress it carries. Answers 0.
    virtual std::int32_t Log(std::int32_t code, std::int32_t progress, std::u16string text) = 0;
};
