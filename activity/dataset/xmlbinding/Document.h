// Base of a schema's document class: owns one DOM document (shared by copies of the object) together
// with a lease on the Xerces platform, and loads and saves whole documents.
//
// Loading never yields a partial document: any parser error, fatal or not, raises
// DataSourceUnavailableException. Nothing outside the source is ever read, because data-set files come
// from callers: a reference to an external entity makes the load fail and an external DTD is skipped.
// What a load may cost is bounded by the source's size: a document type declaration with an internal
// subset (entities, attribute defaults: nothing a data set needs) is refused, and so are sources past
// the LoadLimits. A document that could not be saved again (a control character that XML 1.1 let in
// as a character reference) is refused at load too.
// Saving serialises the whole document into memory first and then replaces the file in one step, so a
// failure leaves both the document and any existing file as they were.
#pragma once

#include "activity/dataset/xmlbinding/Node.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Jov::XmlBinding {

// Far above any data set (a large one is a few hundred kilobytes, a few levels deep, with at most a
// dozen attributes per element), far below what exhausts memory, time or the stack (saving recurses
// once per level).
struct LoadLimits {
    std::size_t maxSourceBytes = 32u * 1024u * 1024u;
    std::size_t maxDepth = 256;          // element nesting
    std::size_t maxAttributes = 1024;    // per element
    std::size_t maxValueLength = 1u << 20; // one attribute value or one text, in UTF-16 code units
};

// The limits of every load in the process; tests set them low.
LoadLimits GetLoadLimits();
void SetLoadLimits(const LoadLimits& limits);

class Document : public Node {
public:
    Document() noexcept = default;

    // UTF-8 without byte-order mark.
    void SaveToFile(const std::filesystem::path& path, bool prettyPrint) const;
    // Big-endian when the name is "UTF-16BE", with a byte-order mark when it is "UTF-16" (names
    // compared without case).
    void SaveToFile(const std::filesystem::path& path, bool prettyPrint, std::string_view encoding) const;
    // bigEndian applies to the UTF-16 encodings; byteOrderMark to the UTF encodings.
    void SaveToFile(const std::filesystem::path& path, bool prettyPrint, std::string_view encoding, bool bigEndian,
                    bool byteOrderMark) const;
    std::u16string SaveToString(bool prettyPrint) const;
    std::vector<std::uint8_t> SaveToBuffer(bool prettyPrint) const;
    std::vector<std::uint8_t> SaveToBuffer(bool prettyPrint, std::string_view encoding) const;
    std::vector<std::uint8_t> SaveToBuffer(bool prettyPrint, std::string_view encoding, bool bigEndian,
                                           bool byteOrderMark) const;

    // Releases this object's share of the document; the object refers to no node afterwards.
    void DestroyDocument();

    // On the root element: xsi:noNamespaceSchemaLocation = location when the root has no namespace,
    // else xsi:schemaLocation = "<namespace URI> <location>".
    void SetSchemaLocation(std::u16string_view location);
    // A document type declaration for the root element with location as its system identifier.
    void SetDTDLocation(std::u16string_view location);

protected:
    struct Owned;
    explicit Document(std::shared_ptr<Owned> owned);

    static std::shared_ptr<Owned> CreateOwned();
    static std::shared_ptr<Owned> ParseFile(const std::filesystem::path& path);
    static std::shared_ptr<Owned> ParseString(std::u16string_view text);
    static std::shared_ptr<Owned> ParseBuffer(std::span<const std::uint8_t> bytes);

private:
    std::shared_ptr<Owned> owned_;
};

} // namespace Jov::XmlBinding
