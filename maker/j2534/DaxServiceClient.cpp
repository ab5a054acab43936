/*
 * Encodes and decodes the device service's requests and answers at fixed little-endian offsets of
 * a 4096-byte shared block, and drives one request at a time through that block. Attach opens the
 * service mutex, the request and done events, and the block. Exchange then takes the mutex, writes
 * past the 16-byte header, resets done, sets request, waits, and copies the answer out.
 * OpenDevice, Discover and CloseDevice build their requests on Exchange. OpenDeviceObjects opens
 * the per-device objects that an OPEN DEVICE answer names.
 */
#include "maker/j2534/DaxServiceClient.h"

#include <algorithm>

#include "platform/ByteOrder.h"

namespace Jov::Maker::PassThru {

namespace {

using Platform::LeReader;
using Platform::LeWriter;
using Platform::LockResult;

constexpr const char* kMutexName = "Global\\JovDaxSE_MU_0x0001";
constexpr const char* kRequestName = "Global\\JovDaxSE_EW_0x0001";
constexpr const char* kDoneName = "Global\\JovDaxSE_ED_0x0001";
constexpr const char* kBlockName = "Global\\JovDaxSE_SM_0x0001";

constexpr std::size_t kHeaderBytes = 16;
constexpr std::size_t kOpenRequestBytes = 48;
constexpr std::size_t kTextField = 260;

// Offsets inside the 1608 answer bytes (block offset - 16).
constexpr std::size_t kAnswerCode = 0;
constexpr std::size_t kAnswerState = 4;
constexpr std::size_t kAnswerStatus = 8;
constexpr std::size_t kAnswerDeviceId = 16;
constexpr std::size_t kAnswerUsers = 20;
constexpr std::size_t kAnswerVersionLength = 24;
constexpr std::size_t kAnswerVersion = 28;
constexpr std::size_t kAnswerMutexLength = 288;
constexpr std::size_t kAnswerMutex = 292;
constexpr std::size_t kAnswerCommandLength = 552;
constexpr std::size_t kAnswerCommand = 556;
constexpr std::size_t kAnswerChannel = 816;
constexpr std::size_t kAnswerDoneLength = 1076;
constexpr std::size_t kAnswerDone = 1080;
constexpr std::size_t kAnswerBlockSize = 1340;
constexpr std::size_t kAnswerBlockLength = 1344;
constexpr std::size_t kAnswerBlock = 1348;
// The last text field, 1348 plus 260, must end exactly at the 1608 answer bytes, so a shifted
// offset fails to compile.
static_assert(kAnswerBlock + kTextField == Dax::kOpenAnswerBytes);

// A text of a 260-byte field: up to its zero, its length word (when it has one) and the field end.
std::string Text(const LeReader& r, std::size_t lengthOffset, std::size_t offset, bool hasLength)
{
    std::string text = r.Narrow(offset, kTextField);
    if (hasLength)
        text.resize(std::min<std::size_t>(text.size(), r.U32(lengthOffset)));
    return text;
}

} // namespace

std::vector<std::uint8_t> EncodeOpenRequest(const DaxOpenRequest& q)
{
    // Bytes 0 to 15 stay zero, and Exchange skips them anyway. state is 16-bit at 20, so bytes 22
    // and 23 stay zero.
    std::vector<std::uint8_t> bytes(kOpenRequestBytes);
    LeWriter w(bytes);
    w.U32(16, Dax::kOpenDevice);
    w.U16(20, q.state);
    w.U32(24, q.deviceAddress);
    w.U32(28, q.deviceSerial);
    w.U32(32, q.localAddress);
    w.U16(36, q.port);
    w.U16(38, q.port2);
    w.U32(40, q.clientProcessId);
    w.U32(44, q.deviceType);
    return bytes;
}

DaxOpenAnswer DecodeOpenAnswer(std::span<const std::uint8_t> bytes)
{
    const LeReader r(bytes);
    DaxOpenAnswer a;
    // Offsets here are relative to the answer, so kAnswerStatus 8 is block offset 24, the same
    // place as Dax::kStatus.
    a.code = r.U32(kAnswerCode);
    a.state = r.U16(kAnswerState);
    a.status = r.U32(kAnswerStatus);
    a.deviceId = r.U32(kAnswerDeviceId);
    a.users = r.U32(kAnswerUsers);
    a.versionText = Text(r, kAnswerVersionLength, kAnswerVersion, true);
    a.deviceMutex = Text(r, kAnswerMutexLength, kAnswerMutex, true);
    a.deviceCommandEvent = Text(r, kAnswerCommandLength, kAnswerCommand, true);
    // The channel event field has no length word, so only its zero and the field end bound it. The
    // 0 passed as its length offset is not read.
    a.deviceChannelEvent = Text(r, 0, kAnswerChannel, false);
    a.deviceDoneEvent = Text(r, kAnswerDoneLength, kAnswerDone, true);
    a.commandBlockSize = r.U32(kAnswerBlockSize);
    a.deviceCommandBlock = Text(r, kAnswerBlockLength, kAnswerBlock, true);
    return a;
}

bool OpenDeviceObjects(const DaxOpenAnswer& answer, DaxDeviceObjects& objects)
{
    // The objects are built in a local and moved out only when all five opened. On failure the
    // caller's objects stay as they were, and the partly opened ones are destroyed here.
    DaxDeviceObjects o;
    o.deviceMutex = Platform::NamedMutex::Open(answer.deviceMutex);
    o.commandEvent = Platform::NamedEvent::Open(answer.deviceCommandEvent);
    o.channelEvent = Platform::NamedEvent::Open(answer.deviceChannelEvent);
    o.doneEvent = Platform::NamedEvent::Open(answer.deviceDoneEvent);
    o.commandBlock = Platform::SharedMemory::Open(answer.deviceCommandBlock);
    if (!o.deviceMutex || !o.commandEvent || !o.channelEvent || !o.doneEvent || !o.commandBlock ||
        o.commandBlock->Size() < Dax::kBlockSize)
        return false;
    objects = std::move(o);
    return true;
}

bool CDaxServiceClient::ServiceRuns()
{
    return Platform::SharedMemory::Open(kBlockName) != nullptr;
}

DaxResult CDaxServiceClient::Attach()
{
    m_refusal.clear();
    Platform::SharedMemoryError error = Platform::SharedMemoryError::None;
    // Only the first object refused as another user's, or as no block, is recorded. A plain
    // absence leaves the refusal empty.
    const auto refused = [&](const char* name) {
        if (m_refusal.empty() &&
            (error == Platform::SharedMemoryError::Foreign || error == Platform::SharedMemoryError::NotABlock))
            m_refusal = Platform::DescribeSharedMemoryError(name, error);
    };
    m_mutex = Platform::NamedMutex::Open(kMutexName, &error);
    refused(kMutexName);
    m_request = Platform::NamedEvent::Open(kRequestName, &error);
    refused(kRequestName);
    m_done = Platform::NamedEvent::Open(kDoneName, &error);
    refused(kDoneName);
    m_block = Platform::SharedMemory::Open(kBlockName, &error);
    refused(kBlockName);
    // All four are dropped together, so Exchange and LockService see no service rather than a
    // half-attached one.
    if (!m_mutex || !m_request || !m_done || !m_block || m_block->Size() < Dax::kBlockSize) {
        m_mutex.reset();
        m_request.reset();
        m_done.reset();
        m_block.reset();
        return DaxResult::NoService;
    }
    return DaxResult::Answered;
}

bool CDaxServiceClient::LockService(std::uint32_t waitMs)
{
    if (!m_mutex)
        return false;
    const LockResult r = m_mutex->Lock(waitMs);
    // An owner that died mid-request left at most a half-written request: the next one overwrites it.
    return r == LockResult::Acquired || r == LockResult::Abandoned;
}

void CDaxServiceClient::UnlockService()
{
    if (m_mutex)
        m_mutex->Unlock();
}

std::uint32_t CDaxServiceClient::BlockValid() const
{
    // Returns 0 when not attached, the same value as a block the service has invalidated.
    return m_block ? m_block->Word(Dax::kValid).load() : 0;
}

DaxResult CDaxServiceClient::Exchange(std::span<const std::uint8_t> request, std::size_t answerBytes,
                                      std::vector<std::uint8_t>* answer, std::uint32_t waitMs)
{
    if (!m_block)
        return DaxResult::NoService;
    // Oversized sizes are refused before locking: a request may use all 4096 bytes, and an answer
    // at most the 4080 after the header. The 1608-byte open answer fits.
    if (request.size() > Dax::kBlockSize || answerBytes > Dax::kBlockSize - kHeaderBytes)
        return DaxResult::NoAnswer;
    if (!LockService(waitMs))
        return DaxResult::Busy;
    DaxResult result = DaxResult::Answered;
    // Valid is checked before writing, so nothing goes into an invalidated block. It is checked
    // again after the wait, where ServiceGone takes precedence over a timeout.
    if (BlockValid() == 0) {
        result = DaxResult::ServiceGone;
    } else {
        LeWriter w(m_block->Bytes());
        // Only bytes from 16 on are copied, at the same offsets, so a request of 16 bytes or fewer
        // writes nothing.
        if (request.size() > kHeaderBytes)
            w.Bytes(kHeaderBytes, request.subspan(kHeaderBytes));
        // A done event left set by an earlier request that was answered after its wait ended would
        // otherwise end this wait at once.
        m_done->ResetEvent();
        m_request->Set();
        const bool done = m_done->Wait(waitMs);
        if (BlockValid() == 0)
            result = DaxResult::ServiceGone;
        else if (!done)
            result = DaxResult::NoAnswer;
        else if (answer)
            *answer = std::vector<std::uint8_t>(m_block->Data() + kHeaderBytes, m_block->Data() + kHeaderBytes + answerBytes);
    }
    UnlockService();
    return result;
}

DaxResult CDaxServiceClient::OpenDevice(const DaxOpenRequest& request, DaxOpenAnswer& answer, std::uint32_t waitMs)
{
    std::vector<std::uint8_t> bytes;
    const DaxResult r = Exchange(EncodeOpenRequest(request), Dax::kOpenAnswerBytes, &bytes, waitMs);
    if (r == DaxResult::Answered)
        answer = DecodeOpenAnswer(bytes);
    return r;
}

DaxResult CDaxServiceClient::Discover(std::uint16_t port, std::uint32_t& status, std::uint32_t waitMs)
{
    DaxOpenRequest request;
    // State 2 with deviceType left at 0 makes this OPEN DEVICE a discovery. The port is the only
    // other field set.
    request.state = 2;
    request.port = port;
    DaxOpenAnswer answer;
    const DaxResult r = OpenDevice(request, answer, waitMs);
    if (r == DaxResult::Answered)
        status = answer.status;
    return r;
}

DaxResult CDaxServiceClient::CloseDevice(std::uint32_t deviceId, std::uint32_t clientProcessId, std::uint32_t& status,
                                         std::uint32_t waitMs)
{
    // The request is 32 bytes: code at 16, state 1 as a 16-bit word at 20, device id at 24,
    // process id at 28.
    std::vector<std::uint8_t> request(32);
    LeWriter w(request);
    w.U32(16, Dax::kCloseDevice);
    w.U16(20, 1);
    w.U32(24, deviceId);
    w.U32(28, clientProcessId);
    std::vector<std::uint8_t> answer;
    const DaxResult r = Exchange(request, Dax::kCloseAnswerBytes, &answer, waitMs);
    if (r == DaxResult::Answered)
        status = LeReader(answer).U32(Dax::kStatus - kHeaderBytes);
    return r;
}

} // namespace Jov::Maker::PassThru
