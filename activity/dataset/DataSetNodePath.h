// Node paths of the data-set reader: a short way for a host to name one element or attribute of a data
// set without XPath. Steps are separated by '/', each "name" or "name:index"; the walk starts at the
// root element, so the first step names a child of the root. A name matches element children by node
// name without regard to case ("" matches any element), the index counts matches from 0, and a step
// "@name" takes the current element's attribute of exactly that name and ends the walk. An empty step
// ends the walk where it stands.
#pragma once

#include <cstdint>
#include <string_view>

#include <xercesc/util/XercesDefs.hpp>

XERCES_CPP_NAMESPACE_BEGIN
class DOMDocument;
class DOMNode;
XERCES_CPP_NAMESPACE_END

struct NodePathResult {
    std::int32_t code = 0;            // 0, or the reader's result for an exception in the walk
    xercesc::DOMNode* node = nullptr; // an element or an attribute; none when the path leads nowhere
};

NodePathResult DataSetNodePath(const xercesc::DOMDocument* document, std::u16string_view path);

// The index of a step: its leading decimal number (after white space and a sign), saturated to int32;
// 0 for a text without one.
std::int32_t NodePathIndex(std::u16string_view text);
