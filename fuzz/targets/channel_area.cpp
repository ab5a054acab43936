// A channel block as a client leaves it. The input is C and R (two little-endian words, C taken below
// 16644 and R below four ring slots so that a block stays small), then the block from offset 0: its
// header, the command area with the request and the ring with its index words. Sizes that a CONNECT
// CHANNEL would be refused go no further. The block is alone in an allocation of exactly C + R + 20
// bytes; every request is read as the service's channels read it, every view handed out is read to
// its end, and the ring is emptied as the client's library empties it and filled as the service does.
#include "common/ChannelBlock.h"
#include "common/ChannelRequests.h"
#include "common/J2534.h"
#include "common/TptMarker.h"
#include "fuzz/FuzzTouch.h"
#include "platform/ByteOrder.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace Jov::Dax;
using Jov::Fuzz::Keep;
using Jov::Fuzz::Touch;
using Layout = ChannelBlockLayout;
using Off = ChannelRecordOffset;

constexpr std::uint32_t kCommandAreaBound = 16644;
constexpr std::uint32_t kRingAreaBound = Layout::kRingWordsSize + 4 * Layout::kSlotSize;

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

bool IsCanRecord(std::span<const std::uint8_t> record)
{
    return record.size() >= Off::kMessageSize && IsCanProtocol(Jov::Platform::LeReader(record).U32(0));
}

void TouchView(const PassThruMsgView& view)
{
    Keep(view.header.ProtocolID ^ view.header.RxStatus ^ view.header.TxFlags ^ view.header.Timestamp ^
         view.header.DataSize ^ view.header.ExtraDataIndex);
    Touch(view.data);
}

// A message record handed out by the area: inside the block, its marker taken out when it is a CAN
// message, then read with its DataSize data bytes.
void SendRecord(std::span<std::uint8_t> block, std::span<std::uint8_t> record)
{
    Check(record.size() == Off::kMessageSize && record.data() >= block.data() &&
          record.data() + record.size() <= block.data() + block.size());
    if (IsCanRecord(record))
        if (const auto marker = RemoveTptMarkerInRecord(record))
            Keep(*marker);
    const PassThruMsgView view = ReadPassThruMsgView(record);
    Check(view.data.size() <= PASSTHRU_MSG_DATA_SIZE);
    TouchView(view);
}

void ServeWriteMsgs(std::span<std::uint8_t> block, const ChannelCommandArea& area)
{
    WriteMsgsRequest request;
    const std::int32_t status = area.ReadWriteMsgs(request);
    Check(status == STATUS_NOERROR || status == ERR_EXCEEDED_LIMIT || status == ERR_INVALID_MSG);
    if (status != STATUS_NOERROR)
        return;
    Keep(request.Timeout);
    for (std::uint32_t i = 0; i < request.NumMsgs; ++i)
        SendRecord(block, area.WriteMessage(i));
}

void ServePeriodicAndFilter(std::span<std::uint8_t> block, const ChannelCommandArea& area)
{
    PeriodicMsgRequest periodic;
    if (area.ReadStartPeriodicMsg(periodic) == STATUS_NOERROR) {
        Check(periodic.Msg.data.size() == 24);
        Keep(periodic.TimeInterval ^ periodic.MsgPresent);
        TouchView(periodic.Msg);
    }
    MsgFilterRequest filter;
    if (area.ReadStartMsgFilter(filter) == STATUS_NOERROR) {
        for (std::size_t part = 0; part < 3; ++part)
            SendRecord(block, area.FilterMessage(part));
        Check(area.ReadStartMsgFilter(filter) == STATUS_NOERROR);
        Keep(filter.FilterType);
        for (std::size_t part = 0; part < 3; ++part) {
            Keep(filter.MsgPresent[part]);
            TouchView(filter.Msg[part]);
        }
    }
    Check(area.FilterMessage(3).empty());
    Keep(area.ReadStopId());
}

void ServeIoctl(const ChannelCommandArea& area)
{
    IoctlRequest request;
    if (area.ReadIoctl(request) != STATUS_NOERROR) {
        area.WriteAnswer(kChannelIoctl | kChannelAnswerBit, ERR_EXCEEDED_LIMIT, 0, request.IoctlID);
        return;
    }
    Check(request.Input.size() == request.InputLength);
    Touch(request.Input);
    if (ChannelCommandArea::IsNotifyEventOpen(request)) {
        std::string name;
        const std::int32_t status = ChannelCommandArea::ReadNotifyEventName(request, name);
        Touch(name);
        area.WriteNotifyEventOpenAnswer(request, status);
        return;
    }
    // A nested connection answers with the parameter list it was given.
    const std::vector<std::uint8_t> output(request.Input.begin(), request.Input.end());
    if (!area.WriteIoctlAnswer(STATUS_NOERROR, 0, request.IoctlID, output))
        Check(area.WriteIoctlAnswer(ERR_EXCEEDED_LIMIT, 0, request.IoctlID, {}));
}

// The client's library empties the ring over index words anyone may have written; the service then
// fills it.
void UseRing(std::span<std::uint8_t> block, std::uint32_t c, std::uint32_t r)
{
    ChannelRing ring(c, r);
    Check(ring.Join(block));
    ChannelMessageRing& messages = ring.Ring();
    const int waiting = messages.Size();
    Check(waiting >= 0 && waiting < messages.Capacity());
    Keep(messages.Overflow());
    PASSTHRU_MSG m{};
    for (std::int32_t i = 0; i < messages.Capacity() && TakeReceivedMessage(messages, m); ++i) {
        Check(m.DataSize <= PASSTHRU_MSG_DATA_SIZE);
        Touch({m.Data, m.DataSize});
    }
    Keep(messages.TakeOverflow());
    m = PASSTHRU_MSG{};
    m.ProtocolID = kCanProtocolId;
    m.DataSize = 8;
    for (std::int32_t i = 0; i < messages.Capacity(); ++i)
        Keep(messages.Push(m));
    messages.DiscardAll();
    Check(messages.Size() >= 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 8)
        return 0;
    const Jov::Platform::LeReader words({data, 8});
    const std::uint32_t c = words.U32(0) % kCommandAreaBound;
    const std::uint32_t r = words.U32(4) % kRingAreaBound;
    if (CheckChannelAreaSizes(c, r) != STATUS_NOERROR)
        return 0;
    const Jov::Fuzz::ExactBlock block({data + 8, size - 8}, *Layout::BlockSize(c, r));
    const std::span<std::uint8_t> bytes = block.Span();
    const ChannelCommandArea area(bytes, c);
    Keep(area.Code());
    Keep(area.State());
    ServeWriteMsgs(bytes, area);
    ServePeriodicAndFilter(bytes, area);
    // The CPH channel looks at the first message whatever the request said.
    if (const auto first = area.WriteMessage(0); !first.empty())
        TouchView(ReadPassThruMsgView(first));
    ServeIoctl(area);
    area.WriteAnswer(kChannelWriteMsgs | kChannelAnswerBit, STATUS_NOERROR, 0, 1);
    area.WriteAnswer(kChannelStopMsgFilter | kChannelAnswerBit, STATUS_NOERROR, 0);
    UseRing(bytes, c, r);
    return 0;
}
