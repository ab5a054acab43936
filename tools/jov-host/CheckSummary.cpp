/*
 * Builds a plain-text summary of a network check's result archive. The data set is extracted from
 * the archive, loaded, and its temporary folder removed. The archive's ASC trace entries are then
 * scanned for the frame count and the NAMEs claimed. SummaryWriter prints each control function's
 * address, NAME and identification as it goes. It gathers services and unanswered items across all
 * control functions and prints them at the end. Any exception while reading becomes a single
 * "could not be read" line instead of the summary.
 */
#include "tools/jov-host/CheckSummary.h"

#include "ISO11783_DataSet/Binding.h"
#include "activity/bus/NameFields.h"
#include "activity/dataset/xmlbinding/XercesPlatform.h"
#include "activity/frame/Helpers.h"
#include "activity/frame/ResultArchive.h"
#include "activity/frame/ZipReader.h"
#include "platform/Text.h"

#include <cinttypes>
#include <cstdlib>
#include <cstdio>
#include <optional>
#include <sstream>
#include <vector>

namespace JovHost {

namespace {

using namespace ISO11783_DataSet;
using Jov::Platform::Utf16ToUtf8;

// An attribute's value as text; nothing when it is missing or not a value of its type.
template <class Attribute>
std::optional<std::string> Text(const Attribute& attribute)
{
    // A missing attribute gives nullopt before Get is tried. An exception from Get, for a value
    // that is not of its type, also gives nullopt, so callers show "-" or skip it.
    if (!attribute.Exists())
        return std::nullopt;
    try {
        const auto value = attribute.Get();
        // if constexpr picks the conversion by the value's type: UTF-16 text becomes UTF-8, a bool
        // becomes "yes" or "no", and a number goes through to_string.
        if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::u16string>)
            return Utf16ToUtf8(value);
        else if constexpr (std::is_same_v<std::decay_t<decltype(value)>, bool>)
            return std::string(value ? "yes" : "no");
        else
            return std::to_string(value);
    } catch (...) {
        return std::nullopt;
    }
}

bool IsOk(const UseInformation& section)
{
    // A missing or unreadable Status counts as not OK.
    return Text(section.Status).value_or("") == "OK";
}

// The first element of a member, when there is one.
template <class Member>
auto First(const Member& member) -> std::optional<decltype(member.At(0))>
{
    if (!member.Exists())
        return std::nullopt;
    // Only the first element is read, however many the member holds.
    return member.At(0);
}

// A NAME field: its value, then its text from the settings file when it has one.
std::string NameField(const char* label, const Jov::XmlBinding::Element<TextAndData>& member, bool withText)
{
    std::string line = std::string(label) + " ";
    const auto field = First(member);
    // With no element the field reads, for example, "instance -". With withText, the settings text
    // follows the value after a space.
    if (!field)
        return line + "-";
    line += Text(field->Value).value_or("-");
    if (withText)
        line += " " + Text(field->String).value_or("");
    return line;
}

// The first section of a member of a part, when it holds an answer.
template <class Part, class Member>
auto Answered(const std::optional<Part>& part, const Member Part::*member) -> decltype(First((*part).*member))
{
    // The pointer to member lets one template reach any section of any part. A section that is
    // present but not OK is dropped, so only answered sections come back.
    if (!part)
        return std::nullopt;
    auto section = First((*part).*member);
    if (section && !IsOk(*section))
        section.reset();
    return section;
}

std::string Quoted(const std::optional<std::string>& text)
{
    // A missing value prints "-" rather than empty quotes, so it stays distinct from an empty
    // text.
    return text ? "\"" + *text + "\"" : "-";
}

// What the summary takes from the archive's CAN trace: the number of frames, and every NAME claimed
// (address claims, in the order sent), which the data set keeps only in decoded fields.
struct TraceFacts {
    // Counts every Rx or Tx line, whatever its format or length.
    std::uint64_t frames = 0;
    // Kept in trace order and with repeats, so a later claim from the same address follows an
    // earlier one.
    std::vector<std::pair<std::uint8_t, std::uint64_t>> claims; // source address, NAME
};

// The PDU format byte of the address-claimed parameter group, found in bits 16 to 23 of the 29-bit
// identifier.
constexpr unsigned kAddressClaimedFormat = 0xEE;

// One ASC frame line: "<time> <channel> <id>x <Rx|Tx> d <length> <bytes>...".
void ReadTraceLine(const std::string& line, TraceFacts& facts)
{
    std::istringstream words(line);
    std::string time, channel, id, direction, kind;
    unsigned length = 0;
    words >> time >> channel >> id >> direction;
    // Lines whose fourth word is neither Rx nor Tx, such as headers and comments, are not frames
    // and are not counted.
    if (direction != "Rx" && direction != "Tx")
        return;
    ++facts.frames;
    // Only 8-byte data frames with an extended identifier (trailing x) can be claims. Other frames
    // have already been counted.
    if (!(words >> kind >> length) || kind != "d" || length != 8 || id.size() < 2 || id.back() != 'x')
        return;
    // strtoul stops at the x, so "18EEFF26x" gives 0x18EEFF26. Its bits 16 to 23 are 0xEE, so it
    // is a claim, and its low byte 0x26 is source address 38.
    const unsigned long header = std::strtoul(id.c_str(), nullptr, 16);
    if (((header >> 16) & 0xFF) != kAddressClaimedFormat)
        return;
    std::uint64_t name = 0;
    // The NAME is little-endian: data bytes 01 02 ... 08 give 0x0807060504030201.
    for (unsigned i = 0; i < 8; ++i) {
        std::string byte;
        // A line cut short adds no claim, though it was counted as a frame.
        if (!(words >> byte))
            return;
        name |= static_cast<std::uint64_t>(std::strtoul(byte.c_str(), nullptr, 16) & 0xFF) << (8 * i);
    }
    facts.claims.emplace_back(static_cast<std::uint8_t>(header & 0xFF), name);
}

TraceFacts ReadTrace(const std::filesystem::path& archive)
{
    TraceFacts facts;
    ZipReader reader;
    std::uint64_t count = 0;
    // An archive that cannot be opened or counted gives zero frames and no claims, and the summary
    // goes on without them.
    if (reader.Open(archive.string()) != ZipResult::kOk || reader.GetEntryCount(count) != ZipResult::kOk)
        return facts;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::string name;
        // Only entries whose names end in .asc are read.
        if (reader.GetEntryName(i, name) != ZipResult::kOk || !name.ends_with(".asc"))
            continue;
        // Read in place, line by line; a damaged entry counts for nothing.
        TraceFacts entry;
        std::string pending;
        // The reader hands over chunks that may split a line. Complete lines are parsed, and the
        // tail waits in pending for the next chunk.
        const int read = reader.ReadEntry(i, ArchiveLimits{}.maxEntryBytes, [&](const char* data, std::size_t size) {
            pending.append(data, size);
            std::size_t start = 0;
            for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
                ReadTraceLine(pending.substr(start, end - start), entry);
            pending.erase(0, start);
            return 0;
        });
        if (read != ZipResult::kOk)
            continue;
        // A final line with no trailing newline is still read.
        if (!pending.empty())
            ReadTraceLine(pending, entry);
        facts.frames += entry.frames;
        facts.claims.insert(facts.claims.end(), entry.claims.begin(), entry.claims.end());
    }
    return facts;
}

struct Service {
    std::string what;
    std::string address;
    std::string detail; // ", version 3" or ", class 2"; empty when the data set has none
};

// Holds references to the output and the trace, which must outlive it. Services and unanswered
// lines build up over every ControlFunction call and are printed only by End, which comes after
// the last one.
class SummaryWriter {
public:
    SummaryWriter(std::ostringstream& out, const TraceFacts& trace) : m_out(out), m_trace(trace) {}

    void ControlFunction(const ControlFunctionData& cf)
    {
        const auto part5 = First(cf.ISO11783Part5);
        std::string address = "?";
        std::string history;
        if (part5) {
            // One walk: a control function in a claim storm has thousands.
            bool first = true;
            // address ends as the last current address. history joins them all, for example "128
            // -> 38".
            part5->ECUAddress.ForEach([&](const ECUAddress& element) {
                address = Text(element.CurrentAddress).value_or("?");
                history += (first ? "" : " -> ") + address;
                first = false;
            });
        }
        m_out << "  " << address;
        // The history is shown only when more than one address was recorded.
        if (history.find("->") != std::string::npos)
            m_out << " (addresses " << history << ")";
        // The last NAME-management element is the one described.
        if (part5 && part5->ISO11783Name.Exists())
            Name(part5->ISO11783Name.Last(), address);
        else
            m_out << "  no NAME\n";
        Identification(cf);
        Services(cf, address);
        Unanswered(cf, address);
    }

    // The NAME as claimed: the last claim from the address whose fields are those the data set holds.
    std::optional<std::uint64_t> ClaimedName(const NameManagement& name, const std::string& address) const
    {
        // A missing or unreadable field gives nullopt. nullopt equals no decoded field, so such a
        // NAME matches no claim.
        const auto value = [](const Jov::XmlBinding::Element<TextAndData>& member) -> std::optional<std::uint64_t> {
            const auto field = First(member);
            if (!field || !field->Value.Exists())
                return std::nullopt;
            try {
                return field->Value.Get();
            } catch (...) {
                return std::nullopt;
            }
        };
        // Read once: the data set's fields do not change from one claim to the next.
        const auto function = value(name.Function);
        const auto deviceClass = value(name.DeviceClass);
        const auto manufacturerCode = value(name.ManufacturerCode);
        const auto ecuInstance = value(name.ECUInstance);
        const auto functionInstance = value(name.FunctionInstance);
        const auto deviceClassInstance = value(name.DeviceClassInstance);
        std::optional<std::uint64_t> found;
        // Every claim is checked and the last match wins. The source is compared as decimal text,
        // so source 38 matches address "38", and "?" matches nothing.
        for (const auto& [source, claimed] : m_trace.claims) {
            const NameFields d = NameFields::Of(claimed);
            if (std::to_string(source) == address && function == d.function && deviceClass == d.deviceClass &&
                manufacturerCode == d.manufacturerCode && ecuInstance == d.ecuInstance &&
                functionInstance == d.functionInstance && deviceClassInstance == d.deviceClassInstance)
                found = claimed;
        }
        return found;
    }

    void Name(const NameManagement& name, const std::string& address)
    {
        const std::optional<std::uint64_t> claimed = ClaimedName(name, address);
        std::string industryGroup;
        // The industry group number comes only from the claimed NAME; the data set's text for it
        // is appended after it.
        if (claimed)
            industryGroup = std::to_string(NameFields::Of(*claimed).industryGroup) + " ";
        if (const auto group = First(name.IndustryGroup))
            industryGroup += Utf16ToUtf8(group->Get());
        // The buffer holds the fallback text and is overwritten only when a claim was found.
        char hex[32] = "(no claim in the trace)";
        // PRIX64 with %016 gives 16 upper-case hex digits, zero-padded.
        if (claimed)
            std::snprintf(hex, sizeof hex, "%016" PRIX64, *claimed);
        m_out << "  NAME " << hex << "\n"
              << "      industry group " << (industryGroup.empty() ? "-" : industryGroup) << ", "
              << NameField("device class", name.DeviceClass, true) << ", "
              << NameField("instance", name.DeviceClassInstance, false) << "\n"
              << "      " << NameField("function", name.Function, true) << ", "
              << NameField("instance", name.FunctionInstance, false) << ", "
              << NameField("ECU instance", name.ECUInstance, false) << "\n"
              << "      " << NameField("manufacturer", name.ManufacturerCode, true) << ", "
              << NameField("self-configurable", name.SelfConfigurableAddress, false) << "\n";
    }

    void Identification(const ControlFunctionData& cf)
    {
        const auto part12 = First(cf.ISO11783Part12);
        if (!part12)
            return;
        // Lines print only for OK sections; a section that is there but not answered is listed by
        // Unanswered instead.
        if (const auto id = First(part12->ecuIdentificationInformation); id && IsOk(*id))
            m_out << "      ECU part number " << Quoted(Text(id->ecuPartNumber)) << ", serial number "
                  << Quoted(Text(id->ecuSerialNumber)) << ", maker " << Quoted(Text(id->ecuManufactureName)) << "\n";
        if (const auto software = First(part12->ecuSoftwareIdentificaton); software && IsOk(*software))
            m_out << "      software " << Quoted(Text(software->ecuSoftwareIdentification)) << "\n";
    }

    // What the control function serves: a section of its own that holds an answer, or its answered
    // compliance certificate; the version where the data set has one.
    void Services(const ControlFunctionData& cf, const std::string& address)
    {
        const auto part7 = First(cf.ISO11783Part7);
        std::optional<IsoBusComplianceCertification> certificate;
        if (part7)
            if (const auto c = First(part7->ComplianceCertification); c && IsOk(*c) && !Text(c->ToolComment))
                certificate = c;
        // A flag counts only when a certificate is in use and the flag's text is "yes".
        const auto certified = [&](const auto& flag) { return certificate && Text(flag).value_or("") == "yes"; };

        // A service is listed when its section answered or the certificate claims it. Its version
        // comes only from an answered section; otherwise there is no detail.
        const auto vt = Answered(First(cf.ISO11783Part6), &ISO11783Part6Data::VTInformation);
        if (vt || (certificate && certified(certificate->virtualTerminal)))
            Add("virtual terminal", address, vt ? Text(vt->versionNumber) : std::nullopt, "version");
        const auto tc = Answered(First(cf.ISO11783Part10), &ISO11783Part10Data::TaskControllerInformation);
        if (tc || (certificate && certified(certificate->taskController)))
            Add("task controller", address, tc ? Text(tc->Version) : std::nullopt, "version");
        const auto fs = Answered(First(cf.ISO11783Part13), &ISO11783Part13Data::FileServerInformation);
        if (fs || (certificate && certified(certificate->fileServer))) {
            std::optional<std::string> version = fs ? Text(fs->Version) : std::nullopt;
            // When FileServerInformation has no version, the version of its answered FSProperties
            // is used.
            if (const auto properties = fs ? Answered(fs, &FileServerInformation::FSProperties) : std::nullopt; !version && properties)
                version = Text(properties->Version);
            Add("file server", address, version, "version");
        }
        // The tractor ECU answers with the facilities it offers.
        const auto tecu = Answered(part7, &ISO11783Part7Data::TractorFacilityResponse);
        if (tecu || (certificate && (certified(certificate->tECUClass1) || certified(certificate->tECUClass2) ||
                                     certified(certificate->tECUClass3))))
            Add("tractor ECU", address, tecu ? Text(tecu->tractorClass) : std::nullopt, "class");
    }

    void Add(const char* what, const std::string& address, const std::optional<std::string>& value, const char* label)
    {
        // For example, Add("task controller", "38", "4", "version") is later printed as "task
        // controller at 38, version 4".
        m_services.push_back({what, address, value ? ", " + std::string(label) + " " + *value : ""});
    }

    // The requested items that the data set holds no answer for (refused or not answered).
    void Unanswered(const ControlFunctionData& cf, const std::string& address)
    {
        std::vector<std::string> items;
        auto look = [&](const auto& member, const char* what) {
            // Only sections that are present and not OK are listed; an absent section is not.
            if (const auto section = First(member); section && !IsOk(*section))
                items.push_back(what);
        };
        if (const auto part7 = First(cf.ISO11783Part7)) {
            look(part7->RequiredTractorFacility, "required tractor facilities");
            look(part7->TractorFacilityResponse, "tractor facilities response");
            look(part7->TimeDate, "time and date");
            look(part7->LanguageCommand, "language");
        }
        if (const auto part12 = First(cf.ISO11783Part12)) {
            look(part12->ecuIdentificationInformation, "ECU identification");
            look(part12->ecuSoftwareIdentificaton, "software identification");
            look(part12->ecuDiagnosticProtocol, "diagnostic protocol");
            look(part12->VehicleIdentificationNumber, "vehicle identification");
            look(part12->ControlFunctionFunctionalities, "control-function functionalities");
            look(part12->ProductIdentification, "product identification");
        }
        if (items.empty())
            return;
        // For example "  38: time and date, language".
        std::string line = "  " + address + ":";
        for (std::size_t i = 0; i < items.size(); ++i)
            line += (i ? ", " : " ") + items[i];
        m_unanswered.push_back(line);
    }

    void End()
    {
        m_out << "Network services:\n";
        if (m_services.empty())
            m_out << "  none\n";
        for (const Service& s : m_services)
            m_out << "  " << s.what << " at " << s.address << s.detail << "\n";
        m_out << "Not answered or refused:\n";
        if (m_unanswered.empty())
            m_out << "  nothing\n";
        for (const std::string& line : m_unanswered)
            m_out << line << "\n";
        // The frame total covers every ASC entry of the archive together.
        m_out << "CAN trace: " << m_trace.frames << " frames\n";
    }

private:
    std::ostringstream& m_out;
    const TraceFacts& m_trace;
    std::vector<Service> m_services;
    std::vector<std::string> m_unanswered;
};

// Every control function of the bus: those not grouped into an ECU, then each ECU's.
std::vector<ControlFunctionData> ControlFunctions(const ISO11783Part2& bus)
{
    std::vector<ControlFunctionData> all;
    // Control functions outside any ECU come first, then each ECU's in turn, and they are printed
    // in this order.
    for (std::size_t c = 0, n = bus.ControlFunction.Count(); c < n; ++c)
        all.push_back(bus.ControlFunction.At(c));
    for (std::size_t e = 0, ecus = bus.ECU.Count(); e < ecus; ++e) {
        const ECU ecu = bus.ECU.At(e);
        for (std::size_t c = 0, n = ecu.ControlFunction.Count(); c < n; ++c)
            all.push_back(ecu.ControlFunction.At(c));
    }
    return all;
}

} // namespace

std::string CheckSummaryText(const std::filesystem::path& archive)
{
    std::ostringstream out;
    try {
        // Lives for the whole try block, around the loading and reading of the document.
        const Jov::XmlBinding::XercesPlatform platform;
        // Always a copy in a folder of its own, whatever the archive is called: that folder alone goes.
        const std::u16string data = ExtractDataSetFromArchive(Jov::Platform::Utf8ToUtf16(archive.string()));
        // An empty path means the archive held no data set to extract.
        if (data.empty())
            return "Summary: the archive holds no data set\n";
        std::optional<IsoBusDataSet> document;
        std::exception_ptr failure;
        // A load failure is held, not thrown at once, so the extracted folder is removed before
        // the error is rethrown.
        try {
            document.emplace(IsoBusDataSet::LoadFromFile(WideToNarrow(data)));
        } catch (...) {
            failure = std::current_exception();
        }
        std::error_code ec;
        // A removal error goes into ec and is dropped, so cleanup cannot throw.
        std::filesystem::remove_all(std::filesystem::path(Jov::Platform::Utf16ToUtf8(data)).parent_path(), ec);
        if (failure)
            std::rethrow_exception(failure);
        // The trace is read from the archive itself, separately from the data set.
        const TraceFacts trace = ReadTrace(archive);
        SummaryWriter writer(out, trace);
        std::vector<ControlFunctionData> controlFunctions;
        // Only the first data set's first bus is summarised. Without one, the count is 0 and the
        // lists read "none" and "nothing".
        if (document->DataSet.Exists() && document->DataSet.At(0).ISO11783Bus.Exists())
            controlFunctions = ControlFunctions(document->DataSet.At(0).ISO11783Bus.At(0));
        out << "Control functions: " << controlFunctions.size() << "\n";
        for (const ControlFunctionData& cf : controlFunctions)
            writer.ControlFunction(cf);
        writer.End();
    } catch (const std::exception& e) {
        return std::string("Summary: the data set could not be read: ") + e.what() + "\n";
    } catch (...) {
        return "Summary: the data set could not be read\n";
    }
    return out.str();
}

} // namespace JovHost
