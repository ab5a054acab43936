#include "activity/dataset/xmlbinding/XercesPlatform.h"

#include <xercesc/util/PlatformUtils.hpp>

#include <mutex>

namespace Jov::XmlBinding {
namespace {

// Never destroyed: a lease held by a static object may end after other statics are gone.
std::mutex& PlatformMutex()
{
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

int gLeases = 0; // guarded by PlatformMutex()

void Acquire()
{
    std::lock_guard lock(PlatformMutex());
    xercesc::XMLPlatformUtils::Initialize();
    ++gLeases;
}

} // namespace

XercesPlatform::XercesPlatform() { Acquire(); }

XercesPlatform::XercesPlatform(const XercesPlatform&) { Acquire(); }

XercesPlatform::~XercesPlatform()
{
    std::lock_guard lock(PlatformMutex());
    --gLeases;
    xercesc::XMLPlatformUtils::Terminate();
}

int XercesPlatform::LeaseCount()
{
    std::lock_guard lock(PlatformMutex());
    return gLeases;
}

} // namespace Jov::XmlBinding
