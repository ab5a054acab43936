/*
 * Finds, creates and fills the control-function entries of a bus element in the ISO 11783 data
 * set, matching entries by seven NAME fields and ignoring the identity number and industry group.
 * FindEntry walks the bus in document order. ControlFunctionIndex keeps a map from masked NAME to
 * entry node, which CatchUp grows from the last indexed sibling; Find checks each hit against the
 * document and, when the document has changed, drops the map and walks instead. WriteIdentity
 * keeps the name and address history of an entry's Part5 section, using a per-section HistoryEnd
 * cache, and then makes sure the later sections exist. The Build functions return an existing
 * section or create it with placeholder children and statuses, and MarkItemsNotCollected turns
 * requested placeholders from not available to not collected.
 */
#include "activity/dataset/ControlFunctionIdentity.h"

#include "activity/dataset/DataSetFilling.h"
#include "activity/dataset/SectionStatus.h"
#include "activity/dataset/xmlbinding/DomRoutines.h"
#include "activity/dataset/xmlbinding/Exceptions.h"
#include "activity/frame/Settings.h"

#include <xercesc/dom/DOMNode.hpp>

using namespace ISO11783_DataSet;
using Jov::XmlBinding::Element;

namespace {

bool ValueEquals(const Element<TextAndData>& element, std::uint32_t expected)
{
    // Only the first element is compared; a missing element or a missing value never matches.
    if (!element.Exists())
        return false;
    const TextAndData field = element.At(0);
    return field.Value.Exists() && field.Value.Get() == expected;
}

// The seven fields that tell entries apart.
bool NameMatches(const NameManagement& element, const NameFields& name)
{
    return ValueEquals(element.DeviceClass, name.deviceClass) &&
           ValueEquals(element.DeviceClassInstance, name.deviceClassInstance) &&
           ValueEquals(element.ECUInstance, name.ecuInstance) && ValueEquals(element.Function, name.function) &&
           ValueEquals(element.FunctionInstance, name.functionInstance) &&
           ValueEquals(element.ManufacturerCode, name.manufacturerCode) &&
           ValueEquals(element.SelfConfigurableAddress, name.selfConfigurableAddress);
}

// Ends at the first name that matches: in a check's entry that is the first, however many addresses
// the NAME claimed.
bool EntryMatches(const ControlFunctionData& entry, const NameFields& name)
{
    // An entry without a Part5 section has no names, so it matches nothing.
    if (!entry.ISO11783Part5.Exists())
        return false;
    return entry.ISO11783Part5.At(0).ISO11783Name.AnyOf(
        [&name](const NameManagement& element) { return NameMatches(element, name); });
}

// The NAME bits of the seven fields that tell entries apart: all but the identity number and the
// industry group (and the reserved bit, which is no field).
constexpr std::uint64_t kEntryKeyMask = NameValue({.selfConfigurableAddress = 1, .deviceClassInstance = 0xF,
                                                   .deviceClass = 0x7F, .function = 0xFF, .functionInstance = 0x1F,
                                                   .ecuInstance = 7, .manufacturerCode = 0x7FF});

// The value of one field, or nothing when the field is missing or its value fits no NAME field.
std::optional<std::int32_t> FieldValue(const Element<TextAndData>& element)
{
    if (!element.Exists())
        return std::nullopt;
    const TextAndData field = element.At(0);
    if (!field.Value.Exists())
        return std::nullopt;
    const std::uint64_t value = field.Value.Get();
    // Anything not above this bound fits an int32, so the cast below cannot overflow.
    if (value > 0x1FFFFF) // wider than the widest field
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

// The key of a name element, or nothing when it matches no NAME: a field missing, a value that is no
// number, or one too wide for its field (the index leaves such a name to the walk).
std::optional<std::uint64_t> NameKey(const NameManagement& element)
try {
    // Each field goes through FieldValue, so one missing or oversized field leaves the whole name
    // unindexed.
    const std::optional<std::int32_t> values[] = {
        FieldValue(element.SelfConfigurableAddress), FieldValue(element.DeviceClassInstance),
        FieldValue(element.DeviceClass),             FieldValue(element.Function),
        FieldValue(element.FunctionInstance),        FieldValue(element.ECUInstance),
        FieldValue(element.ManufacturerCode)};
    for (const std::optional<std::int32_t>& value : values)
        if (!value)
            return std::nullopt;
    const NameFields fields{.selfConfigurableAddress = *values[0], .deviceClassInstance = *values[1],
                            .deviceClass = *values[2], .function = *values[3], .functionInstance = *values[4],
                            .ecuInstance = *values[5], .manufacturerCode = *values[6]};
    const std::uint64_t key = NameValue(fields);
    // Decoding the key again must give back the same fields. For example, a function instance of
    // 32 does not fit its five bits, the round trip differs, and no key is made.
    if (NameFields::Of(key) != fields) // a value too wide spilt into the field above it
        return std::nullopt;
    return key;
} catch (const Jov::XmlBinding::Exception&) {
    return std::nullopt;
}

void SetField(Element<TextAndData>& element, std::uint32_t value, std::u16string_view text)
{
    // GetOrAppend reuses the first existing element, so writing a name again overwrites its fields
    // instead of adding more.
    TextAndData field = element.GetOrAppend();
    field.Value.Set(value);
    field.String.Set(text);
}

void AppendEmptyLanguageItems(LanguageCommand language)
{
    language.languageCode.Append();
    language.NumberFormat.Append();
    language.DateFormat.Append();
    language.UnitsOfMeasure.Append();
}

} // namespace

std::optional<ControlFunctionData> FindEntry(const ISO11783Part2& bus, std::uint64_t name)
{
    // The NAME is decoded once, outside the loop over entries.
    const NameFields decoded = NameFields::Of(name);
    // Walks in document order and stops at the first entry with a matching name, the same entry
    // the index keeps for a key.
    for (std::size_t i = 0, n = bus.ControlFunction.Count(); i < n; ++i) {
        ControlFunctionData entry = bus.ControlFunction.At(i);
        if (EntryMatches(entry, decoded))
            return entry;
    }
    return std::nullopt;
}

namespace {

ControlFunctionData AppendEntry(ISO11783Part2& bus, std::uint64_t name)
{
    ControlFunctionData entry = bus.ControlFunction.Append();
    // The new entry gets one name and no address; WriteIdentity later gives that name its first
    // address.
    ISO11783Part5Data part5 = SetSectionStatus(entry.ISO11783Part5.Append(), DataSetStatus::kOk);
    DecodeName(part5.ISO11783Name.Append(), name);
    return entry;
}

} // namespace

std::optional<ControlFunctionData> ControlFunctionIndex::Find(std::uint64_t name)
{
    // Without a bus node the index has nothing to hang on, so the walk is used and raises as it
    // would.
    if (m_bus.GetNode() == nullptr)
        return FindEntry(m_bus, name); // raises as the walk does
    // Masking drops the identity number and industry group, so NAMEs that differ only there share
    // a key.
    const std::uint64_t key = name & kEntryKeyMask;
    auto it = m_byKey.find(key);
    if (it == m_byKey.end()) {
        // A miss may only mean the entry was appended after the last catch-up, so new entries are
        // indexed before the second look.
        CatchUp();
        it = m_byKey.find(key);
    }
    if (it == m_byKey.end())
        return std::nullopt;
    const ControlFunctionData entry(it->second);
    // A hit is used only while its node is still a child of the bus and still matches all seven
    // fields.
    if (entry.GetNode()->getParentNode() == m_bus.GetNode() && EntryMatches(entry, NameFields::Of(name)))
        return entry;
    // Changed behind the index: the walk answers, and the index starts again from the document.
    Forget();
    // After Forget the map is empty, and the next miss rebuilds it from the first child of the
    // bus.
    return FindEntry(m_bus, name);
}

ControlFunctionData ControlFunctionIndex::FindOrCreate(std::uint64_t name)
{
    if (std::optional<ControlFunctionData> found = Find(name))
        return *found;
    ControlFunctionData entry = AppendEntry(m_bus, name);
    // The new entry is the last sibling, so this catch-up indexes it and the next Find hits
    // without a walk.
    CatchUp();
    return entry;
}

void ControlFunctionIndex::CatchUp()
{
    // When the last indexed node has been detached from the bus, its siblings can no longer be
    // trusted, so indexing starts over.
    if (m_lastIndexed && m_lastIndexed->getParentNode() != m_bus.GetNode())
        Forget();
    for (xercesc::DOMNode* next = m_lastIndexed ? m_lastIndexed->getNextSibling() : m_bus.GetNode()->getFirstChild(); next;
         next = next->getNextSibling()) {
        // Other children of the bus are skipped, and m_lastIndexed moves only on ControlFunction
        // elements.
        if (Jov::XmlBinding::Dom::Matches(next, m_bus.ControlFunction.Info())) {
            Add(next);
            m_lastIndexed = next;
        }
    }
}

void ControlFunctionIndex::Add(xercesc::DOMNode* node)
{
    const ControlFunctionData entry(node);
    // Entries without a Part5 section are not indexed; Find still reaches them only through a
    // walk.
    if (!entry.ISO11783Part5.Exists())
        return;
    entry.ISO11783Part5.At(0).ISO11783Name.ForEach([this, node](const NameManagement& element) {
        if (const std::optional<std::uint64_t> key = NameKey(element))
            m_byKey.emplace(*key, node); // an earlier entry of the key keeps it
    });
}

void ControlFunctionIndex::Forget()
{
    m_byKey.clear();
    m_lastIndexed = nullptr;
}

ControlFunctionIndex::HistoryEnd& ControlFunctionIndex::EndOfHistory(const ISO11783Part5Data& part5)
{
    xercesc::DOMNode* const node = part5.GetNode();
    // operator[] creates a zeroed cache for a section seen for the first time; a zeroed cache has
    // no addresses, so it is counted.
    HistoryEnd& end = m_historyEnds[node];
    // Known while its last address is still the section's last; before the first address it is counted
    // again (a walk over the names alone).
    const bool known = end.addresses > 0 && end.firstAddress->getParentNode() == node &&
                       end.lastAddress->getParentNode() == node &&
                       !Jov::XmlBinding::Dom::NextElement(end.lastAddress, part5.ECUAddress.Info());
    if (known)
        return end;
    end = HistoryEnd{};
    // The recount walks every child once, counting names and addresses and keeping the first and
    // last address nodes.
    for (xercesc::DOMNode* child = node->getFirstChild(); child; child = child->getNextSibling()) {
        if (Jov::XmlBinding::Dom::Matches(child, part5.ISO11783Name.Info())) {
            ++end.names;
        } else if (Jov::XmlBinding::Dom::Matches(child, part5.ECUAddress.Info())) {
            if (end.addresses++ == 0)
                end.firstAddress = child;
            end.lastAddress = child;
        }
    }
    return end;
}

void ControlFunctionIndex::WriteIdentity(ControlFunctionData entry, const ControlFunctionRecord& record,
                                         std::uint8_t claimedAddress)
{
    // The entry and its Part5 section are marked ok whether they are new or existing.
    SetSectionStatus(entry, DataSetStatus::kOk);
    ISO11783Part5Data part5 = SetSectionStatus(entry.ISO11783Part5.GetOrAppend(), DataSetStatus::kOk);
    HistoryEnd& end = EndOfHistory(part5);
    // A claim at the address already last in the history adds nothing, so repeated claims at one
    // address leave one record.
    const bool sameAddress = end.addresses > 0 && ECUAddress(end.lastAddress).CurrentAddress.Exists() &&
                             ECUAddress(end.lastAddress).CurrentAddress.Get() == claimedAddress;
    if (!sameAddress) {
        // A name written when the entry was made (before its NAME claimed an address) takes this
        // address; otherwise every new address brings a name of its own, placed after the earlier
        // names and before the addresses.
        NameManagement nameElement;
        // For example, a fresh entry from AppendEntry has 1 name and 0 addresses, so name 0 is
        // reused. A later claim at a new address finds 1 and 1, so a new name is appended.
        if (end.names > end.addresses) {
            nameElement = part5.ISO11783Name.At(end.addresses);
        } else {
            nameElement = SetSectionStatus(part5.ISO11783Name.Append(), DataSetStatus::kOk);
            ++end.names;
            if (end.addresses > 0)
                part5.GetNode()->insertBefore(nameElement.GetNode(), end.firstAddress);
        }
        ECUAddress address = SetSectionStatus(part5.ECUAddress.Append(), DataSetStatus::kOk);
        address.CurrentAddress.Set(claimedAddress);
        // The cache is updated in place, so the next call finds it still valid and skips the
        // recount.
        if (end.addresses++ == 0)
            end.firstAddress = address.GetNode();
        end.lastAddress = address.GetNode();
        // Fields are written last, so a reused name also takes the values of this record's NAME.
        DecodeName(nameElement, record.name);
    }
    // BuildPart6 marks the section ok, and this call then sets it to not collected on every write.
    SetSectionStatus(BuildPart6(entry), DataSetStatus::kNotCollected);
    GetPart7Section(entry);
    BuildPart8(entry);
    BuildPart10(entry);
    BuildPart12(entry);
}

void DecodeName(NameManagement nameElement, std::uint64_t name)
{
    const NameFields d = NameFields::Of(name);
    // Each field gets its number and a text; manufacturer, function, device class and industry
    // group texts come from lookups, and the others are the number again.
    SetField(nameElement.ManufacturerCode, d.manufacturerCode, LookupManufacturerCode(name));
    SetField(nameElement.FunctionInstance, d.functionInstance, NumberToText(d.functionInstance));
    SetField(nameElement.ECUInstance, d.ecuInstance, NumberToText(d.ecuInstance));
    SetField(nameElement.Function, d.function, LookupFunction(name));
    SetField(nameElement.DeviceClass, d.deviceClass, LookupDeviceClass(name));
    SetField(nameElement.SelfConfigurableAddress, d.selfConfigurableAddress, d.selfConfigurableAddress ? u"Yes" : u"No");
    // The industry group gets only a text, with no numeric value.
    nameElement.IndustryGroup.GetOrAppend().Set(LookupIndustryGroup(name));
    SetField(nameElement.DeviceClassInstance, d.deviceClassInstance, NumberToText(d.deviceClassInstance));
    SetSectionStatus(nameElement, DataSetStatus::kOk);
}

ISO11783Part6Data BuildPart6(ControlFunctionData entry)
{
    // Existing or new, the section is marked ok.
    return SetSectionStatus(entry.ISO11783Part6.GetOrAppend(), DataSetStatus::kOk);
}

ISO11783Part8Data BuildPart8(ControlFunctionData entry)
{
    // An existing section is returned with its status and children untouched.
    if (entry.ISO11783Part8.Exists())
        return entry.ISO11783Part8.At(0);
    // A new section is a placeholder: it and its FailedMessages child start as not collected.
    ISO11783Part8Data part8 = SetSectionStatus(entry.ISO11783Part8.Append(), DataSetStatus::kNotCollected);
    SetSectionStatus(part8.FailedMessages.Append(), DataSetStatus::kNotCollected);
    return part8;
}

ISO11783Part10Data BuildPart10(ControlFunctionData entry)
{
    // As with Part8, an existing section keeps its status; only a new one gets the placeholder
    // children below.
    if (entry.ISO11783Part10.Exists())
        return entry.ISO11783Part10.At(0);
    ISO11783Part10Data part10 = SetSectionStatus(entry.ISO11783Part10.Append(), DataSetStatus::kNotCollected);
    TaskControllerInformation tc =
        SetSectionStatus(part10.TaskControllerInformation.Append(), DataSetStatus::kNotCollected);
    SetSectionStatus(tc.TCStatus.Append(), DataSetStatus::kNotCollected);
    // The localization label gets empty language items to be filled later.
    AppendEmptyLanguageItems(SetSectionStatus(tc.LocalizationLabel.Append(), DataSetStatus::kNotCollected));
    return part10;
}

ISO11783Part12Data BuildPart12(ControlFunctionData entry)
{
    if (entry.ISO11783Part12.Exists())
        return SetSectionStatus(entry.ISO11783Part12.At(0), DataSetStatus::kOk);
    ISO11783Part12Data part12 = entry.ISO11783Part12.Append();
    SetSectionStatus(part12.ecuIdentificationInformation.Append(), DataSetStatus::kNotAvailable);
    SetSectionStatus(part12.ecuSoftwareIdentificaton.Append(), DataSetStatus::kNotAvailable);
    SetSectionStatus(part12.ecuDiagnosticProtocol.Append(), DataSetStatus::kNotAvailable);
    SetSectionStatus(part12.VehicleIdentificationNumber.Append(), DataSetStatus::kNotAvailable);
    // dm1 and dm2 before the functionalities, as readers have always found them; readers match names.
    SetSectionStatus(part12.dm1.Append(), DataSetStatus::kNotCollected);
    SetSectionStatus(part12.dm2.Append(), DataSetStatus::kNotCollected);
    // The functionalities placeholder starts with a count of 0.
    SetSectionStatus(part12.ControlFunctionFunctionalities.Append(), DataSetStatus::kNotAvailable)
        .NumberOfFunctionalities.Set(0);
    SetSectionStatus(part12.ProductIdentification.Append(), DataSetStatus::kNotAvailable);
    return SetSectionStatus(part12, DataSetStatus::kOk);
}

ISO11783Part13Data BuildPart13(ControlFunctionData entry)
{
    // An existing section is marked ok again; only a new one gets the file-server placeholders
    // below.
    if (entry.ISO11783Part13.Exists())
        return SetSectionStatus(entry.ISO11783Part13.At(0), DataSetStatus::kOk);
    ISO11783Part13Data part13 = entry.ISO11783Part13.Append();
    FileServerInformation fs = SetSectionStatus(part13.FileServerInformation.Append(), DataSetStatus::kNotCollected);
    SetSectionStatus(fs.FSStatus.Append(), DataSetStatus::kNotCollected);
    SetSectionStatus(fs.FSProperties.Append(), DataSetStatus::kNotAvailable);
    SetSectionStatus(fs.CurrentDirectory.Append(), DataSetStatus::kNotAvailable);
    SetSectionStatus(part13.FileSystem.Append(), DataSetStatus::kNotCollected);
    return SetSectionStatus(part13, DataSetStatus::kOk);
}

void MarkItemsNotCollected(ControlFunctionData entry, std::uint32_t items)
{
    const auto mark = [items](std::uint32_t item, const auto& sections) {
        // Only the first section of each kind is looked at, and only when its bit is set in items.
        if ((items & item) == 0 || !sections.Exists())
            return;
        const UseInformation section(sections.At(0).GetNode());
        // Only a placeholder still marked not available moves to not collected; any other status,
        // such as ok, is left as it is.
        if (section.Status.Exists() && section.Status.Get() == DataSetStatus::kNotAvailable)
            SetUseInformationStatus(section, DataSetStatus::kNotCollected);
    };
    if (entry.ISO11783Part7.Exists()) {
        const ISO11783Part7Data part7 = entry.ISO11783Part7.At(0);
        mark(RequestedItem::kRequiredTractorFacilities, part7.RequiredTractorFacility);
        mark(RequestedItem::kTractorFacilitiesResponse, part7.TractorFacilityResponse);
        mark(RequestedItem::kTimeDate, part7.TimeDate);
        mark(RequestedItem::kLanguage, part7.LanguageCommand);
    }
    if (entry.ISO11783Part12.Exists()) {
        const ISO11783Part12Data part12 = entry.ISO11783Part12.At(0);
        mark(RequestedItem::kEcuIdentification, part12.ecuIdentificationInformation);
        mark(RequestedItem::kSoftwareIdentification, part12.ecuSoftwareIdentificaton);
        mark(RequestedItem::kDiagnosticProtocol, part12.ecuDiagnosticProtocol);
        mark(RequestedItem::kVehicleIdentification, part12.VehicleIdentificationNumber);
        mark(RequestedItem::kFunctionalities, part12.ControlFunctionFunctionalities);
        mark(RequestedItem::kProductIdentification, part12.ProductIdentification);
    }
    // The file-server items are marked only when Part13 has its FileServerInformation section.
    if (entry.ISO11783Part13.Exists() && entry.ISO11783Part13.At(0).FileServerInformation.Exists()) {
        const FileServerInformation fs = entry.ISO11783Part13.At(0).FileServerInformation.At(0);
        mark(RequestedItem::kFsGetProperties, fs.FSProperties);
        mark(RequestedItem::kFsGetCurrentDirectory, fs.CurrentDirectory);
    }
}
