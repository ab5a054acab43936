// A canonical dump of a DOM tree for comparing documents: elements with namespace and local name,
// attributes sorted by name, and text other than pure indentation.
#pragma once

#include <xercesc/util/XercesDefs.hpp>

#include <string>

XERCES_CPP_NAMESPACE_BEGIN
class DOMNode;
XERCES_CPP_NAMESPACE_END

namespace Jov::XmlBinding::TestSupport {

std::u16string DumpTree(const xercesc::DOMNode* node);

} // namespace Jov::XmlBinding::TestSupport
