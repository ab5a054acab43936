/*
 * Builds and keeps the list of control-function entries from received J1939 messages. Update hands
 * address claims to OnAddressClaimed and handles every other key on the entry of the sender's
 * address, adding that entry when needed. Entries are created only through Append, which keeps
 * ownership in m_owned and a plain pointer in m_list. Retire moves a pointer from m_list to
 * m_retired without freeing it, and only Reset frees entries. The working-set-master and
 * virtual-terminal flags are set at most once per entry, and the first setting fires the matching
 * event through Fire.
 */
#include "activity/checking/ControlFunctionArchive.h"

#include "activity/bus/AddressHolder.h"
#include "activity/checking/MessageDecoders.h"
#include "activity/checking/SubWorkflow.h"
#include "platform/ByteOrder.h"

#include <algorithm>

namespace CheckingSequences {

namespace {

// A NAME is 64 bits, so a claim or member message needs eight data bytes to carry one.
constexpr std::size_t kNameBytes = 8;
// Index of the NAME byte compared with the virtual-terminal function code when a claim adds a new
// entry.
constexpr std::size_t kNameFunctionByte = 5;

// The null and global addresses never get an entry keyed by address.
bool IsUsableSource(std::uint8_t address) { return address != kNullAddress && address != kGlobalAddress; }

// The NAME in the first eight data bytes (least significant first); none when fewer came.
bool ReadName(const J1939Message& message, std::uint64_t& name)
{
    const auto data = message.Data();
    if (data.size() < kNameBytes)
        return false;
    name = Jov::Platform::LeReader(data).U64(0);
    return true;
}

} // namespace

CControlFunctionArchive::CControlFunctionArchive(IWorkflowDispatcher* workflowDispatcher)
    : m_workflowDispatcher(workflowDispatcher)
{
}

CControlFunctionArchive::~CControlFunctionArchive() = default;

void CControlFunctionArchive::Reset()
{
    // Clearing m_owned frees every entry, listed or retired, so any pointer a step machine or
    // another entry still holds must not be used after Reset.
    m_list.clear();
    m_retired.clear();
    m_owned.clear();
}

ArchivedControlFunction* CControlFunctionArchive::FindByAddress(std::uint8_t address) const
{
    return AddressHolder::HolderOf(m_list, address, &ArchivedControlFunction::address);
}

ArchivedControlFunction* CControlFunctionArchive::FindByName(std::uint64_t name) const
{
    // A linear search in list order where the first match wins; retired entries are not searched.
    for (ArchivedControlFunction* entry : m_list)
        if (entry->name == name)
            return entry;
    return nullptr;
}

ArchivedControlFunction* CControlFunctionArchive::FindOrAddByAddress(std::uint8_t address)
{
    // This is why messages from 0xFE or 0xFF leave the archive unchanged in Update.
    if (!IsUsableSource(address))
        return nullptr;
    if (ArchivedControlFunction* entry = FindByAddress(address))
        return entry;
    auto entry = std::make_unique<ArchivedControlFunction>();
    entry->address = address;
    return Append(std::move(entry));
}

ArchivedControlFunction* CControlFunctionArchive::Append(std::unique_ptr<ArchivedControlFunction> entry)
{
    // The pointer is taken before the move, which leaves entry empty.
    ArchivedControlFunction* raw = entry.get();
    // The entry lives on the heap behind its unique_ptr, so growing either vector never moves it
    // and the returned pointer stays valid until Reset.
    m_owned.push_back(std::move(entry));
    m_list.push_back(raw);
    return raw;
}

void CControlFunctionArchive::Retire(ArchivedControlFunction* entry)
{
    // The entry is only unlisted: m_owned still owns it, so pointers held elsewhere stay usable.
    std::erase(m_list, entry);
    m_retired.push_back(entry);
}

void CControlFunctionArchive::Fire(Event event, ArchivedControlFunction* entry)
{
    // Without a dispatcher the flags are still set, but no step machine hears the event.
    if (m_workflowDispatcher == nullptr)
        return;
    for (CSubWorkflow* workflow : m_workflowDispatcher->GetActiveWorkflows())
        (static_cast<IControlFunctionUpdateEventHandler*>(workflow)->*event)(entry);
}

void CControlFunctionArchive::MarkWorkingSetMaster(ArchivedControlFunction* entry)
{
    // Repeated master messages from the same entry fire the event only once.
    if (entry->workingSetFlag != 0)
        return;
    entry->workingSetFlag = 1;
    Fire(&IControlFunctionUpdateEventHandler::OnWorkingSetMasterFound, entry);
}

void CControlFunctionArchive::MarkVirtualTerminal(ArchivedControlFunction* entry)
{
    if (entry->virtualTerminalFlag != 0)
        return;
    entry->virtualTerminalFlag = 1;
    Fire(&IControlFunctionUpdateEventHandler::OnVirtualTerminalFound, entry);
}

void CControlFunctionArchive::OnAddressClaimed(const J1939Message& message)
{
    std::uint64_t name = 0;
    // Claims shorter than eight bytes are ignored.
    if (!ReadName(message, name))
        return;
    const std::uint8_t source = message.Source();
    if (!AddressHolder::IsClaimSource(source))
        return;
    // The address is the claimant's from now on (a claim from the null address takes none). An entry
    // known only by the address leaves the list for it.
    ArchivedControlFunction* known = FindByName(name);
    for (ArchivedControlFunction* holder : AddressHolder::PreviousHolders(m_list, source, known, &ArchivedControlFunction::address)) {
        if (holder->name == 0)
            Retire(holder);
        else
            holder->address = kNullAddress;
    }
    // A NAME that is already listed only moves, and its flags, members and trouble codes stay with
    // it. For example, a NAME held at 0x80 that claims 0x81 now has address 0x81.
    if (known != nullptr) {
        known->address = source;
        return;
    }
    // An unknown NAME that claims from the null address gets no entry.
    if (source == kNullAddress)
        return;
    ArchivedControlFunction* entry = FindOrAddByAddress(source);
    entry->name = name;
    // Indexing is within range because ReadName has already ensured at least eight bytes.
    if (message.Data()[kNameFunctionByte] == kVirtualTerminalFunction)
        MarkVirtualTerminal(entry);
}

void CControlFunctionArchive::Update(const J1939Message& message)
{
    const std::uint32_t key = message.Key();
    // Claims are handled before the sender lookup, so a claim never creates an entry by address
    // except through OnAddressClaimed.
    if (key == ArchiveKey::kAddressClaimed) {
        OnAddressClaimed(message);
        return;
    }
    // Any other message from a usable address gives its sender an entry, even when that sender's
    // NAME was never claimed.
    ArchivedControlFunction* sender = FindOrAddByAddress(message.Source());
    if (sender == nullptr)
        return;
    const auto data = message.Data();
    // An empty payload reads as 0, which matches none of the function codes checked below.
    const std::uint8_t d0 = data.empty() ? 0 : data[0];
    switch (key) {
    // A member message marks its sender as a master and links the NAME in its first eight bytes as
    // one of its members.
    case ArchiveKey::kWorkingSetMember: {
        MarkWorkingSetMaster(sender);
        std::uint64_t memberName = 0;
        if (!ReadName(message, memberName))
            break;
        ArchivedControlFunction* member = FindByName(memberName);
        if (member == nullptr) {
            // A member not yet seen gets an entry with only its NAME. When that NAME later claims
            // an address, OnAddressClaimed finds it by NAME and gives it the address.
            auto entry = std::make_unique<ArchivedControlFunction>();
            entry->name = memberName;
            member = Append(std::move(entry));
        }
        // The same member is linked only once, however often the master repeats it.
        if (std::find(sender->members.begin(), sender->members.end(), member) == sender->members.end())
            sender->members.push_back(member);
        break;
    }
    case ArchiveKey::kWorkingSetMaster:
        MarkWorkingSetMaster(sender);
        break;
    case ArchiveKey::kVtToEcu:
        if (d0 == kVtStatusFunction) {
            const VtStatus status = DecodeVtStatus(data);
            // The master is looked up, not added, so a status naming an address with no entry, or
            // the terminal's own address, changes nothing.
            ArchivedControlFunction* master = FindByAddress(status.workingSetMasterAddress);
            if (master != nullptr && master != sender) {
                MarkWorkingSetMaster(master);
                sender->activeWorkingSet = master;
            }
        }
        break;
    case ArchiveKey::kEcuToVt:
        if (d0 == kWorkingSetMaintenanceFunction) {
            // The destination of a maintenance message is taken as the sender's terminal, and the
            // change event fires only when the link really changes.
            ArchivedControlFunction* terminal = FindByAddress(message.Destination());
            if (terminal != nullptr && terminal != sender) {
                MarkVirtualTerminal(terminal);
                if (sender->virtualTerminal != terminal) {
                    sender->virtualTerminal = terminal;
                    Fire(&IControlFunctionUpdateEventHandler::OnWorkingSetVirtualTerminalChanged, sender);
                }
            }
        }
        // Deleting the object pool drops the link without an event.
        if (d0 == kDeleteObjectPoolFunction)
            sender->virtualTerminal = nullptr;
        break;
    case ArchiveKey::kActiveDtc:
        // Each DM1 or DM2 replaces the list, and one that carries only the no-code group leaves it
        // empty.
        sender->activeTroubleCodes = DecodeTroubleCodes(data);
        break;
    case ArchiveKey::kPreviouslyActiveDtc:
        sender->previouslyActiveTroubleCodes = DecodeTroubleCodes(data);
        break;
    default:
        break;
    }
}

} // namespace CheckingSequences
