// Connection type 2, the data-set reader: reads a stored data set, either a data-set XML file as the
// network check writes it or a result archive (".zip") holding one, answers queries on it with reply
// records and writes a user comment into one of its elements. Every action runs to its end inside the
// host's call, so its reply record is queued when the call returns; each action opens and parses the
// file anew, and nothing of one action survives into the next.
#pragma once

#include "activity/dataset/DataSetReaderRequest.h"
#include "activity/dataset/StatusLogger.h"
#include "activity/frame/Protocol.h"

#include <cstdint>
#include <string>

class XmlProt final : public CProtocol, public IStatusLogger {
public:
    static constexpr std::int32_t kActionReadNode = 2;
    static constexpr std::int32_t kActionSetUserComment = 3;
    static constexpr std::int32_t kActionReadToolInfo = 4;
    static constexpr std::int32_t kActionReadNames = 5;
    static constexpr std::int32_t kActionReadEcuIdentification = 6;
    static constexpr std::int32_t kActionReadTree = 9;
    static constexpr std::int32_t kActionReadManufacturers = 11;
    static constexpr std::int32_t kActionReadManufacturer = 12;
    static constexpr std::int32_t kActionReadEcu = 13;

    XmlProt() = default;
    ~XmlProt() override = default;

    // Uses the action number, the data block (a DataSetReaderRequest) and the extra block; the path,
    // the words and the device name are not the reader's business.
    std::int32_t StartAction(std::int32_t action, const char16_t* path, std::int32_t bitRate, const char* deviceName,
                             std::int32_t reserved1, std::int32_t reserved2, std::int32_t dataSize, const void* data,
                             std::int32_t secondSize, const void* secondBlock, void* resultBuffer) override;

    // Posts a status record with extra 0.
    std::int32_t Log(std::int32_t code, std::int32_t progress, std::u16string text) override;

private:
    std::int32_t RunAction(std::int32_t action, const DataSetReaderRequest& request, std::int32_t extraSize,
                           const void* extra);
    std::int32_t ReadNode(const DataSetReaderRequest& request);
    std::int32_t SetUserComment(const DataSetReaderRequest& request, const std::u16string& comment);
};
