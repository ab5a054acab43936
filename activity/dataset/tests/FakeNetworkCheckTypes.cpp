// The activity library that the network check's export tests load: the real exports, with connection
// type 0 created as the network check over the fake run.
#include "FakeNetworkCheck.h"

#include "activity/frame/ConnectionFactory.h"

namespace {

[[maybe_unused]] const bool g_registered = [] {
    RegisterConnectionType(0, [] { return std::unique_ptr<CProtocol>(new FakeNetworkCheck); });
    return true;
}();

} // namespace
