// Shared pieces of the data-set reader tests: a reader connection driven as the exports drive it, its
// records, data sets built through the binding the way the network check writes them, and fields of
// records read at given offsets.
#pragma once

#include "ISO11783_DataSet/Binding.h"
#include "activity/dataset/DataSetReaderRequest.h"
#include "activity/dataset/XmlProt.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ReaderTest {

struct Record {
    std::int32_t type = -1;
    std::vector<std::uint8_t> bytes; // without the record type
};

// One reader connection and what it posted.
class Reader {
public:
    std::int32_t Run(std::int32_t action, const DataSetReaderRequest& request,
                     const std::optional<std::vector<std::uint8_t>>& extra = std::nullopt);
    std::int32_t Run(std::int32_t action, const std::filesystem::path& file, std::u16string_view nodePath = u"",
                     const std::optional<std::vector<std::uint8_t>>& extra = std::nullopt);
    // Every queued record, oldest first; the queue is empty afterwards.
    std::vector<Record> Records();
    // The one record an action posted (a test failure when there is not exactly one).
    Record OnlyRecord();

    XmlProt connection;
};

// The current test's own folder, made afresh on its first use in the test and kept for its later uses.
std::filesystem::path CaseFolder();

DataSetReaderRequest Request(const std::filesystem::path& file, std::u16string_view nodePath = u"");
std::u16string Wide(const std::filesystem::path& path);

// Fields at offsets; a text field is read up to its first zero unit or its end.
std::uint32_t U32(const std::vector<std::uint8_t>& record, std::size_t offset);
std::uint16_t U16(const std::vector<std::uint8_t>& record, std::size_t offset);
std::uint8_t U8(const std::vector<std::uint8_t>& record, std::size_t offset);
std::u16string Text(const std::vector<std::uint8_t>& record, std::size_t offset, std::size_t units);

std::string ReadBytes(const std::filesystem::path& path);
void WriteBytes(const std::filesystem::path& path, const std::string& content);

// A data set with DataSetInformation (tool, interface, computer) and one bus, as the check begins it.
ISO11783_DataSet::IsoBusDataSet NewDataSet();
ISO11783_DataSet::ISO11783Part2 FirstBus(const ISO11783_DataSet::IsoBusDataSet& document);
// An ECU with the consolidation's members; an empty code text leaves ManufacturerCode empty.
ISO11783_DataSet::ECU AddEcu(ISO11783_DataSet::ISO11783Part2 bus, std::optional<std::uint64_t> manufacturerCode,
                             std::u16string_view partNumber = u"PN-1", std::u16string_view serialNumber = u"SN-1");
// A control function of the ECU as the check writes one: a NAME whose members carry Value and String,
// the address, the part 7 skeleton with the tool's compliance defaults, and an identification whose
// four groups are OK.
ISO11783_DataSet::ControlFunctionData AddControlFunction(ISO11783_DataSet::ECU ecu, std::uint32_t address,
                                                         std::uint64_t manufacturerCode = 123);

} // namespace ReaderTest
