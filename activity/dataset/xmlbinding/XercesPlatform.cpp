#include "activity/dataset/xmlbinding/XercesPlatform.h"

#include <xercesc/util/PlatformUtils.hpp>

#include <mutex>
#include <type_traits>

namespace Jov::XmlBinding {
namespace {

// A lease held by a static object may end after other statics are gone: a mutex that is constant-
// initialised and has nothing to destroy stays usable to the end, and unlike one on the heap it leaves
// nothing behind when the library is unloaded.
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
