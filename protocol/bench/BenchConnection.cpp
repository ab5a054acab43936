// The connection type of the benchmark's activity library (built on the real frame): action 0 queues
// as many 1040-byte status records as its third value says and returns.
#include "activity/frame/ConnectionFactory.h"
#include "activity/frame/Protocol.h"

namespace {

class BenchConnection final : public CProtocol {
public:
    std::int32_t StartAction(std::int32_t, const char16_t*, std::int32_t, const char*, std::int32_t,
                             std::int32_t count, std::int32_t, const void*, std::int32_t, const void*, void*) override
    {
        for (std::int32_t i = 0; i < count; ++i)
            ReportStatus(100, i, u"benchmark record", 0);
        return 0;
    }
};

[[maybe_unused]] const bool g_registered = [] {
    RegisterConnectionType(60, [] { return std::unique_ptr<CProtocol>(new BenchConnection()); });
    return true;
}();

} // namespace
