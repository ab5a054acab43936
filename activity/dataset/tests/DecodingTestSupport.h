// Reading what the observer wrote by element and attribute names, independently of the binding: a
// path of local names from an element down (the first child of each name), and an attribute's text.
#pragma once

#include "activity/frame/Helpers.h"

#include <xercesc/dom/DOMElement.hpp>
#include <xercesc/dom/DOMNode.hpp>

#include <vector>
#include <string>

namespace ObserverTest {

inline const xercesc::DOMElement* Child(const xercesc::DOMNode* parent, const std::string& name, int index = 0)
{
    for (const xercesc::DOMNode* n = parent ? parent->getFirstChild() : nullptr; n; n = n->getNextSibling()) {
        if (n->getNodeType() == xercesc::DOMNode::ELEMENT_NODE && WideToNarrow(n->getLocalName()) == name && index-- == 0)
            return static_cast<const xercesc::DOMElement*>(n);
    }
    return nullptr;
}

inline const xercesc::DOMElement* Path(const xercesc::DOMNode* from, const std::vector<std::string>& names)
{
    const xercesc::DOMNode* at = from;
    for (const std::string& name : names)
        at = Child(at, name);
    return static_cast<const xercesc::DOMElement*>(at);
}

// "<missing element>" or "<missing attribute>" when there is nothing to read.
inline std::string AttributeText(const xercesc::DOMElement* element, const std::string& attribute)
{
    if (!element)
        return "<missing element>";
    const std::u16string name = ToWideString(attribute);
    if (!element->hasAttribute(name.c_str()))
        return "<missing attribute>";
    return WideToNarrow(element->getAttribute(name.c_str()));
}

inline int CountChildren(const xercesc::DOMNode* parent, const std::string& name)
{
    int count = 0;
    while (Child(parent, name, count))
        ++count;
    return count;
}

// The ControlFunction entry below `bus` whose (first) ECUAddress has `address`, or null.
inline const xercesc::DOMElement* EntryAtAddress(const xercesc::DOMNode* bus, int address)
{
    for (int i = 0; const xercesc::DOMElement* entry = Child(bus, "ControlFunction", i); ++i) {
        if (AttributeText(Path(entry, {"ISO11783Part5", "ECUAddress"}), "CurrentAddress") == std::to_string(address))
            return entry;
    }
    return nullptr;
}

} // namespace ObserverTest
