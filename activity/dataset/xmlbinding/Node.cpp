/*
 * Writes an xsi:type attribute that names a schema type, found through the type and namespace
 * tables.
 */
#include "activity/dataset/xmlbinding/Node.h"

#include "activity/dataset/xmlbinding/DomRoutines.h"
#include "activity/dataset/xmlbinding/Exceptions.h"

namespace Jov::XmlBinding {

void Node::SetXsiTypeOf(const SchemaTables& schema, int typeIndex)
{
    // typeIndex must be a row of schema.types, and that type's namespaceIndex must be a row of
    // schema.namespaces.
    const TypeInfo& type = schema.types[static_cast<std::size_t>(typeIndex)];
    // A null or empty local name marks an anonymous type; the throw comes before any change to the
    // DOM.
    if (type.localName == nullptr || *type.localName == 0)
        throw InvalidOperationException("An anonymous type has no name for xsi:type.");
    const NamespaceInfo& space = schema.namespaces[static_cast<std::size_t>(type.namespaceIndex)];
    Dom::SetXsiType(node_, space.uri, type.localName);
}

} // namespace Jov::XmlBinding
