// A client of JovDaxSE that means harm, for the tests of what one client may cost the others.
//   hostile_service_client MODE TYPE ADDRESS PORT
// ADDRESS and PORT in network order, as OPEN DEVICE carries them. It opens the device in its own name,
// then, by MODE:
//   truncate  cuts the device block and every channel block it can name to 0 bytes, through their
//             names and through their files, after it has asked the service to look at them;
//   count     writes 0x7FFFFFFF into the device block's PendingChannelRequests, again and again;
//   valid     writes Valid 0 into the device block and every channel block, opens the device once
//             more and writes Valid back;
//   register  opens the device until the service refuses.
// Then it prints "result ok" (what it saw of the service is sound) or "result fault: ...", and "ready",
// and goes on (count) or waits (the others) until it is killed.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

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
#include "maker/j2534/DaxServiceClient.h"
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

int Run(const std::string& mode, const DaxOpenRequest& request)
{
    CDaxServiceClient service;
    DaxOpenAnswer answer;
    DaxDeviceObjects device;
    if (service.Attach() != DaxResult::Answered || service.OpenDevice(request, answer) != DaxResult::Answered ||
        answer.status != 0 || !Maker::PassThru::OpenDeviceObjects(answer, device))
        return Result("the device did not open");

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

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: hostile_service_client truncate|count|valid|register TYPE ADDRESS PORT\n");
        return 2;
    }
    DaxOpenRequest request;
    request.deviceType = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 0));
    request.deviceAddress = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 0));
    request.port = static_cast<std::uint16_t>(std::strtoul(argv[4], nullptr, 0));
    request.localAddress = 0x0100007F;
    request.clientProcessId = static_cast<std::uint32_t>(::getpid());
    return Run(argv[1], request);
}
