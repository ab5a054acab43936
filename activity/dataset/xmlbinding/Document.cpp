/*
 * Loads XML into a Xerces DOM within process-wide limits on source size, nesting depth, attribute
 * count, value length and control characters, and writes the DOM back as bytes, UTF-16 text or a
 * file. A loaded or created document lives in a shared Owned block whose platform lease is
 * declared before the document pointer. Loading goes from ParseFile, ParseString or ParseBuffer
 * through a size check to Parse. There, BoundedDomParser's callbacks throw Refused, which Parse
 * turns, along with Xerces's own errors, into DataSourceUnavailableException. Saving runs through
 * Serialise, and files are replaced by writing a temporary file and renaming it.
 */
#include "activity/dataset/xmlbinding/Document.h"

#include "activity/dataset/xmlbinding/DomRoutines.h"
#include "activity/dataset/xmlbinding/Exceptions.h"
#include "activity/dataset/xmlbinding/XercesPlatform.h"
#include "platform/Text.h"

#include <xercesc/dom/DOM.hpp>
#include <xercesc/framework/MemBufFormatTarget.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/sax/ErrorHandler.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/XMLUni.hpp>

#include <xercesc/framework/XMLAttr.hpp>
#include <xercesc/validators/DTD/DTDElementDecl.hpp>

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace Jov::XmlBinding {

struct Document::Owned {
    XercesPlatform platform; // first: outlives the document
    xercesc::DOMDocument* document = nullptr;

    Owned() = default;
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    // The DOM is released in the body, before the members are destroyed in reverse order, so the
    // lease is still held while Xerces frees the document.
    ~Owned()
    {
        if (document)
            document->release();
    }
};

namespace {

using xercesc::XMLUni;

// A null string gives an empty one.
std::string Narrow(const XMLCh* text) { return text ? Platform::Utf16ToUtf8(text) : std::string(); }

std::mutex g_limitsLock;
LoadLimits g_limits; // guarded by g_limitsLock

// Every error ends the parse: a recoverable error would otherwise leave a partial tree behind.
class RaisingErrorHandler : public xercesc::ErrorHandler {
public:
    void warning(const xercesc::SAXParseException&) override {}
    // Both errors unwind out of parser.parse and are caught in Parse; warnings are ignored.
    void error(const xercesc::SAXParseException& e) override { throw e; }
    void fatalError(const xercesc::SAXParseException& e) override { throw e; }
    void resetErrors() override {}
};

// Thrown from the parser's callbacks when the source goes past what a data set may be.
struct Refused {
    // Appended to the exception message that Parse throws.
    std::string reason;
};

// Characters that XML 1.1 lets in only as character references and that the writer cannot put back:
// the C0 controls but TAB, LF and CR (no XML 1.0 document holds them at all) and, in an XML 1.1
// document, DEL and the C1 controls but NEL.
bool HoldsUnwritableCharacter(const XMLCh* text, XMLSize_t length, bool xml11)
{
    // For example, U+0001 is refused in every version and U+0009 is never refused. U+007F is
    // refused only when xml11 is set, and U+0085 is allowed in both versions.
    for (XMLSize_t i = 0; i < length; ++i) {
        const XMLCh c = text[i];
        if (c < 0x20 && c != u'\t' && c != u'\n' && c != u'\r')
            return true;
        if (xml11 && c >= 0x7F && c <= 0x9F && c != 0x85)
            return true;
    }
    return false;
}

// The DOM parser with the checks of the limits in its callbacks, each made before the parser builds
// anything from what it reports.
class BoundedDomParser : public xercesc::XercesDOMParser {
public:
    explicit BoundedDomParser(const LoadLimits& limits) : m_limits(limits) {}

    void XMLDecl(const XMLCh* const versionStr, const XMLCh* const encodingStr, const XMLCh* const standaloneStr,
                 const XMLCh* const actualEncStr) override
    {
        // Set when the declaration arrives, before any element. A missing declaration or version
        // "1.0" keeps the XML 1.0 rules.
        m_xml11 = versionStr != nullptr && std::u16string_view(versionStr) == u"1.1";
        XercesDOMParser::XMLDecl(versionStr, encodingStr, standaloneStr, actualEncStr);
    }

    void doctypeDecl(const xercesc::DTDElementDecl& elemDecl, const XMLCh* const publicId, const XMLCh* const systemId,
                     const bool hasIntSubset, const bool hasExtSubset) override
    {
        // Refusing the internal subset keeps every entity declaration out. A declaration with only
        // an external subset is passed on, and Parse turns off loading of external DTDs.
        if (hasIntSubset)
            throw Refused{"a document type declaration with an internal subset is not taken"};
        XercesDOMParser::doctypeDecl(elemDecl, publicId, systemId, hasIntSubset, hasExtSubset);
    }

    void startElement(const xercesc::XMLElementDecl& elemDecl, const unsigned int urlId, const XMLCh* const elemPrefix,
                      const xercesc::RefVectorOf<xercesc::XMLAttr>& attrList, const XMLSize_t attrCount,
                      const bool isEmpty, const bool isRoot) override
    {
        // m_depth counts open non-empty elements. With maxDepth 3, the root, a child and a
        // grandchild raise it to 3, and any element started inside the grandchild throws.
        if (m_depth >= m_limits.maxDepth)
            throw Refused{"elements nest deeper than " + std::to_string(m_limits.maxDepth) + " levels"};
        if (attrCount > m_limits.maxAttributes)
            throw Refused{"an element has more than " + std::to_string(m_limits.maxAttributes) + " attributes"};
        // Lengths are counted in UTF-16 units.
        for (XMLSize_t i = 0; i < attrCount; ++i) {
            const XMLCh* value = attrList.elementAt(i)->getValue();
            const XMLSize_t length = xercesc::XMLString::stringLen(value);
            if (length > m_limits.maxValueLength)
                throw Refused{"an attribute value is longer than " + std::to_string(m_limits.maxValueLength) + " characters"};
            if (HoldsUnwritableCharacter(value, length, m_xml11))
                throw Refused{"an attribute value holds a control character"};
        }
        // Reset at every tag, so the text limit applies to each run of text between two tags, not
        // to an element's total.
        m_textLength = 0;
        if (!isEmpty)
            ++m_depth;
        // The base may end an empty element itself, through endElement: that end is not a level.
        m_inEmptyStart = isEmpty;
        XercesDOMParser::startElement(elemDecl, urlId, elemPrefix, attrList, attrCount, isEmpty, isRoot);
        m_inEmptyStart = false;
    }

    void endElement(const xercesc::XMLElementDecl& elemDecl, const unsigned int urlId, const bool isRoot,
                    const XMLCh* const elemPrefix) override
    {
        m_textLength = 0;
        // An end that the base issues during an empty start is skipped, since that start never
        // raised the depth; the check for 0 keeps the count from wrapping below zero.
        if (!m_inEmptyStart && m_depth > 0)
            --m_depth;
        XercesDOMParser::endElement(elemDecl, urlId, isRoot, elemPrefix);
    }

    void docCharacters(const XMLCh* const chars, const XMLSize_t length, const bool cdataSection) override
    {
        // A text comes in pieces; together they make one value.
        m_textLength += length;
        // With a limit of 100, pieces of 60 and 50 throw on the second piece, though each alone
        // would fit.
        if (m_textLength > m_limits.maxValueLength)
            throw Refused{"a text is longer than " + std::to_string(m_limits.maxValueLength) + " characters"};
        if (HoldsUnwritableCharacter(chars, length, m_xml11))
            throw Refused{"a text holds a control character"};
        XercesDOMParser::docCharacters(chars, length, cdataSection);
    }

private:
    // Copied at construction, so SetLoadLimits during a parse does not change that parse.
    const LoadLimits m_limits;
    std::size_t m_depth = 0;
    std::size_t m_textLength = 0;
    bool m_inEmptyStart = false;
    bool m_xml11 = false;
};

// The caller holds a platform lease. Returns the parsed document, now owned by the caller.
xercesc::DOMDocument* Parse(const xercesc::InputSource& source, const std::string& sourceName)
{
    // The limits are read once for each parse.
    const LoadLimits limits = GetLoadLimits();
    RaisingErrorHandler handler;
    // Entities cannot be declared (no internal subset); the expansion limit stays as a second guard.
    xercesc::SecurityManager security;
    security.setEntityExpansionLimit(10000);
    BoundedDomParser parser(limits);
    parser.setDoNamespaces(true);
    parser.setValidationScheme(xercesc::XercesDOMParser::Val_Never);
    parser.setDoSchema(false);
    // No external DTD is loaded, the default resolution of external entities is off, and entity
    // references are expanded in place instead of being kept as nodes.
    parser.setLoadExternalDTD(false);
    parser.setDisableDefaultEntityResolution(true);
    parser.setCreateEntityReferenceNodes(false);
    parser.setSecurityManager(&security);
    parser.setErrorHandler(&handler);
    // SAXParseException is caught before SAXException, from which it derives; in the reverse order
    // the first handler would never be reached.
    try {
        parser.parse(source);
    } catch (const Refused& e) {
        throw DataSourceUnavailableException(sourceName + ": Xerces XML error while loading: " + e.reason);
    } catch (const xercesc::SAXParseException& e) {
        throw DataSourceUnavailableException(sourceName + ": Xerces SAX error while loading: " + Narrow(e.getMessage()));
    } catch (const xercesc::SAXException& e) {
        throw DataSourceUnavailableException(sourceName + ": Xerces SAX error while loading: " + Narrow(e.getMessage()));
    } catch (const xercesc::OutOfMemoryException&) {
        throw DataSourceUnavailableException(sourceName + ": Xerces XML error while loading: out of memory");
    } catch (const xercesc::XMLException& e) {
        throw DataSourceUnavailableException(sourceName + ": Xerces XML error while loading: " + Narrow(e.getMessage()));
    } catch (const xercesc::DOMException&) {
        throw DataSourceUnavailableException(sourceName + ": Xerces DOM error while loading");
    }
    // A parse that ends without throwing is still refused if it counted errors or built no
    // document.
    if (parser.getErrorCount() != 0 || parser.getDocument() == nullptr)
        throw DataSourceUnavailableException(sourceName + ": Xerces SAX error while loading: invalid document");
    // adoptDocument hands the DOM to the caller; otherwise the parser would release it when it
    // goes out of scope at return.
    return parser.adoptDocument();
}

void RefuseOversized(std::size_t bytes, const std::string& sourceName)
{
    // With a limit of 1000, exactly 1000 bytes pass and 1001 are refused.
    const std::size_t limit = GetLoadLimits().maxSourceBytes;
    if (bytes > limit)
        throw DataSourceUnavailableException(sourceName + ": Xerces XML error while loading: the source is larger than " +
                                             std::to_string(limit) + " bytes");
}

bool SameName(std::string_view a, std::string_view b)
{
    // Case is folded for ASCII only, so "utf-16be" matches "UTF-16BE".
    return Platform::AsciiLower(a) == Platform::AsciiLower(b);
}

bool IsUtf16Family(std::string_view encoding)
{
    return SameName(encoding, "UTF-16") || SameName(encoding, "UTF-16LE") || SameName(encoding, "UTF-16BE");
}

std::vector<std::uint8_t> Serialise(const xercesc::DOMNode* node, bool prettyPrint, std::string_view encoding,
                                    bool bigEndian, bool byteOrderMark)
{
    // The whole owning document is written, even when the node is an element inside it.
    xercesc::DOMDocument* document = Dom::OwnerDocument(node);
    if (document == nullptr)
        throw InvalidOperationException("The object refers to no node.");
    const std::u16string encodingName = Platform::Utf8ToUtf16(encoding);
    xercesc::DOMImplementation* implementation = xercesc::DOMImplementationRegistry::getDOMImplementation(u"LS");
    xercesc::DOMLSSerializer* serializer = implementation->createLSSerializer();
    xercesc::DOMLSOutput* output = implementation->createLSOutput();
    xercesc::MemBufFormatTarget target;
    bool written = false;
    try {
        xercesc::DOMConfiguration* config = serializer->getDomConfig();
        // Each option is set only when the serializer accepts the value; otherwise its default
        // stays.
        if (config->canSetParameter(XMLUni::fgDOMWRTFormatPrettyPrint, prettyPrint))
            config->setParameter(XMLUni::fgDOMWRTFormatPrettyPrint, prettyPrint);
        if (config->canSetParameter(XMLUni::fgDOMWRTBOM, byteOrderMark))
            config->setParameter(XMLUni::fgDOMWRTBOM, byteOrderMark);
        output->setByteStream(&target);
        output->setEncoding(encodingName.c_str());
        written = serializer->write(document, output);
    } catch (...) {
        // DOMLSException, XMLException, DOMException: whatever the writer met, nothing was saved.
        written = false;
    }
    // Both objects are released on success and failure alike, before the throw below.
    output->release();
    serializer->release();
    if (!written)
        throw DataTargetUnavailableException("Xerces XML error while saving.");

    // The bytes are copied out before target is destroyed. With "UTF-16" and bigEndian set, every
    // pair is swapped: on a little-endian machine 'A' goes from 41 00 to 00 41. "UTF-16BE" with
    // bigEndian clear is swapped the other way.
    std::vector<std::uint8_t> bytes(target.getRawBuffer(), target.getRawBuffer() + target.getLen());
    // Xerces writes "UTF-16BE" big-endian and the other UTF-16 names in the machine's order.
    if (IsUtf16Family(encoding) && bigEndian != SameName(encoding, "UTF-16BE"))
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
            std::swap(bytes[i], bytes[i + 1]);
    return bytes;
}

// Writes the bytes beside the target and renames them into place, so that readers and a failure midway
// never see a truncated file.
void ReplaceFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes)
{
    const std::string openFailure = "Could not open file " + path.string() + " for writing.";
    std::random_device random;
    std::string temporary;
    int fd = -1;
    // Up to 16 random names are tried. O_EXCL never reuses an existing file and O_NOFOLLOW never
    // follows a link; only EEXIST leads to another try.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temporary = path.string() + ".tmp" + std::to_string(random() % 1000000000u);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        throw DataTargetUnavailableException(openFailure);
    std::size_t done = 0;
    bool ok = true;
    // A short write continues from where it stopped; a write that returns 0 counts as a failure.
    while (ok && done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<std::size_t>(n);
    }
    // The data is flushed before the name points to it. The result of close counts even when an
    // earlier step already failed.
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    // The temporary file sits beside the target, so rename replaces the target in one step on the
    // same file system.
    if (ok && ::rename(temporary.c_str(), path.c_str()) == 0)
        return;
    ::unlink(temporary.c_str());
    // Every failure after the open also reports the open message, once the temporary file is
    // removed.
    throw DataTargetUnavailableException(openFailure);
}

// Only a regular file is read: a folder, a device or a pipe named by a caller would fail or block. A
// file past maxBytes is not read beyond it (tooLarge set).
bool ReadRegularFile(const std::filesystem::path& path, std::vector<std::uint8_t>& bytes, std::size_t maxBytes,
                     bool& tooLarge)
{
    // O_NONBLOCK makes opening a pipe that has no writer return at once instead of waiting; fstat
    // then refuses anything that is not a regular file, a folder included.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat info {};
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    std::uint8_t chunk[65536];
    while (ok) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        // A file of exactly maxBytes is read whole, while one more byte sets tooLarge. ok stays
        // true in that case, so the caller must check tooLarge first.
        if (bytes.size() + static_cast<std::size_t>(n) > maxBytes) {
            tooLarge = true;
            break;
        }
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    ::close(fd);
    return ok;
}

xercesc::DOMElement* RootElement(const xercesc::DOMNode* node, const char* missingMessage)
{
    // A null node, or a document without a root element, throws with the caller's message.
    xercesc::DOMDocument* document = node ? Dom::OwnerDocument(node) : nullptr;
    xercesc::DOMElement* root = document ? document->getDocumentElement() : nullptr;
    if (root == nullptr)
        throw InvalidOperationException(missingMessage);
    return root;
}

} // namespace

LoadLimits GetLoadLimits()
{
    // A copy is returned under the lock, so a caller never sees a half-written set of limits.
    std::lock_guard lock(g_limitsLock);
    return g_limits;
}

void SetLoadLimits(const LoadLimits& limits)
{
    // Takes effect at the next load; parses already running keep their own copy.
    std::lock_guard lock(g_limitsLock);
    g_limits = limits;
}

// A null owned block gives a Document bound to no node.
Document::Document(std::shared_ptr<Owned> owned) : Node(owned ? owned->document : nullptr), owned_(std::move(owned)) {}

std::shared_ptr<Document::Owned> Document::CreateOwned()
{
    auto owned = std::make_shared<Owned>();
    // make_shared builds the lease first, so Xerces is up before the document is created.
    owned->document = xercesc::DOMImplementationRegistry::getDOMImplementation(u"Core")->createDocument();
    return owned;
}

std::shared_ptr<Document::Owned> Document::ParseFile(const std::filesystem::path& path)
{
    auto owned = std::make_shared<Owned>();
    std::vector<std::uint8_t> bytes;
    bool tooLarge = false;
    const bool read = ReadRegularFile(path, bytes, GetLoadLimits().maxSourceBytes, tooLarge);
    // Passes SIZE_MAX so that the size check throws with the limit in its message.
    if (tooLarge)
        RefuseOversized(SIZE_MAX, path.string());
    // A failed open or read, or a source that is not a regular file, is reported as unable to
    // open.
    if (!read)
        throw DataSourceUnavailableException(path.string() +
                                             ": Xerces SAX error while loading: unable to open primary document entity '" +
                                             path.string() + "'");
    const std::u16string systemId = Platform::Utf8ToUtf16(path.string());
    xercesc::MemBufInputSource source(bytes.data(), bytes.size(), systemId.c_str());
    owned->document = Parse(source, path.string());
    return owned;
}

std::shared_ptr<Document::Owned> Document::ParseString(std::u16string_view text)
{
    // The size is measured in bytes: 600 UTF-16 units count as 1200.
    RefuseOversized(text.size() * sizeof(char16_t), "string");
    auto owned = std::make_shared<Owned>();
    xercesc::MemBufInputSource source(reinterpret_cast<const XMLByte*>(text.data()), text.size() * sizeof(char16_t),
                                      u"string");
    // The text is already decoded: whatever its declaration names, read it as UTF-16 in memory.
    source.setEncoding(XMLUni::fgXMLChEncodingString);
    owned->document = Parse(source, "string");
    return owned;
}

std::shared_ptr<Document::Owned> Document::ParseBuffer(std::span<const std::uint8_t> bytes)
{
    // Checked before anything is allocated or parsed.
    RefuseOversized(bytes.size(), "buffer");
    auto owned = std::make_shared<Owned>();
    xercesc::MemBufInputSource source(bytes.data(), bytes.size(), u"buffer");
    owned->document = Parse(source, "buffer");
    return owned;
}

void Document::SaveToFile(const std::filesystem::path& path, bool prettyPrint) const
{
    ReplaceFile(path, SaveToBuffer(prettyPrint));
}

void Document::SaveToFile(const std::filesystem::path& path, bool prettyPrint, std::string_view encoding) const
{
    ReplaceFile(path, SaveToBuffer(prettyPrint, encoding));
}

void Document::SaveToFile(const std::filesystem::path& path, bool prettyPrint, std::string_view encoding,
                          bool bigEndian, bool byteOrderMark) const
{
    ReplaceFile(path, SaveToBuffer(prettyPrint, encoding, bigEndian, byteOrderMark));
}

std::vector<std::uint8_t> Document::SaveToBuffer(bool prettyPrint) const
{
    return Serialise(GetNode(), prettyPrint, "UTF-8", false, false);
}

std::vector<std::uint8_t> Document::SaveToBuffer(bool prettyPrint, std::string_view encoding) const
{
    // "UTF-16" gets a byte-order mark in machine order, "UTF-16BE" is big-endian without a mark,
    // and any other name gets neither.
    return Serialise(GetNode(), prettyPrint, encoding, SameName(encoding, "UTF-16BE"), SameName(encoding, "UTF-16"));
}

std::vector<std::uint8_t> Document::SaveToBuffer(bool prettyPrint, std::string_view encoding, bool bigEndian,
                                                 bool byteOrderMark) const
{
    return Serialise(GetNode(), prettyPrint, encoding, bigEndian, byteOrderMark);
}

std::u16string Document::SaveToString(bool prettyPrint) const
{
    // Serialised in the machine's UTF-16 order, which is char16_t's; the declaration names "UTF-16".
    std::vector<std::uint8_t> bytes = Serialise(GetNode(), prettyPrint, "UTF-16", false, false);
    // Each pair is read low byte first, and an odd trailing byte is dropped by the division.
    std::u16string text(bytes.size() / 2, u'\0');
    for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return text;
}

void Document::DestroyDocument()
{
    // The node is unbound first, so it does not point into the DOM that resetting owned_ may
    // release when this is the last owner.
    Bind(nullptr);
    owned_.reset();
}

void Document::SetSchemaLocation(std::u16string_view location)
{
    xercesc::DOMElement* root =
        RootElement(GetNode(), "You have to add a root element before setting schema location.");
    // Any prefix already bound to the XSI namespace is reused; otherwise xmlns:xsi is declared on
    // the root.
    std::optional<std::u16string> prefix = Dom::LookupPrefix(root, Dom::kXsiNamespace);
    if (!prefix) {
        prefix = u"xsi";
        root->setAttributeNS(Dom::kXmlnsNamespace.data(), u"xmlns:xsi", Dom::kXsiNamespace.data());
    }
    const XMLCh* uri = root->getNamespaceURI();
    std::u16string value(location);
    // A root without a namespace and location "a.xsd" gets xsi:noNamespaceSchemaLocation="a.xsd".
    // A root in namespace "ns" gets xsi:schemaLocation="ns a.xsd".
    if (uri == nullptr || *uri == 0) {
        root->setAttributeNS(Dom::kXsiNamespace.data(), (*prefix + u":noNamespaceSchemaLocation").c_str(),
                             value.c_str());
    } else {
        value = std::u16string(uri) + u" " + value;
        root->setAttributeNS(Dom::kXsiNamespace.data(), (*prefix + u":schemaLocation").c_str(), value.c_str());
    }
}

void Document::SetDTDLocation(std::u16string_view location)
{
    xercesc::DOMElement* root = RootElement(GetNode(), "You have to add a root element before setting DTD location.");
    xercesc::DOMDocument* document = root->getOwnerDocument();
    const std::u16string systemId(location);
    // The doctype is named after the root and carries only a system id, with no public id.
    xercesc::DOMDocumentType* doctype =
        document->getImplementation()->createDocumentType(root->getNodeName(), nullptr, systemId.c_str());
    // The removed doctype is released, so only the new one remains.
    if (xercesc::DOMDocumentType* old = document->getDoctype())
        document->removeChild(old)->release();
    // Inserted before the root, so it comes ahead of the document element.
    document->insertBefore(doctype, root);
}

} // namespace Jov::XmlBinding
