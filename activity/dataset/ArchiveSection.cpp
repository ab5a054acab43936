/*
 * Writes index entries into the data set's Archive element. AppendCheckSumFile and AppendDocument
 * each append a new element to their own list and set its file name, time stamp and status through
 * Fill, while AppendArchiveDocument appends an empty Documents element for the caller to fill.
 */
#include "activity/dataset/ArchiveSection.h"

namespace {

void Fill(ISO11783_DataSet::AdditionalDocuments entry, std::u16string_view fileName, std::u16string_view timeStamp,
          std::u16string_view status)
{
    entry.fileName.Set(fileName);
    entry.TimeStamp.Set(timeStamp);
    entry.Status.Set(status);
}

} // namespace

void ArchiveSection::AppendCheckSumFile(std::u16string_view fileName, std::u16string_view timeStamp, std::u16string_view status)
{
    Fill(m_archive.aefCheckSumFile.Append(), fileName, timeStamp, status);
}

void ArchiveSection::AppendDocument(std::u16string_view fileName, std::u16string_view timeStamp, std::u16string_view status)
{
    Fill(m_archive.Documents.Append(), fileName, timeStamp, status);
}

ISO11783_DataSet::AdditionalDocuments AppendArchiveDocument(ISO11783_DataSet::Archive archive)
{
    return archive.Documents.Append();
}
