// The four static tables that describe a schema to the binding: namespaces, types, members and
// facets. They are generated from the schema description; the binding's classes hand one member row
// to the generic DOM routines on every access, and nothing else of a schema lives in code.
#pragma once

#include <cstdint>
#include <span>

namespace Jov::XmlBinding {

// Index of a row that does not exist (a type without base, a type without facets).
inline constexpr int kNone = -1;
// maxOccurs of an element member without upper bound.
inline constexpr int kUnbounded = -1;

enum class Whitespace : std::uint8_t {
    None,     // complex content: no whitespace facet applies
    Preserve,
    Replace,  // tab, line feed and carriage return become blanks
    Collapse, // as Replace, then runs of blanks become one and leading and trailing blanks go
};

// The lexical form of a simple type; also decides the C++ value type of an accessor (FormatTraits).
enum class ValueFormat : std::uint8_t {
    None, // complex types
    String,
    Boolean,
    Byte,
    Short,
    Int,
    Long,
    Integer,
    NonPositiveInteger,
    NegativeInteger,
    UnsignedByte,
    UnsignedShort,
    UnsignedInt,
    UnsignedLong,
    NonNegativeInteger,
    PositiveInteger,
    Float,
    Double,
};

enum class MemberKind : std::uint8_t {
    Attribute,
    Element,
    Text, // the text content of a simple-content type (empty local name)
};

struct NamespaceInfo {
    const char16_t* uri;
    const char16_t* prefix;
    int firstType;
    int endType;
};

struct TypeInfo {
    int namespaceIndex;
    const char16_t* localName; // empty for an anonymous type
    int baseType;              // kNone without base
    int firstMember;           // half-open range [firstMember, endMember) of the member table,
    int endMember;             // base rows first
    int firstFacet;            // kNone, or the first row of a run ended by an empty row
    Whitespace whitespace;
    ValueFormat format;
};

struct MemberInfo {
    const char16_t* namespaceUri; // the schema's namespace for elements, empty for attributes and text
    const char16_t* localName;    // empty for text content
    int ownerType;
    int memberType;
    MemberKind kind;
    int minOccurs; // attributes: 1 required, 0 optional
    int maxOccurs; // kUnbounded for n
};

struct FacetInfo {
    const char16_t* name;  // empty in the row that ends a run
    const char16_t* value;
    std::int64_t integerValue; // the value when it is an integer that fits, else 0
};

struct SchemaTables {
    std::span<const NamespaceInfo> namespaces;
    std::span<const TypeInfo> types;
    std::span<const MemberInfo> members;
    std::span<const FacetInfo> facets;
};

} // namespace Jov::XmlBinding
