// The requests the observer queues and their callbacks. Every callback runs on the request queue's
// worker under the observer lock; the answer matchers hand each message they see to Dispatch, so
// nothing read while a request waits escapes the observer.
//
// A request goes to the address its NAME holds when its turn comes: a control function that lost a
// contention for its first address has moved by then. One whose NAME holds none then (it left, and
// another NAME took its address) is not sent and costs no wait; its item stays pending and is asked
// again when the NAME claims an address. A NAME may also leave the address while its request waits
// (it loses a contention, or cannot claim): the wait ends then, whichever thread saw the claim, and
// the item is asked again where the NAME is, now or once it claims an address; so is a request that
// waits when the check's own address is taken. A request cut like this kMaxAsksAgain times ends failed.
//
// A matched wait ends the request, so a match must settle its item: a group's answer or refusal counts
// only from the address the request went to, and only while the control function asked still holds it
// (another control function's broadcast of the same group is no answer, nor is the answer of a NAME that
// claimed the address since), and an item still pending after an answer (a language answer sent as the
// language group itself, or an answer the dispatch could not credit) is settled here. A transfer's
// message whose sender's address changed hands after its announcement answers nothing. A refusal
// counts only when it names the check as its requester while the check's claim stands, or names no
// requester and comes to the request waiting for it; OnAcknowledgement books it as the dispatch hands
// it on (a first "Cannot Respond" asks the item again instead).
#include "activity/dataset/MessageHandler.h"

#include "activity/bus/AddressHolder.h"
#include "activity/dataset/AddressText.h"
#include "activity/dataset/ExceptionCodes.h"

#include <array>
#include <memory>
#include <optional>
#include <utility>

namespace {

constexpr std::uint32_t kRequestPriority = 6;
constexpr std::uint8_t kProcessDataLanguage = 0x13;

struct FunctionItem {
    std::uint8_t function;
    std::uint32_t item;
};
constexpr std::array<FunctionItem, 4> kTerminalItems{{
    {0xC0, RequestedItem::kVtGetMemory},
    {0xC2, RequestedItem::kVtGetNumberOfSoftKeys},
    {0xC3, RequestedItem::kVtGetTextFontData},
    {0xC7, RequestedItem::kVtGetHardware},
}};
constexpr std::array<FunctionItem, 2> kFileServerItems{{
    {0x01, RequestedItem::kFsGetProperties},
    {0x10, RequestedItem::kFsGetCurrentDirectory},
}};

// The function code, then seven bytes 0x00.
J1939Message FunctionRequest(std::uint32_t key, std::uint8_t destination, std::uint8_t function)
{
    J1939Message message;
    message.SetHeader(kRequestPriority << 24 | key);
    message.SetSource(0); // the pass-thru library puts in the claimed address
    message.SetDestination(destination);
    const std::array<std::uint8_t, 8> data{function, 0, 0, 0, 0, 0, 0, 0};
    message.SetData(data);
    return message;
}

} // namespace

void MessageHandler::RunGuarded(const std::function<void()>& body)
{
    std::lock_guard lock(m_lock);
    try {
        body();
    } catch (...) {
        std::u16string text;
        const std::int32_t code = NetworkCheckExceptionCode(std::current_exception(), &text);
        Log(code, std::move(text));
    }
}

struct MessageHandler::Asking {
    std::int32_t timeoutEvent = 0;
    std::uint8_t at = kNullAddress;  // where the request went; the null address until it is sent
    std::uint32_t ownAddressLosses = 0; // of the check, when it was sent
    bool over = false;               // it was cut: the item went on to be asked again, or failed
};

bool MessageHandler::LeftWhereAsked(ControlFunctionRecord& record, std::uint32_t item, Asking& asking)
{
    if (asking.over)
        return true;
    if (!AddressHolder::CanBeHeld(asking.at) ||
        (record.sourceAddress == asking.at && asking.ownAddressLosses == m_ownAddressLosses))
        return false;
    asking.over = true;
    if (!record.IsPending(item))
        return true;
    // A control function that keeps moving would keep the check asking.
    if (++record.CutsOf(item) > kMaxAsksAgain) {
        record.MarkFailed(item);
        Log(asking.timeoutEvent, FormatAddressSuffix(asking.at));
        return true;
    }
    record.unaskedItems |= item;
    if (AddressHolder::CanBeHeld(record.sourceAddress))
        AskAgain(record);
    return true;
}

void MessageHandler::Queue(ControlFunctionRecord& record, std::uint32_t item, const J1939Message& request,
                           AnswerMatcher matcher, std::int32_t timeoutEvent)
{
    if (!m_requests || !record.IsOpen(item))
        return;
    ControlFunctionRecord* const r = &record;
    // Set when the request is sent; every callback runs under the observer lock on the queue's worker.
    auto asking = std::make_shared<Asking>();
    asking->timeoutEvent = timeoutEvent;
    auto addressing = [this, r, item, asking] {
        std::optional<std::uint8_t> destination;
        RunGuarded([&] {
            if (AddressHolder::CanBeHeld(r->sourceAddress)) {
                destination = asking->at = static_cast<std::uint8_t>(r->sourceAddress);
                asking->ownAddressLosses = m_ownAddressLosses;
                r->askedItems |= item;
            } else {
                r->unaskedItems |= item;
            }
        });
        return destination;
    };
    // Every message the wait reads may be the claim that takes the NAME away from the address asked.
    auto guardedMatcher = [this, r, item, asking, matcher = std::move(matcher)](const J1939Message& message) {
        bool matched = false;
        RunGuarded([&] { matched = matcher(message, asking->at) || LeftWhereAsked(*r, item, *asking); });
        return matched;
    };
    // Asked again during the wait too: a claim that the check's worker handed on ends it as well.
    auto stillNeeded = [this, r, item, asking] {
        bool needed = false;
        RunGuarded([&] { needed = r->IsOpen(item) && !LeftWhereAsked(*r, item, *asking); });
        return needed;
    };
    auto onTimeout = [this, r, item, asking] {
        RunGuarded([&] {
            if (!r->IsPending(item) || LeftWhereAsked(*r, item, *asking))
                return;
            r->MarkFailed(item);
            Log(asking->timeoutEvent, FormatAddressSuffix(asking->at));
        });
    };
    record.MarkPending(item);
    m_requests->AddRequest(J1939Request(request, m_blocking, m_responseTimeoutMs, std::move(guardedMatcher),
                                        std::move(stillNeeded), std::move(onTimeout), std::move(addressing)));
}

void MessageHandler::QueueGroupRequests(ControlFunctionRecord& record, std::uint32_t items)
{
    ControlFunctionRecord* const r = &record;
    for (const RequestedGroup& group : kRequestedGroups) {
        if ((items & group.item) == 0)
            continue;
        J1939Message request;
        J1939Message::MakeRequest(request, static_cast<std::uint8_t>(record.sourceAddress), group.key);
        auto matcher = [this, r, group](const J1939Message& message, std::uint8_t askedAt) {
            const bool fromAddress = message.Source() == askedAt && r->sourceAddress == askedAt;
            const std::optional<std::uint8_t> own = OwnAddressFor(message);
            // One that names no requester (the older layout) answers the request that waits for it.
            const bool refused = fromAddress && own &&
                                 (RefusedGroupKey(message, own) == group.key ||
                                  RefusedGroupKey(message, kNoRequester) == group.key);
            const bool answered =
                fromAddress && !IsNobodysTransfer(message) &&
                (message.Key() == group.key ||
                 (group.key == kLanguageKey && message.Key() == kProcessDataKey && DataByte(message, 0) == kProcessDataLanguage));
            m_waiting = Waiting{r, group.key, askedAt};
            RunGuarded([&] { Dispatch(message); });
            m_waiting.reset();
            if (answered && r->IsPending(group.item))
                r->MarkAnswered(group.item);
            return answered || refused;
        };
        Queue(record, group.item, request, std::move(matcher), group.timeoutEvent);
    }
}

void MessageHandler::QueueFunctionRequest(ControlFunctionRecord& record, std::uint32_t key, std::uint8_t function,
                                          std::uint32_t item, std::uint32_t answerKey)
{
    ControlFunctionRecord* const r = &record;
    const J1939Message request = FunctionRequest(key, static_cast<std::uint8_t>(record.sourceAddress), function);
    // Answers count from the address asked while the control function holds it; refusals never match.
    auto matcher = [this, r, function, item, answerKey](const J1939Message& message, std::uint8_t askedAt) {
        // Whose a transfer's message is must be told before the dispatch takes its announcement.
        const bool nobodys = IsNobodysTransfer(message);
        RunGuarded([&] { Dispatch(message); });
        const bool answered = message.Key() == answerKey && DataByte(message, 0) == function &&
                              message.Source() == askedAt && r->sourceAddress == askedAt && !nobodys;
        if (answered && r->IsPending(item))
            r->MarkAnswered(item);
        return answered;
    };
    Queue(record, item, request, std::move(matcher), ObserverEvent::kTerminalItemTimeout);
}

void MessageHandler::QueueTerminalRequests(ControlFunctionRecord& record, std::uint32_t items)
{
    for (const FunctionItem& t : kTerminalItems)
        if ((items & t.item) != 0)
            QueueFunctionRequest(record, kEcuToVtKey, t.function, t.item, kVtToEcuKey);
}

void MessageHandler::QueueFileServerRequests(ControlFunctionRecord& record, std::uint32_t items)
{
    for (const FunctionItem& f : kFileServerItems)
        if ((items & f.item) != 0)
            QueueFunctionRequest(record, kClientToFsKey, f.function, f.item, kFsToClientKey);
}

void MessageHandler::AskAgain(ControlFunctionRecord& record)
{
    const std::uint32_t unasked = std::exchange(record.unaskedItems, 0);
    if (unasked == 0)
        return;
    QueueGroupRequests(record, unasked);
    QueueTerminalRequests(record, unasked);
    QueueFileServerRequests(record, unasked);
}

void MessageHandler::MarkUnsentItemsNotCollected()
{
    RunGuarded([&] {
        for (const auto& record : m_records) {
            std::uint32_t unsent = record->pendingItems & ~record->askedItems;
            if (unsent == 0)
                continue;
            const ISO11783_DataSet::ControlFunctionData entry = EntryOf(*record);
            // NAMEs that differ in the identity number only share the entry; what one of them was asked
            // stays as it is.
            for (const auto& other : m_records)
                if (other != record && EntryOf(*other).GetNode() == entry.GetNode())
                    unsent &= ~other->askedItems;
            MarkItemsNotCollected(entry, unsent);
        }
    });
}
