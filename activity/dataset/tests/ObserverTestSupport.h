// Helpers of the observer tests: a logger and a request sink that record what they get, messages built
// like lines of a bus trace, NAMEs from their fields, and a data-set document with its bus element.
#pragma once

#include "ISO11783_DataSet/Binding.h"
#include "activity/bus/J1939Message.h"
#include "activity/bus/J1939RequestSink.h"
#include "activity/bus/NameFields.h"
#include "activity/dataset/ControlFunctionRecord.h"
#include "activity/dataset/MessageHandler.h"
#include "activity/dataset/StatusLogger.h"
#include "activity/frame/Helpers.h"

#include <xercesc/dom/DOMNode.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ObserverTest {

struct LoggedEvent {
    std::int32_t code = 0;
    std::int32_t progress = 0;
    std::string text; // UTF-8 for readable failures
    bool operator==(const LoggedEvent&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const LoggedEvent& e)
{
    return out << "{" << e.code << ", " << e.progress << ", \"" << e.text << "\"}";
}

// Thread-safe: the request queue's worker logs too.
class RecordingLogger final : public IStatusLogger {
public:
    std::int32_t Log(std::int32_t code, std::int32_t progress, std::u16string text) override
    {
        std::lock_guard lock(m_lock);
        m_events.push_back({code, progress, WideToNarrow(text)});
        m_threads.push_back(std::this_thread::get_id());
        return 0;
    }
    std::vector<LoggedEvent> Events() const
    {
        std::lock_guard lock(m_lock);
        return m_events;
    }
    std::vector<std::int32_t> Codes() const
    {
        std::vector<std::int32_t> codes;
        for (const LoggedEvent& e : Events())
            codes.push_back(e.code);
        return codes;
    }
    // The thread that logged each event.
    std::vector<std::thread::id> Threads() const
    {
        std::lock_guard lock(m_lock);
        return m_threads;
    }
    void Clear()
    {
        std::lock_guard lock(m_lock);
        m_events.clear();
        m_threads.clear();
    }

private:
    mutable std::mutex m_lock;
    std::vector<LoggedEvent> m_events;
    std::vector<std::thread::id> m_threads;
};

// Sends from the check's default address (BaseSourceAddress 249) unless told otherwise.
class RecordingSink final : public IJ1939RequestSink {
public:
    static constexpr std::uint8_t kCheckAddress = 0xF9;
    void AddRequest(const J1939Request& request) override { requests.push_back(request); }
    std::optional<std::uint8_t> OwnAddress() const override { return ownAddress; }
    std::optional<std::uint32_t> OwnClaimStamp() const override { return ownClaimStamp; }
    std::vector<J1939Request> requests;
    std::optional<std::uint8_t> ownAddress = kCheckAddress;
    std::optional<std::uint32_t> ownClaimStamp = 0; // the check claimed before anything was read
};

inline J1939Message Message(std::uint32_t key, std::uint8_t source, std::uint8_t destination,
                            const std::vector<std::uint8_t>& data)
{
    J1939Message m;
    m.SetHeader(6u << 24 | key);
    m.SetSource(source);
    m.SetDestination(destination);
    m.SetData(data);
    return m;
}

// A broadcast of a PDU2 group: key PS << 16 | PF << 8, destination 255.
inline J1939Message Broadcast(std::uint32_t pgn, std::uint8_t source, const std::vector<std::uint8_t>& data)
{
    return Message((pgn & 0xFF) << 16 | (pgn & 0xFF00), source, 255, data);
}

// A frame as candump prints it, "18CBF790#E3008D0001000000" (29-bit identifier '#' data), taken off the
// bus as the network check takes it: through the pass-thru message of a raw CAN channel.
// With `whole`, a message of any length in the same form: the whole message of a transfer as the
// pass-thru library hands it on.
inline J1939Message Frame(const std::string& frame, bool whole = false)
{
    const std::size_t hash = frame.find('#');
    const std::size_t digits = hash == std::string::npos ? 1 : frame.size() - hash - 1;
    if (digits % 2 != 0 || (!whole && digits > 2 * J1939Message::kInlineBytes))
        throw std::invalid_argument("not a frame: " + frame);
    const auto identifier = static_cast<std::uint32_t>(std::stoul(frame.substr(0, hash), nullptr, 16));
    auto raw = std::make_unique<PASSTHRU_MSG>();
    raw->ProtocolID = CAN_CH1;
    for (int shift = 24; shift >= 0; shift -= 8)
        raw->Data[raw->DataSize++] = static_cast<unsigned char>(identifier >> shift);
    for (std::size_t i = hash + 1; i < frame.size(); i += 2)
        raw->Data[raw->DataSize++] = static_cast<unsigned char>(std::stoul(frame.substr(i, 2), nullptr, 16));
    J1939Message message;
    if (!J1939Message::FromPassThruMsg(message, *raw))
        throw std::invalid_argument("not a frame: " + frame);
    return message;
}

inline std::uint64_t Name(const NameFields& fields) { return NameValue(fields); }

inline NameFields SampleName(std::int32_t identity = 1000, std::int32_t function = 130)
{
    NameFields f;
    f.selfConfigurableAddress = 1;
    f.industryGroup = 2;
    f.deviceClass = 4;
    f.deviceClassInstance = 1;
    f.function = function;
    f.functionInstance = 2;
    f.ecuInstance = 3;
    f.manufacturerCode = 69;
    f.identityNumber = identity;
    return f;
}

inline J1939Message Claim(std::uint64_t name, std::uint8_t source)
{
    std::vector<std::uint8_t> data(8);
    for (int i = 0; i < 8; ++i)
        data[i] = static_cast<std::uint8_t>(name >> (8 * i));
    return Message(MessageHandler::kAddressClaimedKey, source, 255, data);
}

// Negative acknowledgement (control byte 1 unless given) of a group in key form, to the check (at its
// default address) unless another requester is given.
inline J1939Message Nack(std::uint8_t source, std::uint32_t key, std::uint8_t control = 1, std::size_t length = 8,
                         std::uint8_t requester = RecordingSink::kCheckAddress)
{
    std::vector<std::uint8_t> data{control, 0xFF, 0xFF, 0xFF, requester, static_cast<std::uint8_t>(key >> 16),
                                   static_cast<std::uint8_t>(key >> 8), 0x00};
    data.resize(length);
    return Message(MessageHandler::kAcknowledgementKey, source, 255, data);
}

// A document with DataSet and one ISO11783Bus, and an observer over it with recording logger and sink.
struct ObserverFixture {
    ISO11783_DataSet::IsoBusDataSet document = ISO11783_DataSet::IsoBusDataSet::CreateDocument();
    ISO11783_DataSet::ISO11783Part2 bus = document.DataSet.Append().ISO11783Bus.Append();
    RecordingLogger logger;
    RecordingSink sink;
    ControlFunctionRecords records;
    std::recursive_mutex lock;
    std::unique_ptr<MessageHandler> observer = std::make_unique<MessageHandler>(logger, &sink, bus, records, lock);

    void Dispatch(const J1939Message& message)
    {
        std::lock_guard guard(lock);
        observer->Dispatch(message);
    }
    ControlFunctionRecord& Record(std::size_t index) { return *records.at(index); }
};

} // namespace ObserverTest
