/*
 * Implements the base step machine. Offer keeps what Accepts wants in a capped per-key store that
 * steps drain or read, the Push helpers wrap status records for the queue, and small helpers serve
 * waits and operator replies. Reset clears the queue, the store and the step progress, then
 * retires the adopted observers.
 */
#include "activity/checking/SubWorkflow.h"

#include "platform/Clock.h"

#include <utility>

namespace CheckingSequences {

namespace {
// One empty deque shared by every absent key, so ViewMessages can always return a reference that
// outlives the call.
const std::deque<J1939Message> kNoMessages;
} // namespace

CSubWorkflow::CSubWorkflow(std::uint8_t selector) : sourceSelector(selector) {}

CSubWorkflow::~CSubWorkflow() = default;

void CSubWorkflow::Reset()
{
    Clear();
    m_messages.clear();
    stepState = 0;
    stepTimeMark = 0;
    finished = 0;
    RetireObservers();
}

void CSubWorkflow::RetireObservers()
{
    // With no step machine active nothing can run or reset an observer any more, so they can all go.
    // Otherwise (an abort resets this step machine before its observers, a step may reset its own
    // machine) they are kept until then.
    const bool idle = dispatcher == nullptr || dispatcher->GetActiveWorkflows().empty();
    // With no dispatcher or no active step machine, earlier retirees and current observers are
    // freed together.
    if (idle) {
        m_retiredObservers.clear();
        m_observers.clear();
        return;
    }
    // Moved, not freed, so an observer the dispatcher may still run stays alive; the next run
    // starts with no observers.
    for (auto& observer : m_observers)
        m_retiredObservers.push_back(std::move(observer));
    m_observers.clear();
}

bool CSubWorkflow::Offer(const J1939Message& message)
{
    if (!Accepts(message))
        return false;
    std::deque<J1939Message>& stored = m_messages[message.Key()];
    // At the cap, say 65536 stored, the oldest is dropped first, so the key's count stays at
    // 65536.
    if (stored.size() >= kMaxStoredMessagesPerKey)
        stored.pop_front();
    stored.push_back(message);
    return true;
}

std::vector<J1939Message> CSubWorkflow::TakeMessages(std::uint32_t key)
{
    std::vector<J1939Message> taken;
    auto it = m_messages.find(key);
    if (it == m_messages.end())
        return taken;
    taken.reserve(it->second.size());
    for (J1939Message& message : it->second)
        taken.push_back(std::move(message));
    // The key goes too, so StoredMessageCount then reports 0.
    m_messages.erase(it);
    return taken;
}

std::vector<J1939Message> CSubWorkflow::PeekMessages(std::uint32_t key) const
{
    const std::deque<J1939Message>& stored = ViewMessages(key);
    return std::vector<J1939Message>(stored.begin(), stored.end());
}

const std::deque<J1939Message>& CSubWorkflow::ViewMessages(std::uint32_t key) const
{
    auto it = m_messages.find(key);
    return it == m_messages.end() ? kNoMessages : it->second;
}

std::size_t CSubWorkflow::StoredMessageCount(std::uint32_t key) const
{
    return ViewMessages(key).size();
}

void CSubWorkflow::PushStepStatus(std::int32_t sequence, std::u16string_view stepId, std::int32_t state,
                                  std::int32_t timeoutMs)
{
    Push(std::make_unique<CStatusCSStatus>(sequence, stepId, state, timeoutMs));
}

void CSubWorkflow::PushOperatorMessage(std::int32_t kind, std::int32_t number)
{
    Push(std::make_unique<CStatusUOMessage>(kind, number));
}

void CSubWorkflow::PushStatusCode(std::int32_t code)
{
    Push(std::make_unique<CStatusStatusCode>(code));
}

void CSubWorkflow::PushTable(CStatusDataTable table)
{
    Push(std::make_unique<CStatusDataTable>(std::move(table)));
}

void CSubWorkflow::MarkTime()
{
    stepTimeMark = Jov::Platform::Clock().TickMs();
}

bool CSubWorkflow::TimePassed(std::uint32_t intervalMs) const
{
    return Jov::Platform::TickElapsed(Jov::Platform::Clock().TickMs(), stepTimeMark, intervalMs);
}

bool CSubWorkflow::TakeAcknowledge()
{
    // Clearing the flag consumes it: a second call before another acknowledge returns false.
    if (acknowledged == 0)
        return false;
    acknowledged = 0;
    return true;
}

std::optional<std::int32_t> CSubWorkflow::TakeAnswer()
{
    if (answered == 0)
        return std::nullopt;
    answered = 0;
    // answerValue stays as it was; only the flag marks a fresh answer.
    return answerValue;
}

std::uint8_t CSubWorkflow::DataByte(const J1939Message& message, std::size_t index)
{
    const std::span<const std::uint8_t> data = message.Data();
    // Example: index 8 of an 8-byte message gives 0 rather than reading past the data.
    return index < data.size() ? data[index] : 0;
}

CSubWorkflow* CSubWorkflow::AdoptObserver(std::unique_ptr<CSubWorkflow> observer)
{
    CSubWorkflow* raw = observer.get();
    // A null observer is not stored, and null comes back.
    if (observer)
        m_observers.push_back(std::move(observer));
    return raw;
}

} // namespace CheckingSequences
