// A data set built through the binding classes the way the network check builds one: every section of
// the document skeleton, the bus, a control function with its NAME and address, a CAN trace and an ECU,
// each member in declaration order so that the strict schema accepts it.
#pragma once

#include "ISO11783_DataSet/Binding.h"

namespace Jov::XmlBinding::TestSupport {

ISO11783_DataSet::IsoBusDataSet BuildSampleDataSet();

// Status "OK" and a time stamp, as the network check marks a section.
void MarkOk(ISO11783_DataSet::UseInformation section);

} // namespace Jov::XmlBinding::TestSupport
