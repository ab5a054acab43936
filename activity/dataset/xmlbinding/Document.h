// Base of a schema's document class: owns one DOM document (shared by copies of the object) together
// with a lease on the Xerces platform, and loads and saves whole documents.
//
// Loading never yields a partial document: any parser error, fatal or not, raises
// DataSourceUnavailableException. Nothing outside the source is ever read, because data-set files come
// from callers: a reference to an external entity makes the load fail, an external DTD is skipped, and
// the expansion of internal entities is limited.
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
