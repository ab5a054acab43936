/*
 * Takes apart and builds the record handed to POnServiceRequest, with little-endian fields read
 * and written at fixed offsets. ParseServiceRequest first resets its output, then checks the
 * minimum size and the format byte, reads the fixed fields, and walks the optional data block and
 * second block by their length prefixes. Both blocks in the result are spans into the caller's
 * record, so that record must outlive the ServiceRequest. BuildServiceRequest sizes one vector for
 * all the fields and writes them in the same layout.
 */
#include "protocol/ServiceRequestRecord.h"

#include "platform/ByteOrder.h"
#include "protocol/ProtocolCodes.h"

using namespace ServiceRequestRecord;

std::uint32_t ParseServiceRequest(std::span<const std::uint8_t> record, ServiceRequest& request)
{
    // Reset first, so that an early error return leaves no fields from an earlier parse.
    request = ServiceRequest{};
    if (record.size() < kMinimumSize)
        return P_ERR_LENGTH;
    const Jov::Platform::LeReader r(record);
    if (r.U8(kFormatOffset) != 0)
        return P_ERR_FORMAT;
    request.connectionType = r.U32(kConnectionTypeOffset);
    request.action = r.U32(kActionOffset);
    request.path = r.Utf16(kPathOffset, kPathUnits);
    request.value6 = r.U32(kValue6Offset);

    // Lengths are summed in 64 bits: a block length near 2^32 must not wrap into a small total.
    const std::uint64_t length = record.size();
    const std::uint32_t l1 = r.U32(kDataLengthOffset);
    std::uint64_t dataEnd = kDataOffset;
    // With this length the data block runs to the end of the record, so there is no room for an L2
    // and none is read.
    if (l1 == kRestOfRecord) {
        request.hasData = true;
        request.data = record.subspan(kDataOffset);
        return 0; // the rest of the record leaves no room for a second block
    }
    if (l1 != 0) {
        // Example: l1 = 10 gives dataEnd 547. A 550-byte record then fails the check at the next
        // step (550 < 551) and returns 0 with three bytes ignored.
        dataEnd = kDataOffset + std::uint64_t{l1};
        if (length < dataEnd)
            return P_ERR_LENGTH;
        request.hasData = true;
        request.data = record.subspan(kDataOffset, l1);
    }
    // L2 is read only when all four of its bytes are inside the record.
    if (length < dataEnd + kSecondLengthSize)
        return 0; // no second block; up to three trailing bytes are ignored
    const std::uint32_t l2 = r.U32(static_cast<std::size_t>(dataEnd));
    const std::uint64_t secondOffset = dataEnd + kSecondLengthSize;
    if (l2 == 0)
        return 0;
    if (l2 == kRestOfRecord) {
        request.hasSecond = true;
        request.second = record.subspan(static_cast<std::size_t>(secondOffset));
        return 0;
    }
    // A sized second block must end exactly at the record's end. Extra trailing bytes here give
    // P_ERR_LENGTH, unlike the case of fewer than four bytes after the data.
    if (length != secondOffset + l2)
        return P_ERR_LENGTH;
    request.hasSecond = true;
    request.second = record.subspan(static_cast<std::size_t>(secondOffset), l2);
    return 0;
}

std::vector<std::uint8_t> BuildServiceRequest(std::uint32_t connectionType, std::uint32_t action,
                                              std::u16string_view path, std::uint32_t value6,
                                              std::span<const std::uint8_t> data, std::span<const std::uint8_t> second)
{
    // The size is 537 + data + (4 + second, only when second is not empty). An empty second block
    // therefore writes no L2, and the parser sees no second block.
    std::vector<std::uint8_t> record(kDataOffset + data.size() + (second.empty() ? 0 : kSecondLengthSize + second.size()));
    Jov::Platform::LeWriter w(record);
    w.U8(kFormatOffset, 0);
    w.U32(kConnectionTypeOffset, connectionType);
    w.U32(kActionOffset, action);
    w.Utf16(kPathOffset, kPathUnits, path);
    w.U32(kValue6Offset, value6);
    // L1 is always written, even as 0, which the parser reads as no data block (hasData false).
    w.U32(kDataLengthOffset, static_cast<std::uint32_t>(data.size()));
    w.Bytes(kDataOffset, data);
    if (!second.empty()) {
        w.U32(kDataOffset + data.size(), static_cast<std::uint32_t>(second.size()));
        w.Bytes(kDataOffset + data.size() + kSecondLengthSize, second);
    }
    return record;
}
