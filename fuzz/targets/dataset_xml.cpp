// The data-set XML loader on any bytes: a clean DataSourceUnavailableException or a document that saves
// and loads again (anything else escapes and is a finding).
#include "ISO11783_DataSet/Binding.h"
#include "activity/dataset/xmlbinding/Exceptions.h"
#include "activity/dataset/xmlbinding/XercesPlatform.h"

#include <cstddef>
#include <cstdint>
#include <span>

using ISO11783_DataSet::IsoBusDataSet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // One lease for the whole run: Xerces is not set up and torn down for every input.
    static const Jov::XmlBinding::XercesPlatform platform;
    try {
        const IsoBusDataSet document = IsoBusDataSet::LoadFromBuffer(std::span<const std::uint8_t>(data, size));
        for (std::size_t i = 0; i < document.DataSet.Count(); ++i)
            (void)document.DataSet.At(i).Archive.Count();
        const auto saved = document.SaveToBuffer(true);
        (void)IsoBusDataSet::LoadFromBuffer(saved).SaveToBuffer(false);
    } catch (const Jov::XmlBinding::DataSourceUnavailableException&) {
    }
    return 0;
}
