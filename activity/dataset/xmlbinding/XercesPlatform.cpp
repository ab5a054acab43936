#include "activity/dataset/xmlbinding/XercesPlatform.h"

#include <xercesc/util/PlatformUtils.hpp>

#include <mutex>
#include <type_traits>

namespace Jov::XmlBinding {
namespace {

// A lease held by a static object may end after other statics are gone: the mutex has nothing to
// destroy, so it stays usable to the very end, and nothing is left behind when the library is unloaded.
static_assert(std::is_trivially_destructible_v<std::mutex>);
constinit std::mutex gPlatformMutex;

std::mutex& PlatformMutex()
{
    return gPlatformMutex;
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
