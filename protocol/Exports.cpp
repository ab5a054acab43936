// The four exports of libJOVActi1.so. Nothing else is visible outside the library, and no exception
// leaves it: each export answers P_ERR_EXCEPTION instead.
#include "protocol/ProtocolExports.h"

#include <cstring>
#include <span>

#include "platform/ByteOrder.h"
#include "protocol/ActivityConfig.h"
#include "protocol/ActivityDllHost.h"
#include "protocol/ActivityServerProxy.h"
#include "protocol/ProtocolCodes.h"
#include "protocol/ServiceRequestRecord.h"
#include "protocol/SlotTable.h"

// C linkage keeps the names unmangled, so dlsym finds them under the names declared in
// ProtocolExports.h.
#define JOVACTI1_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Any exception thrown by fn becomes P_ERR_EXCEPTION; noexcept ensures nothing crosses the C
// boundary into the host.
template <typename Fn>
std::uint32_t Guarded(Fn&& fn) noexcept
{
    try {
        return fn();
    } catch (...) {
        return P_ERR_EXCEPTION;
    }
}

// The slot's host object: the library in this process, or in the activity server program.
std::unique_ptr<CActivityDllHost> CreateHost(const ActivityConfig& config)
{
    // A nonzero outOfProcess selects the proxy, which the slot drives through the same
    // CActivityDllHost interface as a library loaded in this process.
    if (config.outOfProcess != 0)
        return std::make_unique<CActivityServerProxy>(config.path);
    return std::make_unique<CActivityDllHost>(config.path);
}

std::uint32_t Configure(std::size_t entry, std::uint32_t item, std::uint32_t subCode, const void* data)
{
    if (item != P_CFG_ITEM)
        return P_ERR_ITEM;
    if (data == nullptr)
        return P_ERR_NULL;
    SlotTable& slots = Slots();
    if (subCode == P_CFG_ACTION_VALUES) {
        // Two little-endian u32 read from the first 8 bytes; Request later passes the second one
        // as value4 and the first as value5.
        const Jov::Platform::LeReader r(std::span(static_cast<const std::uint8_t*>(data), 8));
        slots.actionValues[entry] = {r.U32(0), r.U32(4)};
        return 0;
    }
    if (subCode != P_CFG_ACTIVITY && subCode != P_CFG_ACTIVITY_KEEP && subCode != P_CFG_ACTIVITY_SERVER)
        return P_ERR_SUBITEM;

    const ActivityConfig given =
        ActivityConfig::Parse(std::span(static_cast<const std::uint8_t*>(data), ActivityConfig::kSize));
    ActivityConfig& config = slots.configurations[entry];
    config.path = given.path;
    config.checkVersion = given.checkVersion;
    config.minorLow = given.minorLow;
    config.minorHigh = given.minorHigh;
    config.majorLow = given.majorLow;
    config.majorHigh = given.majorHigh;
    // P_CFG_ACTIVITY always clears keepConnection; outOfProcess is taken only from
    // P_CFG_ACTIVITY_SERVER, and under the other two sub-codes it keeps the slot's earlier value.
    config.keepConnection = subCode == P_CFG_ACTIVITY ? 0 : given.keepConnection;
    if (subCode == P_CFG_ACTIVITY_SERVER)
        config.outOfProcess = given.outOfProcess;

    auto& host = slots.hosts[entry];
    // An existing host is compared with the configuration it was created from by path alone, and
    // is replaced only when that path differs.
    if (host && config.path != slots.hostConfigurations[entry].path)
        host.reset();
    if (!host) {
        host = CreateHost(config);
        if (!host)
            return P_ERR_LOAD;
        slots.hostConfigurations[entry] = config;
    }
    // Load runs on every configuration, even with a reused host; on failure the host is dropped,
    // so the slot then answers P_ERR_NOT_CONFIGURED.
    if (const std::uint32_t loaded = host->Load(); loaded != 0) {
        host.reset();
        return loaded;
    }
    if (config.checkVersion == 0)
        return 0;
    std::uint32_t major = 0, minor = 0;
    // Low bounds are inclusive and high bounds exclusive: minorLow 2 and minorHigh 5 accept minors
    // 2, 3 and 4.
    if (host->GetVersion(&major, &minor) != 0 || minor < config.minorLow || minor >= config.minorHigh ||
        major < config.majorLow || major >= config.majorHigh) {
        host.reset();
        return P_ERR_VERSION;
    }
    return 0;
}

std::uint32_t Request(std::size_t entry, const void* record, std::uint32_t length)
{
    if (record == nullptr)
        return P_ERR_NULL;
    SlotTable& slots = Slots();
    CActivityDllHost* host = slots.hosts[entry].get();
    if (host == nullptr)
        return P_ERR_NOT_CONFIGURED;
    ServiceRequest request;
    if (const std::uint32_t parsed = ParseServiceRequest(std::span(static_cast<const std::uint8_t*>(record), length), request);
        parsed != 0)
        return parsed;
    ActionParams params;
    params.connectionType = request.connectionType;
    params.action = request.action;
    params.path = std::move(request.path);
    // Crossed on purpose relative to storage order: actionValues holds {first, second} as sent to
    // PConfig.
    params.value4 = slots.actionValues[entry].second;
    params.value5 = slots.actionValues[entry].first;
    params.value6 = request.value6;
    params.hasData = request.hasData;
    params.data = request.data;
    params.hasSecond = request.hasSecond;
    params.second = request.second;
    // keepConnection is read from the slot's configuration at request time, so a later PConfig
    // affects only the actions that follow it.
    params.keepConnection = slots.configurations[entry].keepConnection;
    return host->StartActionAsync(params);
}

void WriteFinalRecord(const CActivityDllHost& host, std::uint8_t* buffer, std::uint32_t* lengthA, std::uint32_t* lengthB,
                      std::uint32_t* lengthC, std::uint32_t* lengthD)
{
    // Layout: byte 0 P_STREAM_FINAL, bytes 1 to 4 the result, then from byte 5 the error text when
    // there is one, 2053 bytes in all with it and 5 without.
    const bool withText = host.HasErrorText();
    const std::size_t size = withText ? P_FINAL_WITH_TEXT_SIZE : P_FINAL_SIZE;
    Jov::Platform::LeWriter w(std::span(buffer, size));
    w.U8(0, P_STREAM_FINAL);
    w.U32(1, host.Result());
    if (withText) {
        const auto& text = host.ErrorText();
        // Copies the first 1023 units; the unit written after the loop is always 0.
        for (std::size_t i = 0; i + 1 < P_ERROR_TEXT_UNITS; ++i)
            w.U16(P_FINAL_SIZE + 2 * i, static_cast<std::uint16_t>(text[i]));
        w.U16(P_FINAL_SIZE + 2 * (P_ERROR_TEXT_UNITS - 1), 0); // a text that fills the field still ends
    }
    *lengthA = *lengthC = static_cast<std::uint32_t>(size);
    *lengthB = *lengthD = 0;
}

std::uint32_t Respond(std::size_t entry, void* out, std::uint32_t* lengthA, std::uint32_t* lengthB,
                      std::uint32_t* lengthC, std::uint32_t* lengthD, std::uint32_t timeoutMs)
{
    if (out == nullptr || lengthA == nullptr || lengthB == nullptr || lengthC == nullptr || lengthD == nullptr)
        return P_ERR_NULL;
    SlotTable& slots = Slots();
    CActivityDllHost* host = slots.hosts[entry].get();
    if (host == nullptr)
        return P_ERR_NOT_CONFIGURED;
    auto* buffer = static_cast<std::uint8_t*>(out);
    ResponseStream& stream = slots.streams[entry];

    // An offset of 0 means no record is part-way through being handed out; a nonzero offset means
    // pieces of a taken record remain.
    if (stream.offset == 0) {
        // A record that fits one piece goes straight into the host's buffer; a larger one stays queued
        // and is taken into the stream.
        buffer[0] = P_STREAM_STATUS;
        // 4123 bytes leave room for the status byte, so a record that fits is exactly one piece of
        // at most 4124 bytes.
        auto length = static_cast<std::uint32_t>(P_PIECE_SIZE - 1);
        std::uint32_t polled = host->PollStatus(timeoutMs, &length, buffer + 1);
        if (polled == CActivityDllHost::kPollRecord) {
            *lengthA = *lengthC = length + 1;
            *lengthB = *lengthD = 0;
            return 0;
        }
        // Allocated once and kept afterwards, so a size reached by doubling carries over to later
        // records.
        if (stream.buffer.empty())
            stream.buffer.resize(ResponseStream::kInitialSize);
        // Each round polls again with a buffer twice as large, until the record fits or the buffer
        // reaches kLargestSize.
        while (polled == CActivityDllHost::kPollRecordTooLarge) {
            stream.buffer[0] = P_STREAM_STATUS;
            length = static_cast<std::uint32_t>(stream.buffer.size() - 1);
            polled = host->PollStatus(timeoutMs, &length, stream.buffer.data() + 1);
            if (polled == CActivityDllHost::kPollRecord) {
                // total counts the leading status byte along with the record.
                stream.total = length + 1;
            } else if (polled == CActivityDllHost::kPollRecordTooLarge) {
                if (stream.buffer.size() >= ResponseStream::kLargestSize)
                    return P_ERR_LENGTH; // the record stays queued
                stream.buffer.resize(stream.buffer.size() * 2);
            }
        }
        switch (polled) {
        case CActivityDllHost::kPollRecord:
            // Only a record taken by the loop gets here; it is handed out below from offset 0.
            break;
        case CActivityDllHost::kPollEndedWithError:
            // The final record goes straight into the host's buffer, and the stream offset stays
            // 0.
            WriteFinalRecord(*host, buffer, lengthA, lengthB, lengthC, lengthD);
            return 0;
        case CActivityDllHost::kPollIdle:
        case CActivityDllHost::kPollEndedOk:
            return P_RESPONSE_END;
        case CActivityDllHost::kPollException:
        case CActivityDllHost::kPollCallFailed:
            return P_ERR_EXCEPTION;
        default:
            return P_RESPONSE_PENDING;
        }
    }

    // With total 10000: the first call sends 4124 bytes plus trailer 10000 (lengthA 4128), the
    // second sends 4124 plus trailer 5876, and the third sends the last 1752 with no trailer and
    // resets offset to 0.
    const std::uint32_t start = stream.offset;
    const std::uint32_t remaining = stream.total - start;
    std::uint32_t piece = remaining;
    if (remaining > P_PIECE_SIZE) {
        piece = static_cast<std::uint32_t>(P_PIECE_SIZE);
        stream.offset += piece;
    } else {
        stream.offset = 0;
    }
    std::memcpy(buffer, stream.buffer.data() + start, piece);
    *lengthA = *lengthC = piece;
    *lengthB = *lengthD = 0;
    if (stream.offset != 0) {
        // The trailer holds the bytes outstanding before this piece, written little-endian just
        // after it; only lengthA counts those 4 bytes.
        Jov::Platform::LeWriter(std::span(buffer + piece, 4)).U32(0, remaining);
        *lengthA += 4;
    }
    return 0;
}

} // namespace

JOVACTI1_EXPORT std::uint32_t PConfig(std::uint32_t slot, std::uint32_t item, std::uint32_t subCode, const void* data,
                                      std::uint32_t, std::uint32_t)
{
    // Each export checks the slot number outside Guarded; the unused words are never read.
    if (!SlotTable::IsValidSlot(slot))
        return P_ERR_NOT_CONFIGURED;
    return Guarded([&] { return Configure(SlotTable::Entry(slot), item, subCode, data); });
}

JOVACTI1_EXPORT std::uint32_t POnServiceRequest(std::uint32_t slot, const void* record, std::uint32_t length,
                                                std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                                                std::uint32_t)
{
    if (!SlotTable::IsValidSlot(slot))
        return P_ERR_NOT_CONFIGURED;
    return Guarded([&] { return Request(SlotTable::Entry(slot), record, length); });
}

JOVACTI1_EXPORT std::uint32_t POnServiceResponse(std::uint32_t slot, std::uint32_t, std::uint32_t, void* buffer,
                                                 std::uint32_t* lengthA, std::uint32_t* lengthB,
                                                 std::uint32_t* lengthC, std::uint32_t* lengthD,
                                                 std::uint32_t timeoutMs, std::uint32_t)
{
    if (!SlotTable::IsValidSlot(slot))
        return P_ERR_NOT_CONFIGURED;
    return Guarded([&] { return Respond(SlotTable::Entry(slot), buffer, lengthA, lengthB, lengthC, lengthD, timeoutMs); });
}

JOVACTI1_EXPORT std::uint32_t PClose(std::uint32_t slot, std::uint32_t)
{
    if (!SlotTable::IsValidSlot(slot))
        return P_ERR_NOT_CONFIGURED;
    // Close receives the table index from Entry, not the slot number the host passed.
    return Guarded([&] { return Slots().Close(SlotTable::Entry(slot)); });
}
