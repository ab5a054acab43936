// A control function's entry in the data set: found by the fields of its NAME, its identity (the NAME
// decoded into texts, and one address entry per address it claimed) and the skeleton of the sections
// of ISO 11783 parts 6 to 13, so that a control function that answers nothing is still present with
// each item marked as not collected or not available.
//
// The entry of a NAME is the first ControlFunction of the bus whose ISO11783Name carries equal device
// class, device class instance, ECU instance, function, function instance, manufacturer code and
// self-configurable address values; the identity number and the industry group are not compared, so
// two control functions that differ only there share one entry.
#pragma once

#include "ISO11783_DataSet/Binding.h"
#include "activity/bus/NameFields.h"
#include "activity/dataset/ControlFunctionRecord.h"

#include <cstdint>
#include <optional>
#include <unordered_map>

// The walk over the bus in document order, for callers without an index.
std::optional<ISO11783_DataSet::ControlFunctionData> FindEntry(const ISO11783_DataSet::ISO11783Part2& bus, std::uint64_t name);

// The entries of one bus section by the NAME fields that tell them apart, so that finding the entry of a
// message's sender does not walk the whole bus, and where each entry's address history ends, so that a
// claim does not walk the history. The document stays the only store: the index holds nodes of it (and
// the counts of names and addresses that WriteIdentity wrote) and answers what FindEntry answers as long
// as names are written only into the entry found for them (as a check does). Entries appended by others
// are learnt when a lookup misses (a check only appends entries); a node that no longer matches its key,
// or that left the bus, sends the index back to a walk of the whole bus.
class ControlFunctionIndex {
public:
    explicit ControlFunctionIndex(ISO11783_DataSet::ISO11783Part2 bus) : m_bus(bus) {}

    std::optional<ISO11783_DataSet::ControlFunctionData> Find(std::uint64_t name);
    // A new entry gets its ISO11783Part5 with the NAME written at once, so that it is found again; its
    // address is added when the NAME claims one.
    ISO11783_DataSet::ControlFunctionData FindOrCreate(std::uint64_t name);

    // After an address claim: marks the entry and its part 5, adds the NAME and the address when the
    // address differs from the last one written, and builds the skeleton of parts 6, 7, 8, 10 and 12.
    // Where the entry's address history ends is kept, so that a claim costs the same however many
    // came before it (a control function in a claim storm adds thousands).
    void WriteIdentity(ISO11783_DataSet::ControlFunctionData entry, const ControlFunctionRecord& record,
                       std::uint8_t claimedAddress);

private:
    // The names and addresses of one ISO11783Part5 as WriteIdentity left them: names first, then the
    // addresses. Taken as known while its last address is still the section's last address (the
    // history is written here alone, as in a check); counted again by one walk otherwise.
    struct HistoryEnd {
        std::size_t names = 0;
        std::size_t addresses = 0;
        xercesc::DOMNode* firstAddress = nullptr;
        xercesc::DOMNode* lastAddress = nullptr;
    };
    HistoryEnd& EndOfHistory(const ISO11783_DataSet::ISO11783Part5Data& part5);

    // Indexes the entries after the last one indexed, in document order (the first entry of a key
    // keeps it); all of them again when the last one indexed has left the bus.
    void CatchUp();
    void Add(xercesc::DOMNode* entry);
    void Forget();

    ISO11783_DataSet::ISO11783Part2 m_bus;
    std::unordered_map<std::uint64_t, xercesc::DOMNode*> m_byKey;
    xercesc::DOMNode* m_lastIndexed = nullptr; // the last ControlFunction child indexed, null before the first
    std::unordered_map<xercesc::DOMNode*, HistoryEnd> m_historyEnds; // by ISO11783Part5 node
};

// The eight NAME elements (each got or appended) with value and text, then the element marked "OK".
void DecodeName(ISO11783_DataSet::NameManagement nameElement, std::uint64_t name);

ISO11783_DataSet::ISO11783Part6Data BuildPart6(ISO11783_DataSet::ControlFunctionData entry);
ISO11783_DataSet::ISO11783Part8Data BuildPart8(ISO11783_DataSet::ControlFunctionData entry);
ISO11783_DataSet::ISO11783Part10Data BuildPart10(ISO11783_DataSet::ControlFunctionData entry);
ISO11783_DataSet::ISO11783Part12Data BuildPart12(ISO11783_DataSet::ControlFunctionData entry);
ISO11783_DataSet::ISO11783Part13Data BuildPart13(ISO11783_DataSet::ControlFunctionData entry);

// Marks the sections of the requested items (RequestedItem bits) "NotCollected" where the skeleton's
// "NotAvailable" still stands: the items were not requested after all. Builds no section; items
// without a section of their own (the certification, the terminal items) are passed by.
void MarkItemsNotCollected(ISO11783_DataSet::ControlFunctionData entry, std::uint32_t items);
