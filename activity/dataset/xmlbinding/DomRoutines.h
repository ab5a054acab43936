// The generic DOM routines of the binding. Every accessor of a binding class is a thin call into one
// of these with the member row it stands for; the DOM is the only store. Elements are found by
// namespace URI and local name wherever they stand among their siblings, attributes by local name
// without namespace; everything else in the tree is ignored.
#pragma once

#include "activity/dataset/xmlbinding/SchemaTables.h"

#include <xercesc/dom/DOMElement.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace Jov::XmlBinding::Dom {

// Attributes. A node that is no element has none; setting one on it raises InvalidOperationException.
bool HasAttribute(const xercesc::DOMNode* node, const MemberInfo& row);
// Raises InvalidOperationException "Cannot read value of non-existent attribute." when missing.
std::u16string GetAttribute(const xercesc::DOMNode* node, const MemberInfo& row);
std::optional<std::u16string> FindAttribute(const xercesc::DOMNode* node, const MemberInfo& row);
void SetAttribute(xercesc::DOMNode* node, const MemberInfo& row, std::u16string_view text);
void RemoveAttribute(xercesc::DOMNode* node, const MemberInfo& row);

// Whether the node is an element of the member the row stands for.
bool Matches(const xercesc::DOMNode* node, const MemberInfo& row);
// Child elements in document order; every call walks the children from the first.
std::size_t CountElements(const xercesc::DOMNode* parent, const MemberInfo& row);
// The first such child, or null when there is none (a walk that ends there).
xercesc::DOMElement* FirstElement(const xercesc::DOMNode* parent, const MemberInfo& row);
// The next such sibling after element, or null when it is the last.
xercesc::DOMElement* NextElement(const xercesc::DOMNode* element, const MemberInfo& row);
// Raises InvalidOperationException when index is not below CountElements.
xercesc::DOMElement* ElementAt(const xercesc::DOMNode* parent, const MemberInfo& row, std::size_t index);
// Raises InvalidOperationException when there is no such child.
xercesc::DOMElement* LastElement(const xercesc::DOMNode* parent, const MemberInfo& row);
// Creates the element after the parent's last child. It takes the prefix declared for its namespace
// in scope at the parent, or no prefix; an unprefixed element whose namespace differs from the
// default namespace in scope declares it (xmlns) so the tree is complete before any serialisation.
xercesc::DOMElement* AppendElement(xercesc::DOMNode* parent, const MemberInfo& row);

// Text content of an element (or the value of an attribute node).
std::u16string GetText(const xercesc::DOMNode* node);
// Replaces every child of the element by one text node.
void SetText(xercesc::DOMNode* node, std::u16string_view text);

// The prefix bound to uri by an xmlns:prefix declaration on node or its ancestors ("xml" for the XML
// namespace); nullopt when none is.
std::optional<std::u16string> LookupPrefix(const xercesc::DOMNode* node, std::u16string_view uri);

// xsi:type = prefix:typeName, declaring prefix "n<k>" (the first the node and its ancestors do not
// declare) for typeNamespace when no prefix is bound to it in scope.
void SetXsiType(xercesc::DOMNode* node, std::u16string_view typeNamespace, std::u16string_view typeName);

// The document a node belongs to (the node itself for a document node).
xercesc::DOMDocument* OwnerDocument(const xercesc::DOMNode* node);

// Namespace URIs of XML itself.
inline constexpr std::u16string_view kXmlNamespace = u"http://www.w3.org/XML/1998/namespace";
inline constexpr std::u16string_view kXmlnsNamespace = u"http://www.w3.org/2000/xmlns/";
inline constexpr std::u16string_view kXsiNamespace = u"http://www.w3.org/2001/XMLSchema-instance";

} // namespace Jov::XmlBinding::Dom
