// A client of JovDaxSE that means harm, for the tests of what one client may cost the others.
//   hostile_service_client MODE TYPE ADDRESS PORT
// ADDRESS and PORT in network order, as OPEN DEVICE carries them. With MODE plant it makes the service's
// own four objects before the service comes (the command block full of 0x5A, the mutex held), says
// "ready" and watches them until it is killed, saying "changed" when anybody wrote into the block.
// Otherwise it opens the device in its own name, then, by MODE:
//   open      closes it again and ends (a client that means no harm);
//   truncate  cuts the device block and every channel block it can name to 0 bytes, through their
//             names and through their files, after it has asked the service to look at them;
//   count     writes 0x7FFFFFFF into the device block's PendingChannelRequests, again and again;
//   valid     writes Valid 0 into the device block and every channel block, opens the device once
//             more and writes Valid back;
//   register  opens the device until the service refuses;
//   fifo      connects a channel and names a FIFO that it made under an object name as the channel's
//             notify event, which the service must refuse at once.
// Then it prints "result ok" (what it saw of the service is sound) or "result fault: ...", and "ready",
// and goes on (count) or waits (the others) until it is killed.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/ChannelBlock.h"
#include "common/ChannelRequests.h"
#include "common/DeviceChannelCommands.h"
#include "maker/j2534/DaxServiceClient.h"
#include "maker/j2534/ServiceChannel.h"
#include "platform/ByteOrder.h"
#include "platform/NamedEvent.h"
#include "platform/NamedMutex.h"
#include "platform/Environment.h"
#include "platform/SharedMemory.h"
#include "service/ServiceBlocks.h"
#include "service/channel/ChannelNumbers.h"

using namespace Jov;
using Maker::PassThru::CDaxServiceClient;
using Maker::PassThru::DaxDeviceObjects;
using Maker::PassThru::DaxOpenAnswer;
using Maker::PassThru::DaxOpenRequest;
using Maker::PassThru::DaxResult;
using Platform::SharedMemory;

namespace {

// The words it writes: Valid and PendingChannelRequests of the device block, Valid and RequestPosted of a
// channel block.
using Service::kHeaderCounterOffset;
using Service::kHeaderValidOffset;
constexpr std::size_t kChannelValid = Dax::ChannelBlockLayout::kValidOffset;
constexpr std::size_t kChannelRequestPosted = Dax::ChannelBlockLayout::kRequestPostedOffset;
// Channel numbers are drawn from 1 on; a test's channels are among the first few.
constexpr std::uint32_t kChannelNumbers = 64;
constexpr int kMostOpens = 5000;

std::string ChannelBlockName(std::uint32_t number) { return Dax::ServiceExecutable::MakeChannelObjectNames(number).Block; }

struct ChannelBlock {
    std::string name;
    std::unique_ptr<SharedMemory> block;
};

std::vector<ChannelBlock> OpenChannelBlocks()
{
    std::vector<ChannelBlock> found;
    for (std::uint32_t n = 1; n <= kChannelNumbers; ++n)
        if (auto block = SharedMemory::Open(ChannelBlockName(n)))
            found.push_back({ChannelBlockName(n), std::move(block)});
    return found;
}

int Result(const std::string& fault)
{
    std::printf("result %s\n", fault.empty() ? "ok" : ("fault: " + fault).c_str());
    std::printf("ready\n");
    std::fflush(stdout);
    return fault.empty() ? 0 : 1;
}

// Both ways a process of this user has at a block's memory: the file behind it, and its name.
std::string Truncate(const std::string& name)
{
    std::string fault;
    const int file = Platform::OpenSharedMemoryFile(name);
    if (file >= 0) {
        if (::ftruncate(file, 0) == 0)
            fault = name + " truncated; ";
        else if (errno != EPERM)
            fault = name + ": " + std::strerror(errno) + "; ";
        ::close(file);
    } else
        fault = name + ": no file behind the name; ";
    const int named = ::shm_open(Platform::ObjectName(name).c_str(), O_RDWR, 0);
    if (named >= 0) {
        (void)!::ftruncate(named, 0);
        ::close(named);
    }
    std::printf("%s: file %s, name %s\n", name.c_str(), file < 0 ? "none" : fault.empty() ? "refused" : "cut",
                named >= 0 ? "cut" : "none");
    return fault;
}

std::string TruncateBlocks(const DaxOpenAnswer& answer, DaxDeviceObjects& device)
{
    // Something for the service to look at first: it must touch the blocks after they were cut.
    auto channels = OpenChannelBlocks();
    for (auto& c : channels)
        c.block->Word(kChannelRequestPosted).store(1);
    device.commandBlock->Word(kHeaderCounterOffset).fetch_add(1);
    std::string fault = Truncate(answer.deviceCommandBlock);
    for (auto& c : channels)
        fault += Truncate(c.name);
    if (channels.empty())
        fault += "no channel block to cut; ";
    device.channelEvent->Set();
    device.commandEvent->Set();
    return fault;
}

std::string WriteValid(DaxDeviceObjects& device, std::uint32_t valid)
{
    device.commandBlock->Word(kHeaderValidOffset).store(valid);
    const auto channels = OpenChannelBlocks();
    for (const auto& c : channels)
        c.block->Word(kChannelValid).store(valid);
    return channels.empty() ? "no channel block to write" : "";
}

// A channel of its own, whose notify event it names as a FIFO. A plain open of a FIFO waits for a writer
// that never comes: the service's thread that served it would wait for ever.
std::string NameAFifo(const DaxOpenAnswer& answer, DaxDeviceObjects device)
{
    auto link = std::make_shared<Maker::PassThru::ServiceDeviceLink>(answer.deviceId, std::move(device));
    constexpr std::uint32_t kOwnerTag = 7;
    std::vector<std::uint8_t> record(Dax::kDeviceBlockSize);
    Dax::WriteConnectChannelRequest(record, {CAN_CH1, 0, 250000, Maker::PassThru::kServiceCommandAreaSize,
                                             Maker::PassThru::kServiceRingAreaSize, kOwnerTag, answer.deviceId});
    std::vector<std::uint8_t> answerBytes;
    if (link->Command(std::span(record).subspan(16, 52 - 16), Dax::ConnectChannelAnswer::kEnd - 16, answerBytes) != 0)
        return "the connect was not answered";
    std::vector<std::uint8_t> block(16 + answerBytes.size());
    std::copy(answerBytes.begin(), answerBytes.end(), block.begin() + 16);
    const Dax::ConnectChannelAnswer connected = Dax::ReadConnectChannelAnswer(block);
    Maker::PassThru::ServiceChannel channel(link, CAN_CH1, kOwnerTag);
    if (connected.Status != 0 || !channel.Join(connected))
        return "the channel was not connected";

    const std::string name = "Global\\JovHostileFifo";
    const std::string path = "/dev/shm" + Platform::ObjectName(name);
    if (::mkfifo(path.c_str(), 0600) != 0)
        return "no FIFO: " + std::string(std::strerror(errno));
    std::vector<std::uint8_t> input(12 + name.size() + 1, 0);
    Platform::LeWriter w(input);
    w.U32(0, 1);
    w.U32(4, Dax::EXT_PARAM_NOTIFY_EVENT_OPEN);
    w.U32(8, static_cast<std::uint32_t>(name.size() + 1));
    std::copy(name.begin(), name.end(), input.begin() + 12);
    const std::int32_t status = channel.Ioctl(SET_CONFIG_EXT, input, nullptr);
    ::unlink(path.c_str());
    std::printf("notify event open: status %d\n", status);
    if (status == 0)
        return "the FIFO was taken as the notify event";
    if (status == ERR_TIMEOUT || status == ERR_DEVICE_NOT_CONNECTED)
        return "the service did not answer: status " + std::to_string(status);
    return "";
}

int Run(const std::string& mode, const DaxOpenRequest& request)
{
    CDaxServiceClient service;
    DaxOpenAnswer answer;
    DaxDeviceObjects device;
    if (service.Attach() != DaxResult::Answered)
        return Result("the device did not open" + (service.Refusal().empty() ? "" : ": " + service.Refusal()));
    if (service.OpenDevice(request, answer) != DaxResult::Answered)
        return Result("the device did not open");
    if (answer.status != 0)
        return Result("the device did not open: status " + std::to_string(answer.status) +
                      (answer.versionText.empty() ? "" : ", " + answer.versionText));
    if (!Maker::PassThru::OpenDeviceObjects(answer, device))
        return Result("the device did not open");

    if (mode == "open") {
        std::uint32_t status = 0;
        if (service.CloseDevice(answer.deviceId, request.clientProcessId, status) != DaxResult::Answered || status != 0)
            return Result("the close was answered " + std::to_string(status));
        return Result("");
    }
    if (mode == "truncate") {
        const int code = Result(TruncateBlocks(answer, device));
        std::this_thread::sleep_for(std::chrono::hours(1));
        return code;
    }
    if (mode == "count") {
        device.commandBlock->Word(kHeaderCounterOffset).store(0x7FFFFFFF);
        device.channelEvent->Set();
        const int code = Result("");
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            device.commandBlock->Word(kHeaderCounterOffset).store(0x7FFFFFFF);
            device.channelEvent->Set();
        }
        return code;
    }
    if (mode == "valid") {
        std::string fault = WriteValid(device, 0);
        DaxOpenAnswer again;
        if (service.OpenDevice(request, again) != DaxResult::Answered || again.status != 0)
            fault += "the second open failed; ";
        else if (again.deviceCommandBlock != answer.deviceCommandBlock)
            fault += "the second open made another device; ";
        WriteValid(device, 1);
        const int code = Result(fault);
        std::this_thread::sleep_for(std::chrono::hours(1));
        return code;
    }
    if (mode == "fifo") {
        const int code = Result(NameAFifo(answer, std::move(device)));
        std::this_thread::sleep_for(std::chrono::hours(1));
        return code;
    }
    if (mode == "register") {
        int opened = 1;
        DaxOpenAnswer more;
        while (opened < kMostOpens && service.OpenDevice(request, more) == DaxResult::Answered && more.status == 0)
            ++opened;
        std::printf("opened %d times, then status %u\n", opened, more.status);
        const int code = Result(more.status == 12 ? "" : "no refusal after " + std::to_string(opened) + " opens");
        std::this_thread::sleep_for(std::chrono::hours(1));
        return code;
    }
    return Result("unknown mode " + mode);
}

} // namespace

// The service's objects, made first by this process (of another user, in the tests).
int Plant()
{
    auto mutex = Platform::NamedMutex::Create(Service::kServiceMutexName, true);
    auto request = Platform::NamedEvent::Create(Service::kServiceRequestEventName, Platform::NamedEvent::Reset::Auto);
    auto done = Platform::NamedEvent::Create(Service::kServiceDoneEventName, Platform::NamedEvent::Reset::Auto);
    auto block = SharedMemory::Create(Service::kServiceCommandBlockName, Service::kCommandBlockSize);
    if (!mutex || !request || !done || !block)
        return Result("the objects were not made");
    std::fill(block->Bytes().begin(), block->Bytes().end(), std::uint8_t{0x5A});
    Result("");
    for (bool said = false;; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
        const bool same = std::all_of(block->Bytes().begin(), block->Bytes().end(), [](std::uint8_t b) { return b == 0x5A; });
        if (!same && !said) {
            std::printf("changed\n");
            std::fflush(stdout);
            said = true;
        }
    }
}

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: hostile_service_client open|truncate|count|valid|register|fifo|plant TYPE ADDRESS PORT\n");
        return 2;
    }
    if (std::string(argv[1]) == "plant")
        return Plant();
    DaxOpenRequest request;
    request.deviceType = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 0));
    request.deviceAddress = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 0));
    request.port = static_cast<std::uint16_t>(std::strtoul(argv[4], nullptr, 0));
    request.localAddress = 0x0100007F;
    request.clientProcessId = static_cast<std::uint32_t>(::getpid());
    return Run(argv[1], request);
}
