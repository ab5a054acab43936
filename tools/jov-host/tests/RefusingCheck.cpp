// An activity library whose network check (connection type 0) ends at once and refuses the request for
// its result archive's path as busy, as a check that still runs would: what jov-host tells the user then.
#include <cstdint>
#include <memory>

#include "activity/frame/ConnectionFactory.h"
#include "activity/frame/Protocol.h"

namespace {

class RefusingCheck final : public CProtocol {
public:
    std::int32_t StartAction(std::int32_t action, const char16_t*, std::int32_t, const char*, std::int32_t,
                             std::int32_t, std::int32_t, const void*, std::int32_t, const void*, void*) override
    {
        constexpr std::int32_t kBusy = 9;
        constexpr std::int32_t kResultPath = 10;
        if (action == kResultPath)
            return kBusy;
        return ReportStatus(16, 0, u"", 0);
    }
};

[[maybe_unused]] const bool g_registered = [] {
    RegisterConnectionType(0, [] { return std::unique_ptr<CProtocol>(new RefusingCheck()); });
    return true;
}();

} // namespace
