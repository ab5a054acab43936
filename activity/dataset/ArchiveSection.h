// The data set's Archive element kept in step with the result archive: one aefCheckSumFile entry for
// "Checksum.crc" and one Documents entry per listed file.
#pragma once

#include "ISO11783_DataSet/Binding.h"
#include "activity/frame/ResultArchive.h"

class ArchiveSection final : public IArchiveIndex {
public:
    // The element must outlive this object (it belongs to the data-set document).
    explicit ArchiveSection(ISO11783_DataSet::Archive archive) : m_archive(archive) {}

    void AppendCheckSumFile(std::u16string_view fileName, std::u16string_view timeStamp, std::u16string_view status) override;
    void AppendDocument(std::u16string_view fileName, std::u16string_view timeStamp, std::u16string_view status) override;

private:
    ISO11783_DataSet::Archive m_archive;
};

// Appends an empty Documents element to the Archive element and returns it.
ISO11783_DataSet::AdditionalDocuments AppendArchiveDocument(ISO11783_DataSet::Archive archive);
