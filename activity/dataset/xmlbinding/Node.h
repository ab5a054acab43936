// Base of every binding class: a view of one DOM node. Copying a view copies the node reference only,
// so two views of one node see the same data; a view owns nothing and must not outlive its document.
#pragma once

#include "activity/dataset/xmlbinding/SchemaTables.h"

#include <xercesc/util/XercesDefs.hpp>

XERCES_CPP_NAMESPACE_BEGIN
class DOMNode;
XERCES_CPP_NAMESPACE_END

namespace Jov::XmlBinding {

class Node {
public:
    Node() noexcept = default;
    explicit Node(xercesc::DOMNode* node) noexcept : node_(node) {}

    xercesc::DOMNode* GetNode() const noexcept { return node_; }

protected:
    void Bind(xercesc::DOMNode* node) noexcept { node_ = node; }
    // xsi:type naming the given type of the given schema (see Dom::SetXsiType).
    void SetXsiTypeOf(const SchemaTables& schema, int typeIndex);

private:
    xercesc::DOMNode* node_ = nullptr;
};

} // namespace Jov::XmlBinding
