// An "ideal" data set built from the schema tables alone: every element member present in declaration
// order (two of those that may repeat), every attribute set to a valid value of its type, every text
// filled. It is what the strict schema must accept.
#pragma once

#include "ISO11783_DataSet/Binding.h"

namespace Jov::XmlBinding::TestSupport {

// Types whose required members can be nested finitely; a File needs a File child, so a File cannot.
bool CanBeFinite(int typeIndex);

ISO11783_DataSet::IsoBusDataSet BuildIdealDataSet();

} // namespace Jov::XmlBinding::TestSupport
