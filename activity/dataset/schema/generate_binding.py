#!/usr/bin/env python3
"""Generates the data-set binding from the schema description.

From one description (ISO11783_DataSet.schema) it writes:
  <out>/ISO11783_DataSet/Schema.h      the four tables' declarations and the namespace URI
  <out>/ISO11783_DataSet/Schema.cpp    the namespace, type, member and facet tables
  <out>/ISO11783_DataSet/Binding.h     one thin class per type
  <out>/ISO11783_DataSet/RoundTripCases.inc   a test table: every attribute and text member of every type
  <xsd>/ISO11783_DataSet.strict.xsd    the schema as declared
  <xsd>/ISO11783_DataSet.lenient.xsd   what the writer really produces (order-free, attributes optional)

C++ names follow one rule, applied here only:
  * types are always referred to fully qualified, so a member may carry the name of a type;
  * characters outside [A-Za-z0-9_] become '_' ("supportOfJ1939-73" -> supportOfJ1939_73);
  * a C++ keyword gets a trailing '_' (xs::int_, xs::double_);
  * a member whose name equals the name of its class or of one of the class's bases gets a trailing '_'
    in that class and the classes derived from it (FSStatus::FSStatus_, File::File_, and Status::Status_
    for the Status attribute that class Status inherits).
Only the standard library is used.
"""

import argparse
import os
import re
import sys

KEYWORDS = {
    "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor", "bool", "break", "case", "catch",
    "char", "char8_t", "char16_t", "char32_t", "class", "compl", "concept", "const", "consteval", "constexpr",
    "constinit", "const_cast", "continue", "co_await", "co_return", "co_yield", "decltype", "default", "delete",
    "do", "double", "dynamic_cast", "else", "enum", "explicit", "export", "extern", "false", "float", "for",
    "friend", "goto", "if", "inline", "int", "long", "mutable", "namespace", "new", "noexcept", "not", "not_eq",
    "nullptr", "operator", "or", "or_eq", "private", "protected", "public", "register", "reinterpret_cast",
    "requires", "return", "short", "signed", "sizeof", "static", "static_assert", "static_cast", "struct",
    "switch", "template", "this", "thread_local", "throw", "true", "try", "typedef", "typeid", "typename",
    "union", "unsigned", "using", "virtual", "void", "volatile", "wchar_t", "while", "xor", "xor_eq",
}

FORMATS = {
    "none": "None", "string": "String", "boolean": "Boolean", "byte": "Byte", "short": "Short", "int": "Int",
    "long": "Long", "integer": "Integer", "nonPositiveInteger": "NonPositiveInteger",
    "negativeInteger": "NegativeInteger", "unsignedByte": "UnsignedByte", "unsignedShort": "UnsignedShort",
    "unsignedInt": "UnsignedInt", "unsignedLong": "UnsignedLong", "nonNegativeInteger": "NonNegativeInteger",
    "positiveInteger": "PositiveInteger", "float": "Float", "double": "Double",
}
WHITESPACE = {"none": "None", "preserve": "Preserve", "replace": "Replace", "collapse": "Collapse"}


class DescriptionError(Exception):
    pass


class Member:
    def __init__(self, name, kind, type_text, occurs, line):
        self.name = name          # XML local name ("" for text content)
        self.kind = kind          # "attribute", "element" or "text"
        self.type_text = type_text
        self.occurs = occurs
        self.line = line
        self.type = None          # resolved Type
        self.owner = None         # declaring Type
        self.min = 0
        self.max = 1


class Type:
    def __init__(self, name, category, line):
        self.name = name          # schema name; for anonymous types the element name
        self.category = category  # complex, document, enumeration, anonymous, simple, builtin
        self.line = line
        self.base_name = None
        self.base = None
        self.members = []         # own members in declaration order
        self.cpp = None           # C++ class name
        self.index = None
        self.values = []          # enumeration values
        self.format = "none"
        self.whitespace = "none"
        self.facets = []          # (name, value)
        self.text_type_name = None  # simple content: the type of the text
        self.anon_element = None    # anonymous: the element it is the type of
        self.anon_owner = None
        self.anon_owner_text = None
        self.text_type = None
        self.first_member = self.end_member = 0
        self.first_facet = None
        self.namespace = 0

    def is_anonymous(self):
        return self.category in ("anonymous", "simple")

    def chain(self):
        """The type and its bases, the type first."""
        t, out = self, []
        while t is not None:
            out.append(t)
            t = t.base
        return out

    def all_members(self):
        """Base members first, then own."""
        out = []
        for t in reversed(self.chain()):
            out.extend(t.members)
        return out


def unquote_code(text, line):
    m = re.fullmatch(r"`([^`]+)`", text.strip())
    if not m:
        raise DescriptionError("line %d: expected a `name`, found %r" % (line, text))
    return m.group(1)


def split_row(text):
    cells = text.strip().strip("|").split("|")
    return [c.strip() for c in cells]


def quoted_list(text):
    return re.findall(r'"([^"]*)"', text)


class Schema:
    def __init__(self):
        self.namespaces = []      # (prefix, uri)
        self.types = {}           # name -> Type for named data-set types
        self.type_order = []      # named data-set types in description order
        self.document = None
        self.anonymous = []       # anonymous types in description order
        self.anon_classes = []    # (class name, text of the class table row)
        self.builtins = {}        # "xs:name" -> Type
        self.simple = []          # simple-content types in class-table order
        self.lenient_status = []
        self.lenient_empty = set()  # (owner name, member name)

    # ---------------------------------------------------------------- parsing
    def parse(self, path):
        section = None
        current = None
        pending_anonymous = []    # members whose type is "anonymous (below)"
        with open(path, encoding="utf-8") as f:
            lines = f.read().split("\n")
        for number, raw in enumerate(lines, 1):
            text = raw.rstrip()
            if not text or text.startswith("#"):
                continue
            m = re.fullmatch(r"\[(.+)\]", text)
            if m:
                section = m.group(1)
                current = None
                continue
            if section == "namespaces":
                cells = split_row(text)
                self.namespaces.append((unquote_code(cells[0], number), quoted_list(cells[1])[0]))
            elif section == "enumerations":
                cells = split_row(text)
                t = Type(unquote_code(cells[0], number), "enumeration", number)
                t.values = quoted_list(cells[1])
                t.format, t.whitespace = "string", "preserve"
                self.add_named(t)
            elif section == "anonymous classes":
                cells = split_row(text)
                self.anon_classes.append((unquote_code(cells[0], number), cells[1], number))
            elif section == "built-in types":
                cells = split_row(text)
                name = unquote_code(cells[0], number)
                t = Type(name.split(":", 1)[1], "builtin", number)
                t.format, t.whitespace = cells[1], cells[2]
                if t.format not in FORMATS or t.whitespace not in WHITESPACE:
                    raise DescriptionError("line %d: unknown format or whitespace" % number)
                for facet in filter(None, (x.strip() for x in cells[3].split(","))):
                    fname, fvalue = facet.split()
                    t.facets.append((fname, fvalue))
                t.namespace = 1
                self.builtins[name] = t
            elif section == "lenient":
                cells = split_row(text)
                if cells[0] == "status values":
                    self.lenient_status = quoted_list(cells[1])
                elif cells[0] == "empty text":
                    owner, member = re.findall(r"`([^`]+)`", cells[1])
                    self.lenient_empty.add((owner, member))
                else:
                    raise DescriptionError("line %d: unknown lenient rule" % number)
            elif section == "types":
                m = re.fullmatch(r"\*\*`([^`]+)`\*\* \((.*)\)\.", text)
                if m:
                    name, how = m.group(1), m.group(2)
                    if how == "document type":
                        current = Type(name, "document", number)
                        self.document = current
                    else:
                        current = Type(name, "complex", number)
                        current.base_name = self.base_of(how, number)
                        self.add_named(current)
                    continue
                m = re.fullmatch(r"Anonymous type of element `([^`]+)` \((.*)\):", text)
                if m:
                    element, how = m.group(1), m.group(2)
                    owner_row = next((p for p in pending_anonymous if p.name == element), None)
                    if owner_row is None:
                        raise DescriptionError("line %d: no member `%s` waits for an anonymous type" % (number, element))
                    pending_anonymous.remove(owner_row)
                    current = Type(element, "anonymous", number)
                    current.base_name = self.base_of(how, number)
                    current.anon_element = element
                    current.anon_owner = owner_row.owner
                    owner_row.type = current
                    self.anonymous.append(current)
                    continue
                if text.startswith("|"):
                    if current is None:
                        raise DescriptionError("line %d: member row outside a type" % number)
                    cells = split_row(text)
                    if len(cells) != 4:
                        raise DescriptionError("line %d: a member row has four columns" % number)
                    member = Member(unquote_code(cells[0], number), cells[1], cells[2], cells[3], number)
                    if member.kind not in ("attribute", "element"):
                        raise DescriptionError("line %d: kind is attribute or element" % number)
                    member.owner = current
                    current.members.append(member)
                    if member.type_text == "anonymous (below)":
                        pending_anonymous.append(member)
                    continue
                raise DescriptionError("line %d: cannot read %r" % (number, text))
            else:
                raise DescriptionError("line %d: outside any section" % number)
        if pending_anonymous:
            raise DescriptionError("line %d: anonymous type of `%s` never follows"
                                   % (pending_anonymous[0].line, pending_anonymous[0].name))

    def base_of(self, how, number):
        if how.startswith("no base type"):
            return None
        m = re.match(r"base `([^`]+)`", how)
        if not m:
            raise DescriptionError("line %d: cannot read the base in %r" % (number, how))
        return m.group(1)

    def add_named(self, t):
        if t.name in self.types:
            raise DescriptionError("line %d: type `%s` declared twice" % (t.line, t.name))
        self.types[t.name] = t
        self.type_order.append(t)

    # ---------------------------------------------------------------- resolving
    def resolve(self):
        # Classes of the anonymous types, from the class table.
        for cls, text, number in self.anon_classes:
            m = re.match(r"element `([^`]+)` of `([^`]+)`", text)
            if m:
                element, owner = m.group(1), m.group(2)
                tm = re.search(r"\(text content `([^`]+)`\)", text)
                if tm:  # an anonymous simple-content type of a data-set type
                    t = Type(element, "anonymous", number)
                    t.anon_element, t.text_type_name = element, tm.group(1)
                    t.cpp = cls
                    t.anon_owner_text = owner
                    self.anonymous.append(t)
                    continue
                matches = [a for a in self.anonymous if a.anon_element == element and a.cpp is None and
                           owner in (a.anon_owner.name, a.anon_owner.cpp or "")]
                if len(matches) != 1:
                    raise DescriptionError("line %d: class `%s` matches %d anonymous types" % (number, cls, len(matches)))
                matches[0].cpp = cls
                # FileDate of FileType: the owner is named by its class, which is known by now.
                continue
            m = re.match(r"elements with text content `([^`]+)`", text)
            if m:
                t = Type("", "simple", number)
                t.text_type_name = m.group(1)
                t.cpp = cls
                t.namespace = 1
                self.simple.append(t)
                continue
            raise DescriptionError("line %d: cannot read the class row" % number)
        for a in self.anonymous:
            if a.cpp is None:
                raise DescriptionError("line %d: anonymous type of `%s` has no class" % (a.line, a.anon_element))
        # Anonymous types in the order of the class table.
        order = [c for c, _, _ in self.anon_classes]
        self.anonymous.sort(key=lambda a: order.index(a.cpp))

        for t in self.type_order:
            t.cpp = t.cpp or t.name
        if self.document:
            self.document.cpp = self.document.name
        for t in self.builtins.values():
            t.cpp = keyword_safe(t.name)

        # Bases.
        for t in self.all_described():
            if t.base_name:
                t.base = self.types.get(t.base_name)
                if t.base is None:
                    raise DescriptionError("line %d: unknown base `%s`" % (t.line, t.base_name))

        # Simple content: formats from the text type.
        for t in self.anonymous + self.simple:
            if t.text_type_name:
                tt = self.lookup(t.text_type_name, t.line)
                t.format, t.whitespace = tt.format, tt.whitespace
                t.text_type = tt

        # Member types and occurrences.
        for t in self.all_described():
            for m in t.members:
                self.resolve_member(m)

        # Every anonymous type of a data-set element sits in the data-set namespace.
        for t in self.anonymous:
            t.namespace = 0

    def all_described(self):
        out = list(self.type_order) + list(self.anonymous)
        if self.document:
            out.append(self.document)
        return out

    def lookup(self, name, line):
        if name.startswith("xs:"):
            if name not in self.builtins:
                raise DescriptionError("line %d: unknown built-in type `%s`" % (line, name))
            return self.builtins[name]
        if name not in self.types:
            raise DescriptionError("line %d: unknown type `%s`" % (line, name))
        return self.types[name]

    def resolve_member(self, m):
        occurs = m.occurs
        if m.kind == "attribute":
            if occurs not in ("required", "optional"):
                raise DescriptionError("line %d: attribute occurs is required or optional" % m.line)
            m.min, m.max = (1 if occurs == "required" else 0), 1
        else:
            mm = re.fullmatch(r"(\d+)(?:\.\.(\d+|n))?", occurs)
            if not mm:
                raise DescriptionError("line %d: cannot read occurs %r" % (m.line, occurs))
            m.min = int(mm.group(1))
            m.max = int(mm.group(1)) if mm.group(2) is None else (-1 if mm.group(2) == "n" else int(mm.group(2)))
        if m.type is not None:  # anonymous (below), already linked
            return
        tm = re.fullmatch(r"text: `([^`]+)`", m.type_text)
        if tm:
            if m.kind != "element":
                raise DescriptionError("line %d: only elements have text content types" % m.line)
            text_type = tm.group(1)
            cands = [a for a in self.anonymous if a.text_type_name == text_type and a.anon_element == m.name and
                     a.anon_owner_text == m.owner.name]
            cands += [s for s in self.simple if s.text_type_name == text_type]
            if len(cands) != 1:
                raise DescriptionError("line %d: no single simple-content class for %s" % (m.line, m.type_text))
            m.type = cands[0]
            return
        m.type = self.lookup(unquote_code(m.type_text, m.line), m.line)
        if m.kind == "attribute" and m.type.category not in ("builtin", "enumeration"):
            raise DescriptionError("line %d: an attribute needs a simple type" % m.line)

    # ---------------------------------------------------------------- tables
    def build_tables(self):
        named = sorted(self.type_order, key=lambda t: t.name)  # ordinal comparison of the names
        builtins = sorted(self.builtins.values(), key=lambda t: t.name)
        self.ordered = named + ([self.document] if self.document else []) + self.anonymous + builtins + self.simple
        self.namespace_rows = [
            (self.namespaces[0], 0, len(named) + (1 if self.document else 0) + len(self.anonymous)),
        ]
        self.namespace_rows.append((self.namespaces[1], self.namespace_rows[0][2], len(self.ordered)))
        for i, t in enumerate(self.ordered):
            t.index = i

        any_type = self.builtins["xs:anyType"]
        any_simple = self.builtins["xs:anySimpleType"]
        self.member_rows = []
        self.rows_of = {}
        for t in self.ordered:
            first = len(self.member_rows)
            rows = []
            for m in t.all_members():
                rows.append(dict(ns=0 if m.kind == "element" else None, name=m.name, owner=t, type=m.type,
                                 kind=m.kind, min=m.min, max=m.max, member=m))
            if t.text_type_name:
                rows.append(dict(ns=None, name="", owner=t, type=t.text_type, kind="text", min=1, max=1, member=None))
            if t is any_type:
                rows.append(dict(ns=None, name="", owner=t, type=any_simple, kind="text", min=1, max=1, member=None))
            self.member_rows.extend(rows)
            t.first_member, t.end_member = first, len(self.member_rows)
            self.rows_of[t] = rows

        self.facet_rows = []
        for t in self.ordered:
            facets = [("enumeration", v) for v in t.values] + list(t.facets)
            if facets:
                t.first_facet = len(self.facet_rows)
                self.facet_rows.extend(facets)
                self.facet_rows.append(None)
            else:
                t.first_facet = None

    def row_index(self, t, member):
        for i, r in enumerate(self.rows_of[t]):
            if r["member"] is member:
                return t.first_member + i
        raise KeyError(member.name)

    def text_row_index(self, t):
        for i, r in enumerate(self.rows_of[t]):
            if r["kind"] == "text":
                return t.first_member + i
        return None


def keyword_safe(name):
    name = re.sub(r"[^A-Za-z0-9_]", "_", name)
    return name + "_" if name in KEYWORDS else name


def u16(text):
    out = []
    for ch in text:
        if ch in '\\"':
            out.append("\\" + ch)
        elif 0x20 <= ord(ch) < 0x7F:
            out.append(ch)
        else:
            out.append("\\u%04X" % ord(ch))
    return 'u"' + "".join(out) + '"'


# -------------------------------------------------------------------- C++ naming
def cpp_member_names(schema, t):
    """[(member, C++ name, declared here?)] for every member reachable on class t, in table order.

    A member declared in a base keeps the name it has there unless it clashes with the name of t or a
    base of t; then t re-declares it under the clash-free name.
    """
    chain_names = {c.cpp for c in t.chain()}
    out = []
    for m in t.all_members():
        name = keyword_safe(m.name)
        declaring_chain = {c.cpp for c in m.owner.chain()}
        base_name = name + "_" if name in declaring_chain else name
        here = name + "_" if name in chain_names else name
        own = m.owner is t
        out.append((m, here, own or here != base_name))
    return out


def qualified(t):
    if t.category == "builtin":
        return "::ISO11783_DataSet::xs::" + t.cpp
    return "::ISO11783_DataSet::" + t.cpp


def attribute_format(t):
    return FORMATS[t.format]


# -------------------------------------------------------------------- writers
HEADER_NOTE = "// Generated by activity/dataset/schema/generate_binding.py from ISO11783_DataSet.schema. Do not edit.\n"


def write_schema_header(schema, path):
    uri = schema.namespaces[0][1]
    lines = [HEADER_NOTE, "#pragma once", "",
             '#include "activity/dataset/xmlbinding/SchemaTables.h"', "",
             "namespace ISO11783_DataSet {", "",
             "// The data-set namespace: the one URI that the writer puts on every element and every reader",
             "// matches.",
             "inline constexpr char16_t kNamespaceUri[] = %s;" % u16(uri), "",
             "inline constexpr int kNamespaceCount = %d;" % len(schema.namespace_rows),
             "inline constexpr int kTypeCount = %d;" % len(schema.ordered),
             "inline constexpr int kMemberCount = %d;" % len(schema.member_rows),
             "inline constexpr int kFacetCount = %d;" % len(schema.facet_rows), "",
             "extern const Jov::XmlBinding::NamespaceInfo kNamespaceTable[kNamespaceCount];",
             "extern const Jov::XmlBinding::TypeInfo kTypeTable[kTypeCount];",
             "extern const Jov::XmlBinding::MemberInfo kMemberTable[kMemberCount];",
             "extern const Jov::XmlBinding::FacetInfo kFacetTable[kFacetCount];",
             "extern const Jov::XmlBinding::SchemaTables kSchema;", "",
             "} // namespace ISO11783_DataSet", ""]
    write(path, "\n".join(lines))


def write_schema_source(schema, path):
    out = [HEADER_NOTE, '#include "ISO11783_DataSet/Schema.h"', "",
           "namespace ISO11783_DataSet {", "",
           "using namespace Jov::XmlBinding;", "",
           "const NamespaceInfo kNamespaceTable[kNamespaceCount] = {"]
    for (prefix, uri), first, end in schema.namespace_rows:
        out.append("    {%s, %s, %d, %d}," % (u16(uri), u16(prefix), first, end))
    out += ["};", "", "const TypeInfo kTypeTable[kTypeCount] = {"]
    for t in schema.ordered:
        name = "" if t.is_anonymous() else t.name
        base = t.base.index if t.base else "kNone"
        facet = t.first_facet if t.first_facet is not None else "kNone"
        out.append("    /* %3d %-36s */ {%d, %s, %s, %d, %d, %s, Whitespace::%s, ValueFormat::%s}," % (
            t.index, t.cpp, t.namespace, u16(name), base, t.first_member, t.end_member, facet,
            WHITESPACE[t.whitespace], FORMATS[t.format]))
    out += ["};", "", "const MemberInfo kMemberTable[kMemberCount] = {"]
    kinds = {"attribute": "Attribute", "element": "Element", "text": "Text"}
    uri = schema.namespaces[0][1]
    for i, r in enumerate(schema.member_rows):
        out.append("    /* %3d */ {%s, %s, %d, %d, MemberKind::%s, %d, %s}," % (
            i, u16(uri) if r["ns"] == 0 else 'u""', u16(r["name"]), r["owner"].index, r["type"].index,
            kinds[r["kind"]], r["min"], "kUnbounded" if r["max"] == -1 else r["max"]))
    out += ["};", "", "const FacetInfo kFacetTable[kFacetCount] = {"]
    for f in schema.facet_rows:
        if f is None:
            out.append('    {u"", u"", 0},')
        else:
            out.append("    {%s, %s, %s}," % (u16(f[0]), u16(f[1]), integer_literal(f[1])))
    out += ["};", "",
            "const SchemaTables kSchema = {kNamespaceTable, kTypeTable, kMemberTable, kFacetTable};", "",
            "} // namespace ISO11783_DataSet", ""]
    write(path, "\n".join(out))


def integer_literal(value):
    """The facet's integer column: the value when it is an integer that fits 64 signed bits, else 0."""
    if not re.fullmatch(r"[+-]?\d+", value):
        return "0"
    number = int(value)
    if number == -2**63:
        return "INT64_MIN"
    if -2**63 < number < 2**63:
        return "%dLL" % number
    return "0"


def member_declaration(schema, t, m, name):
    row = schema.row_index(t, m)
    if m.kind == "attribute":
        return "    Jov::XmlBinding::Attribute<Jov::XmlBinding::ValueFormat::%s> %s{*this, kMemberTable[%d]};" % (
            attribute_format(m.type), name, row)
    return "    Jov::XmlBinding::Element<%s> %s{*this, kMemberTable[%d]};" % (qualified(m.type), name, row)


def class_comment(schema, t):
    if t.category == "document":
        return "// Document type: the data-set document with its one root element DataSet."
    if t.category == "anonymous":
        return "// Anonymous type of element %s." % t.anon_element
    if t.category == "simple":
        return "// Elements with text content xs:%s." % t.text_type_name.split(":")[1]
    if t.category == "enumeration":
        return "// Enumeration: %s." % ", ".join('"%s"' % v for v in t.values)
    return "// Type %s." % t.name


def write_binding_header(schema, path):
    out = [HEADER_NOTE,
           "// One class per type of the data-set schema, each a view of one DOM node with one member object",
           "// per attribute or child element; members of a base type come through the base class. A member",
           "// hidden by an own member of the same name stays reachable through the base",
           "// (vtInformation.UseInformation::Status).",
           "#pragma once", "",
           '#include "ISO11783_DataSet/Schema.h"',
           '#include "activity/dataset/xmlbinding/Document.h"',
           '#include "activity/dataset/xmlbinding/Members.h"',
           '#include "activity/dataset/xmlbinding/Node.h"', "",
           "#include <cstdint>", "#include <filesystem>", "#include <memory>", "#include <span>",
           "#include <string_view>", "",
           "namespace ISO11783_DataSet {", "",
           "namespace xs {"]
    builtins = [t for t in schema.ordered if t.category == "builtin"]
    for t in builtins:
        out.append("class %s;" % t.cpp)
    out.append("} // namespace xs")
    for t in schema.ordered:
        if t.category != "builtin":
            out.append("class %s;" % t.cpp)
    out.append("")

    out.append("namespace xs {")
    out.append("")
    for t in builtins:
        out += simple_class(t, FORMATS[t.format] if t.format != "none" else "String")
    out.append("} // namespace xs")
    out.append("")

    emitted = set()

    def emit(t):
        if t in emitted or t.category == "builtin":
            return
        if t.base:
            emit(t.base)
        emitted.add(t)
        out.extend(class_text(schema, t))

    for t in schema.ordered:
        emit(t)
    out += ["} // namespace ISO11783_DataSet", ""]
    write(path, "\n".join(out))


def simple_class(t, fmt):
    base = "Jov::XmlBinding::SimpleContent<Jov::XmlBinding::ValueFormat::%s>" % fmt
    return [class_comment_simple(t),
            "class %s : public %s {" % (t.cpp, base),
            "public:",
            "    static constexpr int kTypeIndex = %d;" % t.index,
            "    %s() noexcept = default;" % t.cpp,
            "    explicit %s(xercesc::DOMNode* node) noexcept : %s(node) {}" % (t.cpp, base),
            "};", ""]


def class_comment_simple(t):
    if t.category == "builtin":
        return "// xs:%s." % t.name
    return ""


def class_text(schema, t):
    if t.category == "enumeration" or t.category == "simple" or (t.category == "anonymous" and t.text_type_name):
        lines = simple_class(t, FORMATS[t.format])
        lines[0] = class_comment(schema, t)
        return lines
    if t.category == "document":
        base = "Jov::XmlBinding::Document"
    elif t.base:
        base = qualified(t.base)
    else:
        base = "Jov::XmlBinding::Node"
    c = t.cpp
    lines = [class_comment(schema, t), "class %s : public %s {" % (c, base), "public:",
             "    static constexpr int kTypeIndex = %d;" % t.index, ""]
    if t.category == "document":
        lines += [
            "    %s() noexcept = default;" % c,
            "    %s(const %s& other) noexcept : %s(other) {}" % (c, c, base),
            "    %s& operator=(const %s& other) noexcept" % (c, c),
            "    {",
            "        %s::operator=(other);" % base,
            "        return *this;",
            "    }", "",
            "    // A new document without root element; the caller appends DataSet.",
            "    static %s CreateDocument() { return %s(CreateOwned()); }" % (c, c),
            "    static %s LoadFromFile(const std::filesystem::path& path) { return %s(ParseFile(path)); }" % (c, c),
            "    static %s LoadFromString(std::u16string_view text) { return %s(ParseString(text)); }" % (c, c),
            "    static %s LoadFromBuffer(std::span<const std::uint8_t> bytes) { return %s(ParseBuffer(bytes)); }" % (c, c),
            ""]
    else:
        lines += [
            "    %s() noexcept = default;" % c,
            "    explicit %s(xercesc::DOMNode* node) noexcept : %s(node) {}" % (c, base),
            "    %s(const %s& other) noexcept : %s(other) {}" % (c, c, base),
            "    %s& operator=(const %s& other) noexcept" % (c, c),
            "    {",
            "        %s::operator=(other);" % base,
            "        return *this;",
            "    }", ""]
        if t.is_anonymous():
            lines.append("    void SetXsiType() = delete; // an anonymous type has no name")
        else:
            lines.append("    void SetXsiType() { SetXsiTypeOf(kSchema, kTypeIndex); }")
        lines.append("")
    for m, name, declared in cpp_member_names(schema, t):
        if declared:
            lines.append(member_declaration(schema, t, m, name))
    if t.category == "document":
        lines += ["", "private:",
                  "    explicit %s(std::shared_ptr<Owned> owned) : %s(std::move(owned)) {}" % (c, base)]
    lines += ["};", ""]
    return lines


# -------------------------------------------------------------------- round-trip test table
SAMPLES = {
    "Boolean": ["true", "false"],
    "Byte": ["-128", "127", "-1"],
    "Short": ["-32768", "32767"],
    "Int": ["-2147483647 - 1", "2147483647"],
    "Long": ["INT64_MIN", "INT64_MAX"],
    "Integer": ["INT64_MIN", "INT64_MAX", "-1"],
    "NonPositiveInteger": ["INT64_MIN", "0"],
    "NegativeInteger": ["INT64_MIN", "-1"],
    "UnsignedByte": ["255u", "0u", "1u"],
    "UnsignedShort": ["65535u", "0u"],
    "UnsignedInt": ["4294967295u", "0u"],
    "UnsignedLong": ["18446744073709551615ull", "0ull", "1ull"],
    "NonNegativeInteger": ["18446744073709551615ull", "0ull"],
    "PositiveInteger": ["18446744073709551615ull", "1ull"],
    "Float": ["-std::numeric_limits<double>::infinity()", "0.1", "std::numeric_limits<double>::quiet_NaN()"],
    "Double": ["std::numeric_limits<double>::infinity()", "-2.5e-300", "std::numeric_limits<double>::quiet_NaN()",
               "1.7976931348623157e308"],
}


VALUE_TYPES = {
    "Byte": "std::int32_t", "Short": "std::int32_t", "Int": "std::int32_t", "Long": "std::int64_t",
    "Integer": "std::int64_t", "NonPositiveInteger": "std::int64_t", "NegativeInteger": "std::int64_t",
    "UnsignedByte": "std::uint32_t", "UnsignedShort": "std::uint32_t", "UnsignedInt": "std::uint32_t",
    "UnsignedLong": "std::uint64_t", "NonNegativeInteger": "std::uint64_t", "PositiveInteger": "std::uint64_t",
    "Float": "double", "Double": "double", "Boolean": "bool",
}


def sample(fmt, index, label):
    if fmt == "String":
        # Markup characters, whitespace that attribute normalisation would eat, and text beyond the BMP.
        return 'std::u16string(u"%s <&\\"\'> \\t\\r\\n\\u00E4\\U0001F600 #%d")' % (label, index)
    values = SAMPLES[fmt]
    return "%s(%s)" % (VALUE_TYPES[fmt], values[index % len(values)])


def write_round_trip(schema, path):
    out = [HEADER_NOTE,
           "// Included by the round-trip test: for every type with attribute or text members, one function",
           "// that sets each of them on a fresh element and one that reads them back after save and load.", ""]
    cases = []
    for t in schema.ordered:
        if t.category in ("document",):
            continue
        sets, checks = [], []
        c = qualified(t)
        n = 0
        if t.category in ("builtin", "simple", "enumeration") or t.text_type_name:
            if schema.text_row_index(t) is None:
                continue
            fmt = FORMATS[t.format] if t.format != "none" else "String"
            value = sample(fmt, t.index, t.cpp)
            sets.append("    %s(node).Set(%s);" % (c, value))
            checks.append('    ExpectSame(%s(node).Get(), %s, "%s text");' % (c, value, t.cpp))
            n += 1
        else:
            for m, name, _ in cpp_member_names(schema, t):
                access = member_access(t, m, name)
                label = "%s.%s" % (t.cpp, m.name)
                row = schema.row_index(t, m)
                if m.kind == "attribute":
                    fmt = attribute_format(m.type)
                    value = sample(fmt, row, label)
                    sets.append("    o.%s.Set(%s);" % (access, value))
                    checks.append('    ExpectSame(o.%s.Get(), %s, "%s");' % (access, value, label))
                    n += 1
                elif m.type.category == "simple" or m.type.text_type_name or m.type is schema.builtins["xs:anyType"]:
                    fmt = FORMATS[m.type.format] if m.type.format != "none" else "String"
                    value = sample(fmt, row, label)
                    sets.append("    o.%s.Append().Set(%s);" % (access, value))
                    checks.append('    ExpectSame(o.%s.At(0).Get(), %s, "%s");' % (access, value, label))
                    n += 1
            if n == 0:
                continue
            sets.insert(0, "    %s o(node);" % c)
            checks.insert(0, "    const %s o(node);" % c)
        fn = "RoundTrip_%d" % t.index
        out.append("inline void Set_%s(xercesc::DOMNode* node)\n{\n%s\n}\n" % (fn, "\n".join(sets)))
        out.append("inline void Check_%s(xercesc::DOMNode* node)\n{\n%s\n}\n" % (fn, "\n".join(checks)))
        cases.append('    {%d, "%s", %d, Set_%s, Check_%s},' % (t.index, t.cpp, n, fn, fn))
    out.append("inline const RoundTripCase kRoundTripCases[] = {")
    out += cases
    out.append("};")
    out.append("")
    write(path, "\n".join(out))


def member_access(t, m, name):
    """How code reaches member m on an object of class t."""
    # A base member hidden by an own member of the same name is reached through its declaring class.
    own_names = {keyword_safe(x.name) for x in t.members}
    if m.owner is not t and name == keyword_safe(m.name) and name in own_names:
        return "%s::%s" % (m.owner.cpp, name)
    return name


# -------------------------------------------------------------------- XSD
def xsd_occurs(m):
    out = ""
    if m.min != 1:
        out += ' minOccurs="%d"' % m.min
    if m.max != 1:
        out += ' maxOccurs="%s"' % ("unbounded" if m.max == -1 else m.max)
    return out


def xsd_type_ref(t):
    if t.category == "builtin":
        return "xs:" + t.name
    return "aef:" + t.name


def xml_escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace('"', "&quot;")


class XsdWriter:
    def __init__(self, schema, lenient):
        self.s = schema
        self.lenient = lenient
        self.out = []

    def w(self, depth, text):
        self.out.append("  " * depth + text)

    def write(self, path):
        uri = self.s.namespaces[0][1]
        self.w(0, '<?xml version="1.0" encoding="UTF-8"?>')
        self.w(0, "<!-- Generated from ISO11783_DataSet.schema (%s). Do not edit. -->" %
               ("lenient: what the writer produces" if self.lenient else "strict: the schema as declared"))
        self.w(0, '<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:aef="%s"' % uri)
        self.w(0, '           targetNamespace="%s" elementFormDefault="qualified" attributeFormDefault="unqualified">' % uri)
        doc = self.s.document
        root = doc.members[0]
        if self.lenient:
            self.w(1, '<xs:element name="%s" type="aef:%s"/>' % (root.name, root.type.cpp))
        else:
            self.w(1, '<xs:element name="%s">' % root.name)
            self.complex_body(root.type, 2)
            self.w(1, "</xs:element>")
        for t in self.s.ordered:
            if t.category == "enumeration":
                self.w(1, '<xs:simpleType name="%s">' % t.name)
                self.w(2, '<xs:restriction base="xs:string">')
                for v in t.values:
                    self.w(3, '<xs:enumeration value="%s"/>' % xml_escape(v))
                self.w(2, "</xs:restriction>")
                self.w(1, "</xs:simpleType>")
        for t in self.s.ordered:
            if t.category == "complex":
                self.w(1, '<xs:complexType name="%s">' % t.name)
                self.complex_content(t, 2)
                self.w(1, "</xs:complexType>")
            elif self.lenient and t.category == "anonymous" and not t.text_type_name:
                self.w(1, '<xs:complexType name="%s">' % t.cpp)
                self.complex_content(t, 2)
                self.w(1, "</xs:complexType>")
        self.w(0, "</xs:schema>")
        write(path, "\n".join(self.out) + "\n")

    def complex_body(self, t, depth):
        self.w(depth, "<xs:complexType>")
        self.complex_content(t, depth + 1)
        self.w(depth, "</xs:complexType>")

    def complex_content(self, t, depth):
        if self.lenient:
            members = t.all_members()
            self.particles(t, [m for m in members if m.kind == "element"], depth)
            self.attributes(t, [m for m in members if m.kind == "attribute"], depth)
            return
        elements = [m for m in t.members if m.kind == "element"]
        attributes = [m for m in t.members if m.kind == "attribute"]
        if t.base:
            self.w(depth, "<xs:complexContent>")
            self.w(depth + 1, '<xs:extension base="aef:%s">' % t.base.name)
            self.particles(t, elements, depth + 2)
            self.attributes(t, attributes, depth + 2)
            self.w(depth + 1, "</xs:extension>")
            self.w(depth, "</xs:complexContent>")
        else:
            self.particles(t, elements, depth)
            self.attributes(t, attributes, depth)

    def particles(self, t, elements, depth):
        if not elements:
            return
        if self.lenient:
            self.w(depth, '<xs:choice minOccurs="0" maxOccurs="unbounded">')
        else:
            self.w(depth, "<xs:sequence>")
        for m in elements:
            self.element(t, m, depth + 1)
        self.w(depth, "</xs:choice>" if self.lenient else "</xs:sequence>")

    def element(self, t, m, depth):
        occurs = "" if self.lenient else xsd_occurs(m)
        mt = m.type
        text_type = mt.text_type
        if self.lenient and (m.owner.name, m.name) in self.s.lenient_empty and text_type is not None:
            # The writer leaves this text empty when it has no value for it.
            self.w(depth, '<xs:element name="%s">' % m.name)
            self.w(depth + 1, "<xs:simpleType>")
            self.w(depth + 2, '<xs:union memberTypes="%s">' % xsd_type_ref(text_type))
            self.w(depth + 3, '<xs:simpleType><xs:restriction base="xs:string"><xs:length value="0"/></xs:restriction></xs:simpleType>')
            self.w(depth + 2, "</xs:union>")
            self.w(depth + 1, "</xs:simpleType>")
            self.w(depth, "</xs:element>")
        elif text_type is not None:
            self.w(depth, '<xs:element name="%s" type="%s"%s/>' % (m.name, xsd_type_ref(text_type), occurs))
        elif mt.category == "anonymous":
            if self.lenient:
                self.w(depth, '<xs:element name="%s" type="aef:%s"/>' % (m.name, mt.cpp))
            else:
                self.w(depth, '<xs:element name="%s"%s>' % (m.name, occurs))
                self.complex_body(mt, depth + 1)
                self.w(depth, "</xs:element>")
        else:
            self.w(depth, '<xs:element name="%s" type="%s"%s/>' % (m.name, xsd_type_ref(mt), occurs))

    def attributes(self, t, attributes, depth):
        for m in attributes:
            use = ' use="required"' if (m.min == 1 and not self.lenient) else ""
            if self.lenient and m.type.name == "boolean" and m.type.category == "builtin":
                # xs:boolean also takes "1" and "0"; the writer writes only these two.
                self.w(depth, '<xs:attribute name="%s">' % m.name)
                self.w(depth + 1, '<xs:simpleType><xs:restriction base="xs:boolean"><xs:pattern value="true|false"/></xs:restriction></xs:simpleType>')
                self.w(depth, "</xs:attribute>")
            elif self.lenient and m.type.name == "InformationStatus" and self.s.lenient_status:
                self.w(depth, '<xs:attribute name="%s">' % m.name)
                self.w(depth + 1, '<xs:simpleType><xs:restriction base="xs:string">')
                for v in self.s.lenient_status:
                    self.w(depth + 2, '<xs:enumeration value="%s"/>' % xml_escape(v))
                self.w(depth + 1, "</xs:restriction></xs:simpleType>")
                self.w(depth, "</xs:attribute>")
            else:
                self.w(depth, '<xs:attribute name="%s" type="%s"%s/>' % (m.name, xsd_type_ref(m.type), use))


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("description")
    parser.add_argument("--cpp-out", required=True, help="folder of the generated C++ (gets ISO11783_DataSet/)")
    parser.add_argument("--xsd-out", required=True, help="folder of the generated XSD files")
    args = parser.parse_args()
    schema = Schema()
    try:
        schema.parse(args.description)
        schema.resolve()
        schema.build_tables()
    except DescriptionError as e:
        sys.stderr.write("%s: %s\n" % (args.description, e))
        return 1
    base = os.path.join(args.cpp_out, "ISO11783_DataSet")
    write_schema_header(schema, os.path.join(base, "Schema.h"))
    write_schema_source(schema, os.path.join(base, "Schema.cpp"))
    write_binding_header(schema, os.path.join(base, "Binding.h"))
    write_round_trip(schema, os.path.join(base, "RoundTripCases.inc"))
    XsdWriter(schema, False).write(os.path.join(args.xsd_out, "ISO11783_DataSet.strict.xsd"))
    XsdWriter(schema, True).write(os.path.join(args.xsd_out, "ISO11783_DataSet.lenient.xsd"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
