// The tests' side of libJOVActi1.so: the library loaded with dlopen, its four exports bound, and the
// helpers a host needs (configure a slot, send a request, take one piece, take one whole record).
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/ByteOrder.h"
#include "platform/Text.h"
#include "protocol/ActivityConfig.h"
#include "protocol/ProtocolCodes.h"
#include "protocol/ProtocolExports.h"
#include "protocol/ServiceRequestRecord.h"

// One POnServiceResponse answer. The buffer bytes are copied only when code is 0.
struct Piece {
    std::uint32_t code = 0;
    std::vector<std::uint8_t> bytes; // lengthA bytes of the buffer
    std::uint32_t lengthA = 0, lengthB = 0, lengthC = 0, lengthD = 0;
};

class ProtocolClient {
public:
    explicit ProtocolClient(const char* libraryPath)
    {
        // If loading fails, every export pointer stays null and Loaded() returns false.
        m_handle = ::dlopen(libraryPath, RTLD_NOW | RTLD_LOCAL);
        if (m_handle == nullptr)
            return;
        config = reinterpret_cast<PConfig_t>(::dlsym(m_handle, "PConfig"));
        request = reinterpret_cast<POnServiceRequest_t>(::dlsym(m_handle, "POnServiceRequest"));
        response = reinterpret_cast<POnServiceResponse_t>(::dlsym(m_handle, "POnServiceResponse"));
        close = reinterpret_cast<PClose_t>(::dlsym(m_handle, "PClose"));
    }
    ~ProtocolClient() { Unload(); }
    // Clearing the handle makes a later Unload, including the one in the destructor, do nothing.
    void Unload()
    {
        if (m_handle)
            ::dlclose(m_handle);
        m_handle = nullptr;
    }
    bool Loaded() const { return m_handle && config && request && response && close; }

    std::uint32_t ActionValues(std::uint32_t slot, std::uint32_t first, std::uint32_t second)
    {
        // Two little-endian u32 values, first at offset 0 and second at offset 4. Fixed values go
        // in the last two arguments.
        std::uint8_t block[8];
        Jov::Platform::LeWriter w(block);
        w.U32(0, first);
        w.U32(4, second);
        return config(slot, P_CFG_ITEM, P_CFG_ACTION_VALUES, block, 0xDEAD, 0xBEEF);
    }
    std::uint32_t Configure(std::uint32_t slot, const ActivityConfig& c, std::uint32_t subCode = P_CFG_ACTIVITY_KEEP)
    {
        // Works on a copy, so Adjust never changes the caller's configuration.
        ActivityConfig given = c;
        Adjust(subCode, given);
        const auto block = given.Serialize();
        return config(slot, P_CFG_ITEM, subCode, block.data(), 0xDEAD, 0xBEEF);
    }
    // With outOfProcess set, an activity configuration becomes the out-of-process one that means the
    // same otherwise (0x20002 keeps no connection).
    void Adjust(std::uint32_t& subCode, ActivityConfig& c) const
    {
        // Only P_CFG_ACTIVITY and P_CFG_ACTIVITY_KEEP are mapped; every other sub-code passes
        // through unchanged.
        if (!outOfProcess || (subCode != P_CFG_ACTIVITY && subCode != P_CFG_ACTIVITY_KEEP))
            return;
        if (subCode == P_CFG_ACTIVITY)
            c.keepConnection = 0;
        c.outOfProcess = 1;
        subCode = P_CFG_ACTIVITY_SERVER;
    }
    std::uint32_t Configure(std::uint32_t slot, const std::string& library, std::uint32_t subCode = P_CFG_ACTIVITY_KEEP)
    {
        return Configure(slot, Config(library), subCode);
    }
    static ActivityConfig Config(const std::string& library, std::uint32_t keep = 1)
    {
        ActivityConfig c;
        c.path = Jov::Platform::Utf8ToUtf16(library);
        c.keepConnection = keep;
        return c;
    }

    std::uint32_t Send(std::uint32_t slot, std::span<const std::uint8_t> record)
    {
        return request(slot, record.data(), static_cast<std::uint32_t>(record.size()), 1, 2, 3, 4, 5);
    }
    std::uint32_t Request(std::uint32_t slot, std::uint32_t type, std::uint32_t action, std::uint32_t value6 = 0,
                          std::span<const std::uint8_t> data = {}, std::span<const std::uint8_t> second = {})
    {
        return Send(slot, BuildServiceRequest(type, action, u"", value6, data, second));
    }

    Piece Respond(std::uint32_t slot, std::uint32_t timeoutMs = 2000)
    {
        Piece p;
        // The buffer is filled with 0xCC so bytes the library did not write can be recognised. The
        // copy is clamped to the buffer's size in case lengthA exceeds it.
        std::vector<std::uint8_t> buffer(P_RESPONSE_BUFFER_SIZE, 0xCC);
        p.code = response(slot, 7, 8, buffer.data(), &p.lengthA, &p.lengthB, &p.lengthC, &p.lengthD, timeoutMs, 9);
        if (p.code == 0)
            p.bytes.assign(buffer.begin(), buffer.begin() + std::min<std::size_t>(p.lengthA, buffer.size()));
        return p;
    }

    // Polls until a response comes (9 is asked again), then joins the pieces of a status stream: the
    // stream without its leading byte, or for a final record its bytes. code: the first non-9 answer.
    struct Response {
        std::uint32_t code = 0;
        bool final = false;
        std::vector<std::uint8_t> bytes;
        int pieces = 0;
    };
    Response Next(std::uint32_t slot, std::uint32_t timeoutMs = 2000, int pendingTries = 500)
    {
        Response r;
        Piece p;
        // If every try answers P_RESPONSE_PENDING, that code is returned and no bytes are taken.
        for (int i = 0; i < pendingTries; ++i) {
            p = Respond(slot, timeoutMs);
            if (p.code != P_RESPONSE_PENDING)
                break;
        }
        r.code = p.code;
        if (p.code != 0)
            return r;
        // A final record comes as one piece and is kept whole, leading byte included.
        if (p.bytes.at(0) == P_STREAM_FINAL) {
            r.final = true;
            r.bytes = p.bytes;
            r.pieces = 1;
            return r;
        }
        std::vector<std::uint8_t> stream;
        for (;;) {
            ++r.pieces;
            // Each piece carries lengthC stream bytes, and a lengthA of exactly four more marks
            // that another piece follows. Example: lengthC 1000 with lengthA 1004 continues, while
            // lengthA 1000 ends the stream.
            const bool more = p.lengthA == p.lengthC + 4;
            stream.insert(stream.end(), p.bytes.begin(), p.bytes.begin() + p.lengthC);
            if (!more)
                break;
            p = Respond(slot, timeoutMs);
            if (p.code != 0) {
                r.code = p.code;
                return r;
            }
        }
        // The joined stream's first byte, which came from the first piece, is dropped.
        r.bytes.assign(stream.begin() + 1, stream.end());
        return r;
    }

    // Read by Adjust on every Configure call, so it can be switched between configurations.
    bool outOfProcess = false; // Configure runs the libraries in the activity server program
    PConfig_t config = nullptr;
    POnServiceRequest_t request = nullptr;
    POnServiceResponse_t response = nullptr;
    PClose_t close = nullptr;

private:
    void* m_handle = nullptr;
};
