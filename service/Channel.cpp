/*
 * Creates and removes a channel's shared block, its done and receive events and its message ring,
 * and serves the request a client posts in the block's command area. ServeRequest reads the posted
 * code under the area lock and hands it to the virtual handlers. The LAN handlers encode the
 * request into m_out and pass it to the device, leaving the answer for later; they answer at once
 * only when the request cannot be read. Received messages reach the ring through Deliver.
 * MakeChannelObjects must succeed first: until then the block-using methods return early.
 */
#include "service/Channel.h"

#include "common/TptMarker.h"
#include "platform/ByteOrder.h"
#include "service/Device.h"
#include "service/ServiceLog.h"
#include "service/TimingHooks.h"
#include "service/channel/LanCodec.h"

namespace Jov::Dax::ServiceExecutable {

namespace {

using Off = ChannelRecordOffset;
using Layout = ChannelBlockLayout;

// The Status word MarkLost writes into the block.
constexpr std::uint32_t kStatusLost = ERR_DEVICE_NOT_CONNECTED;

// A record counts as CAN only if it reaches the message-size offset, so that U32(0) reads inside
// it, and its first word is a CAN protocol id. TPT markers are touched only in such records.
bool IsCanRecord(std::span<const std::uint8_t> record)
{
    return record.size() >= Off::kMessageSize && IsCanProtocol(Platform::LeReader(record).U32(0));
}

} // namespace

RunningMarker& ReceivedFrameMarker()
{
    // A function-local static: made on first use and shared by every channel of the process.
    static RunningMarker marker;
    return marker;
}

// Each channel takes the next channel number for its object names; nothing is created until
// MakeChannelObjects.
CChannel::CChannel(CDevice& device, const ConnectChannelRequest& request)
    : m_device(device), m_request(request), m_names(MakeChannelObjectNames(NextChannelNumber()))
{
}

CChannel::~CChannel()
{
    // Closing sets ChannelDoneEvent, so a waiting client wakes; the client-opened notify event
    // goes after.
    CloseChannelObjects();
    m_notifyEvent.reset();
}

std::uint32_t CChannel::BlockSize() const
{
    // Zero when the command and ring area sizes give no valid layout; MakeChannelObjects refuses
    // such sizes.
    return Layout::BlockSize(m_request.CommandAreaSize, m_request.RingAreaSize).value_or(0);
}

bool CChannel::MakeChannelObjects(std::uint32_t channelId)
{
    // A second call keeps the existing objects and fails.
    if (m_block)
        return false;
    const auto size = Layout::BlockSize(m_request.CommandAreaSize, m_request.RingAreaSize);
    if (!size)
        return false;
    Platform::SharedMemoryError error = Platform::SharedMemoryError::None;
    // Logs the object that could not be made, with the reason the last Create call left in error.
    const auto refused = [&](const std::string& name) {
        Service::WriteServiceLog("channel not connected: " + Platform::DescribeSharedMemoryError(name, error));
        return false;
    };
    // Objects are made into locals and moved into members only once all of them exist. A failure
    // part way leaves the channel without objects, and the locals release what was made.
    auto block = Platform::SharedMemory::Create(m_names.Block, *size, &error);
    if (!block)
        return refused(m_names.Block);
    auto done = Platform::NamedEvent::Create(m_names.DoneEvent, Platform::NamedEvent::Reset::Auto, false, &error);
    if (!done)
        return refused(m_names.DoneEvent);
    auto receive = Platform::NamedEvent::Create(m_names.ReceiveEvent, Platform::NamedEvent::Reset::Auto, false, &error);
    if (!receive)
        return refused(m_names.ReceiveEvent);
    auto ring = std::make_unique<ChannelRing>(m_request.CommandAreaSize, m_request.RingAreaSize);
    // The block's layout is written before the ring sets up its words in the same bytes.
    InitChannelBlock(block->Bytes(), m_request.CommandAreaSize);
    if (!ring->Create(block->Bytes()))
        return false;
    m_block = std::move(block);
    m_doneEvent = std::move(done);
    m_receiveEvent = std::move(receive);
    m_ring = std::move(ring);
    m_channelId = channelId;
    m_valid = true;
    return true;
}

void CChannel::CloseChannelObjects()
{
    if (!m_block)
        return;
    // m_valid goes false first, so ServeRequest stops serving. The ring is reset before the block
    // is released, because its words live inside the block.
    m_valid = false;
    m_ring.reset(); // the ring's words go back to 0
    ChannelBlockWord(m_block->Bytes(), Layout::kValidOffset).exchange(0);
    m_block.reset();
    // A client waiting for an answer wakes and finds the channel gone.
    m_doneEvent->Set();
    m_doneEvent.reset();
    m_receiveEvent.reset();
}

bool CChannel::ClaimRequest()
{
    if (!m_block)
        return false;
    std::uint32_t posted = 1;
    // RequestPosted 1 becomes 0 and true is returned. A 0 (nothing posted, or already taken) gives
    // false, so each request is taken once.
    return ChannelBlockWord(m_block->Bytes(), Layout::kRequestPostedOffset).compare_exchange_strong(posted, 0);
}

void CChannel::MarkLost()
{
    // An internal channel's thread may be writing its answer meanwhile: the Status word goes in as
    // answers do.
    WriteAnswerUnderAreaLock([this](const ChannelCommandArea&) {
        // ServeRequest checks m_valid before serving, so requests posted after this get no answer.
        // The lambda returns true, so ChannelDoneEvent is set and the waiting client sees the
        // Status.
        m_valid = false;
        ChannelBlockWord(m_block->Bytes(), Layout::kValidOffset).exchange(0);
        Platform::LeWriter(m_block->Bytes()).U32(Off::kStatus, kStatusLost);
        return true;
    });
}

std::optional<ChannelCommandArea> CChannel::AnswerArea() const
{
    if (!m_block)
        return std::nullopt;
    // A fresh view over the block's bytes on each call; writers take AreaLock themselves.
    return ChannelCommandArea(m_block->Bytes(), m_request.CommandAreaSize);
}

void CChannel::SetDone()
{
    if (m_doneEvent)
        m_doneEvent->Set();
}

void CChannel::Deliver(const PASSTHRU_MSG& msg)
{
    if (!m_ring)
        return;
    // The message is pushed before any event is set, so a woken reader finds it in the ring.
    m_ring->Ring().Push(msg);
    if (m_notifyEvent)
        m_notifyEvent->Set();
    m_receiveEvent->Set();
}

void CChannel::Send(const std::vector<std::uint8_t>& message)
{
    m_device.SendLan(message);
}

bool CChannel::Motorola() const
{
    return m_device.Motorola();
}

void CChannel::Answer(const ChannelCommandArea& area, std::uint32_t code, std::int32_t status, std::uint32_t value)
{
    // The answer code is the request code with kChannelAnswerBit set. Stop requests get an answer
    // without the value; the others carry it, e.g. CLANCPHChannel's 1 for a write it answers as
    // sent.
    const std::uint32_t answerCode = code | kChannelAnswerBit;
    if (code == kChannelStopPeriodicMsg || code == kChannelStopMsgFilter)
        area.WriteAnswer(answerCode, status, 0);
    else
        area.WriteAnswer(answerCode, status, 0, value);
    SetDone();
}

void CChannel::ServeRequest()
{
    // A lost channel's requests are consumed without an answer. Lost as the service knows it: the
    // block's Valid word is any client's to write.
    if (!m_block || !m_valid)
        return;
    // Held for the whole dispatch, so the receive thread cannot write a device answer into the
    // area while the request is still being read.
    std::lock_guard lock(m_areaLock);
    const ChannelCommandArea area(m_block->Bytes(), m_request.CommandAreaSize);
    // Only a posted request is served; any other state leaves the area untouched and unanswered.
    if (area.State() != kRequestStatePosted)
        return;
    switch (const std::uint32_t code = area.Code()) {
    case kChannelWriteMsgs: {
        WriteMsgsRequest request;
        // A nonzero read status is answered at once with value 0, and nothing goes to the device.
        if (const std::int32_t status = area.ReadWriteMsgs(request)) {
            Answer(area, code, status, 0);
            return;
        }
        // The recorder sees the leading CAN messages as the thread takes them, before any goes.
        for (std::uint32_t i = 0; i < request.NumMsgs; ++i) {
            const auto record = area.WriteMessage(i);
            // Stops at the first non-CAN record: with records CAN, CAN, other, CAN, two markers
            // are recorded here.
            if (!IsCanRecord(record))
                break;
            ActOnTptMarker(kTimingKindWriteTaken, Platform::LeReader(record).U32(Off::kMessageData + kTptMarkerOffset));
        }
        WriteMsgs(area, request);
        return;
    }
    case kChannelStartPeriodicMsg:
        StartPeriodicMsg(area);
        return;
    case kChannelStopPeriodicMsg:
        StopPeriodicMsg(area);
        return;
    case kChannelStartMsgFilter:
        StartMsgFilter(area);
        return;
    case kChannelStopMsgFilter:
        StopMsgFilter(area);
        return;
    case kChannelIoctl: {
        IoctlRequest request;
        if (const std::int32_t status = area.ReadIoctl(request)) {
            // Read failures are answered here rather than through Answer, with the IoctlID as the
            // value.
            area.WriteAnswer(kChannelIoctl | kChannelAnswerBit, status, 0, request.IoctlID);
            SetDone();
            return;
        }
        // Opening the notify event is settled in the service and answered at once; every other
        // ioctl goes to the device.
        if (ChannelCommandArea::IsNotifyEventOpen(request))
            ServeNotifyEventOpen(area, request);
        else
            Ioctl(area, request);
        return;
    }
    default:
        return;
    }
}

void CChannel::ServeNotifyEventOpen(const ChannelCommandArea& area, const IoctlRequest& request)
{
    std::string name;
    std::int32_t status = ChannelCommandArea::ReadNotifyEventName(request, name);
    if (status == STATUS_NOERROR) {
        // A name that opens no event becomes ERR_NOT_SUPPORTED; an earlier notify event is
        // replaced only on success.
        auto event = Platform::NamedEvent::Open(name);
        if (event)
            m_notifyEvent = std::move(event);
        else
            status = ERR_NOT_SUPPORTED;
    }
    area.WriteNotifyEventOpenAnswer(request, status);
    SetDone();
}

// ---- CLANChannel ----

void CLANChannel::Connect()
{
    std::vector<std::uint8_t> message;
    // Connect only sends; the answer comes with the device's answer message.
    EncodeLanConnect(Motorola(), m_request.ProtocolID, m_request.Flags, m_request.BaudRate, message);
    Send(message);
}

void CLANChannel::Disconnect(const DisconnectChannelRequest& request)
{
    // Called with the gate held as a reader.
    const CChannel* listed = m_device.FindChannelLocked(request.ChannelId);
    // An unlisted id, or one listed for another owner tag, is refused without reaching the device.
    if (!listed || listed->OwnerTag() != request.OwnerTag) {
        m_device.AnswerDisconnect(ERR_INVALID_CHANNEL_ID, 0);
        return;
    }
    // The command thread's own message: the I/O thread may be building one for this channel.
    std::vector<std::uint8_t> message;
    EncodeLanDisconnect(Motorola(), request.ChannelId, message);
    Send(message);
}

void CLANChannel::WriteMsgs(const ChannelCommandArea& area, const WriteMsgsRequest& request)
{
    // Cleared, so each message is built from empty.
    m_out.clear();
    LanWriteMsgsEncoder encoder(Motorola(), m_out, m_channelId, request.Timeout, request.NumMsgs);
    for (std::uint32_t i = 0; i < request.NumMsgs; ++i) {
        const auto record = area.WriteMessage(i);
        // Unlike ServeRequest's loop, every record is encoded here. The marker is removed from
        // each CAN record before its view is read, so the device gets the data without it.
        if (IsCanRecord(record)) {
            // The marker word is the service's and the client's, never the device's.
            if (const auto marker = RemoveTptMarkerInRecord(record))
                ActOnTptMarker(kTimingKindMessageSent, *marker);
        }
        const PassThruMsgView view = ReadPassThruMsgView(record);
        encoder.Add(view.header, view.data);
    }
    Send(m_out);
}

void CLANChannel::StartPeriodicMsg(const ChannelCommandArea& area)
{
    PeriodicMsgRequest request;
    if (const std::int32_t status = area.ReadStartPeriodicMsg(request)) {
        Answer(area, kChannelStartPeriodicMsg, status);
        return;
    }
    m_out.clear();
    EncodeLanStartPeriodicMsg(Motorola(), m_channelId, request.TimeInterval, request.MsgPresent, request.Msg, m_out);
    Send(m_out);
}

void CLANChannel::StopPeriodicMsg(const ChannelCommandArea& area)
{
    m_out.clear();
    EncodeLanStopPeriodicMsg(Motorola(), m_channelId, area.ReadStopId(), m_out);
    Send(m_out);
}

void CLANChannel::StartMsgFilter(const ChannelCommandArea& area)
{
    MsgFilterRequest request;
    if (const std::int32_t status = area.ReadStartMsgFilter(request)) {
        Answer(area, kChannelStartMsgFilter, status);
        return;
    }
    // Each of the three filter records is checked, and only CAN ones lose their marker.
    for (std::size_t part = 0; part < 3; ++part) {
        const auto record = area.FilterMessage(part);
        if (IsCanRecord(record))
            RemoveTptMarkerInRecord(record);
    }
    // Read again: the marker's removal moved the data bytes the device gets.
    area.ReadStartMsgFilter(request);
    m_out.clear();
    EncodeLanStartMsgFilter(Motorola(), m_channelId, request.FilterType, request.MsgPresent, request.Msg, m_out);
    Send(m_out);
}

void CLANChannel::StopMsgFilter(const ChannelCommandArea& area)
{
    m_out.clear();
    EncodeLanStopMsgFilter(Motorola(), m_channelId, area.ReadStopId(), m_out);
    Send(m_out);
}

void CLANChannel::Ioctl(const ChannelCommandArea&, const IoctlRequest& request)
{
    m_out.clear();
    EncodeLanIoctl(Motorola(), m_channelId, request.IoctlID, request.Input, m_out);
    Send(m_out);
}

// ---- CLANCPHChannel ----

CLANCPHChannel::CLANCPHChannel(CDevice& device, const ConnectChannelRequest& request, CphDuplicateTable& table)
    : CLANChannel(device, request), m_table(table)
{
}

void CLANCPHChannel::WriteMsgs(const ChannelCommandArea& area, const WriteMsgsRequest& request)
{
    // Only the first record is looked at and encoded.
    const auto record = area.WriteMessage(0);
    std::optional<PassThruMsgView> first;
    if (!record.empty())
        first = ReadPassThruMsgView(record);
    if (first) {
        const auto key = CphWriteKey(first->data);
        // When CheckAndMark reports the key as already marked, the repeat gets a local answer of
        // one message sent. A first request marks its key and goes out.
        if (key && m_table.CheckAndMark(*key)) {
            // The device still works on the same request: answered here as if sent.
            Answer(area, kChannelWriteMsgs, STATUS_NOERROR, 1);
            return;
        }
    }
    m_out.clear();
    LanWriteMsgsEncoder encoder(Motorola(), m_out, m_channelId, request.Timeout, request.NumMsgs);
    if (first)
        encoder.Add(first->header, first->data);
    Send(m_out);
}

void CLANCPHChannel::OnFrameReceived(PASSTHRU_MSG& msg)
{
    // Each key found in a received frame is removed from the table, so the next request with that
    // key reaches the device again. Frames without keys change nothing.
    const auto keys = CphAnswerKeys(std::span<const std::uint8_t>(msg.Data, msg.DataSize));
    if (!keys)
        return;
    for (const std::uint32_t key : *keys)
        m_table.Remove(key);
}

} // namespace Jov::Dax::ServiceExecutable
