// A flash device as the device classes make it: flash answers taken first from every received buffer,
// everything else counted, and the DAX image set (102, 103, 104).
#pragma once

#include <atomic>

#include "service/firmware/FlashDevice.h"

namespace Jov::Dax::ServiceExecutable::Testing {

class TestFlashDevice : public CFlashDevice {
public:
    ~TestFlashDevice() override { Disconnect(0); }

    void DataReceived(const void* data, int length) override
    {
        if (!TryStoreFlashAnswer(data, length))
            ++otherMessages;
    }
    int ReceiveTP(void* buffer, int capacity, int flags, int timeoutMs) override
    {
        return LANReceiveTP(buffer, capacity, flags, timeoutMs);
    }
    int TransmitTP(const void* data, int length, int flags, int timeoutMs) override
    {
        return LANTransmitTP(data, length, flags, timeoutMs);
    }
    void ConnectionLost() override { ++lost; }
    bool LoadImages(FlashConfig& config) override
    {
        ++loadCalls;
        return LoadImageSet(config, 102, 103, 104);
    }

    std::atomic<int> otherMessages{0};
    std::atomic<int> lost{0};
    std::atomic<int> loadCalls{0};
};

} // namespace Jov::Dax::ServiceExecutable::Testing
