// The last step on a check's data set before it is saved: the control functions of the bus are grouped
// into ECU elements. Control functions belong to one ECU when they carry the same received compliance
// certificate, or when they share a part or serial number and at least one of the two certificates is
// only the tool's default. Each ECU takes its manufacturer code, part and serial number from its first
// control function and keeps a part or serial number only while every member shares it; its certificate
// is the received one where there is one, marked "NotMatching" when its members' certificates differ.
#pragma once

#include "ISO11783_DataSet/Binding.h"

// Moves every ControlFunction child of the bus section into new ECU elements appended to it. Binding
// errors other than a missing attribute in a comparison pass to the caller.
void ConsolidateBus(ISO11783_DataSet::ISO11783Part2 bus);
