/*
 * Marks a data-set section by writing the current time-stamp text first and then the given status.
 */
#include "activity/dataset/SectionStatus.h"

#include "activity/frame/Helpers.h"

void SetUseInformationStatus(ISO11783_DataSet::UseInformation section, std::u16string_view status)
{
    section.TimeStamp.Set(GetTimeStampText());
    section.Status.Set(status);
}
