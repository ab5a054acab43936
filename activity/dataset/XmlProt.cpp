/*
 * Answers the data-set reader actions on a data-set file named in the caller's request block.
 * StartAction checks and parses that block, trims the file path and checks that the file exists,
 * then sets the running flag while RunAction works. RunAction checks the extra block against the
 * size each action needs, reads its fields and hands off to ReadNode, SetUserComment or the shared
 * query functions. ReadNode and SetUserComment each load the file under their own Xerces platform
 * and walk the request's node path. Every exception becomes a reader result code, and the running
 * flag is cleared before StartAction returns.
 */
#include "activity/dataset/XmlProt.h"

#include "activity/dataset/DataSetNodePath.h"
#include "activity/dataset/DataSetReaderQueries.h"
#include "activity/dataset/DataSetReaderRecords.h"
#include "activity/dataset/xmlbinding/DomRoutines.h"
#include "activity/dataset/xmlbinding/XercesPlatform.h"
#include "activity/frame/Helpers.h"
#include "activity/frame/ResultArchive.h"

#include <xercesc/dom/DOM.hpp>

#include <span>

using ISO11783_DataSet::IsoBusDataSet;

namespace {

// Characters that a host may leave around a path it quotes or reads from a line.
constexpr std::u16string_view kPathTrimSet = u"\t\r\n\" ";

// SetUserComment writes this attribute on the element it finds; a value already stored under that
// name is replaced.
constexpr XMLCh kUserCommentAttribute[] = u"UserComment";

// The size of the extra block an action takes; 0 when it takes none.
std::size_t ExtraBlockSize(std::int32_t action)
{
    // Only these four actions take an extra block; any other answers 0, so RunAction skips the
    // null and size checks for it.
    switch (action) {
    case XmlProt::kActionSetUserComment: return DataSetReaderExtra::kCommentSize;
    case XmlProt::kActionReadEcuIdentification: return DataSetReaderExtra::kSelectorSize;
    case XmlProt::kActionReadManufacturer: return DataSetReaderExtra::kManufacturerIndexSize;
    case XmlProt::kActionReadEcu: return DataSetReaderExtra::kEcuIndexSize;
    default: return 0;
    }
}

std::uint32_t ElementChildCount(const xercesc::DOMNode* element)
{
    // Counts element children only, so text and comment nodes between elements are skipped; an
    // element whose two children are surrounded by whitespace text answers 2.
    std::uint32_t count = 0;
    for (const xercesc::DOMNode* child = element->getFirstChild(); child != nullptr; child = child->getNextSibling())
        if (child->getNodeType() == xercesc::DOMNode::ELEMENT_NODE)
            ++count;
    return count;
}

std::u16string Text(const XMLCh* text)
{
    // A null pointer from Xerces becomes an empty string, so the reply never holds a null.
    return text ? std::u16string(text) : std::u16string();
}

void DescribeNode(const xercesc::DOMNode* node, NodeReply& reply)
{
    reply.nodeName = Text(node->getNodeName());
    reply.textContent = Text(node->getTextContent());
    switch (node->getNodeType()) {
    case xercesc::DOMNode::ELEMENT_NODE:
        reply.nodeKind = NodeReply::kKindElement;
        reply.elementChildCount = ElementChildCount(node);
        // When getAttributes gives null, the count stays 0 instead of being read through a null
        // pointer.
        reply.attributeCount = node->getAttributes() ? static_cast<std::uint32_t>(node->getAttributes()->getLength()) : 0;
        break;
    case xercesc::DOMNode::ATTRIBUTE_NODE:
        reply.nodeKind = NodeReply::kKindAttribute;
        break;
    default:
        // Other node kinds keep their name and text but leave both counts as they were in the
        // reply.
        reply.nodeKind = NodeReply::kKindNone;
        break;
    }
}

const xercesc::DOMDocument* DomDocument(const IsoBusDataSet& document)
{
    // The node path is resolved against the DOM document that owns the binding's root node.
    return Jov::XmlBinding::Dom::OwnerDocument(document.GetNode());
}

} // namespace

std::int32_t XmlProt::Log(std::int32_t code, std::int32_t progress, std::u16string text)
{
    // Log records from the query functions always carry 0 as their extra value.
    return ReportStatus(code, progress, std::move(text), 0);
}

std::int32_t XmlProt::StartAction(std::int32_t action, const char16_t*, std::int32_t, const char*, std::int32_t,
                                  std::int32_t, std::int32_t dataSize, const void* data, std::int32_t extraSize,
                                  const void* extra, void*)
{
    // Both block checks answer before the try, with the running flag cleared, and never touch the
    // file.
    if (data == nullptr) {
        SetActionRunning(false);
        return ReaderResult::kNullParameter;
    }
    if (dataSize != static_cast<std::int32_t>(DataSetReaderRequest::kSize)) {
        SetActionRunning(false);
        return ReaderResult::kWrongBlockSize;
    }
    std::int32_t result = ReaderResult::kDataError;
    try {
        DataSetReaderRequest request =
            DataSetReaderRequest::Parse({static_cast<const std::uint8_t*>(data), DataSetReaderRequest::kSize});
        request.filePath = TrimWideText(request.filePath, kPathTrimSet);
        // Looked at before the action number: an unsupported action on a missing file answers 404.
        if (!FileExists(request.filePath)) {
            SetActionRunning(false);
            return ReaderResult::kFileNotFound;
        }
        SetActionRunning(true);
        result = RunAction(action, request, extraSize, extra);
    } catch (...) {
        // Out of memory or the like: no exception may reach the export.
        result = ReaderResult::kDataError;
    }
    SetActionRunning(false);
    return result;
}

std::int32_t XmlProt::RunAction(std::int32_t action, const DataSetReaderRequest& request, std::int32_t extraSize,
                                const void* extra)
{
    const std::size_t expectedExtra = ExtraBlockSize(action);
    if (expectedExtra != 0) {
        if (extra == nullptr)
            return ReaderResult::kNullParameter;
        if (extraSize != static_cast<std::int32_t>(expectedExtra))
            return ReaderResult::kWrongBlockSize;
    }
    // For an action without an extra block the span has length 0, so a null extra is never read;
    // those cases do not use block.
    const Jov::Platform::LeReader block(
        std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(extra), expectedExtra));
    switch (action) {
    case kActionReadNode:
        return ReadNode(request);
    case kActionSetUserComment:
        return SetUserComment(request, block.Utf16(0, DataSetReaderExtra::kCommentUnits));
    case kActionReadToolInfo:
        return ReadToolInfo(*this, request);
    case kActionReadNames:
        return ReadNames(*this, request);
    case kActionReadEcuIdentification:
        return ReadEcuIdentification(*this, request, block.I32(0));
    case kActionReadTree:
        return ReadDataSetTree(*this, request, TreeMode::Tree, 0, 0);
    case kActionReadManufacturers:
        return ReadDataSetTree(*this, request, TreeMode::Manufacturers, 0, 0);
    case kActionReadManufacturer:
        return ReadDataSetTree(*this, request, TreeMode::Manufacturer, block.U32(0), 0);
    case kActionReadEcu:
        // The two 32-bit words at offsets 0 and 4 of the extra block select the manufacturer and
        // then the ECU.
        return ReadDataSetTree(*this, request, TreeMode::Ecu, block.U32(0), block.U32(4));
    default:
        return ReaderResult::kUnsupportedAction;
    }
}

std::int32_t XmlProt::ReadNode(const DataSetReaderRequest& request)
{
    const std::u16string file = ResolveDataSetFile(request.filePath);
    // The resolved file is checked again because it may be a different path from the one
    // StartAction checked.
    if (!FileExists(file))
        return ReaderResult::kFileNotFound;
    NodeReply reply;
    reply.nodePath = request.nodePath;
    std::int32_t result = ReaderResult::kOk;
    try {
        // The platform is declared before the document, so the document is destroyed first when
        // the scope ends.
        Jov::XmlBinding::XercesPlatform platform;
        const IsoBusDataSet document = IsoBusDataSet::LoadFromFile(WideToNarrow(file));
        const NodePathResult found = DataSetNodePath(DomDocument(document), request.nodePath);
        // The walk's code is answered even when no node was found, and the node record is still
        // posted.
        result = found.code;
        if (found.node != nullptr)
            DescribeNode(found.node, reply);
    } catch (...) {
        result = ReaderResultOfCurrentException();
        // After an exception the reply is reset but keeps its path, so a partly filled description
        // never reaches the host.
        reply = NodeReply{};
        reply.nodePath = request.nodePath;
    }
    // Posted whatever the walk found, so the host always learns what became of its path.
    const std::vector<std::uint8_t> record = reply.Serialize();
    PostRecord(ReaderRecordType::kNode, record.data(), record.size());
    return result;
}

std::int32_t XmlProt::SetUserComment(const DataSetReaderRequest& request, const std::u16string& comment)
{
    const std::u16string file = ResolveDataSetFile(request.filePath);
    if (!FileExists(file))
        return ReaderResult::kFileNotFound;
    try {
        Jov::XmlBinding::XercesPlatform platform;
        const IsoBusDataSet document = IsoBusDataSet::LoadFromFile(WideToNarrow(file));
        const NodePathResult found = DataSetNodePath(DomDocument(document), request.nodePath);
        // A failed walk answers its own code, and nothing is saved.
        if (found.code != ReaderResult::kOk)
            return found.code;
        // A comment on a node that does not exist is not stored anywhere: the caller learns so (404).
        if (found.node == nullptr)
            return ReaderResult::kFileNotFound;
        // An attribute takes no comment; it stays as it is.
        if (found.node->getNodeType() != xercesc::DOMNode::ELEMENT_NODE)
            return ReaderResult::kOk;
        // The cast holds because the node type was just checked to be ELEMENT_NODE.
        static_cast<xercesc::DOMElement*>(found.node)->setAttribute(kUserCommentAttribute, comment.c_str());
        // A comment that XML cannot carry (a control character) fails in the writer, before the file is touched.
        document.SaveToFile(WideToNarrow(file), true);
    } catch (...) {
        // A failure while loading, walking or saving answers the exception's code, and the archive
        // is not touched.
        return ReaderResultOfCurrentException();
    }
    // The archive's checksum line of the data-set file is left as it was.
    if (IsArchivePath(request.filePath) && !ReplaceFileInArchive(request.filePath, file))
        return ReaderResult::kArchiveUpdateFailed;
    return ReaderResult::kOk;
}
