// Marking of data-set sections: every section (a type derived from UseInformation) carries the status
// of what it holds ("OK", "NotAvailable", "NotCollected", ...) and the time it was marked.
#pragma once

#include "ISO11783_DataSet/Binding.h"

#include <string_view>

// Sets the section's TimeStamp to the current time-stamp text, then its Status; returns the section.
template <typename Section>
Section SetSectionStatus(Section section, std::u16string_view status);

void SetUseInformationStatus(ISO11783_DataSet::UseInformation section, std::u16string_view status);

template <typename Section>
Section SetSectionStatus(Section section, std::u16string_view status)
{
    SetUseInformationStatus(ISO11783_DataSet::UseInformation(section.GetNode()), status);
    return section;
}
